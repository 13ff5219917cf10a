// TKavBlockingQueue: a bounded multi-producer, multi-consumer queue of socket
// handles (a ring under a mutex).
//
// TryPush fails when the queue is full or closed, so the producer decides
// how to wait. Consumers either block in Pop() or watch ReadyFd(), an
// eventfd whose counter is the number of queued items (semaphore mode): a
// consumer that reads 1 from it owns one TryPop(). -1 is never a handle.
// Every method may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace kav {

class TKavBlockingQueue {
 public:
  explicit TKavBlockingQueue(size_t capacity);
  TKavBlockingQueue(const TKavBlockingQueue&) = delete;
  TKavBlockingQueue& operator=(const TKavBlockingQueue&) = delete;
  ~TKavBlockingQueue();

  bool TryPush(int sock);
  // -1 when empty.
  int TryPop();
  // Waits up to timeOutMS (-1: no limit) for an item; -1 on time-out or close.
  int Pop(int timeOutMS);
  // Wakes every waiter; later pushes fail. Returns the items still queued.
  std::vector<int> Close();
  size_t Count() const;
  size_t Capacity() const noexcept { return fRing.size(); }
  // Readable while items are queued; -1 when eventfd is not available.
  int ReadyFd() const noexcept { return fReadyFd; }
  // Takes one unit from ReadyFd() (non-blocking): true when one was there.
  bool TakeReady() noexcept;

 private:
  mutable std::mutex fLock;
  std::condition_variable fNotEmpty;
  std::vector<int> fRing;
  size_t fHead = 0;
  size_t fCount = 0;
  bool fClosed = false;
  int fReadyFd = -1;
};

}  // namespace kav
