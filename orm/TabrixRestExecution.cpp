/*
 * Creates one background thread on demand; call_once makes concurrent first callers wait for it.
 */
#include "orm/TabrixRestExecution.h"

namespace kav {

TKavBackgroundThreadMethod* TSQLRestAcquireExecution::EnsureThread(
    const std::function<std::unique_ptr<TKavBackgroundThreadMethod>()>& Create) {
  std::call_once(fThreadOnce, [&] { fThread = Create(); });
  return fThread.get();
}

}  // namespace kav
