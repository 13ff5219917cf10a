// The session side of TSQLRestServer: the "Auth" service, the user and
// group tables, and what "Stat" and the administration show of sessions.
#include <mutex>

#include "orm/TabrixAuthSchemes.h"
#include "orm/TabrixAuthTables.h"
#include "orm/TabrixRestServer.h"
#include "orm/TabrixSession.h"

namespace kav {

void TSQLRestServer::SetAuthUsers(std::unique_ptr<ISQLRestAuthUsers> aUsers) {
  CheckNotServing("AuthUsers");
  std::lock_guard lock(fSessionLock);
  // fAuthUsers owns the object and fSessions gets a plain pointer to it. Both change under the
  // session lock, so code holding that lock sees them agree.
  fAuthUsers = std::move(aUsers);
  fSessions->SetAuthUsers(fAuthUsers.get());
}

void TSQLRestServer::AttachAuthTables() {
  // Users set earlier by SetAuthUsers() are kept. The test on Serving() comes first because
  // SetAuthUsers() is meant for the time before requests are served.
  if (!fHandleAuthentication || fAuthUsers || Serving()) return;
  if (auto users = TSQLRestServerAuthUsers::ForServer(*this)) SetAuthUsers(std::move(users));
}

void TSQLRestServer::Auth(TSQLRestServerURIContext& Ctxt) {
  std::lock_guard lock(fSessionLock);
  // The schemes are tried in their order in the list, and the first to return true ends the
  // search.
  for (auto& scheme : fSessionAuthentication)
    if (scheme->Auth(Ctxt)) return;
}

RawUTF8 TSQLRestServer::SessionsAsJson() {
  std::lock_guard lock(fSessionLock);
  return fSessions->AsJson();
}

void TSQLRestServer::NotifySessionMethod(uint32_t SessionID, int MethodIndex, uint64_t MicroSeconds,
                                         uint64_t Incoming, uint64_t Outgoing) {
  // The index is tested before PublishedMethod() uses it. An unknown one is ignored.
  if (MethodIndex < 0 || MethodIndex >= PublishedMethodCount()) return;
  std::lock_guard lock(fSessionLock);
  // The session may have ended by the time its call is reported, and the figures are then dropped.
  // The lock is held until the monitor is updated, as m belongs to the session.
  if (TAuthSession* s = fSessions->Get(SessionID)) {
    TKavMonitorInputOutput& m = s->MethodStatsFor(MethodIndex, PublishedMethod(MethodIndex).Name);
    m.FromExternalMicroSeconds(MicroSeconds);
    m.AddSize(Incoming, Outgoing);
  }
}

void TSQLRestServer::NotifySessionInterface(uint32_t SessionID, int ListIndex,
                                            std::string_view Name, uint64_t MicroSeconds,
                                            uint64_t Incoming, uint64_t Outgoing) {
  if (ListIndex < 0) return;
  std::lock_guard lock(fSessionLock);
  // Works as NotifySessionMethod() does, but the caller supplies the name along with the index.
  if (TAuthSession* s = fSessions->Get(SessionID)) {
    TKavMonitorInputOutput& m = s->InterfaceStatsFor(ListIndex, Name);
    m.FromExternalMicroSeconds(MicroSeconds);
    m.AddSize(Incoming, Outgoing);
  }
}

void TSQLRestServer::SessionsSaveToFile(std::string_view aFileName) {
  if (aFileName.empty()) return;
  std::lock_guard lock(fSessionLock);
  // InternalState is saved with the sessions, and SessionsLoadFromFile() puts it back from the
  // same file.
  fSessions->SaveToFile(std::string(aFileName), InternalState.load(std::memory_order_relaxed));
}

void TSQLRestServer::SessionsLoadFromFile(std::string_view aFileName, bool aDeleteAfterRead) {
  std::lock_guard lock(fSessionLock);
  uint32_t state = 0;
  fSessions->LoadFromFile(std::string(aFileName), aDeleteAfterRead, state);
  InternalState.store(state, std::memory_order_relaxed);
}

void TSQLRestServer::StatSessionsTo(TTextWriter& W, TSQLRestServerURIContext& Ctxt) {
  // Stat() gets its session part through here, so the lock covers only this piece of the reply.
  std::lock_guard lock(fSessionLock);
  fSessions->StatTo(W, Ctxt);
}

}  // namespace kav
