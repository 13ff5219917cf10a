/*
 * Runs a fixed set of workers, each waiting on its own poller for the shared stop event, its inbox
 * and its connections. Push drops a socket into an inbox; that worker's Run takes it out and gives
 * it to its loop, which then receives the connection's events. Start has to make the loops before
 * the threads run, because Run dereferences its loop at once. Stop joins the threads before it
 * touches their inboxes and loops from the calling thread.
 */
#include "net/KavThreadPool.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "net/KavSocketError.h"

namespace kav {

namespace {
// Poller tags that no connection pointer can take.
void* const INBOX_TAG = reinterpret_cast<void*>(uintptr_t(1));
void* const STOP_TAG = reinterpret_cast<void*>(uintptr_t(2));
constexpr int POOL_MAX_THREADS = 64;
// Events taken per wait, and sockets taken from the inbox per wake-up.
constexpr int EVENT_BATCH = 64;
constexpr int INBOX_BATCH = 64;
}  // namespace

TKavThreadPoolSubThread::TKavThreadPoolSubThread(TKavThreadPool* owner, size_t inboxCapacity)
    : fOwner(owner), fInbox(inboxCapacity) {
  if (fInbox.ReadyFd() < 0 || !fPoller.AddWakeUp(fInbox.ReadyFd(), INBOX_TAG) ||
      !fPoller.AddWakeUp(owner->fStopFd, STOP_TAG))
    throw SocketError("TKavThreadPool epoll", SocketErrorFromErrno(errno));
}

TKavThreadPoolSubThread::~TKavThreadPoolSubThread() {
  Terminate();
  WaitFor();
}

void TKavThreadPoolSubThread::Execute() { fOwner->Run(this); }

TKavThreadPool::TKavThreadPool(int threadCount, size_t queueCapacity) {
  if (threadCount <= 0) threadCount = 1;
  if (threadCount > POOL_MAX_THREADS) threadCount = POOL_MAX_THREADS;
  fStopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fStopFd < 0) throw SocketError("TKavThreadPool eventfd", SocketErrorFromErrno(errno));
  // Rounded up, so the inboxes together hold at least queueCapacity: 1000 over 32 workers gives
  // 1031 / 32 = 32 each, 1024 in total.
  size_t perWorker = (queueCapacity + size_t(threadCount) - 1) / size_t(threadCount);
  for (int i = 0; i < threadCount; i++) {
    fThreads.push_back(std::make_unique<TKavThreadPoolSubThread>(this, perWorker));
    fThreads.back()->SetThreadName("kav-http-" + std::to_string(i));
  }
  FGeneratedThreadCount = threadCount;
}

TKavThreadPool::~TKavThreadPool() {
  Stop();
  // The workers go before the descriptor is closed, as their pollers watch it.
  fThreads.clear();
  if (fStopFd >= 0) close(fStopFd);
}

void TKavThreadPool::Start(const TNotifyThreadEvent& onTerminate) {
  // A separate pass, so that a NewLoop that throws does so before a thread has been started.
  for (auto& t : fThreads) t->fLoop = NewLoop(t.get());
  for (auto& t : fThreads) {
    t->SetOnTerminate(onTerminate);
    t->Start();
  }
}

bool TKavThreadPool::Push(int sock) noexcept {
  if (fStopped.load(std::memory_order_relaxed)) return false;
  size_t count = fThreads.size();
  // With 4 workers, ticket 6 tries inboxes 2, 3, 0 and 1 in that order.
  size_t first = fNext.fetch_add(1, std::memory_order_relaxed);
  for (size_t i = 0; i < count; i++)
    if (fThreads[(first + i) % count]->fInbox.TryPush(sock)) return true;
  return false;
}

void TKavThreadPool::Stop() {
  // Makes a second call harmless, as when a derived destructor stops the pool and the base
  // destructor does so again.
  if (fStopped.exchange(true)) return;
  uint64_t one = 1;
  // Level-triggered and never reset: every worker sees it.
  (void)!write(fStopFd, &one, sizeof(one));
  // Each worker is told to end before the first wait, so they wind down side by side.
  for (auto& t : fThreads) t->Terminate();
  for (auto& t : fThreads) t->WaitFor();
  for (auto& t : fThreads) {
    for (int sock : t->fInbox.Close()) SockShutdownClose(sock);
    // A worker that never ran still owns its loop's connections (none).
    if (t->fLoop) t->fLoop->CloseAll();
    t->fLoop.reset();
  }
}

void TKavThreadPool::Run(TKavThreadPoolSubThread* worker) {
  TKavPoolLoop& loop = *worker->fLoop;
  TSockPoller::TEvent events[EVENT_BATCH];
  bool stop = false;
  while (!stop && !worker->Terminated()) {
    int n = worker->fPoller.Wait(events, EVENT_BATCH, loop.NextTimeOutMS());
    for (int i = 0; i < n && !stop; i++) {
      void* tag = events[i].Tag;
      if (tag == STOP_TAG) {
        stop = true;
      } else if (tag == INBOX_TAG) {
        // Level-triggered: what is left wakes the next wait at once.
        for (int k = 0; k < INBOX_BATCH && worker->fInbox.TakeReady(); k++) {
          int sock = worker->fInbox.TryPop();
          if (sock >= 0) loop.Accepted(sock);
        }
      } else {
        loop.Ready(events[i]);
      }
    }
    // Comes after the events of this wake-up, so a connection with news is handed its event before
    // time-outs are looked at.
    if (!stop) loop.Expire();
  }
  loop.CloseAll();
}

}  // namespace kav
