/*
 * Passes socket handles from producers to consumers through a ring guarded by one mutex. A push is
 * signalled on the eventfd for pollers and on the condition variable for threads in Pop. A poller
 * calls TakeReady before TryPop, while Pop takes the unit itself after removing its item.
 */
#include "net/KavBlockingQueue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

namespace kav {

// A capacity of 0 becomes 1, as the ring size is a divisor in the index arithmetic.
TKavBlockingQueue::TKavBlockingQueue(size_t capacity)
    : fRing(capacity == 0 ? 1 : capacity, -1),
      fReadyFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)) {}

TKavBlockingQueue::~TKavBlockingQueue() {
  for (int sock : Close()) close(sock);
  if (fReadyFd >= 0) close(fReadyFd);
}

bool TKavBlockingQueue::TryPush(int sock) {
  if (sock < 0) return false;
  {
    std::lock_guard<std::mutex> lock(fLock);
    if (fClosed || fCount == fRing.size()) return false;
    // The tail follows from head and count: with size 4, head 3 and count 2, the item goes to slot
    // 1.
    fRing[(fHead + fCount) % fRing.size()] = sock;
    fCount++;
  }
  if (fReadyFd >= 0) {
    uint64_t one = 1;
    (void)!write(fReadyFd, &one, sizeof(one));
  }
  fNotEmpty.notify_one();
  return true;
}

int TKavBlockingQueue::TryPop() {
  std::lock_guard<std::mutex> lock(fLock);
  if (fCount == 0) return -1;
  int sock = fRing[fHead];
  fHead = (fHead + 1) % fRing.size();
  fCount--;
  return sock;
}

int TKavBlockingQueue::Pop(int timeOutMS) {
  std::unique_lock<std::mutex> lock(fLock);
  auto ready = [this] { return fCount > 0 || fClosed; };
  if (timeOutMS < 0)
    fNotEmpty.wait(lock, ready);
  else if (!fNotEmpty.wait_for(lock, std::chrono::milliseconds(timeOutMS), ready))
    return -1;
  // Still empty after the wait means the queue was closed.
  if (fCount == 0) return -1;
  int sock = fRing[fHead];
  fHead = (fHead + 1) % fRing.size();
  fCount--;
  lock.unlock();
  // Keep the eventfd counter equal to the item count.
  TakeReady();
  return sock;
}

// Ownership of the returned handles passes to the caller; the destructor closes those it gets.
std::vector<int> TKavBlockingQueue::Close() {
  std::vector<int> left;
  {
    std::lock_guard<std::mutex> lock(fLock);
    fClosed = true;
    for (; fCount > 0; fCount--) {
      left.push_back(fRing[fHead]);
      fHead = (fHead + 1) % fRing.size();
    }
  }
  fNotEmpty.notify_all();
  return left;
}

size_t TKavBlockingQueue::Count() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fCount;
}

bool TKavBlockingQueue::TakeReady() noexcept {
  if (fReadyFd < 0) return true;
  uint64_t value;
  return read(fReadyFd, &value, sizeof(value)) == sizeof(value);
}

}  // namespace kav
