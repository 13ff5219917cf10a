// Log families and log instances.
//
// Every log class derives from TKavLog and owns one TKavLogFamily: the
// settings of that class's logs (levels, destination, rotation, echoes). The
// family lazily creates the log instance, which writes timestamped,
// level-tagged, indented lines into a text file.
//
//   TSQLLog::Family().SetLevel(LOG_VERBOSE);
//   TSQLLog::Add()->Log(sllInfo, "% rows in %", count, table);
//   auto scope = TSQLLog::Enter(this, "Load");   // "+" now, "-" with elapsed time at scope end
//
// Threads: logging calls may come from any thread; one process-wide lock
// serialises every write of every log. Level and EchoToConsole may be changed
// while other threads log (the next call on any thread sees the change);
// every other setting is to be set before the family's first line.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "core/KavException.h"
#include "core/KavObject.h"
#include "core/KavRtti.h"
#include "core/KavTypes.h"
#include "log/KavLogTypes.h"
#include "log/KavLogWriter.h"

namespace kav {

class TKavLog;
class TKavLogFamily;

// An object named in a log line. A TObject gives its class and unit names
// from its class descriptor; any other type gives its C++ name without
// namespaces and, as unit name, its static member KavUnitName when it has
// one, else what was registered with KavLogRegisterUnitName.
struct TKavLogInstance {
  const void* Address = nullptr;
  const std::type_info* Type = nullptr;
  const char* UnitName = nullptr;
  const TObject* Object = nullptr;            // set for TObject descendants
  const std::exception* Exception = nullptr;  // set when the object is an exception

