// Exception interception.
//
// Language exceptions: this unit defines the C++ runtime's throw entry point,
// so that every exception raised in the process (caught ones included) is
// offered to the logs at the moment it is raised, with the raising code's
// address; it then forwards to the runtime's own entry point.
//
// Processor faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL): a fault cannot become
// a catchable exception here, so the handler writes an EXCOS line and what
// is buffered, commits the file, and lets the fault take its course (the
// previous handler, or the default action). It runs on a per-thread
// alternate stack and uses no lock it could wait on.
#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <exception>
#include <typeinfo>

#include "core/KavEncoding.h"
#include "core/KavStream.h"
#include "log/KavLogClock.h"
#include "log/KavLogInternal.h"
#include "log/KavMapFile.h"

namespace kav {

using namespace logimpl;

namespace {

std::atomic<bool> gInterceptExceptions{false};
std::atomic<bool> gFaultHandlersInstalled{false};
thread_local bool tOfferingException = false;

constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction gPreviousActions[4];
long gLocalOffsetSeconds = 0;  // for fault lines in local time

// Hands one raised exception to every family that logs exceptions.
void OfferException(const std::type_info& type, void* object, const void* address) {
  if (tLogLockDepth > 0 || tOfferingException) return;  // raised by the log itself
  tOfferingException = true;
  const std::exception* e = nullptr;
  void* adjusted = object;
  if (typeid(std::exception).__do_catch(&type, &adjusted, 1))
    e = static_cast<const std::exception*>(adjusted);
  try {
    for (int i = 0, n = FamilyCount(); i < n; i++) {
      TKavLogFamily* family = FamilyAt(i);
      if (family == nullptr || !family->IsLevel(sllException)) continue;
      family->KavLog()->LogException(type, object, e, address);
    }
  } catch (...) {
  }
  tOfferingException = false;
}

// ---------------------------------------------------------------- faults

struct TFaultKind {
  const char* Name;
  uint32_t Code;
};

TFaultKind FaultKind(int sig, int code) {
  switch (sig) {
    case SIGSEGV:
      return {"EAccessViolation", 0xC0000005};
    case SIGBUS:
      return {"EBusError", 0xC0000006};
    case SIGILL:
      return {"EPrivilege", 0xC000001D};
    case SIGFPE:
      if (code == FPE_INTDIV) return {"EDivByZero", 0xC0000094};
      if (code == FPE_INTOVF) return {"EIntOverflow", 0xC0000095};
      if (code == FPE_FLTDIV) return {"EZeroDivide", 0xC000008E};
      return {"EMathError", 0xC0000090};
  }
  return {"EExternalException", uint32_t(sig)};
}

// Small writers over a fixed buffer (nothing here may allocate).
struct TFaultLine {
  char Buf[512];
  size_t Len = 0;
  void Add(const char* s) {
    while (*s != 0 && Len < sizeof(Buf)) Buf[Len++] = *s++;
  }
  void Add(const char* s, size_t n) {
    for (size_t i = 0; i < n && Len < sizeof(Buf); i++) Buf[Len++] = s[i];
  }
  void Hex(uint64_t v, int digits) {
    if (Len + size_t(digits) > sizeof(Buf)) return;
    HexEncodeNumber(Buf + Len, v, digits);
    Len += size_t(digits);
  }
  void TimeStamp(bool local) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t ms = int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    if (local) ms += int64_t(gLocalOffsetSeconds) * 1000;
    TKavLogDateTime t = KavLogFromUnixMs(ms, false);  // arithmetic only
    char text[17];
    char* p = KavLogAdd4(text, t.Year);
    p = KavLogAdd2(p, t.Month);
    p = KavLogAdd2(p, t.Day);
    *p++ = ' ';
    p = KavLogAdd2(p, t.Hour);
    p = KavLogAdd2(p, t.Minute);
    p = KavLogAdd2(p, t.Second);
    KavLogAdd2(p, t.MilliSecond >> 4);
    Add(text, 17);
  }
};

const void* FaultAddress(void* context) {
#if defined(__x86_64__)
  return reinterpret_cast<const void*>(
      static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<const void*>(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#else
  return nullptr;
#endif
}

void FaultHandler(int sig, siginfo_t* info, void* context) {
  static std::atomic<int> entered{0};
  if (entered.fetch_add(1) == 0) {
    const int savedErrno = errno;
    const TFaultKind kind = FaultKind(sig, info != nullptr ? info->si_code : 0);
    const void* address = FaultAddress(context);
    for (int i = 0, n = FamilyCount(); i < n; i++) {
      TKavLogFamily* family = FamilyAt(i);
      if (family == nullptr || !family->IsLevel(sllExceptionOS)) continue;
      TKavLog* log = family->ExistingGlobalLog();
      if (log == nullptr) continue;
      TFaultLine line;
      line.TimeStamp(family->LocalTimeStamp);
      line.Add(LOG_LEVEL_TEXT[sllExceptionOS], 7);
      line.Add(kind.Name);
      line.Add(" (");
      line.Hex(kind.Code, 8);
      line.Add(") at ");
      line.Hex(uint64_t(uintptr_t(address)), 16);
      line.Add(family->EndOfLineCRLF ? "\r\n" : "\n");
      // The faulting thread may hold the write lock: then the buffer may be
      // half-written and is left alone; only the line is appended.
      const bool locked = tLogLockDepth == 0 && gLogWriteLock.try_lock();
      const int fd = log->FileHandle();
      if (fd >= 0) {
        if (locked && log->Writer() != nullptr)
          FileWriteAll(fd, log->Writer()->Buffer(), log->Writer()->PendingBytes());
        FileWriteAll(fd, line.Buf, line.Len);
        ::fdatasync(fd);
      }
      if (family->EchoToConsole().Contains(sllExceptionOS))
        FileWriteAll(1, line.Buf, line.Len - (family->EndOfLineCRLF ? 2 : 1)),
            FileWriteAll(1, "\n", 1);
      if (locked) gLogWriteLock.unlock();
    }
    errno = savedErrno;
  }
  // Let the fault take its course: the previous handler or the default
  // action. A fault raised by the hardware happens again on return; one
  // sent by a process is sent again.
  for (size_t i = 0; i < 4; i++)
    if (FAULT_SIGNALS[i] == sig) sigaction(sig, &gPreviousActions[i], nullptr);
  if (info == nullptr || info->si_code <= 0) raise(sig);
}

void InstallFaultHandlers() {
  bool expected = false;
  if (!gFaultHandlersInstalled.compare_exchange_strong(expected, true)) return;
  time_t now = time(nullptr);
  tm parts;
  localtime_r(&now, &parts);
  gLocalOffsetSeconds = parts.tm_gmtoff;
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_sigaction = FaultHandler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < 4; i++) sigaction(FAULT_SIGNALS[i], &action, &gPreviousActions[i]);
}

// A stack for the fault handler, so that a stack overflow can be logged.
struct TAltStack {
  void* Memory = nullptr;
  size_t Size = 0;
  ~TAltStack() {
    if (Memory == nullptr) return;
    stack_t disable;
    std::memset(&disable, 0, sizeof(disable));
    disable.ss_flags = SS_DISABLE;
    sigaltstack(&disable, nullptr);
    munmap(Memory, Size);
  }
};
thread_local TAltStack tAltStack;

}  // namespace

namespace logimpl {

void EnableExceptionInterception(bool osFaults) {
  gInterceptExceptions.store(true, std::memory_order_relaxed);
  if (osFaults) {
    InstallFaultHandlers();
    EnsureFaultAltStack();
  }
}

void EnsureFaultAltStack() {
  if (tAltStack.Memory != nullptr) return;
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0)
    return;  // the thread has one already (a sanitizer's, for example)
  const size_t size = 64 * 1024;
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack;
  stack.ss_sp = memory;
  stack.ss_size = size;
  stack.ss_flags = 0;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(memory, size);
    return;
  }
  tAltStack.Memory = memory;
  tAltStack.Size = size;
}

}  // namespace logimpl

