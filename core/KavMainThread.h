// The process's main-thread queue: runs work handed over by other threads on
// the main thread.
//
// Linux has no message loop on the main thread, so the program's own wait loop
// pumps this queue: it polls EventFD() next to its own descriptors (stdin, a
// signal fd...) and calls Pump() when it is readable, or simply calls
// WaitAndPump(). Pumping is announced with a TMainThreadPumpScope: while no
// scope is open, RunInMainThread from another thread fails at once with
// EMainThreadNotPumped instead of waiting for ever, and closing the last scope
// fails the tasks still queued. All members are thread-safe; Pump() runs on
// the main thread only.
#pragma once

#include <functional>

#include "core/KavException.h"

namespace kav {

// Raised when work is handed to the main thread while nothing pumps its queue.
KAV_EXCEPTION_CLASS(EMainThreadNotPumped, EKavException);

// True on the process's main thread (the thread whose ID is the process ID,
// unless SetMainThread moved it).
bool IsMainThread();
// Makes the calling thread the main thread of the queue (for programs, and
// tests, whose waiting loop runs elsewhere).
void SetMainThread();

// Runs Work on the main thread and waits for it: directly when already there,
// else through the queue. An exception raised by Work reaches the caller.
// Raises EMainThreadNotPumped when no pump scope is open.
void RunInMainThread(const std::function<void()>& Work);

// The descriptor that becomes readable when work is queued.
int MainThreadEventFD();
// Runs the queued work on the calling (main) thread; returns how many ran.
int MainThreadPump();
// Waits up to TimeOutMS (-1: no limit) for queued work or for ExtraFD (when
// not -1) to be readable; pumps the queue. Returns true when ExtraFD is readable.
bool MainThreadWaitAndPump(int TimeOutMS, int ExtraFD = -1);

// Announces, for its lifetime, that the main thread pumps the queue.
class TMainThreadPumpScope {
 public:
  TMainThreadPumpScope();
  ~TMainThreadPumpScope();
  TMainThreadPumpScope(const TMainThreadPumpScope&) = delete;
  TMainThreadPumpScope& operator=(const TMainThreadPumpScope&) = delete;
};

}  // namespace kav