  constexpr TKavLogInstance() = default;
  constexpr TKavLogInstance(std::nullptr_t) {}
  template <class T>
  requires std::is_class_v<T> TKavLogInstance(const T* p) : Address(p) {
    if constexpr (std::is_base_of_v<TObject, T>) {
      Object = p;
    }
    if (p != nullptr) {
      if constexpr (std::is_polymorphic_v<T>)
        Type = &typeid(*p);
      else
        Type = &typeid(T);
    } else {
      Type = &typeid(T);
    }
    if constexpr (requires { T::KavUnitName; }) UnitName = T::KavUnitName;
    if constexpr (std::is_base_of_v<std::exception, T>) Exception = p;
  }
  explicit operator bool() const { return Type != nullptr; }
  // The class name as written in log lines ("void" for none).
  std::string_view ClassName() const;
  // The unit name, or null when unknown.
  const char* Unit() const;
};

// Gives the objects of a type a unit name in log lines.
void KavLogRegisterUnitName(const std::type_info& type, const char* unitName);
// A type's name as written in log lines: demangled, without namespaces.
std::string_view KavLogClassName(const std::type_info& type);

// One argument of a "%" format, erased to a small tagged value.
struct TKavLogArg {
  enum Kind : uint8_t { kInt, kUInt, kDouble, kBool, kChar, kText, kPointer, kInstance };
  Kind VKind = kText;
  union {
    int64_t I;
    uint64_t U;
    double D;
    const void* P;
    struct {
      const char* Ptr;
      size_t Len;
    } T;
  };
  TKavLogInstance Instance;
  TKavLogArg() : T{nullptr, 0} {}
};

template <class V>
TKavLogArg MakeLogArg(const V& v) {
  TKavLogArg a;
  using D = std::decay_t<V>;
  if constexpr (std::is_same_v<D, bool>) {
    a.VKind = TKavLogArg::kBool;
    a.I = v ? 1 : 0;
  } else if constexpr (std::is_same_v<D, char>) {
    a.VKind = TKavLogArg::kChar;
    a.I = v;
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.VKind = TKavLogArg::kInt;
    a.I = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.VKind = TKavLogArg::kUInt;
    a.U = v;
  } else if constexpr (std::is_enum_v<D>) {
    a.VKind = TKavLogArg::kInt;
    a.I = int64_t(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    a.VKind = TKavLogArg::kDouble;
    a.D = double(v);
  } else if constexpr (std::is_array_v<V>) {
    std::string_view s(v);
    a.T = {s.data(), s.size()};
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    std::string_view s = v ? std::string_view(v) : std::string_view();
    a.T = {s.data(), s.size()};
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    std::string_view s = v;
    a.T = {s.data(), s.size()};
  } else if constexpr (std::is_base_of_v<std::exception, D>) {
    std::string_view s = v.what();
    a.T = {s.data(), s.size()};
  } else if constexpr (std::is_pointer_v<D> && std::is_class_v<std::remove_pointer_t<D>>) {
    a.VKind = TKavLogArg::kInstance;
    a.Instance = TKavLogInstance(static_cast<const std::remove_pointer_t<D>*>(v));
  } else if constexpr (std::is_pointer_v<D>) {
    a.VKind = TKavLogArg::kPointer;
    a.P = static_cast<const void*>(v);
  } else if constexpr (std::is_convertible_v<const V&, int64_t>) {
    a.VKind = TKavLogArg::kInt;
    a.I = int64_t(v);
  } else if constexpr (std::is_convertible_v<const V&, double>) {
    a.VKind = TKavLogArg::kDouble;
    a.D = double(v);
  } else {
    static_assert(sizeof(D) == 0, "this type cannot be written by a log format");
  }
  return a;
}

// Describes one log class: its name, whether its writer is the object-aware
// one (instances then carry their unit name), how to make an instance, and
// the slot of its one family.
struct TKavLogClassInfo {
  const char* Name;
  bool ObjectAwareWriter;
  std::unique_ptr<TKavLog> (*NewInstance)(TKavLogFamily& family);
  std::atomic<TKavLogFamily*> FamilySlot{nullptr};
};

// Called with a log about to be rotated and the name of the closed file;
// returns true when it handled the rotation itself.
using TKavLogRotateEvent = std::function<bool(TKavLog& log, const RawUTF8& oldLogFileName)>;
// Called at process end for each old log file, then once with an empty name.
using TKavLogArchiveEvent =
    std::function<bool(const RawUTF8& oldLogFileName, const RawUTF8& destinationPath)>;
// Writes the whole entry of an intercepted exception; returns false to let
// the default text be written.
using TKavLogExceptionHook = std::function<bool(TKavLog& log, const std::type_info& type,
                                                const void* object, const std::exception* e)>;

// A receiver of every log line, sent to another process (remote echo).
class TKavLogRemoteClient {
 public:
  virtual ~TKavLogRemoteClient() = default;
  virtual void SendLine(TKavLogInfo level, std::string_view text) = 0;
};

class TKavLogFamily {
 public:
  // The family of a log class. Raises EKavException
  // "%.AutoTable VMT entry already set" when that class has one already.
  static TKavLogFamily* Create(TKavLogClassInfo& logClass);
  // The family of a log class, created on first use.
  static TKavLogFamily& Of(TKavLogClassInfo& logClass) {
    TKavLogFamily* f = logClass.FamilySlot.load(std::memory_order_acquire);
    return f != nullptr ? *f : CreateOnFirstUse(logClass);
  }
  TKavLogFamily(const TKavLogFamily&) = delete;
  TKavLogFamily& operator=(const TKavLogFamily&) = delete;

  // The log instance of the calling thread, created on demand.
  TKavLog* KavLog() {
    if (fPerThreadInstances.load(std::memory_order_acquire)) return PerThreadInstance();
    TKavLog* log = fGlobalLog.load(std::memory_order_acquire);
    return log != nullptr ? log : CreateGlobalLog();
  }

  TKavLogClassInfo& KavLogClass() const { return *fLogClass; }
  int Ident() const { return fIdent; }

  TKavLogInfos Level() const { return TKavLogInfos(fLevel.load(std::memory_order_relaxed)); }
  // sllEnter and sllLeave are both set or both cleared; sllException or
  // sllExceptionOS turns exception interception on.
  void SetLevel(TKavLogInfos levels);
  bool IsLevel(TKavLogInfo level) const {
    return (fLevel.load(std::memory_order_relaxed) & TKavLogInfos::Bit(level)) != 0;
  }
  TKavLogInfos EchoToConsole() const {
    return TKavLogInfos(fEchoToConsole.load(std::memory_order_relaxed));
  }
  void SetEchoToConsole(TKavLogInfos levels);
  uint32_t AutoFlushTimeOut() const { return fAutoFlushTimeOut.load(std::memory_order_relaxed); }
  // Seconds between automatic flushes (0: none); starts the flush thread.
  void SetAutoFlushTimeOut(uint32_t seconds);
  TKavLogPerThreadMode PerThreadLog() const { return fPerThreadLog; }
  // ptOneFilePerThread together with rotation becomes ptIdentifiedInOnFile.
  void SetPerThreadLog(TKavLogPerThreadMode mode);

  // The text written since the header of the current file, at most maximumKB
  // kilobytes (capped at 128 MB), starting at a line start.
  RawUTF8 GetExistingLog(uint32_t maximumKB);

  // Sends every line to client until EchoRemoteStop; owned: the family frees it.
  void EchoRemoteStart(std::unique_ptr<TKavLogRemoteClient> client);
  void EchoRemoteStop();

  // Settings, to be set before the family's first line.
  TKavLogInfos LevelStackTrace = LOG_STACKTRACE;
  RawUTF8 DestinationPath;  // empty: the executable's folder
  RawUTF8 DefaultExtension = ".log";
  bool IncludeComputerNameInFileName = false;
  RawUTF8 CustomFileName;
  RawUTF8 ArchivePath;  // empty: DestinationPath
  int ArchiveAfterDays = 7;
  uint32_t BufferSize = 4096;
  bool HighResolutionTimeStamp = false;
  bool LocalTimeStamp = false;
  bool WithUnitName = true;
  // Environment variables hold passwords and tokens: the header leaves them
  // out unless this is cleared, and then sensitive values are masked.
  bool NoEnvironmentVariable = true;
  bool NoFile = false;
  uint32_t RotateFileCount = 0;
  uint32_t RotateFileSizeKB = 0;
  int RotateFileDailyAtHour = -1;
  uint32_t StackTraceLevel = 30;
  TKavLogStackTraceUse StackTraceUse = stManualAndAPI;
  TKavLogExistsAction FileExistsAction = acOverwrite;
  bool EndOfLineCRLF = false;
  std::vector<const std::type_info*> ExceptionIgnore;
  TKavLogArchiveEvent OnArchive;
  TKavLogRotateEvent OnRotate;
  TKavLogEcho EchoCustom;
  // Writes the entry of an intercepted exception instead of the default text.
  TKavLogExceptionHook ExceptionHook;

  // Process end: archiving through OnArchive, stopping the remote echo.
  void Finalize();

  // Internal: the global instance, when it exists (never created here).
  TKavLog* ExistingGlobalLog() const { return fGlobalLog.load(std::memory_order_acquire); }
  bool InterceptsExceptions() const {
    return (fLevel.load(std::memory_order_relaxed) &
            (TKavLogInfos::Bit(sllException) | TKavLogInfos::Bit(sllExceptionOS))) != 0;
  }
  TKavLogRemoteClient* RemoteClient() const { return fRemote.get(); }

 private:
  friend class TKavLog;
  TKavLogFamily(TKavLogClassInfo& logClass, int ident);
  static TKavLogFamily& CreateOnFirstUse(TKavLogClassInfo& logClass);
  TKavLog* CreateGlobalLog();
  TKavLog* PerThreadInstance();
  bool RotationConfigured() const {
    return RotateFileCount != 0 && (RotateFileSizeKB != 0 || RotateFileDailyAtHour >= 0);
  }

  TKavLogClassInfo* fLogClass;
  int fIdent;
  std::atomic<uint32_t> fLevel{0};
  std::atomic<uint32_t> fEchoToConsole{0};
  std::atomic<uint32_t> fAutoFlushTimeOut{0};
  TKavLogPerThreadMode fPerThreadLog = ptMergedInOneFile;
  std::atomic<bool> fPerThreadInstances{false};
  std::atomic<TKavLog*> fGlobalLog{nullptr};
  std::unique_ptr<TKavLogRemoteClient> fRemote;
  bool fFinalized = false;
};

// One entry of a thread's Enter stack.
struct TKavLogThreadRecursion {
  TKavLogInstance Instance;
  const char* MethodName = nullptr;
  std::string OwnedName;
  uint32_t RefCount = 0;
  const void* Caller = nullptr;
  int64_t EnterTimeStamp = 0;
  // 0: static name, 1: owned name released after its first use, 2: released.
  uint8_t MethodNameLocal = 0;
};

// What a log keeps for one thread.
struct TKavLogThreadContext {
  uint32_t ID = 0;
  uint32_t RecursionCount = 0;
  std::vector<TKavLogThreadRecursion> Recursion;
  RawUTF8 ThreadName;
};

// The handle returned by Enter: taking it writes the "+" line, dropping the
// last copy writes the "-" line with the time spent. Also gives access to
// the log, so that `auto log = TSQLLog::Enter(...); log->Log(...)` works.
class [[nodiscard]] IKavLog {
 public:
  IKavLog() = default;
  IKavLog(TKavLog* log, bool entered);
  // Takes over a reference already counted.
  enum TAdopt { kAdopt };
  IKavLog(TKavLog* log, bool entered, TAdopt);
  IKavLog(const IKavLog& other);
  IKavLog(IKavLog&& other) noexcept : fLog(other.fLog), fEntered(other.fEntered) {
    other.fLog = nullptr;
    other.fEntered = false;
  }
  IKavLog& operator=(IKavLog other) noexcept {
    std::swap(fLog, other.fLog);
    std::swap(fEntered, other.fEntered);
    return *this;
  }
  ~IKavLog();
  TKavLog* operator->() const { return fLog; }
  TKavLog* Instance() const { return fLog; }
  explicit operator bool() const { return fLog != nullptr; }

 private:
  TKavLog* fLog = nullptr;
  bool fEntered = false;
};

class TKavLog {
  friend class TKavLogFamily;

 public:
  explicit TKavLog(TKavLogFamily& family);
  virtual ~TKavLog();
  TKavLog(const TKavLog&) = delete;
  TKavLog& operator=(const TKavLog&) = delete;

  static TKavLogClassInfo& ClassInfo();
  static TKavLogFamily& Family() { return TKavLogFamily::Of(ClassInfo()); }
  static TKavLog* Add() { return Family().KavLog(); }
  // A log class whose family has no level: every call is a no-op.
  static TKavLog* Void();
  [[gnu::noinline]] static IKavLog Enter(TKavLogInstance instance = {},
                                         const char* methodName = nullptr,
                                         bool methodNameOwned = false) {
    return Add()->EnterMethod(instance, methodName, methodNameOwned, __builtin_return_address(0));
  }
  [[gnu::noinline]] static IKavLog Enter(const char* methodName) {
    return Add()->EnterMethod({}, methodName, false, __builtin_return_address(0));
  }

  bool IsLevel(TKavLogInfo level) const { return fFamily->IsLevel(level); }

  // One line: "%" in format takes the next argument.
  template <class... Args>
  void Log(TKavLogInfo level, const char* format, const Args&... args) {
    if (!fFamily->IsLevel(level)) return;
    const TKavLogArg a[] = {MakeLogArg(args)..., TKavLogArg()};
    LogFormat(level, format, a, sizeof...(Args), TKavLogInstance());
  }
  // The same line, prefixed by the instance.
  template <class... Args>
  void Log(TKavLogInfo level, TKavLogInstance instance, const char* format, const Args&... args) {
    if (!fFamily->IsLevel(level)) return;
    const TKavLogArg a[] = {MakeLogArg(args)..., TKavLogArg()};
    LogFormat(level, format, a, sizeof...(Args), instance);
  }
  // One line describing the instance: for an exception its name and message.
  void Log(TKavLogInfo level, TKavLogInstance instance);
  // One line with the text; beyond truncateLength (when not 0) the text is
  // cut at a character boundary and "... (truncated) length=N" written.
  void LogText(TKavLogInfo level, std::string_view text, TKavLogInstance instance = {},
               size_t truncateLength = 0);
  // One line: the name between double quotes, a colon and the value as JSON.
  void LogValue(TKavLogInfo level, std::string_view name, const TTypeInfo& type, const void* value,
                TKavLogInstance instance = {});
  template <class T>
  void LogValue(TKavLogInfo level, std::string_view name, const T& value,
                TKavLogInstance instance = {}) {
    if (fFamily->IsLevel(level)) LogValue(level, name, *TypeInfo<T>(), &value, instance);
  }
  // One line per line of text, skipping lines that start with ignorePrefix.
  void LogLines(TKavLogInfo level, std::string_view lines, TKavLogInstance instance = {},
                std::string_view ignorePrefix = {});
  // Names the calling thread in this log ("SetThreadName id=name").
  void LogThreadName(const RawUTF8& name);
  // Logs, writes to the debugger's output and breaks when a debugger is attached.
  template <class... Args>
  void DebuggerNotify(TKavLogInfo level, const char* format, const Args&... args) {
    const TKavLogArg a[] = {MakeLogArg(args)..., TKavLogArg()};
    DebuggerNotifyArgs(level, format, a, sizeof...(Args));
  }

  // Enter with a formatted method name.
  template <class... Args>
  requires(sizeof...(Args) > 0) [[gnu::noinline]] IKavLog
      EnterFormat(TKavLogInstance instance, const char* format, const Args&... args) {
    const TKavLogArg a[] = {MakeLogArg(args)..., TKavLogArg()};
    return EnterFormatArgs(instance, format, a, sizeof...(Args), __builtin_return_address(0));
  }
  IKavLog EnterMethod(TKavLogInstance instance, const char* methodName, bool methodNameOwned,
                      const void* caller);

  // Writes the buffer to the file; forceDiskWrite also commits it to disk.
  void Flush(bool forceDiskWrite = false);
  // Final flush, then closes the file.
  void CloseLogFile();
  // Closes the file and removes this log from the process; frees it.
  void Release();
  // Forgets the calling thread (called automatically when a thread ends).
  void NotifyThreadEnded();
  void DisableRemoteLog(bool value);

  RawUTF8 FileName() const;
  int64_t FileSize() const;
  TKavLogFamily& GenericFamily() const { return *fFamily; }

  // Internal, for the scope handle and the process-level helpers.
  void AddRefScope();
  void ReleaseScope();
  void LogFormat(TKavLogInfo level, const char* format, const TKavLogArg* args, size_t count,
                 TKavLogInstance instance);
  void DebuggerNotifyArgs(TKavLogInfo level, const char* format, const TKavLogArg* args,
                          size_t count);
  IKavLog EnterFormatArgs(TKavLogInstance instance, const char* format, const TKavLogArg* args,
                          size_t count, const void* caller);
  // Writes an intercepted language exception (interception code only).
  void LogException(const std::type_info& type, const void* object, const std::exception* e,
                    const void* address);
  // Buffered bytes (flush thread), and the file's descriptor (fault handler).
  size_t PendingBytes() const;
  int FileHandle() const { return fFd; }
  TKavLogWriter* Writer() const { return fWriter.get(); }
  // Called with the write lock held: flush for the flush thread and exit.
  void FlushLocked(bool forceDiskWrite);

 protected:
  TKavLogFamily* fFamily;

 private:
  // Line building, every one called with the write lock held.
  bool LogHeader(TKavLogInfo level);
  void LogTrailer(TKavLogInfo level);
  void AfterLine(TKavLogInfo level);
  void AddRefLocked();
  void WriteStackTrace();
  void AddInstance(const TKavLogInstance& instance);
  static void AddFormat(TKavLogWriter& w, const char* format, const TKavLogArg* args, size_t count);
  static void AddArg(TKavLogWriter& w, const TKavLogArg& arg);
  void AddRecursion(size_t index, TKavLogInfo level);
  void AddLastError(int code);
  void AddMemoryCounters();
  void GetThreadContext();
  void NewThreadContext();
  void RebuildThreadHash();
  bool CreateLogWriter();
  void ComputeFileName();
  void OpenFile();
  void WriteLogHeader(bool continuation);
  void PerformRotation();
  void RelogThreadNames();
  void CloseLocked();
  void EchoToConsoleLine(TKavLogInfo level, std::string_view text);
  void EchoRemoteLine(TKavLogInfo level, std::string_view text);

  std::unique_ptr<TKavLogWriter> fWriter;
  int fFd = -1;
  TKavLogThreadContext* fThreadContext = nullptr;
  uint32_t fThreadID = 0;
  uint32_t fThreadLastHash = 0;
  uint32_t fThreadIndex = 0;
  int64_t fStartTimeStamp = 0;  // high-resolution ns at creation
  int64_t fStartUnixMs = 0;
  int64_t fStreamPositionAfterHeader = 0;
  RawUTF8 fFileName;
  int64_t fFileRotationSize = 0;
  int64_t fFileRotationNextHour = 0;        // boot-clock ms of the next daily rotation
  std::unique_ptr<uint16_t[]> fThreadHash;  // 4096 slots: context index + 1
  std::vector<uint32_t> fThreadIndexReleased;
  std::vector<TKavLogThreadContext> fThreadContexts;
  uint32_t fThreadContextCount = 0;
  TKavLogInfo fCurrentLevel = sllNone;
  uint32_t fInternalFlags = 0;  // bit 0: header written; bit 1: file closed for good
  bool fDisableRemoteLog = false;
  bool fConsoleIsTerminal = false;
  bool fOneThread = false;   // ptNoThreadProcess
  bool fIdentified = false;  // ptIdentifiedInOnFile
};

// Derive log classes from this: TMyLog : public TKavLogClass<TMyLog> with a
// `static constexpr const char* LogClassName = "TMyLog";` member. Each such
// class has its own family.
template <class Self, class Parent = TKavLog, bool ObjectAware = false>
class TKavLogClass : public Parent {
 public:
  using Parent::Parent;
  static TKavLogClassInfo& ClassInfo() {
    static TKavLogClassInfo info{Self::LogClassName, ObjectAware, &NewInstance};
    return info;
  }
  static TKavLogFamily& Family() { return TKavLogFamily::Of(ClassInfo()); }
  static TKavLog* Add() { return Family().KavLog(); }
  [[gnu::noinline]] static IKavLog Enter(TKavLogInstance instance = {},
                                         const char* methodName = nullptr,
                                         bool methodNameOwned = false) {
    return Add()->EnterMethod(instance, methodName, methodNameOwned, __builtin_return_address(0));
  }
  [[gnu::noinline]] static IKavLog Enter(const char* methodName) {
    return Add()->EnterMethod({}, methodName, false, __builtin_return_address(0));
  }

 private:
  static std::unique_ptr<TKavLog> NewInstance(TKavLogFamily& family) {
    return std::make_unique<Self>(family);
  }
};

// The framework's ORM log class: ORM, REST and HTTP layers log through it.
// Its writer is the object-aware one, so instances carry their unit name.
class TSQLLog : public TKavLogClass<TSQLLog, TKavLog, true> {
 public:
  static constexpr const char* LogClassName = "TSQLLog";
  using TKavLogClass::TKavLogClass;
};

// A log class whose family never gets a level.
class TKavLogVoid : public TKavLogClass<TKavLogVoid> {
 public:
  static constexpr const char* LogClassName = "TKavLogVoid";
  using TKavLogClass::TKavLogClass;
};

}  // namespace kav
