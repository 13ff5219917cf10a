/*
 * Implements sign-in, logout and the per-request session lookup of the server's authentication
 * schemes. Auth first finds the user through FindAuthUser, checks the scheme's own evidence (a
 * nonce proof, a Basic password or nothing but the name) and then opens a session. Later requests
 * go through RetrieveSession, which reads a session ID from the URL signature or the cookie,
 * verifies it and hands the session to the request context. The signed schemes share one CRC-32
 * chain, in which salt, password hash, time stamp and URL must follow in that order on both sides.
 */
#include "orm/TabrixAuthSchemes.h"

#include <openssl/crypto.h>

#include <charconv>

#include "core/KavCase.h"
#include "core/KavCrypto.h"
#include "core/KavEncoding.h"
#include "core/KavException.h"
#include "core/KavFormat.h"
#include "orm/TabrixRestInputs.h"
#include "orm/TabrixRestServer.h"
#include "orm/TabrixRestSystemInfo.h"

namespace kav {

// Previous is the running checksum: passing the result of one call to the next continues it over
// further data, as the key and signature computations below do.
uint32_t SessionCrc32(uint32_t Previous, std::string_view Data);

namespace {

constexpr std::string_view SignatureMarker = "session_signature=";
constexpr uint64_t NoncePeriodMS = 300000;
// A server nonce is accepted during its own period and the following one, so a client nonce has to
// be remembered for two periods to cover that whole time.
constexpr uint64_t ClientNonceMemoryMS = 2 * NoncePeriodMS;

// Reads the first 8 digits only and ignores what follows; callers that need an exact length check
// it themselves.
bool ReadHex8(std::string_view digits, uint32_t& value) {
  return digits.size() >= 8 && HexDisplayDecode(digits.data(), &value, 4);
}

RawUTF8 Hex8(uint32_t value) { return HexDisplayEncode(&value, 4); }

// At most 18 digits are taken, since 999999999999999999 still fits an int64_t and from_chars then
// cannot overflow. "42" gives 42, while "0", "-5" and "4a" are refused.
bool IsPositiveDecimal(std::string_view s, int64_t& v) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v > 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Common part

TSQLRestServerAuthenticationBase::TSQLRestServerAuthenticationBase(TSQLRestServer* aServer)
    : fServer(aServer) {}

void TSQLRestServerAuthenticationBase::SetOptions(
    std::initializer_list<TSQLRestServerAuthenticationOption> aOptions) {
  // The given set replaces the old one, default included: an empty list also turns
  // saoUserByLogonOrID off, and saoHandleUnknownLogonAsStar alone gives the mask 2.
  fOptions = 0;
  for (auto o : aOptions) fOptions |= 1u << o;
}

TSQLRestServerSessions& TSQLRestServerAuthenticationBase::Sessions() const {
  // The server must be set by now: a scheme constructed without one cannot be used before
  // SetServer.
  return fServer->Sessions();
}

bool TSQLRestServerAuthenticationBase::CanUserLog(TSQLRestServerURIContext& Ctxt,
                                                  const TAuthUserData& User) {
  (void)Ctxt;
  (void)User;
  return true;
}

bool TSQLRestServerAuthenticationBase::FindAuthUser(TSQLRestServerURIContext& Ctxt,
                                                    std::string_view UserName,
                                                    TAuthUserData& User) {
  TSQLRestServerSessions& sessions = Sessions();
  ISQLRestAuthUsers* users = sessions.AuthUsers();
  int64_t id = 0;
  const bool byID = HasOption(saoUserByLogonOrID) && IsPositiveDecimal(UserName, id);
  bool found = false;
  // When assigned, the callback decides alone: neither the user table nor the "*" fallback is
  // tried after it. It receives ID 0 unless the name was read as a positive number.
  if (sessions.OnAuthenticationUserRetrieve) {
    found = sessions.OnAuthenticationUserRetrieve(Ctxt, TID(id), UserName, User);
  } else if (users) {
    // The ID goes first, then the name: "42" finds the user of ID 42 if there is one, otherwise
    // the user whose logon name is "42".
    if (byID) found = users->RetrieveUser(TID(id), User);
    if (!found) found = users->RetrieveUserByLogonName(UserName, User);
    // The "*" user lends its ID, group and password hash to the unknown name; only the two names
    // are replaced, so that the session and the logs show who signed in.
    if (!found && HasOption(saoHandleUnknownLogonAsStar) &&
        users->RetrieveUserByLogonName("*", User)) {
      User.LogonName.assign(UserName);
      User.DisplayName.assign(UserName);
      found = true;
    }
  }
  if (!found) {
    fServer->LogLine(rllUserAuth, FormatUTF8("TSQLAuthUser.LogonName=% not found", {UserName}));
    return false;
  }
  if (!CanUserLog(Ctxt, User)) {
    fServer->LogLine(rllUserAuth, FormatUTF8("%.CanUserLog(%) returned FALSE -> rejected",
                                             {ClassName(), User.LogonName}));
    return false;
  }
  return true;
}

// Opens the session without writing an answer on success, for schemes that compose their own; on
// refusal the error is already answered and the caller just returns.
TAuthSession* TSQLRestServerAuthenticationBase::OpenServerSession(TSQLRestServerURIContext& Ctxt,
                                                                  const TAuthUserData& User) {
  TAuthSessionOpening result = soOpened;
  TAuthSession* session = Sessions().Open(Ctxt, User, result);
  if (!session)
    Ctxt.AuthenticationFailed(result == soAlreadyStarted ? afSessionAlreadyStartedForThisUser
                                                         : afSessionCreationAborted);
  return session;
}

TAuthSession* TSQLRestServerAuthenticationBase::OpenSession(TSQLRestServerURIContext& Ctxt,
                                                            const TAuthUserData& User) {
  TAuthSession* s = OpenServerSession(Ctxt, User);
  if (!s) return nullptr;
  // "result" carries the private salt, from which the client derives its signing key with
  // ClientKey.
  Ctxt.Returns({"result", s->PrivateSalt(), "logonid", int64_t(s->User().ID), "logonname",
                s->User().LogonName, "logondisplay", s->User().DisplayName, "logongroup",
                int64_t(s->Group().ID), "server", ExeProgramName(), "version", ExeVersionText()});
  return s;
}

// Returns false when no session number is given, which lets the schemes call it ahead of their
// sign-in steps. "Session" is read as decimal, and "SessionHex" only when that gives 0.
bool TSQLRestServerAuthenticationBase::HandleLogout(TSQLRestServerURIContext& Ctxt) {
  if (!Ctxt.GetInputExists("UserName")) return false;
  uint32_t session = uint32_t(Ctxt.GetInputIntOrVoid("Session"));
  if (session == 0) session = Ctxt.GetInputHexaOrVoid("SessionHex");
  if (session == 0) return false;
  const RawUTF8 user = Ctxt.GetInputUTF8OrVoid("UserName");
  TSQLRestServerSessions& sessions = Sessions();
  // Only the signed caller may close its own session.
  if (session == Ctxt.Session.ID) {
    // The ID alone is not enough: the session must still be open and its user name must equal the
    // one in the request.
    const int i = sessions.IndexOf(session);
    if (i >= 0 && sessions.At(size_t(i)).UserName() == user) {
      sessions.Close(size_t(i), &Ctxt);
      Ctxt.Success();
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Session in the URI

std::string_view TSQLRestServerAuthenticationURI::SignatureDigits(TSQLRestServerURIContext& Ctxt) {
  // The position is that of the character after the separator, so 0 or less means that the URL has
  // no signature.
  if (Ctxt.In.URISessionSignaturePos <= 0) return {};
  std::string_view url = Ctxt.Call->Url;
  const size_t at = size_t(Ctxt.In.URISessionSignaturePos);  // after the "?" or "&"
  // The size test must come first, as substr throws when it starts beyond the end of the URL.
  if (at > url.size() || url.substr(at, SignatureMarker.size()) != SignatureMarker) return {};
  std::string_view digits = url.substr(at + SignatureMarker.size());
  // Digits end at the next "&" or, without one, at the end of the URL, since find then returns
  // npos and substr takes the rest.
  return digits.substr(0, digits.find('&'));
}

TAuthSession* TSQLRestServerAuthenticationURI::CheckSession(TSQLRestServerURIContext& Ctxt,
                                                            std::string_view Digits) {
  (void)Ctxt;
  uint32_t id = 0;
  if (!ReadHex8(Digits, id)) return nullptr;
  return Sessions().Find(id);
}

// The view from SignatureDigits points into the URL of the call, which must stay unchanged until
// CheckSession is done. Derived schemes change the check by overriding CheckSession, not this
// method.
bool TSQLRestServerAuthenticationURI::RetrieveSession(TSQLRestServerURIContext& Ctxt) {
  const std::string_view digits = SignatureDigits(Ctxt);
  if (digits.empty()) return false;
  TAuthSession* s = CheckSession(Ctxt, digits);
  if (!s) return false;
  Ctxt.SetFoundSession(s, s->IDCardinal(), s->User().ID, int(int64_t(s->Group().ID)), s->UserName(),
                       s->RemoteIP(), s->AccessRights());
  return true;
}

// ---------------------------------------------------------------------------
// Signed URIs

uint32_t TSQLRestServerAuthenticationSignedURI::ClientKey(std::string_view PrivateSalt,
                                                          std::string_view PasswordHashHexa) {
  return SessionCrc32(SessionCrc32(0, PrivateSalt), PasswordHashHexa);
}

RawUTF8 TSQLRestServerAuthenticationSignedURI::ComputeSignature(uint32_t SessionID,
                                                                uint32_t PrivateSaltHash,
                                                                uint32_t TimeStamp,
                                                                std::string_view URL) {
  const RawUTF8 stamp = Hex8(TimeStamp);
  // The checksum continues from the salt hash over the 8 digits of the stamp as text, then over
  // the URL. The result is three groups of 8 digits (session, stamp, signature), the 24 that
  // CheckSession takes apart at offsets 0, 8 and 16.
  const uint32_t signature = SessionCrc32(SessionCrc32(PrivateSaltHash, stamp), URL);
  return Hex8(SessionID) + stamp + Hex8(signature);
}

TAuthSession* TSQLRestServerAuthenticationSignedURI::CheckSession(TSQLRestServerURIContext& Ctxt,
                                                                  std::string_view Digits) {
  uint32_t id = 0, stamp = 0, signature = 0;
  if (Digits.size() < 24 || !ReadHex8(Digits, id) || !ReadHex8(Digits.substr(8), stamp) ||
      !ReadHex8(Digits.substr(16), signature))
    return nullptr;
  TAuthSession* s = Sessions().Find(id);
  if (!s) return nullptr;
  // Zero means that no signed request has been accepted in this session yet, so the first stamp is
  // taken whatever its value. After that, with a last stamp of 1000 and the default of 5 seconds,
  // 995 passes and 994 is refused.
  const uint32_t last = s->fLastTimeStamp.load(std::memory_order_relaxed);
  // In 64 bits: a last time stamp below the window never wraps around.
  if (!NoTimeStampCoherencyCheck && last != 0 &&
      int64_t(stamp) < int64_t(last) - int64_t(TimeStampCoherencySeconds)) {
    fServer->LogLine(rllUserAuth,
                     FormatUTF8("Invalid TimeStamp: expected >=%, got %",
                                {std::to_string(int64_t(last) - int64_t(TimeStampCoherencySeconds)),
                                 std::to_string(stamp)}));
    return nullptr;
  }
  // Uses the stamp digits as they were received, not a re-encoded number, so the client's hex case
  // does not matter as long as it signed the same text.
  const uint32_t expected = SessionCrc32(SessionCrc32(s->PrivateSaltHash(), Digits.substr(8, 8)),
                                         Ctxt.In.URIWithoutSignature);
  if (CRYPTO_memcmp(&expected, &signature, sizeof expected) != 0) {
    // The expected value would let anyone sign: it is not logged.
    fServer->LogLine(rllUserAuth, FormatUTF8("Invalid Signature: expected %, got %",
                                             {"********", Hex8(signature)}));
    return nullptr;
  }
  // Moves the last stamp forward only, and only after the signature matched, so that a request
  // with a bad signature cannot shift the window and shut out the real client. A failed exchange
  // reloads seen, and the loop ends once another thread has stored an equal or later stamp.
  uint32_t seen = last;
  while (stamp > seen &&
         !s->fLastTimeStamp.compare_exchange_weak(seen, stamp, std::memory_order_relaxed)) {
  }
  return s;
}

// ---------------------------------------------------------------------------
// Default scheme

TSQLRestServerAuthenticationDefault::TSQLRestServerAuthenticationDefault(TSQLRestServer* aServer)
    : TSQLRestServerAuthenticationSignedURI(aServer) {
  // Each instance draws its own secret, so server nonces handed out before a restart are no longer
  // accepted. OPENSSL_cleanse wipes the stack copy, which a plain memset before the end of the
  // function might not do once optimized.
  uint8_t secret[32];
  RandomBytes(secret, sizeof secret);
  fNonceSecret.assign(reinterpret_cast<const char*>(secret), sizeof secret);
  OPENSSL_cleanse(secret, sizeof secret);
}

RawUTF8 TSQLRestServerAuthenticationDefault::ServerNonce(bool Previous) const {
  // The period number changes every 300000 ms: at 900000 it is 3 and the previous one 2. In period
  // 0 the decrement wraps to the largest uint32_t, which is well defined and just yields another
  // nonce.
  uint32_t period = uint32_t(fServer->Sessions().Now() / NoncePeriodMS);
  if (Previous) --period;
  // Written byte by byte, lowest first, so that the hashed data does not depend on the byte order
  // of the host.
  char bytes[4] = {char(period), char(period >> 8), char(period >> 16), char(period >> 24)};
  std::string data = fNonceSecret;
  data.append(bytes, 4);
  return Sha256Hex(data);
}

RawUTF8 TSQLRestServerAuthenticationDefault::ComputeProof(std::string_view Root,
                                                          std::string_view ServerNonce,
                                                          std::string_view ClientNonce,
                                                          std::string_view LogonName,
                                                          std::string_view PasswordHashHexa) {
  std::string text;
  // The last 64 bytes are for the password hash. Reserving everything ahead avoids a reallocation,
  // which would leave a copy of the hash in freed memory that SecureErase does not reach.
  text.reserve(Root.size() + ServerNonce.size() + ClientNonce.size() + LogonName.size() + 64);
  text.append(Root)
      .append(ServerNonce)
      .append(ClientNonce)
      .append(LogonName)
      .append(PasswordHashHexa);
  RawUTF8 proof = Sha256Hex(text);
  SecureErase(text);
  return proof;
}

bool TSQLRestServerAuthenticationDefault::VerifyPassword(TSQLRestServerURIContext& Ctxt,
                                                         const TAuthUserData& User,
                                                         std::string_view ClientNonce,
                                                         std::string_view Password) {
  (void)Ctxt;
  // An empty or malformed hash would make the proof computable by anyone.
  if (!IsValidPasswordHash(User.PasswordHashHexa)) return false;
  const std::string_view root = fServer->Model().Root();
  bool ok = false;
  // Trying both nonces lets a client that got its nonce just before a period ended still sign in
  // just after. The |= evaluates both proofs even when the first one matches, so the time taken
  // does not tell which it was.
  for (bool previous : {false, true})
    ok |= ConstantTimeEqual(ComputeProof(root, ServerNonce(previous), ClientNonce, User.LogonName,
                                         User.PasswordHashHexa),
                            Password);
  return ok;
}

// The map answers whether a nonce is known, while the queue keeps the same nonces in order of
// arrival, so that the oldest can be dropped from the front without a scan. Both must be changed
// together.
bool TSQLRestServerAuthenticationDefault::FirstUseOfClientNonce(std::string_view ClientNonce) {
  const uint64_t now = fServer->Sessions().Now();
  while (!fClientNonceOrder.empty() &&
         (fClientNonceOrder.front().first + ClientNonceMemoryMS < now ||
          fClientNonceOrder.size() > MaxRememberedClientNonces)) {
    auto it = fUsedClientNonces.find(fClientNonceOrder.front().second);
    // The time is compared too, so that a map entry is removed only by the queue entry it was
    // stored with.
    if (it != fUsedClientNonces.end() && it->second == fClientNonceOrder.front().first)
      fUsedClientNonces.erase(it);
    fClientNonceOrder.pop_front();
  }
  std::string key(ClientNonce);
  // The map gets a copy of the key because the queue takes the original below. A repeated nonce
  // changes neither container and does not extend the time it is remembered.
  auto [it, inserted] = fUsedClientNonces.try_emplace(key, now);
  if (!inserted) return false;
  fClientNonceOrder.emplace_back(now, std::move(key));
  return true;
}

// Serves both steps of the sign-in: a call without a client nonce of more than 32 characters gets
// the current server nonce, and the second call brings the client nonce and, in "Password", the
// proof.
bool TSQLRestServerAuthenticationDefault::Auth(TSQLRestServerURIContext& Ctxt) {
  if (HandleLogout(Ctxt)) return true;
  const RawUTF8 userName = Ctxt.GetInputUTF8OrVoid("UserName");
  // A user name must be given (an empty one is left to the other schemes).
  if (userName.empty()) return false;
  const RawUTF8 clientNonce = Ctxt.GetInputUTF8OrVoid("ClientNonce");
  if (clientNonce.size() > 32) {
    const RawUTF8 password = Ctxt.GetInputUTF8OrVoid("Password");
    TAuthUserData user;
    // The order of the tests matters: FirstUseOfClientNonce runs only once the proof is right, so
    // wrong passwords neither use up a nonce nor fill the table.
    if (!FindAuthUser(Ctxt, userName, user)) {
      Ctxt.AuthenticationFailed(afUnknownUser);
    } else if (!VerifyPassword(Ctxt, user, clientNonce, password) ||
               !FirstUseOfClientNonce(clientNonce)) {
      // A proof seen before is a replay: refused like a wrong one.
      Ctxt.AuthenticationFailed(afInvalidPassword);
    } else {
      OpenSession(Ctxt, user);
    }
  } else {
    Ctxt.Results({ServerNonce(false)});
  }
  return true;
}

// ---------------------------------------------------------------------------
// Name-only scheme

TSQLRestServerAuthenticationNone::TSQLRestServerAuthenticationNone(TSQLRestServer* aServer)
    : TSQLRestServerAuthenticationSignedURI(aServer) {}

bool TSQLRestServerAuthenticationNone::Auth(TSQLRestServerURIContext& Ctxt) {
  // Unlike the default scheme, this one also takes an empty user name and lets FindAuthUser decide
  // on it.
  if (!Ctxt.GetInputExists("UserName")) return false;
  if (HandleLogout(Ctxt)) return true;
  TAuthUserData user;
  // OpenSession answers in both cases, with the salt or with the refusal, so its result is not
  // needed here.
  if (FindAuthUser(Ctxt, Ctxt.GetInputUTF8OrVoid("UserName"), user))
    OpenSession(Ctxt, user);
  else
    Ctxt.AuthenticationFailed(afUnknownUser);
  return true;
}

// ---------------------------------------------------------------------------
// HTTP Basic

RawUTF8 TSQLRestServerAuthenticationHttpBasic::BasicAuthHeader(std::string_view User,
                                                               std::string_view Password) {
  // The user name must not contain a colon, because ReadBasicCredentials splits at the first one;
  // the password may.
  std::string pair(User);
  pair += ':';
  pair += Password;
  RawUTF8 header = "Authorization: Basic " + Base64Encode(pair);
  SecureErase(pair);
  return header;
}

bool TSQLRestServerAuthenticationHttpBasic::ReadBasicCredentials(TSQLRestServerURIContext& Ctxt,
                                                                 RawUTF8& User, RawUTF8& Password) {
  std::string_view value = FindHeaderValue(Ctxt.Call->InHead, "AUTHORIZATION: ");
  while (!value.empty() && uint8_t(value.back()) <= ' ') value.remove_suffix(1);
  if (!StartsWithUpper(value, "BASIC ")) return false;
  value.remove_prefix(6);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  RawByteString decoded;
  // The limit applies to the encoded text, so an oversized header is refused before anything is
  // decoded.
  if (value.size() > 4096 || !Base64Decode(value, decoded)) return false;
  const size_t colon = decoded.find(':');
  // "joe:a:b" gives the user "joe" and the password "a:b", while ":secret" is refused for its
  // empty user. On failure User and Password keep their former values.
  if (colon == std::string::npos || colon == 0) {
    SecureErase(decoded);
    return false;
  }
  User = decoded.substr(0, colon);
  Password = decoded.substr(colon + 1);
  SecureErase(decoded);
  return true;
}

bool TSQLRestServerAuthenticationHttpBasic::VerifyPassword(const TAuthUserData& User,
                                                           std::string_view Password) {
  // The received password is hashed in the same way as the stored one, and an account without a
  // valid hash is refused before the comparison.
  return IsValidPasswordHash(User.PasswordHashHexa) &&
         ConstantTimeEqual(ComputeHashedPassword(Password), User.PasswordHashHexa);
}

bool TSQLRestServerAuthenticationHttpBasic::Auth(TSQLRestServerURIContext& Ctxt) {
  // A "UserName" input belongs to the other schemes, so the call is left to them.
  if (Ctxt.GetInputExists("UserName")) return false;
  RawUTF8 userName, password;
  if (!ReadBasicCredentials(Ctxt, userName, password)) {
    // This header makes a browser ask for the credentials and repeat the request with them.
    // Returning true marks the call as answered.
    Ctxt.Call->OutHead = "WWW-Authenticate: Basic realm=\"Tabrix Server\"";
    Ctxt.Error({}, 401);
    return true;
  }
  TAuthUserData user;
  if (!FindAuthUser(Ctxt, userName, user)) {
    Ctxt.AuthenticationFailed(afUnknownUser);
  } else if (!VerifyPassword(user, password)) {
    Ctxt.AuthenticationFailed(afInvalidPassword);
  } else if (TAuthSession* s = OpenServerSession(Ctxt, user)) {
    // Hashes the whole header value, so that RetrieveSession can recognize the same credentials
    // later without keeping the password in the session.
    s->fExpectedHttpAuthenticationHash =
        Sha256Hex(FindHeaderValue(Ctxt.Call->InHead, "AUTHORIZATION: "));
    Ctxt.SetOutSetCookie(RawUTF8(CookieName) + "=" + Hex8(s->IDCardinal()));
    if (fServer->Options().Contains(rsoRedirectForbiddenToAuth) && Ctxt.ClientKind() == ckAJAX)
      Ctxt.Redirect(RawUTF8(fServer->Model().Root()));
    else
      Ctxt.Returns({"result", int64_t(s->IDCardinal()), "logonid", int64_t(s->User().ID),
                    "logonname", s->User().LogonName, "logondisplay", s->User().DisplayName,
                    "logongroup", int64_t(s->Group().ID), "server", ExeProgramName(), "version",
                    ExeVersionText()});
  }
  SecureErase(password);
  return true;
}

// The cookie only selects the session; the credentials, sent again with each request, prove the
// right to use it. A cookie without a valid Authorization header finds nothing.
bool TSQLRestServerAuthenticationHttpBasic::RetrieveSession(TSQLRestServerURIContext& Ctxt) {
  const RawUTF8 cookie = Ctxt.GetInCookie(CookieName);
  uint32_t id = 0;
  if (cookie.size() != 8 || !ReadHex8(cookie, id)) return false;
  TAuthSession* s = Sessions().Find(id);
  if (!s) return false;
  RawUTF8 userName, password;
  if (!ReadBasicCredentials(Ctxt, userName, password)) return false;
  const RawUTF8 headerHash = Sha256Hex(FindHeaderValue(Ctxt.Call->InHead, "AUTHORIZATION: "));
  bool ok = ConstantTimeEqual(headerHash, s->fExpectedHttpAuthenticationHash);
  // The same credentials can arrive in a differently spelled header, for example with an extra
  // space after "Basic", and then hash differently. The name and password are checked in full in
  // that case, and the new hash is stored so that the next request matches at once.
  if (!ok && userName == s->UserName() && VerifyPassword(s->User(), password)) {
    s->fExpectedHttpAuthenticationHash = headerHash;
    ok = true;
  }
  SecureErase(password);
  if (!ok) return false;
  Ctxt.SetFoundSession(s, s->IDCardinal(), s->User().ID, int(int64_t(s->Group().ID)), s->UserName(),
                       s->RemoteIP(), s->AccessRights());
  return true;
}

}  // namespace kav
