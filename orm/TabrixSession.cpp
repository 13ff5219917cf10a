/*
 * Keeps the signed-in sessions of a server in one vector, searched from front to back by numeric
 * ID. Open draws the ID and a private key, derives the salt and its checksum from them, and adds
 * the session only once the creation callback has let it pass. Find closes sessions idle for too
 * long before it hands one out and renews its access time. Expiry and Clear both remove sessions
 * through Close, which also tells the services, rolls back an open transaction and corrects the
 * client count. Statistics are kept per session, created at first use under a lock of their own,
 * and reported by StatTo.
 */
#include "orm/TabrixSession.h"

#include <openssl/crypto.h>
#include <zlib.h>

#include <chrono>

#include "core/KavCase.h"
#include "core/KavCrypto.h"
#include "core/KavException.h"
#include "core/KavFormat.h"
#include "core/KavJSONSerializer.h"
#include "orm/TabrixRestServer.h"

namespace kav {

namespace {

// Expired sessions are looked for at most this often; a session found is
// always checked itself, so that an expired one is never used.
constexpr uint64_t SweepPeriodMS = 1000;

// The headers of a login call without the lines that carry credentials.
RawUTF8 HeadersWithoutSecrets(std::string_view head) {
  // A run of CR and LF counts as one break, and the kept lines are joined with CRLF: "Host:
  // a\r\nCookie: b\r\nX: 1" becomes "Host: a\r\nX: 1".
  RawUTF8 kept;
  while (!head.empty()) {
    size_t end = head.find_first_of("\r\n");
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end);
    while (!head.empty() && (head.front() == '\r' || head.front() == '\n')) head.remove_prefix(1);
    if (line.empty() || StartsWithUpper(line, "AUTHORIZATION:") || StartsWithUpper(line, "COOKIE:"))
      continue;
    if (!kept.empty()) kept += "\r\n";
    kept += line;
  }
  return kept;
}

}  // namespace

uint32_t SessionCrc32(uint32_t Previous, std::string_view Data);

uint32_t SessionCrc32(uint32_t Previous, std::string_view Data) {
  // Passing the last result as Previous continues the same checksum: "ab" and then "c" gives the
  // value of "abc".
  return uint32_t(crc32(Previous, reinterpret_cast<const Bytef*>(Data.data()), uInt(Data.size())));
}

// ---------------------------------------------------------------------------
// TAuthSession

void TAuthSession::Publish(TClassPublisher<TAuthSession>& p) {
  // AsJson and StatTo write sessions from their published properties, so the private key and the
  // salt must stay out of this list.
  p.Property("ID", &TAuthSession::ID, nullptr);
  p.Property("UserName", &TAuthSession::UserName, nullptr);
  p.Property("UserID", &TAuthSession::UserID, nullptr);
  p.Property("GroupID", &TAuthSession::GroupID, nullptr);
  p.Property("TimeoutMS", &TAuthSession::TimeoutMS, nullptr);
  p.Property("RemoteIP", &TAuthSession::RemoteIP, nullptr);
}

const TKavMonitorInputOutput* TAuthSession::MethodStats(int MethodIndex) const {
  std::lock_guard lock(fMethodsLock);
  return MethodIndex >= 0 && size_t(MethodIndex) < fMethods.size() ? fMethods[MethodIndex].get()
                                                                   : nullptr;
}

// Creates the monitor at first use; Name counts only then. Index 5 on an empty list makes six
// slots and fills the last, so the others answer nullptr in MethodStats. The returned reference
// outlives the lock because the vector holds pointers: growing it moves those, not the monitors.
// MethodIndex must be zero or more.
TKavMonitorInputOutput& TAuthSession::MethodStatsFor(int MethodIndex, std::string_view Name) {
  std::lock_guard lock(fMethodsLock);
  if (size_t(MethodIndex) >= fMethods.size()) fMethods.resize(size_t(MethodIndex) + 1);
  auto& m = fMethods[size_t(MethodIndex)];
  if (!m) m = std::make_unique<TKavMonitorInputOutput>(std::string(Name));
  return *m;
}

