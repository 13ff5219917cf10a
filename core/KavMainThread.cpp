/*
 * Hands work from other threads to the main thread and blocks each caller until its work has run
 * or failed. RunInMainThread queues a task and signals an eventfd; this wakes the main thread's
 * poll, and MainThreadPump runs the tasks in order. One mutex guards the queue, the Done flags and
 * the count of open pump scopes, and a scope must be open before another thread hands over work.
 */
#include "core/KavMainThread.h"

#include "core/KavThread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace kav {

namespace {

// One piece of work waiting for the main thread; lives on the caller's stack.
struct TMainThreadTask {
  const std::function<void()>* Work;
  std::exception_ptr Error;
  bool Done = false;
};

// The one queue of the process (the main thread is process-wide too).
struct TMainThreadQueue {
  std::mutex Lock;
  std::condition_variable Finished;
  std::deque<TMainThreadTask*> Pending;
  int Pumps = 0;
  int EventFD = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // On Linux the initial thread's ID equals the process ID, so this is right whichever thread
  // calls Queue first.
  std::atomic<pid_t> MainThreadID{getpid()};

  void Signal() {
    uint64_t one = 1;
    ssize_t r = write(EventFD, &one, sizeof(one));
    (void)r;  // a full counter still leaves the descriptor readable
  }
  void Drain() {
    uint64_t value;
    ssize_t r = read(EventFD, &value, sizeof(value));
    (void)r;
  }
};

TMainThreadQueue& Queue() {
  static TMainThreadQueue queue;
  return queue;
}

}  // namespace

bool IsMainThread() { return CurrentThreadID() == Queue().MainThreadID.load(std::memory_order_relaxed); }

void SetMainThread() { Queue().MainThreadID.store(CurrentThreadID()); }

void RunInMainThread(const std::function<void()>& Work) {
  // Queuing here would deadlock: the main thread would wait for a pump it has to run itself.
  if (IsMainThread()) {
    Work();
    return;
  }
  TMainThreadQueue& q = Queue();
  TMainThreadTask task{&Work, nullptr, false};
  {
    std::unique_lock lock(q.Lock);
    // Checked under the lock that the last scope takes to close, so no task can slip in after that
    // scope has emptied the queue.
    if (q.Pumps == 0)
      throw EMainThreadNotPumped(
          "Main thread execution requested but no loop pumps the main-thread queue "
          "(open a TMainThreadPumpScope and call MainThreadWaitAndPump)");
    q.Pending.push_back(&task);
    q.Signal();
    // The queue points at task on this stack, so returning before Done would leave it dangling.
    q.Finished.wait(lock, [&] { return task.Done; });
  }
  if (task.Error) std::rethrow_exception(task.Error);
}

int MainThreadEventFD() { return Queue().EventFD; }

int MainThreadPump() {
  TMainThreadQueue& q = Queue();
  int count = 0;
  std::unique_lock lock(q.Lock);
  q.Drain();
  while (!q.Pending.empty()) {
    TMainThreadTask* task = q.Pending.front();
    q.Pending.pop_front();
    // Work runs unlocked so that other threads can queue meanwhile; this loop picks up their tasks
    // too.
    lock.unlock();
    try {
      (*task->Work)();
    } catch (...) {
      task->Error = std::current_exception();
    }
    lock.lock();
    // Once Done is set and the lock released, the caller may return and task is gone, so Error has
    // to be stored first.
    task->Done = true;
    ++count;
    q.Finished.notify_all();
  }
  return count;
}

bool MainThreadWaitAndPump(int TimeOutMS, int ExtraFD) {
  pollfd fds[2] = {{Queue().EventFD, POLLIN, 0}, {ExtraFD, POLLIN, 0}};
  int n = poll(fds, ExtraFD >= 0 ? 2 : 1, TimeOutMS);
  if (n > 0 && (fds[0].revents & POLLIN)) MainThreadPump();
  return n > 0 && ExtraFD >= 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0;
}

TMainThreadPumpScope::TMainThreadPumpScope() {
  std::lock_guard lock(Queue().Lock);
  ++Queue().Pumps;
}

TMainThreadPumpScope::~TMainThreadPumpScope() {
  TMainThreadQueue& q = Queue();
  std::lock_guard lock(q.Lock);
  if (--q.Pumps > 0) return;
  // Nobody will run what is left: fail it so that no caller waits for ever.
  for (TMainThreadTask* task : q.Pending) {
    task->Error = std::make_exception_ptr(
        EMainThreadNotPumped("Main-thread queue closed before the work could run"));
    task->Done = true;
  }
  q.Pending.clear();
  q.Finished.notify_all();
}

}  // namespace kav
