// TKavThreadPool: a fixed set of worker threads (1 to 64) fed by a bounded
// queue of accepted sockets and by an epoll set of parked connections.
//
// Every worker waits in epoll_wait on one shared set holding the queue's
// ready eventfd, a stop eventfd and the parked connections (one-shot), so
// an idle connection costs a file descriptor, not a thread, and a request
// arriving on it wakes exactly one worker. Task() runs for each popped
// socket, Resume() for each parked connection that became readable; both run
// on the worker and must not raise.
//
// Push, Watch and Unwatch may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "net/KavBlockingQueue.h"
#include "core/KavThread.h"

namespace kav {

class TKavThreadPool;
class THttpServer;

class TKavThreadPoolSubThread : public TKavThread {
 public:
  explicit TKavThreadPoolSubThread(TKavThreadPool* owner) : fOwner(owner) {}
  ~TKavThreadPoolSubThread() override;

 protected:
  void Execute() override;

 private:
  TKavThreadPool* fOwner;
};

class TKavThreadPool {
 public:
  // threadCount is taken as 1 when 0, as 64 above 64.
  TKavThreadPool(int threadCount, size_t queueCapacity);
  TKavThreadPool(const TKavThreadPool&) = delete;
  TKavThreadPool& operator=(const TKavThreadPool&) = delete;
  virtual ~TKavThreadPool();

  // Starts the threads, each with the terminate notification.
  void Start(const TNotifyThreadEvent& onTerminate);
  // False when the queue is full or the pool stopped.
  bool Push(int sock) { return fQueue.TryPush(sock); }
  // Watches fd once; Resume(tag) follows when it is readable or hung up.
  bool Watch(int fd, void* tag, bool alreadyWatched);
  void Unwatch(int fd) noexcept;
  // Wakes every worker, waits for them (each ends its current task), and
  // closes the sockets left in the queue.
  void Stop();
  int ThreadCount() const noexcept { return int(fThreads.size()); }
  // Pool threads plus the connection threads started from the pool.
  std::atomic<int> FGeneratedThreadCount{0};

 protected:
  virtual void Task(int sock, TKavThread* thread) = 0;
  virtual void Resume(void* tag, TKavThread* thread) = 0;
  // Watches a connection taken from the set but not served again.
  virtual void GiveBack(void* tag) = 0;

 private:
  friend class TKavThreadPoolSubThread;
  void Run(TKavThread* thread);

  TKavBlockingQueue fQueue;
  int fEpoll = -1;
  int fStopFd = -1;
  std::vector<std::unique_ptr<TKavThreadPoolSubThread>> fThreads;
  std::atomic<bool> fStopped{false};
};

// The pool of a THttpServer: tasks are its connections.
class TKavThreadPoolTHttpServer : public TKavThreadPool {
 public:
  TKavThreadPoolTHttpServer(THttpServer* server, int threadCount, size_t queueCapacity)
      : TKavThreadPool(threadCount, queueCapacity), fServer(server) {}

 protected:
  void Task(int sock, TKavThread* thread) override;
  void Resume(void* tag, TKavThread* thread) override;
  void GiveBack(void* tag) override;

 private:
  THttpServer* fServer;
};

}  // namespace kav
