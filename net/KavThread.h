// TKavThread: the base of every thread of the HTTP transport.
//
// A joinable std::thread with a terminated flag. Terminate() may be called
// from any thread; SleepOrTerminated() wakes at once when it is. The
// terminate notification (OnTerminate) runs at the end of the thread
// function, on the thread itself, only when a start was notified for it
// (see THttpServerGeneric::NotifyThreadStart), and then clears that mark, so
// start and terminate events pair up exactly once per thread.
//
// A derived class must stop its thread (Terminate() then WaitFor()) in its
// own destructor, before its members are destroyed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "core/KavTypes.h"

namespace kav {

class TKavThread;
class THttpServerGeneric;

// A procedure of a thread, bound to an object.
using TNotifyThreadEvent = std::function<void(TKavThread* sender)>;

class TKavThread {
 public:
  TKavThread();
  TKavThread(const TKavThread&) = delete;
  TKavThread& operator=(const TKavThread&) = delete;
  virtual ~TKavThread();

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

  // The server told of this thread's start, or nullptr.
  THttpServerGeneric* StartNotified() const noexcept {
    return fStartNotified.load(std::memory_order_acquire);
  }
  void SetStartNotified(THttpServerGeneric* server) noexcept {
    fStartNotified.store(server, std::memory_order_release);
  }

  // Name given to the system thread (cut to 15 characters): applied when the
  // thread starts, or at once when called on the thread itself.
  void SetThreadName(RawUTF8 name);
  // The TKavThread running the caller, or nullptr.
  static TKavThread* Current() noexcept;

 protected:
  virtual void Execute() = 0;

 private:
  void Run();

  std::thread fThread;
  bool fStarted = false;
  std::atomic<bool> fTerminated{false};
  std::atomic<bool> fFinished{false};
  std::atomic<THttpServerGeneric*> fStartNotified{nullptr};
  TNotifyThreadEvent fOnTerminate;
  RawUTF8 fThreadName;
  std::mutex fSleepLock;
  std::condition_variable fSleepCond;
};

}  // namespace kav
