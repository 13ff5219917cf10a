// Shared state of the logging layer's own units (not a public header).
//
// gLogWriteLock serialises every write of every log; gLogInstancesLock guards
// the instance list and is taken before the write lock when both are needed.
#pragma once

#include <mutex>
#include <vector>

#include "log/KavLogFamily.h"

namespace kav::logimpl {

extern std::mutex gLogWriteLock;
extern std::mutex gLogInstancesLock;
// Every live log instance (owned; freed only by Release).
std::vector<TKavLog*>& LogInstances();
// Every family, in creation order (Ident is the index).
std::vector<TKavLogFamily*>& LogFamilies();
// The same, readable without a lock (fault handler, exception hook).
int FamilyCount();
TKavLogFamily* FamilyAt(int index);
// Set once the process has started to end: lines are then written through.
extern std::atomic<bool> gLogProcessEnding;

// Depth of write-lock ownership by the calling thread: exceptions raised
// while it is not 0 are not intercepted (they would recurse into the log).
extern thread_local int tLogLockDepth;

// Holds the write lock and marks the thread as logging.
class TLogWriteLock {
 public:
  TLogWriteLock() {
    gLogWriteLock.lock();
    tLogLockDepth++;
  }
  ~TLogWriteLock() {
    tLogLockDepth--;
    gLogWriteLock.unlock();
  }
  TLogWriteLock(const TLogWriteLock&) = delete;
  TLogWriteLock& operator=(const TLogWriteLock&) = delete;
};

// The unit name registered for a type, or null.
const char* KavLogUnitNameOf(const std::type_info& type);

// Holds the instance list lock; exceptions are not intercepted meanwhile
// either (logging one could need this lock again).
class TLogInstancesLock {
 public:
  TLogInstancesLock() {
    gLogInstancesLock.lock();
    tLogLockDepth++;
  }
  ~TLogInstancesLock() {
    tLogLockDepth--;
    gLogInstancesLock.unlock();
  }
  TLogInstancesLock(const TLogInstancesLock&) = delete;
  TLogInstancesLock& operator=(const TLogInstancesLock&) = delete;
};

// The calling thread's kernel id (cached).
uint32_t CurrentThreadID();
// Remembers that this thread has contexts to free when it ends.
void RegisterThreadForCleanup();

// Exception interception (KavLogException.cpp).
void EnableExceptionInterception(bool osFaults);
void EnsureFaultAltStack();

// Automatic flush thread (KavLogProcess.cpp).
void StartAutoFlushThread();
void RegisterProcessEnd();

// System facts for file names and headers (KavLogSystem.cpp).
const RawUTF8& ExecutablePath();
RawUTF8 ExecutableFolder();    // with a trailing "/"
RawUTF8 ExecutableBaseName();  // without folder and extension
RawUTF8 ComputerName();
RawUTF8 UserName();
bool DebuggerAttached();
// Line 2 of the file header (without end of line).
RawUTF8 SystemInfoLine();
// The environment, one "name=value" per entry, sensitive values masked.
RawUTF8 EnvironmentLine();
// "path version (build date)".
RawUTF8 ExecutableDescription();
const char* FrameworkVersionText();
// The operating system's message for an error code, trimmed, on one line.
RawUTF8 SystemErrorText(int code);
// " AddrSpace=% ... Overheap=% " or empty when unavailable.
RawUTF8 MemoryCountersText();

}  // namespace kav::logimpl
