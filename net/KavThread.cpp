#include "net/KavThread.h"

#include <pthread.h>

#include <chrono>

namespace kav {

namespace {
thread_local TKavThread* tCurrentThread = nullptr;
}  // namespace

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

TKavThread* TKavThread::Current() noexcept { return tCurrentThread; }

void TKavThread::SetThreadName(RawUTF8 name) {
  fThreadName = std::move(name);
  if (tCurrentThread == this) pthread_setname_np(pthread_self(), fThreadName.substr(0, 15).c_str());
}

void TKavThread::Run() {
  tCurrentThread = this;
  if (!fThreadName.empty()) pthread_setname_np(pthread_self(), fThreadName.substr(0, 15).c_str());
  try {
    Execute();
  } catch (...) {
    // A thread function never takes the process down.
  }
  if (StartNotified() != nullptr) {
    try {
      if (fOnTerminate) fOnTerminate(this);
    } catch (...) {
    }
    SetStartNotified(nullptr);
  }
  tCurrentThread = nullptr;
  fFinished.store(true, std::memory_order_release);
}

}  // namespace kav
