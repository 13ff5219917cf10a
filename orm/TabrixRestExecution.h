// How the commands of a REST server run: on the calling thread, under a lock,
// on a dedicated background thread, or on the main thread.
//
// A TSQLRestAcquireExecution holds the setting of one command kind and owns
// its lock and, once a call needs it, its background thread. Mode and time-out
// are configured before the server is published; the lock and the thread are
// then used by many request threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/KavBackgroundThread.h"

namespace kav {

// How a command runs.
enum TSQLRestServerAcquireMode : uint8_t {
  amUnlocked,
  amLocked,
  amBackgroundThread,
  amBackgroundORMSharedThread,
  amMainThread
};

// The execution setting of one command kind.
class TSQLRestAcquireExecution {
 public:
  TSQLRestServerAcquireMode Mode = amUnlocked;
  // Milliseconds to wait for the lock; 0 waits without limit.
  uint32_t LockedTimeOut = 0;
  // The command's lock: re-entrant, so that a command may take it again.
  std::recursive_timed_mutex Lock;

  // The background thread, created once by the first call that needs it;
  // nullptr once freed.
  TKavBackgroundThreadMethod* EnsureThread(
      const std::function<std::unique_ptr<TKavBackgroundThreadMethod>()>& Create);
  TKavBackgroundThreadMethod* Thread() const { return fThread.get(); }
  // Stops and frees the thread (at server shut-down); it is not created again.
  void FreeThread() { fThread.reset(); }

 private:
  std::once_flag fThreadOnce;
  std::unique_ptr<TKavBackgroundThreadMethod> fThread;
};

}  // namespace kav
