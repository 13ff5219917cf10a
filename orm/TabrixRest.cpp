#include "orm/TabrixRest.h"

#include "core/KavException.h"
#include "core/KavFormat.h"
#include "orm/TabrixRestText.h"

namespace kav {

TSQLRest::TSQLRest() : fRouting(&TSQLRestRoutingREST::Class()) {
  for (auto& e : fAcquireExecution) e = std::make_unique<TSQLRestAcquireExecution>();
  // Writes run one at a time by default, waiting at most 2 s for their turn.
  fAcquireExecution[execORMWrite]->Mode = amLocked;
  fAcquireExecution[execORMWrite]->LockedTimeOut = 2000;
}

TSQLRest::~TSQLRest() { FreeAcquireExecutionThreads(); }

void TSQLRest::SetRoutingClass(const TSQLRestServerURIContextClass* aClass) {
  if (!aClass || aClass == &TSQLRestServerURIContext::Class() || !aClass->Create)
    throw EServiceException(FormatUTF8("Unexpected %.SetRoutingClass(%)",
                                       {ClassName(), aClass ? aClass->Name : "nil"}));
  fRouting = aClass;
}

void TSQLRest::FreeAcquireExecutionThreads() {
  for (auto& e : fAcquireExecution)
    if (e) e->FreeThread();
}

}  // namespace kav
