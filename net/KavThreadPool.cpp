#include "net/KavThreadPool.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "net/KavSocketError.h"

namespace kav {

namespace {
// epoll tags that no connection pointer can take.
void* const QUEUE_TAG = reinterpret_cast<void*>(uintptr_t(1));
void* const STOP_TAG = reinterpret_cast<void*>(uintptr_t(2));
constexpr int POOL_MAX_THREADS = 64;
}  // namespace

TKavThreadPoolSubThread::~TKavThreadPoolSubThread() {
  Terminate();
  WaitFor();
}

void TKavThreadPoolSubThread::Execute() { fOwner->Run(this); }

TKavThreadPool::TKavThreadPool(int threadCount, size_t queueCapacity) : fQueue(queueCapacity) {
  if (threadCount <= 0) threadCount = 1;
  if (threadCount > POOL_MAX_THREADS) threadCount = POOL_MAX_THREADS;
  fEpoll = epoll_create1(EPOLL_CLOEXEC);
  fStopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fEpoll < 0 || fStopFd < 0 || fQueue.ReadyFd() < 0)
    throw SocketError("TKavThreadPool epoll", SocketErrorFromErrno(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;  // level-triggered: one unit per queued socket
  ev.data.ptr = QUEUE_TAG;
  epoll_ctl(fEpoll, EPOLL_CTL_ADD, fQueue.ReadyFd(), &ev);
  ev.data.ptr = STOP_TAG;
  epoll_ctl(fEpoll, EPOLL_CTL_ADD, fStopFd, &ev);
  for (int i = 0; i < threadCount; i++) {
    fThreads.push_back(std::make_unique<TKavThreadPoolSubThread>(this));
    fThreads.back()->SetThreadName("kav-http-" + std::to_string(i));
  }
  FGeneratedThreadCount = threadCount;
}

TKavThreadPool::~TKavThreadPool() {
  Stop();
  if (fStopFd >= 0) close(fStopFd);
  if (fEpoll >= 0) close(fEpoll);
}

void TKavThreadPool::Start(const TNotifyThreadEvent& onTerminate) {
  for (auto& t : fThreads) {
    t->SetOnTerminate(onTerminate);
    t->Start();
  }
}

bool TKavThreadPool::Watch(int fd, void* tag, bool alreadyWatched) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.ptr = tag;
  if (epoll_ctl(fEpoll, alreadyWatched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) == 0) return true;
  // A registration may have been dropped meanwhile: try the other operation.
  return epoll_ctl(fEpoll, alreadyWatched ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) == 0;
}

void TKavThreadPool::Unwatch(int fd) noexcept { epoll_ctl(fEpoll, EPOLL_CTL_DEL, fd, nullptr); }

void TKavThreadPool::Stop() {
  if (fStopped.exchange(true)) return;
  uint64_t one = 1;
  // Level-triggered and never reset: every worker sees it.
  (void)!write(fStopFd, &one, sizeof(one));
  for (auto& t : fThreads) t->Terminate();
  for (auto& t : fThreads) t->WaitFor();
  for (int sock : fQueue.Close()) close(sock);
}

void TKavThreadPool::Run(TKavThread* thread) {
  // A worker takes a few ready connections per wait, which saves system
  // calls and wake-ups under load. Once it has spent too long on them, it
  // gives the rest back to the set, so that an idle worker takes them
  // instead of leaving them behind a slow handler.
  constexpr int BATCH = 32;
  constexpr auto GIVE_BACK_AFTER = std::chrono::microseconds(500);
  epoll_event events[BATCH];
  while (!thread->Terminated()) {
    int n = epoll_wait(fEpoll, events, BATCH, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto started = std::chrono::steady_clock::now();
    bool stop = false;
    for (int i = 0; i < n; i++) {
      void* tag = events[i].data.ptr;
      if (tag == STOP_TAG) {
        stop = true;
        continue;
      }
      if (tag == QUEUE_TAG) {
        // Level-triggered: it stays ready for other workers while sockets
        // wait; only the one that takes the unit pops the socket.
        if (!stop && fQueue.TakeReady()) {
          int sock = fQueue.TryPop();
          if (sock >= 0) Task(sock, thread);
        }
        continue;
      }
      if (i > 0 && !stop && std::chrono::steady_clock::now() - started > GIVE_BACK_AFTER)
        GiveBack(tag);
      else
        Resume(tag, thread);
    }
    if (stop) break;
  }
}

}  // namespace kav
