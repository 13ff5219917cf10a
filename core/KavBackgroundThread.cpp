#include "core/KavBackgroundThread.h"

namespace kav {

TKavBackgroundThreadMethod::TKavBackgroundThreadMethod(std::string aName,
                                                       TThreadEvent aOnThreadStart,
                                                       TThreadEvent aOnThreadEnd)
    : fName(std::move(aName)),
      fOnThreadStart(std::move(aOnThreadStart)),
      fOnThreadEnd(std::move(aOnThreadEnd)) {
  SetThreadName(fName);
  Start();
  // Wait until the thread knows its ID, so ThreadID() is valid for callers.
  std::unique_lock lock(fLock);
  fWake.wait(lock, [this] { return fRunning; });
}

TKavBackgroundThreadMethod::~TKavBackgroundThreadMethod() {
  Terminate();
  WaitFor();
}

void TKavBackgroundThreadMethod::Terminate() {
  {
    std::lock_guard lock(fLock);
    TKavThread::Terminate();
  }
  fWake.notify_all();
}

void TKavBackgroundThreadMethod::Execute() {
  {
    std::lock_guard lock(fLock);
    fRunning = true;
  }
  fWake.notify_all();
  std::exception_ptr startError;
  try {
    if (fOnThreadStart) fOnThreadStart(*this);
  } catch (...) {
    startError = std::current_exception();
  }
  std::unique_lock lock(fLock);
  for (;;) {
    fWake.wait(lock, [this] { return Terminated() || fPending; });
    if (fPending) {
      const std::function<void()>* method = fPending;
      fPending = nullptr;
      lock.unlock();
      std::exception_ptr error = startError;
      if (!error) {
        try {
          (*method)();
        } catch (...) {
          error = std::current_exception();
        }
      }
      lock.lock();
      fError = error;
      fDone = true;
      fWake.notify_all();
      continue;
    }
    if (Terminated()) break;
  }
  lock.unlock();
  try {
    if (fOnThreadEnd) fOnThreadEnd(*this);
  } catch (...) {
    // the thread ends anyway; nobody is left to receive the error
  }
}

void TKavBackgroundThreadMethod::RunAndWait(const std::function<void()>& Method) {
  // A method that calls back into its own command runs in place: waiting for
  // this very thread would never end.
  if (CurrentThreadID() == ThreadID()) {
    Method();
    return;
  }
  std::lock_guard caller(fCallerLock);
  std::exception_ptr error;
  {
    std::unique_lock lock(fLock);
    fDone = false;
    fPending = &Method;
    fWake.notify_all();
    fWake.wait(lock, [this] { return fDone; });
    error = fError;
    fError = nullptr;
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace kav
