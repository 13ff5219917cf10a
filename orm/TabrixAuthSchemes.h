// The authentication schemes of a REST server, asked in registration order
// by "Auth" (to open or close a session) and by every request (to find its
// session):
// - TSQLRestServerAuthenticationDefault: a nonce challenge answered with a
//   SHA-256 proof of the password hash, then signed URIs;
// - TSQLRestServerAuthenticationNone: the user name alone, then signed URIs
//   (anyone may sign in as anyone: an explicit opt-in, never a default);
// - TSQLRestServerAuthenticationHttpBasic: HTTP Basic credentials on every
//   request, the session in a cookie.
//
// Signed URIs end with "session_signature=" and 24 hex digits: the session
// ID, the client's time stamp and a CRC-32 keyed by the session's salt and
// the user's password hash. That check keeps honest clients apart and
// refuses replays of older requests; it is no MAC and protects nothing
// without TLS: deploy behind HTTPS.
//
// Schemes are called with the server's session lock held.
#pragma once

#include <cstdint>
#include <deque>
#include <string_view>
#include <unordered_map>

#include "orm/TabrixRestSeams.h"
#include "orm/TabrixSession.h"

namespace kav {

class TSQLRestServer;

enum TSQLRestServerAuthenticationOption : uint8_t {
  saoUserByLogonOrID,
  saoHandleUnknownLogonAsStar
};

// The common part of the schemes: users, sessions and logout.
class TSQLRestServerAuthenticationBase : public TSQLRestServerAuthentication {
  KAV_CLASS(TSQLRestServerAuthenticationBase, TSQLRestServerAuthentication, "TabrixAuthSchemes")
 public:
  explicit TSQLRestServerAuthenticationBase(TSQLRestServer* aServer = nullptr);
  // The server the scheme is registered with (set by AuthenticationRegister
  // when not given).
  TSQLRestServer* Server() const { return fServer; }
  void SetServer(TSQLRestServer* aServer) { fServer = aServer; }
  bool HasOption(TSQLRestServerAuthenticationOption o) const { return (fOptions >> o) & 1u; }
  void SetOptions(std::initializer_list<TSQLRestServerAuthenticationOption> aOptions);

  // The user of that name (or ID with saoUserByLogonOrID); false, logged,
  // when none or when CanUserLog refuses it.
  virtual bool FindAuthUser(TSQLRestServerURIContext& Ctxt, std::string_view UserName,
                            TAuthUserData& User);
  // Whether the user may sign in at all (true by default).
  virtual bool CanUserLog(TSQLRestServerURIContext& Ctxt, const TAuthUserData& User);
  // Opens the session and answers with its salt (signed-URI schemes); a
  // refusal answers 403. Returns the session, nullptr when refused.
  virtual TAuthSession* OpenSession(TSQLRestServerURIContext& Ctxt, const TAuthUserData& User);

 protected:
  TAuthSession* OpenServerSession(TSQLRestServerURIContext& Ctxt, const TAuthUserData& User);
  // Closes the session named by "Session" (or "SessionHex") when it is the
  // signed caller's own and belongs to "UserName"; true when the call asked
  // for a logout (answered 200).
  bool HandleLogout(TSQLRestServerURIContext& Ctxt);
  TSQLRestServerSessions& Sessions() const;

  TSQLRestServer* fServer;
  uint32_t fOptions = 1u << saoUserByLogonOrID;
};

// The session ID as the first 8 hex digits after "session_signature=".
class TSQLRestServerAuthenticationURI : public TSQLRestServerAuthenticationBase {
  KAV_CLASS(TSQLRestServerAuthenticationURI, TSQLRestServerAuthenticationBase, "TabrixAuthSchemes")
 public:
  using TSQLRestServerAuthenticationBase::TSQLRestServerAuthenticationBase;
  bool RetrieveSession(TSQLRestServerURIContext& Ctxt) override;

 protected:
  // The signature digits after the marker, empty when none.
  static std::string_view SignatureDigits(TSQLRestServerURIContext& Ctxt);
  // Finds the session of the digits and checks it (nullptr when refused).
  virtual TAuthSession* CheckSession(TSQLRestServerURIContext& Ctxt, std::string_view Digits);
};

// The session ID, a time stamp and a signature.
class TSQLRestServerAuthenticationSignedURI : public TSQLRestServerAuthenticationURI {
  KAV_CLASS(TSQLRestServerAuthenticationSignedURI, TSQLRestServerAuthenticationURI,
            "TabrixAuthSchemes")
 public:
  using TSQLRestServerAuthenticationURI::TSQLRestServerAuthenticationURI;
  // Time stamps may go back by this much before a request is refused.
  uint32_t TimeStampCoherencySeconds = 5;
  bool NoTimeStampCoherencyCheck = false;