void TKavLog::LogException(const std::type_info& type, const void* object, const std::exception* e,
                           const void* address) {
  for (const std::type_info* ignored : fFamily->ExceptionIgnore)
    if (ignored != nullptr && *ignored == type) return;
  // A framework object names itself through its class descriptor.
  void* adjusted = const_cast<void*>(object);
  const TObject* framework = typeid(TObject).__do_catch(&type, &adjusted, 1)
                                 ? static_cast<const TObject*>(adjusted)
                                 : nullptr;
  TLogWriteLock lock;
  if (!LogHeader(sllException)) return;
  bool written = false;
  if (fFamily->ExceptionHook) {
    try {
      written = fFamily->ExceptionHook(*this, type, object, e);
    } catch (...) {
      written = false;
    }
  }
  TKavLogWriter& w = *fWriter;
  if (!written) {
    w.AddString(framework != nullptr ? framework->ClassName() : KavLogClassName(type));
    if (w.ObjectAware() && framework != nullptr && framework->Is<EKavException>()) {
      w.Add(' ');
      w.WriteObject(framework, woFullExpand);
    } else if (e != nullptr) {
      w.AddString(" (");
      const char* what = e->what();
      w.AddJSONString(what != nullptr ? std::string_view(what) : std::string_view());
      w.Add(')');
    }
  }
  w.AddString(" at ");
  // The return address of the throw call: the throwing line is just before it.
  if (TKavMapFile::LogReturnAddress(w, address, true)) w.CancelLastChar(' ');
  LogTrailer(sllException);  // exception lines are flushed at once
}

}  // namespace kav

// The runtime's throw entry point, forwarded to the next definition (the C++
// runtime library, or a sanitizer's interceptor in front of it).
// The compiler knows this entry point with an untyped second parameter.
extern "C" [[noreturn]] void __cxa_throw(void* object, void* typeInfo, void (*destructor)(void*)) {
  using TThrow = void (*)(void*, void*, void (*)(void*));
  static TThrow next = reinterpret_cast<TThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (kav::gInterceptExceptions.load(std::memory_order_relaxed) && typeInfo != nullptr)
    kav::OfferException(*static_cast<const std::type_info*>(typeInfo), object,
                        __builtin_return_address(0));
  next(object, typeInfo, destructor);
  __builtin_unreachable();
}
