// Sessions of a REST server: who is signed in, with which rights, until
// when. A session lives from its opening by an authentication scheme ("Auth")
// until a logout, its expiry after the group's idle time-out, a refusal by
// OnSessionCreate or the server's end.
//
// TSQLRestServerSessions belongs to one server. Every method must be called
// with the server's session lock held (the lock is re-entrant: look-ups of
// users and groups made under it may call back into the server). A session's
// fields do not change after login, except its last access and time stamp.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/KavObject.h"
#include "core/KavTypes.h"
#include "orm/TabrixAuthUser.h"
#include "orm/TabrixRestMonitor.h"

namespace kav {

class TSQLRestServer;
class TSQLRestServerURIContext;
class TTextWriter;

class TAuthSession : public TKavPersistent {
  KAV_CLASS(TAuthSession, TKavPersistent, "TabrixSession")
 public:
  TAuthSession() = default;
  static void Publish(TClassPublisher<TAuthSession>& p);

  const RawUTF8& ID() const { return fID; }
  uint32_t IDCardinal() const { return fIDCardinal; }
  const RawUTF8& UserName() const { return fUser.LogonName; }
  int64_t UserID() const { return int64_t(fUser.ID); }
  int64_t GroupID() const { return int64_t(fGroup.ID); }
  uint32_t TimeoutMS() const { return fTimeOutMS; }
  const RawUTF8& RemoteIP() const { return fRemoteIP; }
  const TAuthUserData& User() const { return fUser; }
  const TAuthGroupData& Group() const { return fGroup; }
  uint64_t LastAccess64() const { return fLastAccess64.load(std::memory_order_relaxed); }
  const TSQLAccessRights& AccessRights() const { return fAccessRights; }
  // A secret: never logged, never sent but once, at login.
  const RawUTF8& PrivateKey() const { return fPrivateKey; }
  const RawUTF8& PrivateSalt() const { return fPrivateSalt; }
  uint32_t PrivateSaltHash() const { return fPrivateSaltHash; }
  // The login call's headers, without "Authorization" and "Cookie" lines.
  const RawUTF8& SentHeaders() const { return fSentHeaders; }
  // Per-session statistics of method-based services (by method index).
  const TKavMonitorInputOutput* MethodStats(int MethodIndex) const;
  TKavMonitorInputOutput& MethodStatsFor(int MethodIndex, std::string_view Name);
  // The same for interface methods, by index in the service container's
  // method list; each monitor is named "Interface.Method".
  const TKavMonitorInputOutput* InterfaceStats(int ListIndex) const;
  TKavMonitorInputOutput& InterfaceStatsFor(int ListIndex, std::string_view Name);
  size_t InterfaceStatsCount() const;

 private:
  friend class TSQLRestServerSessions;
  friend class TSQLRestServerAuthenticationSignedURI;
  friend class TSQLRestServerAuthenticationHttpBasic;
  TAuthUserData fUser;
  TAuthGroupData fGroup;
  std::atomic<uint64_t> fLastAccess64{0};
  RawUTF8 fID;
  uint32_t fIDCardinal = 0;
  uint32_t fTimeOutMS = 0;
  TSQLAccessRights fAccessRights;
  RawUTF8 fPrivateKey;
  RawUTF8 fPrivateSalt;
  RawUTF8 fSentHeaders;
  RawUTF8 fRemoteIP;
  uint32_t fPrivateSaltHash = 0;
  std::atomic<uint32_t> fLastTimeStamp{0};
  // SHA-256 of the last Authorization header accepted (HTTP Basic): the
  // header itself holds the password and is not kept.
  RawUTF8 fExpectedHttpAuthenticationHash;
  mutable std::mutex fMethodsLock;
  std::vector<std::unique_ptr<TKavMonitorInputOutput>> fMethods;
  std::vector<std::unique_ptr<TKavMonitorInputOutput>> fInterfaces;
};

// Why a session could not be opened, for the schemes' answers.
enum TAuthSessionOpening : uint8_t { soOpened, soAlreadyStarted, soAborted };

class TSQLRestServerSessions {
 public:
  explicit TSQLRestServerSessions(TSQLRestServer& aServer);
  ~TSQLRestServerSessions();
  TSQLRestServerSessions(const TSQLRestServerSessions&) = delete;
  TSQLRestServerSessions& operator=(const TSQLRestServerSessions&) = delete;