  // What a client sends: "session_signature=" digits for the URL (without
  // the signature) at a time stamp.
  static RawUTF8 ComputeSignature(uint32_t SessionID, uint32_t PrivateSaltHash, uint32_t TimeStamp,
                                  std::string_view URL);
  // The client's key: CRC-32 of the salt received at login, continued over
  // the password hash.
  static uint32_t ClientKey(std::string_view PrivateSalt, std::string_view PasswordHashHexa);

 protected:
  TAuthSession* CheckSession(TSQLRestServerURIContext& Ctxt, std::string_view Digits) override;
};

// The nonce challenge and SHA-256 proof.
class TSQLRestServerAuthenticationDefault : public TSQLRestServerAuthenticationSignedURI {
  KAV_CLASS(TSQLRestServerAuthenticationDefault, TSQLRestServerAuthenticationSignedURI,
            "TabrixAuthSchemes")
 public:
  explicit TSQLRestServerAuthenticationDefault(TSQLRestServer* aServer = nullptr);
  bool Auth(TSQLRestServerURIContext& Ctxt) override;

  // The nonce of the current 5-minute period (or the previous one), 64 hex
  // digits; mixed with a secret of this process so that nonces cannot be
  // foreseen from the server's uptime.
  RawUTF8 ServerNonce(bool Previous) const;
  // The proof a client computes from the nonce.
  static RawUTF8 ComputeProof(std::string_view Root, std::string_view ServerNonce,
                              std::string_view ClientNonce, std::string_view LogonName,
                              std::string_view PasswordHashHexa);
  // The proof matches the current or the previous nonce (in constant time);
  // a user without a valid stored hash never signs in.
  virtual bool VerifyPassword(TSQLRestServerURIContext& Ctxt, const TAuthUserData& User,
                              std::string_view ClientNonce, std::string_view Password);
  // Client nonces are single-use while their server nonce is valid.
  static constexpr size_t MaxRememberedClientNonces = 100000;

 private:
  // True, and remembered, when the client nonce was not seen these 10 minutes.
  bool FirstUseOfClientNonce(std::string_view ClientNonce);

  RawUTF8 fNonceSecret;
  std::unordered_map<std::string, uint64_t> fUsedClientNonces;
  std::deque<std::pair<uint64_t, std::string>> fClientNonceOrder;
};

// Signs in with the user name alone.
class TSQLRestServerAuthenticationNone : public TSQLRestServerAuthenticationSignedURI {
  KAV_CLASS(TSQLRestServerAuthenticationNone, TSQLRestServerAuthenticationSignedURI,
            "TabrixAuthSchemes")
 public:
  // Logs a warning: anyone may act as any user once this is registered.
  explicit TSQLRestServerAuthenticationNone(TSQLRestServer* aServer = nullptr);
  bool Auth(TSQLRestServerURIContext& Ctxt) override;
};

// HTTP Basic: credentials on every request, the session ID in a cookie.
class TSQLRestServerAuthenticationHttpBasic : public TSQLRestServerAuthenticationBase {
  KAV_CLASS(TSQLRestServerAuthenticationHttpBasic, TSQLRestServerAuthenticationBase,
            "TabrixAuthSchemes")
 public:
  using TSQLRestServerAuthenticationBase::TSQLRestServerAuthenticationBase;
  bool Auth(TSQLRestServerURIContext& Ctxt) override;
  bool RetrieveSession(TSQLRestServerURIContext& Ctxt) override;
  // "Authorization: Basic " + Base64 of user ":" password.
  static RawUTF8 BasicAuthHeader(std::string_view User, std::string_view Password);
  // The user and password of the Authorization header; false when absent,
  // malformed or without a user.
  static bool ReadBasicCredentials(TSQLRestServerURIContext& Ctxt, RawUTF8& User,
                                   RawUTF8& Password);
  // The password's hash equals the stored one (in constant time).
  virtual bool VerifyPassword(const TAuthUserData& User, std::string_view Password);
  static constexpr std::string_view CookieName = "Tabrix_session_signature";
};

}  // namespace kav
