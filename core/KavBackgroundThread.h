// TKavBackgroundThreadMethod: a dedicated thread that runs one method at a
// time for its callers.
//
// Each caller waits until its method has run; an exception raised by the
// method reaches that caller. OnThreadStart and OnThreadEnd run on the thread
// itself (to announce it to the servers it works for). RunAndWait may be
// called from any number of threads; they are served one at a time.
#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include "core/KavThread.h"

namespace kav {

class TKavBackgroundThreadMethod : public TKavThread {
 public:
  using TThreadEvent = std::function<void(TKavBackgroundThreadMethod&)>;
  // Starts the thread and returns once it knows its ID.
  TKavBackgroundThreadMethod(std::string aName, TThreadEvent aOnThreadStart,
                             TThreadEvent aOnThreadEnd);
  // Stops the thread after the method in progress (OnThreadEnd runs first).
  ~TKavBackgroundThreadMethod() override;

  // Runs Method on the thread and waits; callers are served one at a time.
  // Called from the thread itself, runs Method directly.
  void RunAndWait(const std::function<void()>& Method);
  const std::string& Name() const { return fName; }
  const char* ThreadClassName() const override { return "TKavBackgroundThreadMethod"; }
  void Terminate() override;

 protected:
  void Execute() override;

 private:
  std::string fName;
  TThreadEvent fOnThreadStart, fOnThreadEnd;
  std::mutex fCallerLock;  // one caller at a time
  std::mutex fLock;
  std::condition_variable fWake;
  const std::function<void()>* fPending = nullptr;
  std::exception_ptr fError;
  bool fDone = false;
  bool fRunning = false;
};

}  // namespace kav
