// The client side of the default signed-URI scheme over HTTP, for tests:
// the two-step login (server nonce, then the client nonce and proof), calls
// whose URL carries the session signature, and the logout.
#pragma once

#include <string>

#include "core/KavCrypto.h"
#include "core/KavDocVariant.h"
#include "orm/TabrixAuthSchemes.h"
#include "orm/TabrixAuthUser.h"
#include "tests/support/LoopbackHttpClient.h"

namespace kav::testkit {

// A text member of a JSON object answer, "" when missing.
inline RawUTF8 JsonMember(const std::string& json, std::string_view name) {
  TDocVariantData doc;
  if (!doc.InitJSON(json)) return {};
  Variant v = doc.GetValueOrNull(name);
  if (const RawUTF8* s = v.AsUTF8()) return *s;
  return {};
}

class TSignedClient {
 public:
  TSignedClient(int port, std::string user, std::string password, std::string root = "root")
      : fPort(port), fUser(std::move(user)), fRoot(std::move(root)),
        fHash(ComputeHashedPassword(password)) {}
  // The status of the login: 200 once the session is open.
  int Login(const std::string& extraHeaders = "") {
    auto nonce = SendHttp(fPort, "GET", "/" + fRoot + "/Auth?UserName=" + fUser);
    if (nonce.Status != 200) return nonce.Status;
    uint8_t random[32];
    RandomBytes(random, sizeof random);
    const RawUTF8 clientNonce = LowerHex(random, sizeof random);
    const RawUTF8 proof = TSQLRestServerAuthenticationDefault::ComputeProof(
        fRoot, JsonMember(nonce.Body, "result"), clientNonce, fUser, fHash);
    auto login = SendHttp(fPort, "GET",
                          "/" + fRoot + "/Auth?UserName=" + fUser + "&Password=" + proof +
                              "&ClientNonce=" + clientNonce,
                          extraHeaders);
    if (login.Status != 200) return login.Status;
    const RawUTF8 salt = JsonMember(login.Body, "result");
    fSession = uint32_t(std::stoul(salt.substr(0, salt.find('+'))));
    fKey = TSQLRestServerAuthenticationSignedURI::ClientKey(salt, fHash);
    return 200;
  }
  // url without its leading "/" ("root/Hello?a=1").
  THttpAnswer Call(const std::string& verb, const std::string& url, const std::string& body = "",
                   const std::string& headers = "") {
    // The client's tick count divided by 256, rising.
    fStamp += 3;
    std::string u = url;
    u += u.find('?') == std::string::npos ? "?" : "&";
    u += "session_signature=" +
         TSQLRestServerAuthenticationSignedURI::ComputeSignature(fSession, fKey, fStamp, url);
    return SendHttp(fPort, verb, "/" + u, headers, body);
  }
  THttpAnswer Get(const std::string& url) { return Call("GET", url); }
  int Logout() {
    return Get(fRoot + "/Auth?UserName=" + fUser + "&Session=" + std::to_string(fSession)).Status;
  }
  uint32_t Session() const { return fSession; }

 private:
  int fPort;
  std::string fUser, fRoot;
  RawUTF8 fHash;
  uint32_t fSession = 0, fKey = 0, fStamp = 100;
};

}  // namespace kav::testkit
