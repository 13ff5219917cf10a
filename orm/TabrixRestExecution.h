// How the commands of a REST server run: on the calling thread, under a lock,
// on a dedicated background thread, or on the main thread.
//
// A TSQLRestAcquireExecution holds the setting of one command kind and owns
// its lock and, once a call needs it, its background thread. Mode and time-out
// are configured before the server is published; the lock and the thread are
// then used by many request threads at once.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kav {

// A thread that announces itself to REST servers (BeginCurrentThread).
class IRestWorkerThread {
 public:
  virtual ~IRestWorkerThread() = default;
  virtual const char* ThreadClassName() const = 0;
  // Kernel thread ID (gettid) of the thread, 0 until it runs.
  virtual pid_t ThreadID() const = 0;
};

// How a command runs.
enum TSQLRestServerAcquireMode : uint8_t {
  amUnlocked,
  amLocked,
  amBackgroundThread,
  amBackgroundORMSharedThread,
  amMainThread
};

// A dedicated thread that runs one method at a time for its callers, each
// caller waiting until its method has run; an exception raised by the method
// reaches that caller. OnThreadStart/OnThreadEnd run on the thread itself.
class TKavBackgroundThreadMethod : public IRestWorkerThread {
 public:
  using TThreadEvent = std::function<void(TKavBackgroundThreadMethod&)>;
  TKavBackgroundThreadMethod(std::string aName, TThreadEvent aOnThreadStart,
                             TThreadEvent aOnThreadEnd);
  // Stops the thread after the method in progress (OnThreadEnd runs first).
  ~TKavBackgroundThreadMethod() override;
  TKavBackgroundThreadMethod(const TKavBackgroundThreadMethod&) = delete;
  TKavBackgroundThreadMethod& operator=(const TKavBackgroundThreadMethod&) = delete;

  // Runs Method on the thread and waits; callers are served one at a time.
  // Called from the thread itself, runs Method directly.
  void RunAndWait(const std::function<void()>& Method);
  const std::string& Name() const { return fName; }
  const char* ThreadClassName() const override { return "TKavBackgroundThreadMethod"; }
  pid_t ThreadID() const override { return fThreadID; }

 private:
  void Execute();
  std::string fName;
  TThreadEvent fOnThreadStart, fOnThreadEnd;
  std::mutex fCallerLock;  // one caller at a time
  std::mutex fLock;
  std::condition_variable fWake;
  const std::function<void()>* fPending = nullptr;
  std::exception_ptr fError;
  bool fDone = false;
  bool fTerminated = false;
  bool fStarted = false;
  pid_t fThreadID = 0;
  std::thread fThread;  // last: started once every field above is set
};

// The execution setting of one command kind.
class TSQLRestAcquireExecution {
 public:
  TSQLRestServerAcquireMode Mode = amUnlocked;
  // Milliseconds to wait for the lock; 0 waits without limit.
  uint32_t LockedTimeOut = 0;
  // The command's lock: re-entrant, so that a command may take it again.
  std::recursive_timed_mutex Lock;

  // The background thread, created once by the first call that needs it;
  // nullptr once freed.
  TKavBackgroundThreadMethod* EnsureThread(
      const std::function<std::unique_ptr<TKavBackgroundThreadMethod>()>& Create);
  TKavBackgroundThreadMethod* Thread() const { return fThread.get(); }
  // Stops and frees the thread (at server shut-down); it is not created again.
  void FreeThread() { fThread.reset(); }

 private:
  std::once_flag fThreadOnce;
  std::unique_ptr<TKavBackgroundThreadMethod> fThread;
};

}  // namespace kav
