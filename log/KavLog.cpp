// Log instances: line layout, Enter/leave scopes, per-thread contexts.
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/KavStream.h"
#include "log/KavLogClock.h"
#include "log/KavLogInternal.h"
#include "log/KavMapFile.h"
#include "log/KavStackScan.h"

namespace kav {

using namespace logimpl;

namespace {

// Must stay a power of two: slot numbers are reduced with a mask of THREAD_HASH_SIZE - 1, which
// only works as a modulo for powers of two.
constexpr uint32_t THREAD_HASH_SIZE = 4096;
constexpr uint32_t CONTEXTS_PER_BLOCK = 128;
constexpr uint32_t FLAG_HEADER_WRITTEN = 1;

// Folds the bits above the low 12 into the table's 12-bit slot range, so ids differing only in
// high bits still spread. Example: 0x12345 gives 0x12345 ^ 0x12 ^ 0 = 0x12357, masked to slot
// 0x357.
uint32_t ThreadHash(uint32_t id) { return (id ^ (id >> 12) ^ (id >> 24)) & (THREAD_HASH_SIZE - 1); }

}  // namespace

TKavLogClassInfo& TKavLog::ClassInfo() {
  static TKavLogClassInfo info{
      "TKavLog", false, [](TKavLogFamily& family) { return std::make_unique<TKavLog>(family); }};
  return info;
}

TKavLog* TKavLog::Void() { return TKavLogVoid::Add(); }

// The trailing () zeroes the table, and zero is what the probing loops take for a free slot. Used
// slots hold a context index plus one.
TKavLog::TKavLog(TKavLogFamily& family)
    : fFamily(&family), fThreadHash(new uint16_t[THREAD_HASH_SIZE]()) {
  // Base of the high-resolution stamps: LogHeader writes the nanoseconds elapsed since this value,
  // not an absolute time.
  fStartTimeStamp = KavLogHighResNs();
  fStartUnixMs = KavLogUnixMs();
  fOneThread = family.PerThreadLog() == ptNoThreadProcess;
  fIdentified = family.PerThreadLog() == ptIdentifiedInOnFile;
}

// Closes a descriptor that is still open. CloseLocked sets fFd to -1, so a log that went through
// Release does not close it twice.
TKavLog::~TKavLog() {
  if (fFd >= 0) ::close(fFd);
}

// ---------------------------------------------------------------- threads

void TKavLog::GetThreadContext() {
  // Points fThreadContext and fThreadIndex at the calling thread's entry, creating it if needed.
  // These fields are shared by all threads, so they are meaningful only while the write lock is
  // held, and each locked section has to call this again, directly or through LogHeader.
  if (fOneThread) {
    if (fThreadContextCount == 0) NewThreadContext();
    fThreadContext = &fThreadContexts[0];
    fThreadIndex = 0;
    return;
  }
  const uint32_t id = CurrentThreadID();
  // Shortcut for consecutive calls from one thread. NotifyThreadEnded clears both fields, so a
  // stale context cannot be matched here.
  if (id == fThreadID && fThreadContext != nullptr) return;
  fThreadID = id;
  const uint32_t hash = ThreadHash(id);
  fThreadLastHash = hash;
  uint32_t slot = hash;
  // Linear probing: a thread whose slot was taken sits in one of the following slots, wrapping at
  // the end of the table. The probe count is bounded so that a full table cannot loop forever.
  for (uint32_t probe = 0; probe < THREAD_HASH_SIZE; probe++) {
    uint16_t v = fThreadHash[slot];
    // A free slot proves that the id is absent, which holds because slots are never cleared one by
    // one (see RebuildThreadHash).
    if (v == 0) break;
    if (fThreadContexts[v - 1u].ID == id) {
      fThreadIndex = v - 1u;
      fThreadContext = &fThreadContexts[fThreadIndex];
      return;
    }
    slot = (slot + 1) & (THREAD_HASH_SIZE - 1);
  }
  NewThreadContext();
}

void TKavLog::NewThreadContext() {
  uint32_t index;
  // Indexes of ended threads are reused before new ones are made, so the thread numbers written in
  // the file stay small, but one number can stand for several threads over time.
  if (!fThreadIndexReleased.empty()) {
    index = fThreadIndexReleased.back();
    fThreadIndexReleased.pop_back();
  } else {
    index = fThreadContextCount++;
    if (index >= fThreadContexts.size())
      fThreadContexts.resize(fThreadContexts.size() + CONTEXTS_PER_BLOCK);
  }
  // Taken after the resize, which may move every context; a pointer or reference obtained earlier
  // would dangle.
  TKavLogThreadContext& ctx = fThreadContexts[index];
  ctx = TKavLogThreadContext();
  ctx.ID = fOneThread ? 0 : CurrentThreadID();
  fThreadIndex = index;
  fThreadContext = &ctx;
  if (!fOneThread) {
    // Insert in the first free slot after the hash; beyond 65535 contexts
    // the thread is found again by a linear scan (never in practice).
    uint32_t slot = ThreadHash(ctx.ID);
    // The slot stores index + 1 in 16 bits: index 65534 is stored as 65535, while 65535 would wrap
    // to 0 and read as a free slot.
    for (uint32_t probe = 0; probe < THREAD_HASH_SIZE && index < 65535; probe++) {
      if (fThreadHash[slot] == 0) {
        fThreadHash[slot] = uint16_t(index + 1);
        break;
      }
      slot = (slot + 1) & (THREAD_HASH_SIZE - 1);
    }
    RegisterThreadForCleanup();
  }
  if (fFamily->IsLevel(sllExceptionOS)) EnsureFaultAltStack();
}

// Refills the whole table rather than clearing one slot, which would cut probe chains. If two ids
// hash to slot 5, they sit in 5 and 6; emptying 5 alone would make the lookup of the second stop
// there and miss it.
void TKavLog::RebuildThreadHash() {
  std::memset(fThreadHash.get(), 0, THREAD_HASH_SIZE * sizeof(uint16_t));
  for (uint32_t i = 0; i < fThreadContextCount && i < 65535; i++) {
    // An ID of 0 marks a released context waiting for reuse.
    if (fThreadContexts[i].ID == 0) continue;
    uint32_t slot = ThreadHash(fThreadContexts[i].ID);
    for (uint32_t probe = 0; probe < THREAD_HASH_SIZE; probe++) {
      if (fThreadHash[slot] == 0) {
        fThreadHash[slot] = uint16_t(i + 1);
        break;
      }
      slot = (slot + 1) & (THREAD_HASH_SIZE - 1);
    }
  }
}

// Must run on the thread that ends, since it looks up the context by the current thread id. In
// one-thread mode the single context is kept.
void TKavLog::NotifyThreadEnded() {
  if (fOneThread) return;
  TLogWriteLock lock;
  const uint32_t id = CurrentThreadID();
  for (uint32_t i = 0; i < fThreadContextCount; i++) {
    if (fThreadContexts[i].ID != id) continue;
    // Resetting sets the ID to 0 and must come before the rebuild, which would otherwise insert
    // the ended thread again.
    fThreadContexts[i] = TKavLogThreadContext();
    fThreadIndexReleased.push_back(i);
    RebuildThreadHash();
    break;
  }
  // Drops the cached context: the system may give the same id to a new thread, which would then
  // pass the shortcut in GetThreadContext and write into a released entry.
  fThreadID = 0;
  fThreadContext = nullptr;
}

// ---------------------------------------------------------------- lines

bool TKavLog::LogHeader(TKavLogInfo level) {
  // The write lock must be held. On true the caller completes the line, normally with LogTrailer;
  // on false, including after any exception, it must write nothing more.
  try {
    // The writer is created by the first line, and again by the first line after CloseLocked.
    if (fWriter == nullptr && !CreateLogWriter()) return false;
    GetThreadContext();
    fCurrentLevel = level;
    TKavLogWriter& w = *fWriter;
    TKavLogThreadContext& ctx = *fThreadContext;
    // Without Enter lines, a line with a stack trace shows the scopes it is in.
    if (ctx.RecursionCount > 0 && !fFamily->IsLevel(sllEnter) &&
        fFamily->LevelStackTrace.Contains(level)) {
      // One extra line per open scope, outermost first, each indented by one more space. With
      // high-resolution stamps the base is 23 columns: 16 hexadecimal digits of time and 7
      // characters of level text.
      for (uint32_t i = 0; i < ctx.RecursionCount; i++) {
        w.AddChars(' ', i + 24 - (fFamily->HighResolutionTimeStamp ? 1 : 0));
        AddRecursion(i, sllNone);
      }
    }
    if (fFamily->HighResolutionTimeStamp)
      w.AddHex(uint64_t(KavLogHighResNs() - fStartTimeStamp), 16);
    else
      w.AddCurrentLogTime(fFamily->LocalTimeStamp);
    if (fIdentified) {
      // Thread numbers are written from 1, in three characters: 42 gives "042".
      uint32_t n = fThreadIndex + 1;
      static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
      if (n < 1000) {
        w.Add(char('0' + n / 100));
        w.Add(char('0' + n / 10 % 10));
        w.Add(char('0' + n % 10));
      } else {  // beyond 999 threads: three base-62 digits
        // Example: 1000 is 0 * 3844 + 16 * 62 + 8, written "0G8".
        w.Add(digits[n / 3844 % 62]);
        w.Add(digits[n / 62 % 62]);
        w.Add(digits[n % 62]);
      }
    }
    w.AddNoJSONEscape(LOG_LEVEL_TEXT[level], 7);
    uint32_t tabs = ctx.RecursionCount;
    // The scope being entered or left is already, or still, counted, so its own lines go one tab
    // back. In an outermost scope, Enter and Leave get no tab and the lines between them get one.
    if ((level == sllEnter || level == sllLeave) && tabs > 0) tabs--;
    if (tabs > 0) w.AddChars('\t', tabs);
    return true;
  } catch (...) {
    return false;
  }
}

// Kept out of line so that it has exactly one frame of its own, the one OWN_FRAMES skips; inlined,
// the first useful caller would be dropped instead.
[[gnu::noinline]] void TKavLog::WriteStackTrace() {
  const TKavLogFamily& f = *fFamily;
  if (f.StackTraceLevel == 0) return;
  TKavLogWriter& w = *fWriter;
  if (f.StackTraceUse != stOnlyManual) {
    // This function; the log's other frames are left out by the symbol map
    // (without one, every frame is written).
    constexpr int OWN_FRAMES = 1;
    void* frames[256];
    int wanted = int(f.StackTraceLevel) + OWN_FRAMES;
    int n = backtrace(frames, wanted < 256 ? wanted : 256) - OWN_FRAMES;
    // One frame or none counts as a failed back-trace and falls through to the stack scan, unless
    // the family asks for the API only.
    if (n > 1 || f.StackTraceUse == stOnlyAPI) {
      w.AddString(" stack trace API ");
      for (int i = 0; i < n; i++) TKavMapFile::LogReturnAddress(w, frames[OWN_FRAMES + i]);
      return;
    }
  }
  // No usable back-trace: return addresses found on the stack itself.
  w.AddString(" stack trace ");
  const void* found[256];
  size_t n = ScanStackForReturnAddresses(found, f.StackTraceLevel < 256 ? f.StackTraceLevel : 256);
  for (size_t i = 0; i < n; i++) TKavMapFile::LogReturnAddress(w, found[i]);
}

// Completes a line begun by LogHeader. The stack trace goes before the end of line, so it belongs
// to the same line.
void TKavLog::LogTrailer(TKavLogInfo level) {
  if (fFamily->LevelStackTrace.Contains(level)) WriteStackTrace();
  fWriter->AddEndOfLine(level);
  AfterLine(level);
}

void TKavLog::AfterLine(TKavLogInfo level) {
  TKavLogWriter& w = *fWriter;
  // Exception lines, and all lines once the process is ending, leave the buffer at once, since
  // there may be no later chance to write them.
  if (level == sllException || level == sllExceptionOS ||
      gLogProcessEnding.load(std::memory_order_relaxed))
    w.FlushToStream();
  // Checked only after a complete line. The deadline advances by whole days until it is in the
  // future, so a log idle for three days rotates once, not three times. The size limit is looked
  // at only when no daily rotation is due.
  if (fFileRotationNextHour != 0 && KavLogBootMs() >= fFileRotationNextHour) {
    while (fFileRotationNextHour <= KavLogBootMs()) fFileRotationNextHour += 86400000;
    PerformRotation();
  } else if (fFileRotationSize > 0 && w.TotalFileSize() > fFileRotationSize) {
    PerformRotation();
  }
}

void TKavLog::AddInstance(const TKavLogInstance& instance) {
  TKavLogWriter& w = *fWriter;
  if (fFamily->WithUnitName && w.ObjectAware()) {
    if (const char* unit = instance.Unit()) {
      w.AddString(unit);
      w.Add('.');
    }
  }
  w.AddString(instance.ClassName());
  w.Add('(');
  w.AddPointer(instance.Address);
  w.Add(')');
  w.Add(' ');
}

void TKavLog::AddArg(TKavLogWriter& w, const TKavLogArg& a) {
  switch (a.VKind) {
    case TKavLogArg::kInt:
      w.Add(a.I);
      break;
    case TKavLogArg::kUInt:
      w.AddQ(a.U);
      break;
    case TKavLogArg::kDouble:
      w.AddDouble(a.D);
      break;
    case TKavLogArg::kBool:
      w.Add(a.I ? '1' : '0');
      break;
    case TKavLogArg::kChar:
      // Passes the first byte in memory of the integer I, which is its low byte on a little-endian
      // machine.
      w.AddOnSameLine(reinterpret_cast<const char*>(&a.I), 1);
      break;
    case TKavLogArg::kText:
      w.AddOnSameLine(a.T.Ptr, a.T.Len);
      break;
    case TKavLogArg::kPointer:
      w.AddPointer(a.P);
      break;
    case TKavLogArg::kInstance:
      w.AddString(a.Instance.ClassName());
      w.Add('(');
      w.AddPointer(a.Instance.Address);
      w.Add(')');
      break;
  }
}

void TKavLog::AddFormat(TKavLogWriter& w, const char* format, const TKavLogArg* args,
                        size_t count) {
  // Each '%' stands for the next argument, whatever its kind: there are no type letters and no
  // escape. "%d" with 5 gives "5d", and "a=% b=%" with the single argument 1 gives "a=1 b=".
  // Surplus arguments are ignored.
  if (format == nullptr) return;
  size_t next = 0;
  const char* p = format;
  while (*p != 0) {
    const char* run = p;
    while (*p != 0 && *p != '%') p++;
    if (p > run) w.AddOnSameLine(run, size_t(p - run));
    if (*p == '%') {
      if (next < count) AddArg(w, args[next++]);
      p++;
    }
  }
}

// Writes one scope as a complete line, end of line included, so callers must not end it again.
void TKavLog::AddRecursion(size_t index, TKavLogInfo level) {
  TKavLogWriter& w = *fWriter;
  TKavLogThreadRecursion& r = fThreadContext->Recursion[index];
  if (r.Instance) {
    w.AddString(r.Instance.ClassName());
    w.Add('(');
    w.AddPointer(r.Instance.Address);
    w.Add(')');
    w.Add('.');
  }
  if (r.MethodName != nullptr) {
    w.AddOnSameLine(std::string_view(r.MethodName));
    if (r.MethodNameLocal == 1) {  // an owned name is written once, then released
      // MethodName points into OwnedName, so it is cleared before the swap frees that storage. If
      // this scope is written again, it is named by its caller address.
      r.MethodName = nullptr;
      std::string().swap(r.OwnedName);
      r.MethodNameLocal = 2;
    }
  } else {
    // The caller's code address, named by the symbol map when there is one.
    if (TKavMapFile::LogReturnAddress(w, r.Caller))
      w.CancelLastChar(' ');
    else
      w.AddPointer(r.Caller);
  }
  w.AddEndOfLine(level);
}

void TKavLog::AddLastError(int code) {
  TKavLogWriter& w = *fWriter;
  w.AddString(" \"");
  w.AddString(SystemErrorText(code));
  w.AddString("\" (");
  w.Add(int64_t(code));
  w.AddString(") ");
}

void TKavLog::AddMemoryCounters() { fWriter->AddString(MemoryCountersText()); }

namespace {

// Each thread formats its text here before taking the write lock, so that
// the lock is held only to copy it into the file's buffer.
constexpr size_t STAGING_SIZE = 16384;
// Plain pointers, valid at any time of a thread's life, even while its
// thread-local objects are destroyed (their destructors may log).
thread_local TKavLogWriter* tStaging = nullptr;
thread_local bool tStagingReleased = false;
// Sets the released flag as well as freeing the buffer; otherwise a later thread-local destructor
// that logs would allocate a new buffer with nobody left to free it.
struct TStagingOwner {
  bool Armed = false;
  ~TStagingOwner() {
    delete tStaging;
    tStaging = nullptr;
    tStagingReleased = true;
  }
};
thread_local TStagingOwner tStagingOwner;

// Null once the thread's own objects are being destroyed: callers then
// format under the lock.
TKavLogWriter* Staging() {
  if (tStaging == nullptr) {
    if (tStagingReleased) return nullptr;
    tStaging = new TKavLogWriter(-1, STAGING_SIZE, false, 0, true);
    // This write is the thread's first use of tStagingOwner, which is what gets its destructor
    // registered for thread end. The value itself is not read.
    tStagingOwner.Armed = true;  // frees it when the thread ends
  }
  // The one buffer per thread is reused, so its text must be copied out before the next call to
  // Staging on the same thread.
  tStaging->Rewind();
  return tStaging;
}

}  // namespace

// Does not test the level itself: callers check IsLevel first, as DebuggerNotifyArgs does.
void TKavLog::LogFormat(TKavLogInfo level, const char* format, const TKavLogArg* args, size_t count,
                        TKavLogInstance instance) {
  // Saved before anything else, because formatting, locking and writing may all change errno. It
  // is the code shown for sllLastError, and it is restored at the end so that logging stays
  // invisible to the caller's error handling.
  const int lastError = errno;
  TKavLogWriter* staged = Staging();
  if (staged != nullptr) AddFormat(*staged, format, args, count);
  const bool fits = staged != nullptr && !staged->Overflowed();
  {
    TLogWriteLock lock;
    if (LogHeader(level)) {
      if (instance) AddInstance(instance);
      if (fits)
        fWriter->AddNoJSONEscape(staged->Buffer(), staged->PendingBytes());
      else  // too long for the staging buffer: formatted in place
        AddFormat(*fWriter, format, args, count);
      if (level == sllLastError) AddLastError(lastError);
      if (level == sllMemory) AddMemoryCounters();
      LogTrailer(level);
    }
  }
  errno = lastError;
}

void TKavLog::LogText(TKavLogInfo level, std::string_view text, TKavLogInstance instance,
                      size_t truncateLength) {
  if (!fFamily->IsLevel(level)) return;
  const int lastError = errno;
  {
    TLogWriteLock lock;
    if (LogHeader(level)) {
      if (instance) AddInstance(instance);
      if (truncateLength > 0 && text.size() > truncateLength) {
        // Steps back while the first byte left out is a continuation byte. With the bytes 61 C3 A9
        // and a limit of 2, byte 2 is A9, so cut becomes 1 and only "a" is written, followed by
        // length=3. A limit of 0 means no truncation.
        size_t cut = truncateLength;
        // never split a UTF-8 sequence
        while (cut > 0 && (uint8_t(text[cut]) & 0xC0) == 0x80) cut--;
        fWriter->AddOnSameLine(text.substr(0, cut));
        fWriter->AddString("... (truncated) length=");
        fWriter->AddQ(text.size());
      } else {
        fWriter->AddOnSameLine(text);
      }
      if (level == sllLastError) AddLastError(lastError);
      if (level == sllMemory) AddMemoryCounters();
      LogTrailer(level);
    }
  }
  errno = lastError;
}

void TKavLog::Log(TKavLogInfo level, TKavLogInstance instance) {
  if (!fFamily->IsLevel(level)) return;
  TLogWriteLock lock;
  if (!LogHeader(level)) return;
  TKavLogWriter& w = *fWriter;
  auto instanceName = [&] {
    w.Add('"');
    w.AddString(instance.ClassName());
    w.Add('(');
    w.AddPointer(instance.Address);
    w.Add(')');
    w.Add('"');
  };
  // The exception form comes first because an exception may also carry an Object. A plain object
  // is written as JSON, and anything else as its quoted class name and address.
  if (instance.Exception != nullptr) {
    // "EClass(address)": then the framework exception as JSON, or the message
    instanceName();
    w.Add(':');
    if (instance.Object != nullptr && instance.Object->Is<EKavException>()) {
      w.WriteObject(instance.Object, woFullExpand);
    } else {
      const char* what = instance.Exception->what();
      w.AddJSONString(what != nullptr ? std::string_view(what) : std::string_view());
    }
  } else if (instance.Object != nullptr) {
    w.WriteObject(instance.Object, woFullExpand);
  } else {
    instanceName();
  }
  LogTrailer(level);
}

void TKavLog::LogValue(TKavLogInfo level, std::string_view name, const TTypeInfo& type,
                       const void* value, TKavLogInstance instance) {
  if (!fFamily->IsLevel(level)) return;
  TLogWriteLock lock;
  if (!LogHeader(level)) return;
  if (instance) AddInstance(instance);
  fWriter->AddJSONString(name);
  fWriter->Add(':');
  // The value's JSON is a single line: it is built apart, then made safe.
  TKavLogWriter* staged = Staging();
  // Unlike in LogFormat, this runs with the lock held. If the text overflows the staging buffer,
  // the value is serialized a second time from the start into a separate stream.
  if (staged != nullptr) staged->AddTypedJSON(type, value, woFullExpand);
  if (staged != nullptr && !staged->Overflowed()) {
    fWriter->AddOnSameLine(staged->Buffer(), staged->PendingBytes());
  } else {
    std::unique_ptr<TJSONSerializer> json = TJSONSerializer::CreateOwnedStream(4096);
    json->AddTypedJSON(type, value, woFullExpand);
    fWriter->AddOnSameLine(json->Text());
  }
  LogTrailer(level);
}

void TKavLog::LogLines(TKavLogInfo level, std::string_view lines, TKavLogInstance instance,
                       std::string_view ignorePrefix) {
  if (!fFamily->IsLevel(level)) return;
  // Held across all the lines, so that other threads cannot write between them. Each line still
  // gets its own header and trailer.
  TLogWriteLock lock;
  size_t pos = 0;
  while (pos < lines.size()) {
    size_t end = lines.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = lines.size();
    std::string_view line = lines.substr(pos, end - pos);
    pos = end;
    // Takes "\r\n" as one break. Blank lines are dropped anyway: "a\r\n\nb" logs "a" and "b".
    if (pos < lines.size() && lines[pos] == '\r') pos++;
    if (pos < lines.size() && lines[pos] == '\n') pos++;
    if (line.empty()) continue;
    if (!ignorePrefix.empty() && line.substr(0, ignorePrefix.size()) == ignorePrefix) continue;
    if (!LogHeader(level)) return;
    if (instance) AddInstance(instance);
    fWriter->AddOnSameLine(line);
    LogTrailer(level);
  }
}

void TKavLog::LogThreadName(const RawUTF8& name) {
  if (!fFamily->IsLevel(sllInfo)) return;
  TLogWriteLock lock;
  if (!LogHeader(sllInfo)) return;
  // Kept for RelogThreadNames. It must follow LogHeader, which makes fThreadContext the calling
  // thread's. With sllInfo disabled the name is not kept at all.
  fThreadContext->ThreadName = name;
  fWriter->AddString("SetThreadName ");
  fWriter->AddU(CurrentThreadID());
  fWriter->Add('=');
  fWriter->AddOnSameLine(name);
  LogTrailer(sllInfo);
}

void TKavLog::RelogThreadNames() {
  // Called on a fresh file, write lock held: the reader of the new file
  // learns again which index is which thread.
  for (uint32_t i = 0; i < fThreadContextCount; i++) {
    const TKavLogThreadContext& ctx = fThreadContexts[i];
    if (ctx.ThreadName.empty()) continue;
    TKavLogWriter& w = *fWriter;
    // The prefix is built by hand because LogHeader would write the calling thread's number, not
    // that of the thread being named.
    w.AddCurrentLogTime(fFamily->LocalTimeStamp);
    uint32_t n = i + 1;
    w.Add(char('0' + n / 100 % 10));
    w.Add(char('0' + n / 10 % 10));
    w.Add(char('0' + n % 10));
    w.AddNoJSONEscape(LOG_LEVEL_TEXT[sllInfo], 7);
    w.AddString("SetThreadName ");
    w.AddU(ctx.ID);
    w.Add('=');
    w.AddOnSameLine(ctx.ThreadName);
    w.AddEndOfLine(sllInfo);
  }
}

void TKavLog::DebuggerNotifyArgs(TKavLogInfo level, const char* format, const TKavLogArg* args,
                                 size_t count) {
  if (fFamily->IsLevel(level)) LogFormat(level, format, args, count, TKavLogInstance());
  // Without a debugger, the SIGTRAP raised below would by default end the process.
  if (!DebuggerAttached()) return;
  // The debugger's output is its terminal: the text goes to stderr.
  TKavLogWriter text(-1, 4096, false, 0);
  std::string line;
  // The writer has no file: ending the line hands its text to this callback, which is how the
  // formatted text is obtained.
  text.EchoAdd([&line](TTextWriter&, int, std::string_view t) { line.assign(t); });
  AddFormat(text, format, args, count);
  text.AddEndOfLine(level);
  line += '\n';
  FileWriteAll(2, line.data(), line.size());
  raise(SIGTRAP);
}

// ---------------------------------------------------------------- scopes

IKavLog TKavLog::EnterMethod(TKavLogInstance instance, const char* methodName, bool methodNameOwned,
                             const void* caller) {
  if (!fFamily->IsLevel(sllEnter)) return IKavLog(this, false);
  {
    TLogWriteLock lock;
    GetThreadContext();
    TKavLogThreadContext& ctx = *fThreadContext;
    // Grows by an eighth plus four: 0, 4, 8, 13 and so on.
    if (ctx.RecursionCount >= ctx.Recursion.size()) {
      size_t capacity = ctx.Recursion.size();
      ctx.Recursion.resize(capacity + capacity / 8 + 4);
    }
    TKavLogThreadRecursion& r = ctx.Recursion[ctx.RecursionCount++];
    r = TKavLogThreadRecursion();
    r.Instance = instance;
    r.Caller = caller;
    // An owned name is copied, so the caller's buffer may go away after the call, as the local
    // string of EnterFormatArgs does. A name that is not owned is kept as a bare pointer and must
    // outlive the scope.
    if (methodName != nullptr && methodNameOwned) {
      r.OwnedName = methodName;
      r.MethodName = r.OwnedName.c_str();
      r.MethodNameLocal = 1;
    } else {
      r.MethodName = methodName;
    }
    AddRefLocked();  // the returned handle holds this first reference
  }
  // kAdopt takes over the reference counted above. Counting again here would leave the scope open
  // after its last handle is gone, and no Leave line would be written.
  return IKavLog(this, true, IKavLog::kAdopt);
}

IKavLog TKavLog::EnterFormatArgs(TKavLogInstance instance, const char* format,
                                 const TKavLogArg* args, size_t count, const void* caller) {
  if (!fFamily->IsLevel(sllEnter)) return IKavLog(this, false);
  // Format the name through a discarding writer: same rules as a line.
  std::string name;
  TKavLogWriter w(-1, 256, false, 0);
  w.EchoAdd([&name](TTextWriter&, int, std::string_view text) { name.assign(text); });
  AddFormat(w, format, args, count);
  w.AddEndOfLine(sllNone);
  return EnterMethod(instance, name.c_str(), true, caller);
}

void TKavLog::AddRefScope() {
  TLogWriteLock lock;
  GetThreadContext();
  AddRefLocked();
}

void TKavLog::AddRefLocked() {
  TKavLogThreadContext& ctx = *fThreadContext;
  if (ctx.RecursionCount == 0) return;
  const size_t top = ctx.RecursionCount - 1;
  // Only the step from 0 to 1 writes the Enter line; further copies of the handle just count.
  if (++ctx.Recursion[top].RefCount != 1) return;
  if (fFamily->IsLevel(sllEnter) && LogHeader(sllEnter)) {
    AddRecursion(top, sllEnter);
    // Taken after the line is written, so that the time of writing it is not charged to the scope.
    fThreadContext->Recursion[top].EnterTimeStamp = KavLogHighResNs();
    // Not LogTrailer, since AddRecursion has already ended the line.
    AfterLine(sllEnter);
  } else {
    ctx.Recursion[top].EnterTimeStamp = KavLogHighResNs();
  }
}

// Acts on the innermost scope of the calling thread, whichever handle called it. Handles must
// therefore be destroyed on the thread that entered, in reverse order of entry, or the wrong scope
// is closed.
void TKavLog::ReleaseScope() {
  TLogWriteLock lock;
  GetThreadContext();
  TKavLogThreadContext& ctx = *fThreadContext;
  if (ctx.RecursionCount == 0) return;
  const size_t top = ctx.RecursionCount - 1;
  TKavLogThreadRecursion& r = ctx.Recursion[top];
  if (r.RefCount > 1) {
    r.RefCount--;
    return;
  }
  if (fFamily->IsLevel(sllLeave) && LogHeader(sllLeave)) {
    int64_t elapsedNs = KavLogHighResNs() - r.EnterTimeStamp;
    // Whole microseconds, rounded down: 1500 ns gives 1. A negative difference is shown as 0.
    const int64_t us = elapsedNs < 0 ? 0 : elapsedNs / 1000;
    fWriter->AddMicroSec(uint64_t(us));
    // Popped only after LogHeader, whose indentation counts this scope.
    ctx.RecursionCount--;
    LogTrailer(sllLeave);
  } else {
    ctx.RecursionCount--;
  }
  ctx.Recursion[top] = TKavLogThreadRecursion();
}

// With entered false the handle is inert: it still carries the log, but neither opens nor closes a
// scope.
IKavLog::IKavLog(TKavLog* log, bool entered) : fLog(log), fEntered(entered) {
  if (fEntered) fLog->AddRefScope();
}

IKavLog::IKavLog(TKavLog* log, bool entered, TAdopt) : fLog(log), fEntered(entered) {}

IKavLog::IKavLog(const IKavLog& other) : fLog(other.fLog), fEntered(other.fEntered) {
  if (fEntered) fLog->AddRefScope();
}

IKavLog::~IKavLog() {
  if (fEntered) fLog->ReleaseScope();
}

// ---------------------------------------------------------------- files

void TKavLog::Flush(bool forceDiskWrite) {
  TLogWriteLock lock;
  FlushLocked(forceDiskWrite);
}

void TKavLog::FlushLocked(bool forceDiskWrite) {
  if (fWriter != nullptr) fWriter->Flush(forceDiskWrite);
}

size_t TKavLog::PendingBytes() const { return fWriter != nullptr ? fWriter->PendingBytes() : 0; }

void TKavLog::CloseLogFile() {
  TLogWriteLock lock;
  CloseLocked();
}

void TKavLog::CloseLocked() {
  if (fWriter != nullptr) {
    // Pending text is flushed and the writer destroyed before the descriptor is closed, because
    // that is where its bytes go.
    fWriter->Flush(false);
    fWriter.reset();
  }
  if (fFd >= 0) {
    ::close(fFd);
    fFd = -1;
  }
  fInternalFlags &= ~FLAG_HEADER_WRITTEN;
}

void TKavLog::Release() {
  {
    // The instances lock is taken before the write lock; taking them in the opposite order
    // elsewhere could deadlock. Both are released at the end of this block, before the object is
    // deleted.
    TLogInstancesLock instances;
    TLogWriteLock lock;
    CloseLocked();
    auto& list = LogInstances();
    for (size_t i = 0; i < list.size(); i++)
      if (list[i] == this) {
        list.erase(list.begin() + ptrdiff_t(i));
        break;
      }
    // compare_exchange_strong needs a variable it may overwrite. The family's global log is
    // cleared only if it is this instance, so another one stays in place.
    TKavLog* self = this;
    fFamily->fGlobalLog.compare_exchange_strong(self, nullptr);
  }
  // The instance must come from new, and no IKavLog handle to it may remain, since its destructor
  // would call into freed memory.
  delete this;
}

void TKavLog::DisableRemoteLog(bool value) {
  TLogWriteLock lock;
  fDisableRemoteLog = value;
}

RawUTF8 TKavLog::FileName() const {
  TLogWriteLock lock;
  return fFileName;
}

int64_t TKavLog::FileSize() const {
  TLogWriteLock lock;
  return fWriter != nullptr ? fWriter->TotalFileSize() : 0;
}

}  // namespace kav
