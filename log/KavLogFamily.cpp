// Families: creation, settings, instance selection; process-wide registries.
#include "log/KavLogFamily.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "log/KavLogClock.h"
#include "log/KavLogInternal.h"

namespace kav {

namespace logimpl {

// Leaky singletons: logging must keep working while static objects of the
// program are destroyed, so nothing here is ever freed.
std::mutex gLogWriteLock;
std::mutex gLogInstancesLock;
std::atomic<bool> gLogProcessEnding{false};
// Above zero while this thread is inside the log. Exception interception then skips what the log
// itself raises, and the fault handler does not try a write lock this thread may already hold.
thread_local int tLogLockDepth = 0;

std::vector<TKavLog*>& LogInstances() {
  static auto* list = new std::vector<TKavLog*>();
  return *list;
}

std::vector<TKavLogFamily*>& LogFamilies() {
  static auto* list = new std::vector<TKavLogFamily*>();
  return *list;
}

namespace {
// A fixed array beside the vector, so that exception and fault code can walk the families without
// a lock while another thread adds one. Families past this limit still work but are not seen by
// that walk.
constexpr int MAX_LISTED_FAMILIES = 1024;
std::atomic<TKavLogFamily*> gFamilyArray[MAX_LISTED_FAMILIES];
std::atomic<int> gFamilyCount{0};
}  // namespace

int FamilyCount() { return gFamilyCount.load(std::memory_order_acquire); }

TKavLogFamily* FamilyAt(int index) {
  return index >= 0 && index < MAX_LISTED_FAMILIES
             ? gFamilyArray[index].load(std::memory_order_acquire)
             : nullptr;
}

uint32_t CurrentThreadID() {
  static thread_local uint32_t id = uint32_t(gettid());
  return id;
}

namespace {

std::mutex gFamiliesLock;

// Ends this thread's contexts in every log when the thread ends.
struct TThreadCleanup {
  // Set by RegisterThreadForCleanup; a thread that never registered ends without taking the
  // instance list lock.
  bool Registered = false;
  ~TThreadCleanup() {
    if (!Registered) return;
    // Under the instance list lock, so that no log is freed meanwhile.
    TLogInstancesLock lock;
    for (TKavLog* log : LogInstances()) log->NotifyThreadEnded();
  }
};
thread_local TThreadCleanup tThreadCleanup;

// Per-thread instances of ptOneFilePerThread families, indexed by Ident.
struct TPerThreadLogs {
  std::vector<TKavLog*> Logs;
  ~TPerThreadLogs() {
    // Slots stay null for families this thread never logged to.
    for (TKavLog* log : Logs)
      if (log != nullptr) log->Release();
  }
};
thread_local TPerThreadLogs tPerThreadLogs;

// Names and units by type_info address. Entries are not erased, and the map's nodes do not move on
// a rehash, so a view of a stored name stays valid after the lock is released.
struct TTypeNames {
  std::shared_mutex Lock;
  std::unordered_map<const std::type_info*, std::string> Names;
  std::unordered_map<const std::type_info*, const char*> Units;
};
TTypeNames& TypeNames() {
  static auto* names = new TTypeNames();
  return *names;
}

std::string CleanTypeName(const std::type_info& type) {
  int status = 0;
  // The demangled text is allocated with malloc, hence the free below, which also accepts the null
  // of a failed call. On failure the mangled name is used.
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
  std::free(demangled);
  // Drop namespaces (outside template arguments).
  int depth = 0;
  // Start of the last part outside angle brackets: "kav::TList<std::string>" sets it to 5 and
  // yields "TList<std::string>", as the inner "::" is met at depth 1.
  size_t start = 0;
  for (size_t i = 0; i + 1 < name.size(); i++) {
    char c = name[i];
    if (c == '<')
      depth++;
    else if (c == '>')
      depth--;
    else if (c == ':' && name[i + 1] == ':' && depth == 0)
      start = i + 2;
  }
  return name.substr(start);
}

}  // namespace

void RegisterThreadForCleanup() { tThreadCleanup.Registered = true; }

}  // namespace logimpl

using namespace logimpl;

// Keeps the pointer, not a copy, so the text must outlive every later lookup. Registering a type
// again replaces its unit.
void KavLogRegisterUnitName(const std::type_info& type, const char* unitName) {
  TTypeNames& t = TypeNames();
  std::unique_lock<std::shared_mutex> lock(t.Lock);
  t.Units[&type] = unitName;
}

std::string_view KavLogClassName(const std::type_info& type) {
  TTypeNames& t = TypeNames();
  {
    std::shared_lock<std::shared_mutex> lock(t.Lock);
    auto it = t.Names.find(&type);
    if (it != t.Names.end()) return it->second;
  }
  // Demangling runs outside the lock. When two threads do it for the same type, emplace keeps the
  // first entry and both return that one.
  std::string name = CleanTypeName(type);
  std::unique_lock<std::shared_mutex> lock(t.Lock);
  return t.Names.emplace(&type, std::move(name)).first->second;
}

std::string_view TKavLogInstance::ClassName() const {
  if (Object != nullptr) return Object->ClassName();
  return Type != nullptr ? KavLogClassName(*Type) : std::string_view("void");
}

// A framework object decides alone: an empty unit in its class information gives null, without
// trying the two sources below.
const char* TKavLogInstance::Unit() const {
  if (Object != nullptr) {
    const std::string& unit = Object->ClassInfo().UnitName;
    return unit.empty() ? nullptr : unit.c_str();
  }
  if (UnitName != nullptr) return UnitName;
  return Type != nullptr ? KavLogUnitNameOf(*Type) : nullptr;
}

const char* logimpl::KavLogUnitNameOf(const std::type_info& type) {
  TTypeNames& t = TypeNames();
  std::shared_lock<std::shared_mutex> lock(t.Lock);
  auto it = t.Units.find(&type);
  return it == t.Units.end() ? nullptr : it->second;
}

TKavLogFamily::TKavLogFamily(TKavLogClassInfo& logClass, int ident)
    : fLogClass(&logClass), fIdent(ident) {
  if (DebuggerAttached()) StackTraceUse = stOnlyAPI;
}

// Throws when the class already has a family. The lock covers the test and the publication, so two
// threads cannot both create one.
TKavLogFamily* TKavLogFamily::Create(TKavLogClassInfo& logClass) {
  std::lock_guard<std::mutex> lock(gFamiliesLock);
  if (logClass.FamilySlot.load(std::memory_order_acquire) != nullptr)
    throw EKavException(std::string(logClass.Name) + ".AutoTable VMT entry already set");
  auto& families = LogFamilies();
  // The identifier is the family's position in the list, and also its index in the fixed array and
  // in each thread's per-thread logs.
  auto* family = new TKavLogFamily(logClass, int(families.size()));
  families.push_back(family);
  if (family->fIdent < MAX_LISTED_FAMILIES) {
    gFamilyArray[family->fIdent].store(family, std::memory_order_release);
    // Stored after the slot: a reader that sees the new count also finds the pointer in place.
    gFamilyCount.store(family->fIdent + 1, std::memory_order_release);
  }
  logClass.FamilySlot.store(family, std::memory_order_release);
  RegisterProcessEnd();
  // The first back-trace loads the unwinder: done here, not in a fault.
  void* frame[2];
  backtrace(frame, 2);
  return family;
}

// The lock is released before Create, which takes the same non-recursive mutex. A thread that
// loses the race in between gets the exception and returns the winner's family.
TKavLogFamily& TKavLogFamily::CreateOnFirstUse(TKavLogClassInfo& logClass) {
  {
    std::lock_guard<std::mutex> lock(gFamiliesLock);
    if (TKavLogFamily* f = logClass.FamilySlot.load(std::memory_order_acquire)) return *f;
  }
  try {
    return *Create(logClass);
  } catch (const EKavException&) {
    // Another thread created it meanwhile.
    return *logClass.FamilySlot.load(std::memory_order_acquire);
  }
}

void TKavLogFamily::SetLevel(TKavLogInfos levels) {
  // Enter and leave only make sense together.
  if (levels.Contains(sllEnter) || levels.Contains(sllLeave))
    levels.Include(sllEnter).Include(sllLeave);
  fLevel.store(levels.Mask(), std::memory_order_relaxed);
  // Interception is only ever switched on here. When these levels are removed later, the IsLevel
  // test of each family does the filtering.
  if (levels.Contains(sllException) || levels.Contains(sllExceptionOS))
    EnableExceptionInterception(levels.Contains(sllExceptionOS));
}

void TKavLogFamily::SetEchoToConsole(TKavLogInfos levels) {
  fEchoToConsole.store(levels.Mask(), std::memory_order_relaxed);
}

void TKavLogFamily::SetAutoFlushTimeOut(uint32_t seconds) {
  fAutoFlushTimeOut.store(seconds, std::memory_order_relaxed);
  // Zero starts no thread, and neither does a process under a debugger; the value is stored in
  // both cases.
  if (seconds != 0 && !DebuggerAttached()) StartAutoFlushThread();
}

void TKavLogFamily::SetPerThreadLog(TKavLogPerThreadMode mode) { fPerThreadLog = mode; }

// Tests the pointer again under the lock, since another thread may have created the log while this
// one waited.
TKavLog* TKavLogFamily::CreateGlobalLog() {
  {
    TLogInstancesLock lock;
    TKavLog* log = fGlobalLog.load(std::memory_order_acquire);
    if (log != nullptr) return log;
    // Rotation is not combined with one file per thread: the family falls back to a single file
    // that identifies the threads.
    if (fPerThreadLog == ptOneFilePerThread && RotationConfigured())
      fPerThreadLog = ptIdentifiedInOnFile;
    if (fPerThreadLog != ptOneFilePerThread) {
      log = fLogClass->NewInstance(*this).release();
      LogInstances().push_back(log);
      fGlobalLog.store(log, std::memory_order_release);
      return log;
    }
    // The global pointer stays null in this mode. The block ends before the call below because
    // PerThreadInstance takes the instance list lock itself.
    fPerThreadInstances.store(true, std::memory_order_release);
  }
  return PerThreadInstance();
}

TKavLog* TKavLogFamily::PerThreadInstance() {
  auto& logs = tPerThreadLogs.Logs;
  // Needs no lock, as the vector belongs to the calling thread.
  if (size_t(fIdent) < logs.size() && logs[size_t(fIdent)] != nullptr) return logs[size_t(fIdent)];
  // Growing fills the gap with nulls: a first use of family 3 gives four slots, three of them
  // empty.
  if (logs.size() <= size_t(fIdent)) logs.resize(size_t(fIdent) + 1);
  TLogInstancesLock lock;
  TKavLog* log = fLogClass->NewInstance(*this).release();
  LogInstances().push_back(log);
  logs[size_t(fIdent)] = log;
  return log;
}

void TKavLogFamily::EchoRemoteStart(std::unique_ptr<TKavLogRemoteClient> client) {
  // Done before taking the locks, which the call takes itself; a previous client gets its farewell
  // line before it is replaced.
  EchoRemoteStop();
  TLogInstancesLock lock;
  TLogWriteLock write;
  fRemote = std::move(client);
}

void TKavLogFamily::EchoRemoteStop() {
  // Instance list lock first, then write lock, the same order as in EchoRemoteStart; mixing the
  // two orders could deadlock.
  TLogInstancesLock lock;
  TLogWriteLock write;
  if (!fRemote) return;
  // A last line tells the receiver that this client goes away.
  char time[17];
  TKavLogDateTime t = KavLogNow(true);
  std::snprintf(time, sizeof(time), "%04d%02d%02d %02d%02d%02d", t.Year, t.Month, t.Day, t.Hour,
                t.Minute, t.Second);
  // The time text has 15 characters, and "00" fills the two of the milliseconds field, which makes
  // the 17 character stamp that fault lines also have.
  std::string line = std::string(time) + "00" + std::string(LogLevelText(sllClient)) +
                     "    Remote Client " + fLogClass->Name + " Disconnected";
  // A failed send is swallowed, so that the client is released even when the receiver is already
  // gone.
  try {
    fRemote->SendLine(sllClient, line);
  } catch (...) {
  }
  fRemote.reset();
}

}  // namespace kav
