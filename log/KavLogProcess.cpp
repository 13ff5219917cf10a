// Process-level log services: the automatic flush thread and the flush of
// every log at process end.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "log/KavLogInternal.h"

namespace kav::logimpl {

namespace {

constexpr auto WAKE_INTERVAL = std::chrono::milliseconds(100);
constexpr uint32_t WAKES_PER_TICK = 10;  // about once per second

struct TAutoFlush {
  std::mutex Lock;
  std::condition_variable Wake;
  bool Stop = false;
  bool Started = false;
  std::thread Thread;
};

TAutoFlush& AutoFlush() {
  static auto* state = new TAutoFlush();  // leaky: lives until the process ends
  return *state;
}

void FlushDueLogs(uint32_t counter) {
  // Lock order: the instance list, then the write lock.
  TLogInstancesLock instances;
  for (TKavLog* log : LogInstances()) {
    const uint32_t timeout = log->GenericFamily().AutoFlushTimeOut();
    if (timeout == 0 || counter % timeout != 0) continue;
    TLogWriteLock write;
    if (log->PendingBytes() > 0) log->FlushLocked(false);
  }
}

void AutoFlushProc() {
  // The system keeps 15 characters of a thread name: "KavLog AutoFlushProc"
  // is shortened here.
  pthread_setname_np(pthread_self(), "KavLog AutoFlus");
  TAutoFlush& state = AutoFlush();
  uint32_t wakes = 0, counter = 0;
  std::unique_lock<std::mutex> lock(state.Lock);
  while (!state.Stop) {
    state.Wake.wait_for(lock, WAKE_INTERVAL);
    if (state.Stop) break;
    if (++wakes % WAKES_PER_TICK != 0) continue;
    counter++;
    lock.unlock();
    FlushDueLogs(counter);
    lock.lock();
  }
}

void StopAutoFlushThread() {
  TAutoFlush& state = AutoFlush();
  {
    std::lock_guard<std::mutex> lock(state.Lock);
    if (!state.Started || state.Stop) return;
    state.Stop = true;
  }
  state.Wake.notify_all();
  if (state.Thread.joinable()) state.Thread.join();
}

void ProcessEnd() {
  StopAutoFlushThread();
  {
    TLogInstancesLock instances;
    TLogWriteLock write;
    // From now on every line is written through at once: static objects
    // destroyed after this point may still log.
    gLogProcessEnding.store(true);
    for (TKavLog* log : LogInstances()) log->FlushLocked(false);
  }
  for (int i = 0; i < FamilyCount(); i++)
    if (TKavLogFamily* f = FamilyAt(i)) f->Finalize();
}

}  // namespace

void StartAutoFlushThread() {
  TAutoFlush& state = AutoFlush();
  std::lock_guard<std::mutex> lock(state.Lock);
  if (state.Started) return;
  state.Started = true;
  state.Thread = std::thread(AutoFlushProc);
}

void RegisterProcessEnd() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(ProcessEnd); });
}

}  // namespace kav::logimpl
