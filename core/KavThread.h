// The thread base of the framework: thread identity and naming, the
// terminated flag with its interruptible sleep, and paired start and stop
// notifications.
//
// IKavWorkerThread is what a thread shows of itself to the servers it
// announces itself to (its kernel thread ID and class name); a thread that
// the framework did not create takes a TKavThreadIdentity. TKavThread is a
// joinable std::thread with a terminated flag: Terminate() may be called from
// any thread and SleepOrTerminated() wakes at once when it is. A start
// notification is given at most once per thread (NotifyStartOnce, on the
// thread itself, typically with its first piece of work); the terminate
// notification (OnTerminate) then runs at the end of the thread function, on
// the thread itself, so start and terminate events pair up exactly once.
//
// A derived class must stop its thread (Terminate() then WaitFor()) in its
// own destructor, before its members are destroyed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/KavTypes.h"

namespace kav {

class TKavThread;

// The kernel thread ID (gettid) of the calling thread.
pid_t CurrentThreadID() noexcept;
// Names the calling thread for debugging tools; Linux keeps 15 bytes of it.
void SetCurrentThreadName(std::string_view name);
// The longest thread name the system keeps.
constexpr size_t THREAD_NAME_MAX = 15;

// A thread as the servers it announces itself to see it.
class IKavWorkerThread {
 public:
  virtual ~IKavWorkerThread() = default;
  virtual const char* ThreadClassName() const = 0;
  // Kernel thread ID of the thread, 0 until it runs.
  virtual pid_t ThreadID() const = 0;
};

// The identity of the thread that creates it, for threads that the framework
// did not start itself. Lives on (and is used by) that thread only.
class TKavThreadIdentity final : public IKavWorkerThread {
 public:
  // `aClassName` must outlive the identity (a literal).
  explicit TKavThreadIdentity(const char* aClassName)
      : fClassName(aClassName), fThreadID(CurrentThreadID()) {}
  const char* ThreadClassName() const override { return fClassName; }
  pid_t ThreadID() const override { return fThreadID; }

 private:
  const char* fClassName;
  pid_t fThreadID;
};

// A procedure of a thread, bound to an object.
using TNotifyThreadEvent = std::function<void(TKavThread* sender)>;

class TKavThread : public IKavWorkerThread {
 public:
  TKavThread();
  TKavThread(const TKavThread&) = delete;
  TKavThread& operator=(const TKavThread&) = delete;
  ~TKavThread() override;

  // Starts the thread function once; later calls do nothing.
  virtual void Start();
  // Asks the thread to end; wakes SleepOrTerminated().
  virtual void Terminate();
  bool Terminated() const noexcept { return fTerminated.load(std::memory_order_acquire); }
  // Joins the thread when it was started and not joined yet.
  void WaitFor();
  // True once Execute() has returned (and the notifications ran).
  bool Finished() const noexcept { return fFinished.load(std::memory_order_acquire); }
  bool Started() const noexcept { return fStarted; }

  // Returns true at once when termination is asked, false once `ms` have
  // passed. The monotonic clock does not wrap, so no wrap-around ends a wait.
  bool SleepOrTerminated(uint32_t ms);

  // The terminate notification; set before Start().
  void SetOnTerminate(TNotifyThreadEvent event) { fOnTerminate = std::move(event); }
  const TNotifyThreadEvent& OnTerminate() const { return fOnTerminate; }

  // Runs `onStart` for this thread unless a start was already notified, and
  // marks the thread so that OnTerminate runs when it ends. Called on the
  // thread itself.
  void NotifyStartOnce(const TNotifyThreadEvent& onStart);
  // True between a start notification and the end of the thread function.
  bool StartNotified() const noexcept { return fStartNotified.load(std::memory_order_acquire); }

  // Name given to the system thread (cut to 15 characters): applied when the
  // thread starts, or at once when called on the thread itself.
  void SetThreadName(RawUTF8 name);
  // The TKavThread running the caller, or nullptr.
  static TKavThread* Current() noexcept;

  const char* ThreadClassName() const override { return "TKavThread"; }
  pid_t ThreadID() const override { return fThreadID.load(std::memory_order_acquire); }

 protected:
  virtual void Execute() = 0;

 private:
  void Run();

  std::thread fThread;
  bool fStarted = false;
  std::atomic<bool> fTerminated{false};
  std::atomic<bool> fFinished{false};
  std::atomic<bool> fStartNotified{false};
  std::atomic<pid_t> fThreadID{0};
  TNotifyThreadEvent fOnTerminate;
  RawUTF8 fThreadName;
  std::mutex fSleepLock;
  std::condition_variable fSleepCond;
};

}  // namespace kav
