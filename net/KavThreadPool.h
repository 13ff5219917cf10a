// TKavThreadPool: a fixed set of worker threads (1 to 64), each running its
// own event loop over its own edge-triggered epoll set (TSockPoller).
//
// Accepted sockets are handed out round-robin, each into the bounded inbox
// of one worker (a worker whose inbox is full is skipped; Push fails only
// when every inbox is full). From then on the connection stays with that
// worker for its whole life: no hand-off between threads, no lock, no
// epoll_ctl per request. What a worker does with its sockets is a
// TKavPoolLoop, made by the derived pool for each worker and used on that
// worker's thread only.
//
// Push may be called from any thread; Start and Stop from the owner.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "core/KavThread.h"
#include "net/KavBlockingQueue.h"
#include "net/KavSocket.h"

namespace kav {

class TKavThreadPool;
class THttpServer;

// The event loop of one worker.
class TKavPoolLoop {
 public:
  virtual ~TKavPoolLoop() = default;
  // A socket handed to this worker; the loop owns it from now on.
  virtual void Accepted(int sock) = 0;
  // A connection of the loop had an edge (tag given to the poller).
  virtual void Ready(const TSockPoller::TEvent& event) = 0;
  // Milliseconds until the next time-out of the loop, -1 for none.
  virtual int NextTimeOutMS() = 0;
  // Handles the time-outs that are due.
  virtual void Expire() = 0;
  // The worker ends: every connection of the loop is closed.
  virtual void CloseAll() noexcept = 0;
};

class TKavThreadPoolSubThread : public TKavThread {
 public:
  TKavThreadPoolSubThread(TKavThreadPool* owner, size_t inboxCapacity);
  ~TKavThreadPoolSubThread() override;
  TSockPoller& Poller() noexcept { return fPoller; }

 protected:
  void Execute() override;

 private:
  friend class TKavThreadPool;
  TKavThreadPool* fOwner;
  TSockPoller fPoller;
  TKavBlockingQueue fInbox;
  std::unique_ptr<TKavPoolLoop> fLoop;
};

class TKavThreadPool {
 public:
  // threadCount is taken as 1 when 0, as 64 above 64; queueCapacity
  // accepted sockets may wait, spread over the workers' inboxes.
  TKavThreadPool(int threadCount, size_t queueCapacity);
  TKavThreadPool(const TKavThreadPool&) = delete;
  TKavThreadPool& operator=(const TKavThreadPool&) = delete;
  virtual ~TKavThreadPool();

  // Makes each worker's loop and starts the threads, each with the
  // terminate notification.
  void Start(const TNotifyThreadEvent& onTerminate);
  // False when every inbox is full or the pool stopped.
  bool Push(int sock) noexcept;
  // Wakes every worker, waits for them (each ends its current handler and
  // closes its connections), and closes the sockets left in the inboxes.
  void Stop();
  int ThreadCount() const noexcept { return int(fThreads.size()); }
  // The pool threads (they never change once the pool is built).
  std::atomic<int> FGeneratedThreadCount{0};

 protected:
  virtual std::unique_ptr<TKavPoolLoop> NewLoop(TKavThreadPoolSubThread* worker) = 0;

 private:
  friend class TKavThreadPoolSubThread;
  void Run(TKavThreadPoolSubThread* worker);

  int fStopFd = -1;
  std::vector<std::unique_ptr<TKavThreadPoolSubThread>> fThreads;
  std::atomic<size_t> fNext{0};
  std::atomic<bool> fStopped{false};
};

// The pool of a THttpServer: its workers serve HTTP connections.
class TKavThreadPoolTHttpServer : public TKavThreadPool {
 public:
  TKavThreadPoolTHttpServer(THttpServer* server, int threadCount, size_t queueCapacity)
      : TKavThreadPool(threadCount, queueCapacity), fServer(server) {}
  ~TKavThreadPoolTHttpServer() override { Stop(); }

 protected:
  std::unique_ptr<TKavPoolLoop> NewLoop(TKavThreadPoolSubThread* worker) override;

 private:
  THttpServer* fServer;
};

}  // namespace kav