const TKavMonitorInputOutput* TAuthSession::InterfaceStats(int ListIndex) const {
  std::lock_guard lock(fMethodsLock);
  return ListIndex >= 0 && size_t(ListIndex) < fInterfaces.size()
             ? fInterfaces[size_t(ListIndex)].get()
             : nullptr;
}

// Works as MethodStatsFor does, on a list of its own. The name given at creation matters here,
// since StatTo labels the entry with it.
TKavMonitorInputOutput& TAuthSession::InterfaceStatsFor(int ListIndex, std::string_view Name) {
  std::lock_guard lock(fMethodsLock);
  if (size_t(ListIndex) >= fInterfaces.size()) fInterfaces.resize(size_t(ListIndex) + 1);
  auto& m = fInterfaces[size_t(ListIndex)];
  if (!m) m = std::make_unique<TKavMonitorInputOutput>(std::string(Name));
  return *m;
}

size_t TAuthSession::InterfaceStatsCount() const {
  std::lock_guard lock(fMethodsLock);
  return fInterfaces.size();
}

// ---------------------------------------------------------------------------
// TSQLRestServerSessions

TSQLRestServerSessions::TSQLRestServerSessions(TSQLRestServer& aServer) : fServer(aServer) {
  // A counter start nobody can guess from the clock.
  uint32_t start = 0;
  RandomBytes(&start, sizeof start);
  fSessionCounter = start & 0x7FFFFFFF;
}

TSQLRestServerSessions::~TSQLRestServerSessions() = default;