  // The user and group tables (not owned; set before the server runs).
  void SetAuthUsers(ISQLRestAuthUsers* aUsers) { fUsers = aUsers; }
  ISQLRestAuthUsers* AuthUsers() const { return fUsers; }

  // Opens a session for User: refused when the user's group has
  // reOneSessionPerUser and the user has a session, or by OnSessionCreate.
  // Raises ESecurityException "Invalid %.Create(%,%)" for a user without ID
  // or whose group does not load.
  TAuthSession* Open(TSQLRestServerURIContext& Ctxt, const TAuthUserData& User,
                     TAuthSessionOpening& Result);
  // The live session of that ID (its access renewed), after closing the
  // expired ones; nullptr when none.
  TAuthSession* Find(uint32_t SessionID);
  // Closes the session at Index (Ctxt may be null).
  void Close(size_t Index, TSQLRestServerURIContext* Ctxt);
  // The session of that ID as it is (no expiry check, no access renewed).
  TAuthSession* Get(uint32_t SessionID) {
    const int i = IndexOf(SessionID);
    return i < 0 ? nullptr : fSessions[size_t(i)].get();
  }
  // Index of a session by ID, -1 when none.
  int IndexOf(uint32_t SessionID) const;
  size_t Count() const { return fSessions.size(); }
  const TAuthSession& At(size_t Index) const { return *fSessions[Index]; }
  // A copy of the session's user (without its group), false when none.
  bool SessionGetUser(uint32_t SessionID, TAuthUserData& User) const;
  // "[{session},...]", empty text when there is none.
  RawUTF8 AsJson() const;
  // ,"sessions":[...] of "Stat": every session for an administrator, else
  // the caller's own session only; nothing when none is listed.
  void StatTo(TTextWriter& W, TSQLRestServerURIContext& Ctxt) const;
  // Closes every session.
  void Clear();
  // The state file (TabrixSessionFile.cpp); see TSQLRestServer.
  void SaveToFile(const std::string& FileName, uint32_t InternalState);
  void LoadFromFile(const std::string& FileName, bool DeleteAfterRead, uint32_t& InternalState);
  // The state as it is before compression (content, then the end marker of
  // StateContentMarker): the sessions it holds replace the current ones.
  // Raises EKavException, changing nothing, when it does not read whole.
  void LoadFromContent(std::string_view Content, uint32_t& InternalState);
  static uint32_t StateContentMarker(std::string_view Content);

  // The clock of sessions and nonces, in milliseconds (monotonic by
  // default; tests may replace it).
  std::function<uint64_t()> TickMS;
  uint64_t Now() const;

  // Events: OnSessionCreate returning true aborts the session.
  std::function<bool(TSQLRestServer&, TAuthSession&, TSQLRestServerURIContext&)> OnSessionCreate;
  std::function<void(TSQLRestServer&, TAuthSession&, TSQLRestServerURIContext*)> OnSessionClosed;
  // Replaces the look-up of users by ID or name; returns false when none.
  std::function<bool(TSQLRestServerURIContext&, TID, std::string_view, TAuthUserData&)>
      OnAuthenticationUserRetrieve;

  // The fixed byte combined with the session counter into the session ID.
  static constexpr uint32_t SessionIDXor = 0x5A;

 private:
  uint32_t NextSessionID();
  void SweepExpired(uint64_t now);

  TSQLRestServer& fServer;
  ISQLRestAuthUsers* fUsers = nullptr;
  std::vector<std::unique_ptr<TAuthSession>> fSessions;
  uint32_t fSessionCounter;
  uint64_t fLastSweep = 0;
};

}  // namespace kav
