/*
 * Holds the settings of a REST instance and the fallback behaviour of its storage calls. Routing
 * and execution modes may change only until Start checks the configuration and raises the serving
 * flag; from then on the setters raise EORMException. The engine calls here touch no storage: they
 * report failure, zero or an empty result.
 */
#include "orm/TabrixRest.h"

#include "core/KavException.h"
#include "core/KavFormat.h"
#include "orm/TabrixRestText.h"

namespace kav {

TSQLRest::TSQLRest() : fRouting(&TSQLRestRoutingREST::Class()) {
  // Every command gets its slot here, since the setters dereference fAcquireExecution[Cmd] without
  // a null check.
  for (auto& e : fAcquireExecution) e = std::make_unique<TSQLRestAcquireExecution>();
  // Writes run one at a time by default, waiting at most 2 s for their turn.
  fAcquireExecution[execORMWrite]->Mode = amLocked;
  fAcquireExecution[execORMWrite]->LockedTimeOut = 2000;
}

TSQLRest::~TSQLRest() { FreeAcquireExecutionThreads(); }

void TSQLRest::SetRoutingClass(const TSQLRestServerURIContextClass* aClass) {
  CheckNotServing("ServicesRouting");
  // The base context class itself is refused, as is a class without a Create function; the
  // previous routing then stays in place.
  if (!aClass || aClass == &TSQLRestServerURIContext::Class() || !aClass->Create)
    throw EServiceException(FormatUTF8("Unexpected %.SetRoutingClass(%)",
                                       {ClassName(), aClass ? aClass->Name : "nil"}));
  fRouting = aClass;
}

void TSQLRest::SetAcquireExecutionMode(TSQLRestServerURIContextCommand Cmd,
                                       TSQLRestServerAcquireMode Mode) {
  CheckNotServing("AcquireExecutionMode");
  fAcquireExecution[Cmd]->Mode = Mode;
}

void TSQLRest::SetAcquireExecutionLockedTimeOut(TSQLRestServerURIContextCommand Cmd, uint32_t MS) {
  CheckNotServing("AcquireExecutionLockedTimeOut");
  fAcquireExecution[Cmd]->LockedTimeOut = MS;
}

void TSQLRest::Start() {
  // Concurrent calls are serialized, so a later one finds the flag set and returns without
  // checking again.
  std::lock_guard lock(fStartLock);
  if (Serving()) return;
  // If this raises, the flag stays false: settings can still be corrected and Start called again.
  CheckConfiguration();
  fServing.store(true, std::memory_order_release);
}

void TSQLRest::CheckNotServing(std::string_view Setting) const {
  if (Serving())
    throw EORMException(
        FormatUTF8("%.% refused: the server serves already (configure it before Start)",
                   {ClassName(), Setting}));
}

RawUTF8 TSQLRest::EngineSelect(std::string_view, bool, int64_t* RowCount) {
  // RowCount is optional, and is zeroed so that the caller never reads a stale count.
  if (RowCount) *RowCount = 0;
  return {};
}
bool TSQLRest::EngineExec(std::string_view) { return false; }
RawUTF8 TSQLRest::EngineFetch(int, TID) { return {}; }
TID TSQLRest::EngineAdd(int, std::string_view) { return 0; }
bool TSQLRest::EngineModify(int, TID, std::string_view) { return false; }
bool TSQLRest::EngineDelete(int, TID) { return false; }
bool TSQLRest::EngineDeleteMany(int, std::string_view, const std::vector<TID>&) { return false; }
bool TSQLRest::EngineFetchBlob(int, TID, std::string_view, RawByteString& BlobData) {
  // Drops whatever the caller's buffer held, so a failed fetch leaves no old bytes behind.
  BlobData.clear();
  return false;
}
bool TSQLRest::EngineStoreBlob(int, TID, std::string_view, std::string_view) { return false; }
bool TSQLRest::EngineUpdateField(int, std::string_view, std::string_view, std::string_view,
                                 std::string_view) {
  return false;
}
bool TSQLRest::EngineUpdateFieldIncrement(int, TID, std::string_view, int64_t) { return false; }
int64_t TSQLRest::TableRowCount(int) { return 0; }
// Follows TableRowCount, so a count of 0 gives false.
bool TSQLRest::TableHasRows(int TableIndex) { return TableRowCount(TableIndex) > 0; }
bool TSQLRest::TransactionBegin(int, uint32_t) { return false; }
void TSQLRest::Commit(uint32_t, bool) {}
void TSQLRest::RollBack(uint32_t) {}

bool TSQLRest::StartDeferredBatch(TSQLURIMethod, TSQLRestBatchOptions) { return false; }

// StartDeferredBatch above always refuses, so no batch exists to stop here and a call is reported
// as an error.
void TSQLRest::InternalBatchStop() {
  throw EORMException(FormatUTF8("Unexpected %.InternalBatchStop", {ClassName()}));
}

void TSQLRest::FreeAcquireExecutionThreads() {
  for (auto& e : fAcquireExecution)
    if (e) e->FreeThread();
}

}  // namespace kav