uint64_t TSQLRestServerSessions::Now() const {
  if (TickMS) return TickMS();
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

uint32_t TSQLRestServerSessions::NextSessionID() {
  for (;;) {
    if (fSessionCounter >= 2147483647u)
      fSessionCounter = 10;
    else
      ++fSessionCounter;
    // XOR with a fixed value maps different counters to different IDs: counter 10 gives 80.
    // Counters 90 and 91 would give the reserved IDs 0 and 1, so the loop moves on past them.
    const uint32_t id = fSessionCounter ^ SessionIDXor;
    // 0 means no session and 1 no authentication; an ID in use is skipped
    // (the counter wraps, and loaded sessions keep their IDs).
    if (id > 1 && IndexOf(id) < 0) return id;
  }
}

TAuthSession* TSQLRestServerSessions::Open(TSQLRestServerURIContext& Ctxt,
                                           const TAuthUserData& User, TAuthSessionOpening& Result) {
  TAuthGroupData group;
  if (int64_t(User.ID) <= 0 || !fUsers || !fUsers->RetrieveGroup(User.GroupRights, group))
    throw ESecurityException(
        FormatUTF8("Invalid %.Create(%,%)", {TAuthSession::StaticClassInfo().Name, User.LogonName,
                                             std::to_string(int64_t(User.GroupRights))}));
  const RawUTF8 remoteIP(FindLastHeaderValue(Ctxt.Call->InHead, "REMOTEIP: "));
  // One session per user is a right of the user's group: the rights of the
  // login call itself are the transport's defaults.
  if (group.AccessRights.AllowRemoteExecute.Contains(reOneSessionPerUser))
    for (const auto& s : fSessions)
      if (s->fUser.ID == User.ID) {
        fServer.LogLine(rllUserAuth, FormatUTF8("User.LogonName=% already connected from \"%/%\"",
                                                {User.LogonName, remoteIP,
                                                 std::to_string(Ctxt.Call->LowLevelConnectionID)}));
        Result = soAlreadyStarted;
        return nullptr;
      }
  auto session = std::make_unique<TAuthSession>();
  session->fIDCardinal = NextSessionID();
  session->fID = std::to_string(session->fIDCardinal);
  uint8_t key[32];
  RandomBytes(key, sizeof key);
  // The 32 random bytes become 64 hex digits, and the raw copy is then wiped by a call the
  // compiler does not drop as a dead store.
  session->fPrivateKey = LowerHex(key, sizeof key);
  OPENSSL_cleanse(key, sizeof key);
  session->fUser = User;
  session->fGroup = group;
  session->fSentHeaders = HeadersWithoutSecrets(Ctxt.Call->InHead);
  session->fLastAccess64.store(Now(), std::memory_order_relaxed);
  // Turns minutes into milliseconds: 60 gives 3600000. Zero or a negative value gives 0, and such
  // a session has expired as soon as the clock moves on by a millisecond.
  session->fTimeOutMS = uint32_t(group.SessionTimeout > 0 ? group.SessionTimeout : 0) * 60000u;
  session->fAccessRights = group.AccessRights;
  session->fPrivateSalt = session->fID + "+" + session->fPrivateKey;
  // The checksum runs over the salt and then the user's password hash, as if they were one text.
  // The salt is the ID, a plus sign and the key, so both must be set before this point.
  session->fPrivateSaltHash =
      SessionCrc32(SessionCrc32(0, session->fPrivateSalt), User.PasswordHashHexa);
  session->fRemoteIP = remoteIP;
  // The callback sees a filled session that is not yet in the list. An aborted one is simply
  // freed: it was not counted as a client, so Close and OnSessionClosed have no part in it.
  if (OnSessionCreate && OnSessionCreate(fServer, *session, Ctxt)) {
    fServer.LogLine(
        rllUserAuth,
        FormatUTF8(
            "Session aborted by OnSessionCreate() callback for "
            "User.LogonName=% (connected from \"%/%\") - clients=%, sessions=%",
            {User.LogonName, remoteIP, std::to_string(Ctxt.Call->LowLevelConnectionID),
             std::to_string(fServer.Stats().ClientsCurrent()), std::to_string(fSessions.size())}));
    Result = soAborted;
    return nullptr;
  }
  fServer.LogLine(rllUserAuth,
                  FormatUTF8("New \"%\" session %/% created at %/% running %",
                             {group.Ident, User.LogonName, session->fID, remoteIP,
                              std::to_string(Ctxt.Call->LowLevelConnectionID), Ctxt.UserAgent()}));
  fSessions.push_back(std::move(session));
  fServer.Stats().ClientConnect();
  Result = soOpened;
  // The pointer stays good when the vector grows, since the vector owns sessions by pointer; it
  // ends with the session's Close.
  return fSessions.back().get();
}

void TSQLRestServerSessions::SweepExpired(uint64_t now) {
  fLastSweep = now;
  // Runs from the end because Close erases the entry: only sessions already checked move down.
  for (size_t i = fSessions.size(); i-- > 0;) {
    const TAuthSession& s = *fSessions[i];
    // A session idle for exactly its time-out still lives: with last access at 5000 and a time-out
    // of 60000 it is kept at 65000 and closed at 65001.
    if (s.LastAccess64() + s.fTimeOutMS < now) Close(i, nullptr);
  }
}

TAuthSession* TSQLRestServerSessions::Find(uint32_t SessionID) {
  const uint64_t now = Now();
  if (now - fLastSweep >= SweepPeriodMS || now < fLastSweep) SweepExpired(now);
  // Looked up after the sweep, because closing sessions shifts the indexes.
  const int i = IndexOf(SessionID);
  if (i < 0) return nullptr;
  TAuthSession& s = *fSessions[size_t(i)];
  if (s.LastAccess64() + s.fTimeOutMS < now) {
    Close(size_t(i), nullptr);
    return nullptr;
  }
  s.fLastAccess64.store(now, std::memory_order_relaxed);
  return &s;
}

int TSQLRestServerSessions::IndexOf(uint32_t SessionID) const {
  for (size_t i = 0; i < fSessions.size(); ++i)
    if (fSessions[i]->fIDCardinal == SessionID) return int(i);
  return -1;
}

void TSQLRestServerSessions::Close(size_t Index, TSQLRestServerURIContext* Ctxt) {
  if (Index >= fSessions.size()) return;
  // The session leaves the list first, so the services, the rollback and the callback below find
  // it gone and the logged count is of those remaining. The local pointer keeps it alive until the
  // method returns.
  std::unique_ptr<TAuthSession> s = std::move(fSessions[Index]);
  fSessions.erase(fSessions.begin() + ptrdiff_t(Index));
  if (ISQLRestServiceContainer* services = fServer.Services())
    services->SessionClosed(s->fIDCardinal);
  // A transaction the session left open would keep every other session's
  // writes waiting: it is rolled back with the session.
  if (fServer.TransactionActiveSession() == s->fIDCardinal) {
    try {
      fServer.RollBack(s->fIDCardinal);
    } catch (...) {
      // the session goes anyway; the engine logged its failure
    }
  }
  if (Ctxt)
    fServer.LogLine(rllUserAuth,
                    FormatUTF8("Deleted session %:%/% from %/%",
                               {s->UserName(), s->fID, std::to_string(fSessions.size()),
                                s->fRemoteIP, std::to_string(Ctxt->Call->LowLevelConnectionID)}));
  else
    fServer.LogLine(rllUserAuth,
                    FormatUTF8("Deleted session %:%/%",
                               {s->UserName(), s->fID, std::to_string(fSessions.size())}));
  if (OnSessionClosed) OnSessionClosed(fServer, *s, Ctxt);
  fServer.Stats().ClientDisconnect();
}

void TSQLRestServerSessions::Clear() {
  while (!fSessions.empty()) Close(fSessions.size() - 1, nullptr);
}

bool TSQLRestServerSessions::SessionGetUser(uint32_t SessionID, TAuthUserData& User) const {
  const int i = IndexOf(SessionID);
  if (i < 0) return false;
  // The copy includes the password hash, and it stays usable after the session closes. User is
  // left untouched when the ID is unknown.
  User = fSessions[size_t(i)]->fUser;
  return true;
}

RawUTF8 TSQLRestServerSessions::AsJson() const {
  if (fSessions.empty()) return RawUTF8();
  auto W = TJSONSerializer::CreateOwnedStream();
  W->Add('[');
  for (const auto& s : fSessions) {
    W->WriteObject(s.get(), woDontStoreDefault);
    W->Add(',');
  }
  W->CancelLastComma();
  W->Add(']');
  return W->Text();
}

void TSQLRestServerSessions::StatTo(TTextWriter& W, TSQLRestServerURIContext& Ctxt) const {
  // Every session's user and address is for administrators only (the full
  // rights of administration, or a session allowed to run any SQL); anyone
  // else sees the own session.
  const bool admin = Ctxt.IsRemoteAdministrationExecute() ||
                     (Ctxt.Call->RestAccessRights &&
                      Ctxt.Call->RestAccessRights->AllowRemoteExecute.Contains(reSQL));
  bool any = false;
  for (const auto& s : fSessions) {
    if (!admin && s->fIDCardinal != Ctxt.Session.ID) continue;
    // The output starts with a comma, so the caller must already have written a member of the
    // enclosing object. The array is opened by the first session listed, not before.
    W.AddShort(any ? "," : ",\"sessions\":[");
    any = true;
    W.WriteObject(s.get(), woDontStoreDefault);
    // Takes back the closing brace so that two more members fit in: {"ID":"80"} goes on as
    // {"ID":"80","methods":[...],"interfaces":[...]}.
    W.CancelLastChar('}');
    W.AddShort(",\"methods\":[");
    for (int m = 0; m < fServer.PublishedMethodCount(); ++m)
      if (const TKavMonitorInputOutput* stats = s->MethodStats(m)) {
        W.AddShort("{\"");
        W.AddJSONEscape(fServer.PublishedMethod(m).Name);
        W.Add('"', ':');
        stats->ComputeDetailsTo(W);
        W.Add('}', ',');
      }
    W.CancelLastComma();
    W.AddShort("],\"interfaces\":[");
    // Counted once, outside the loop: the list only grows during a session's life, so each index
    // below this stays valid. Slots without a monitor are passed over.
    const size_t interfaces = s->InterfaceStatsCount();
    for (size_t i = 0; i < interfaces; ++i)
      if (const TKavMonitorInputOutput* stats = s->InterfaceStats(int(i))) {
        W.AddShort("{\"");
        W.AddJSONEscape(stats->Name());
        W.Add('"', ':');
        stats->ComputeDetailsTo(W);
        W.Add('}', ',');
      }
    W.CancelLastComma();
    W.AddShort("]}");
  }
  if (any) W.Add(']');
}

}  // namespace kav
