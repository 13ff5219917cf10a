/*
 * Runs a derived class's Execute() on a std::thread and keeps the state other threads read about
 * it. Start() launches Run(), which records the current-thread pointer and kernel thread ID, runs
 * the body, gives the terminate notification if a start was notified, and sets the finished flag
 * last. Terminate() raises a flag and wakes a sleeper; the join is left to WaitFor().
 */
#include "core/KavThread.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>

namespace kav {

namespace {
thread_local TKavThread* tCurrentThread = nullptr;
}  // namespace

pid_t CurrentThreadID() noexcept { return gettid(); }

void SetCurrentThreadName(std::string_view name) {
  char cut[THREAD_NAME_MAX + 1];
  const size_t n = name.size() < THREAD_NAME_MAX ? name.size() : THREAD_NAME_MAX;
  name.copy(cut, n);
  cut[n] = '\0';
  pthread_setname_np(pthread_self(), cut);
}

TKavThread::TKavThread() = default;

TKavThread::~TKavThread() {
  // Last resort only: derived classes stop their thread in their destructor.
  Terminate();
  WaitFor();
}

void TKavThread::Start() {
  if (fStarted) return;
  fStarted = true;
  // Everything written before this point is visible to the new thread.
  fThread = std::thread([this] { Run(); });
}

void TKavThread::Terminate() {
  {
    // Changing the flag under the sleep lock keeps it from falling between a sleeper's check and
    // its wait, where the wake-up would be lost and the sleep would last its full time.
    std::lock_guard<std::mutex> lock(fSleepLock);
    fTerminated.store(true, std::memory_order_release);
  }
  fSleepCond.notify_all();
}

void TKavThread::WaitFor() {
  if (fThread.joinable() && fThread.get_id() != std::this_thread::get_id()) fThread.join();
}

bool TKavThread::SleepOrTerminated(uint32_t ms) {
  if (Terminated()) return true;
  std::unique_lock<std::mutex> lock(fSleepLock);
  return fSleepCond.wait_for(lock, std::chrono::milliseconds(ms), [this] { return Terminated(); });
}

void TKavThread::NotifyStartOnce(const TNotifyThreadEvent& onStart) {
  if (!onStart || StartNotified()) return;
  // The mark follows the callback, so if onStart throws, no terminate notification is given for
  // it.
  onStart(this);
  fStartNotified.store(true, std::memory_order_release);
}

TKavThread* TKavThread::Current() noexcept { return tCurrentThread; }

void TKavThread::SetThreadName(RawUTF8 name) {
  fThreadName = std::move(name);
  if (tCurrentThread == this) SetCurrentThreadName(fThreadName);
}

void TKavThread::Run() {
  tCurrentThread = this;
  fThreadID.store(CurrentThreadID(), std::memory_order_release);
  if (!fThreadName.empty()) SetCurrentThreadName(fThreadName);
  try {
    Execute();
  } catch (...) {
    // A thread function never takes the process down.
  }
  if (StartNotified()) {
    try {
      if (fOnTerminate) fOnTerminate(this);
    } catch (...) {
    }
    fStartNotified.store(false, std::memory_order_release);
  }
  tCurrentThread = nullptr;
  fFinished.store(true, std::memory_order_release);
}

}  // namespace kav
