// tabrix-call: opens a session on a Tabrix server with the default
// signed-URI scheme, makes one signed call, prints the answer and closes the
// session. The password is read from the first line of standard input, so
// that it appears neither in the command line nor in the shell's history:
//
//   tabrix-call --port 8888 --user User POST /root/Calculator.Add '[1,2]' < pass.txt
#include <cstdio>
#include <iostream>
#include <string>

#include "core/KavCrypto.h"
#include "core/KavDocVariant.h"
#include "net/KavSocket.h"
#include "orm/TabrixAuthSchemes.h"
#include "orm/TabrixAuthUser.h"

using namespace kav;

namespace {

constexpr const char* USAGE =
    "usage: tabrix-call [--host HOST] [--port N] [--root ROOT] --user NAME VERB PATH [BODY]"
    " < PASSWORD-FILE";

// Status stays 0 unless Send finds a status line long enough to hold a code, and main counts 0 as
// a failure because it is neither 200 nor in the range 200 to 299.
struct TAnswer {
  int Status = 0;
  std::string Body;
};

// One request on its own connection (HTTP/1.1, "Connection: close").
TAnswer Send(const std::string& host, const std::string& port, const std::string& verb,
             const std::string& path, const std::string& body) {
  TCrtSocket sock(10000);
  sock.OpenBind(host, port, false);
  sock.CreateSockIn(65536);
  sock.SockSendRaw(verb + " " + path + " HTTP/1.1\r\nHost: " + host + ":" + port +
                   "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n");
  sock.SockSendFlush(body);
  TAnswer a;
  const std::string status = sock.SockRecvLn();
  // In "HTTP/1.1 200 OK" nine characters come before the code, so atoi starts at index 9 and stops
  // at the space after 200.
  if (status.size() > 12) a.Status = std::atoi(status.c_str() + 9);
  size_t length = 0;
  // Reads headers up to the empty line that ends them. Only Content-Length is kept, matched in any
  // letter case; its name with the colon is 15 characters, and strtoull skips the space that
  // follows. Without this header length stays 0.
  for (std::string line; !(line = sock.SockRecvLn()).empty();)
    if (line.size() > 15 && strncasecmp(line.c_str(), "Content-Length:", 15) == 0)
      length = size_t(std::strtoull(line.c_str() + 15, nullptr, 10));
  // Checked before the body is read, so that a huge announced length asks for no memory. The limit
  // is 67108864 bytes, and the exception ends in main's catch block with exit code 1.
  if (length > (64u << 20)) throw ECrtSocket("answer too large");
  sock.SockInRead(a.Body, length);
  return a;
}

// Gives the "result" member as text, or an empty text when the JSON does not parse or AsUTF8
// returns null.
RawUTF8 ResultText(const std::string& json) {
  TDocVariantData doc;
  if (!doc.InitJSON(json)) return {};
  Variant v = doc.GetValueOrNull("result");
  const RawUTF8* s = v.AsUTF8();
  return s ? *s : RawUTF8();
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", port = "888", root = "root", user;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    // Takes the next argument and moves i past it. When the option is the last argument it returns
    // false, so a final "--port" falls through to the "bad option" message below.
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    if ((arg == "--host" && value(host)) || (arg == "--port" && value(port)) ||
        (arg == "--root" && value(root)) || (arg == "--user" && value(user)))
      continue;
    if (arg.rfind("--", 0) == 0) {
      std::fprintf(stderr, "tabrix-call: bad option '%s'\n%s\n", arg.c_str(), USAGE);
      return 2;
    }
    rest.push_back(arg);
  }
  // The leading "/" is required because signedPath removes the first character before signing.
  if (user.empty() || rest.size() < 2 || rest.size() > 3 || rest[1].empty() || rest[1][0] != '/') {
    std::fprintf(stderr, "%s\n", USAGE);
    return 2;
  }
  std::string password;
  std::getline(std::cin, password);
  // getline removes only the line feed, so a password file with CRLF line ends would otherwise add
  // a carriage return to the hashed password.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  RawUTF8 hash = ComputeHashedPassword(password);
  SecureErase(password);
  try {
    const std::string auth = "/" + root + "/Auth?UserName=" + user;
    TAnswer nonce = Send(host, port, "GET", auth, "");
    if (nonce.Status != 200) {
      std::fprintf(stderr, "tabrix-call: login refused (%d): %s\n", nonce.Status, nonce.Body.c_str());
      return 1;
    }
    uint8_t random[32];
    RandomBytes(random, sizeof random);
    const RawUTF8 clientNonce = LowerHex(random, sizeof random);
    // The proof covers both nonces, so it differs at each login, and the password itself is never
    // sent.
    const RawUTF8 proof = TSQLRestServerAuthenticationDefault::ComputeProof(
        root, ResultText(nonce.Body), clientNonce, user, hash);
    TAnswer login = Send(host, port, "GET",
                         auth + "&Password=" + proof + "&ClientNonce=" + clientNonce, "");
    if (login.Status != 200) {
      std::fprintf(stderr, "tabrix-call: login refused (%d): %s\n", login.Status, login.Body.c_str());
      return 1;
    }
    const RawUTF8 salt = ResultText(login.Body);
    // strtoul stops at the first character that is not a digit, so the session number is the
    // leading digits of the text, while ClientKey takes the whole text.
    const uint32_t session = uint32_t(std::strtoul(salt.c_str(), nullptr, 10));
    const uint32_t key = TSQLRestServerAuthenticationSignedURI::ClientKey(salt, hash);
    // The hash is last needed for the session key, so it is erased before the call is made.
    SecureErase(hash);
    uint32_t stamp = 1;
    // Signs the path with its query but without the signature parameter, and uses up one stamp per
    // request: 1 for the call, 2 for the logout. "/root/X" is signed as "root/X" and gets
    // "?session_signature=", while a path that already has a query gets "&".
    auto signedPath = [&](const std::string& path) {
      const std::string url = path.substr(1);  // signed without its leading "/"
      return path + (path.find('?') == std::string::npos ? "?" : "&") + "session_signature=" +
             TSQLRestServerAuthenticationSignedURI::ComputeSignature(session, key, stamp++, url);
    };
    TAnswer answer = Send(host, port, rest[0], signedPath(rest[1]), rest.size() > 2 ? rest[2] : "");
    // Closes the session before the status is examined, so a call answered with an error status
    // still logs out.
    Send(host, port, "GET", signedPath(auth + "&Session=" + std::to_string(session)), "");
    std::printf("%s\n", answer.Body.c_str());
    if (answer.Status < 200 || answer.Status > 299) {
      std::fprintf(stderr, "tabrix-call: HTTP status %d\n", answer.Status);
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tabrix-call: %s\n", e.what());
    return 1;
  }
  return 0;
}
