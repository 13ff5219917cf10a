// Sessions over HTTP with real clients: a small signed-URI client (nonce,
// login, signed calls, logout) and curl speaking HTTP Basic with a cookie jar,
// against a server published on a free loopback port.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "core/KavCrypto.h"
#include "core/KavDocVariant.h"
#include "net/TabrixHttpServer.h"
#include "orm/TabrixAuthSchemes.h"
#include "orm/TabrixRestServer.h"
#include "tests/support/FakeAuthUsers.h"
#include "tests/support/LoopbackHttpClient.h"
#include "tests/support/SignedHttpClient.h"

namespace kav {
namespace {

using testkit::SendHttp;
using testkit::TSignedClient;

// A model with no tables, which is enough here because the tests only call service methods and
// "Auth".
class TOneRoot final : public ISQLRestServerModel {
 public:
  std::string_view Root() const override { return "root"; }
  int GetTableIndex(std::string_view) const override { return -1; }
  int TablesCount() const override { return 0; }
  std::string_view TableName(int) const override { return {}; }
  const TClassInfo* TableClass(int) const override { return nullptr; }
};

// Returns what the command prints on standard output, or empty text if the pipe can't be opened.
// The exit status is dropped, so a failing command shows only through its output.
std::string RunShell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

class SessionHttp : public ::testing::Test {
 protected:
  SessionHttp() : fServer(&fModel) {
    fServer.SetAuthUsers(std::make_unique<testkit::TFakeAuthUsers>());
    fServer.AuthenticationRegister(std::make_unique<TSQLRestServerAuthenticationDefault>());
    fServer.AuthenticationRegister(std::make_unique<TSQLRestServerAuthenticationHttpBasic>());
    // Echoes the user and address held by the session, so one answer shows both who was logged in
    // and which address was recorded.
    fServer.ServiceMethodRegister("Hello", [](TSQLRestServerURIContext& c) {
      c.Returns("{\"user\":\"" + c.Session.UserName + "\",\"ip\":\"" + c.Session.RemoteIP + "\"}");
    });
    fHttp = std::make_unique<TSQLHttpServer>("127.0.0.1:0", std::vector<TSQLRestServer*>{&fServer},
                                             "+", useHttpSocket, 2);
    fPort = std::stoi(fHttp->BoundPort());
    char folder[] = "/tmp/tabrix-session-http-XXXXXX";
    if (mkdtemp(folder)) fFolder = folder;
  }
  // The HTTP server goes first, so it no longer serves calls while the scratch folder and the
  // members behind it are torn down.
  ~SessionHttp() override {
    fHttp.reset();
    if (!fFolder.empty()) std::filesystem::remove_all(fFolder);
  }
  std::string Curl(const std::string& args) {
    // Adds a line break and the status code after the body, so the last three characters of the
    // result are the status. The tests rely on this when they cut it off with substr.
    return RunShell("curl -s --max-time 10 -w '\\n%{http_code}' " + args + " 2>&1");
  }
  std::string Url(const std::string& path) {
    return "'http://127.0.0.1:" + std::to_string(fPort) + path + "'";
  }
  TOneRoot fModel;
  TSQLRestServer fServer;
  std::unique_ptr<TSQLHttpServer> fHttp;
  int fPort = 0;
  // Stays empty when mkdtemp fails. The destructor then removes nothing, and the curl test stops
  // at its first assertion.
  std::string fFolder;
};

TEST_F(SessionHttp, SignedURIClientLogsInCallsAndLogsOut) {
  EXPECT_EQ(SendHttp(fPort, "GET", "/root/Hello").Status, 403);
  TSignedClient client(fPort, "User", "secret");
  // A RemoteIP line sent by the client never becomes the session's address.
  ASSERT_EQ(client.Login("RemoteIP: 6.6.6.6\r\n"), 200);
  auto hello = client.Get("root/Hello");
  EXPECT_EQ(hello.Status, 200);
  EXPECT_EQ(hello.Body, "{\"user\":\"User\",\"ip\":\"127.0.0.1\"}");
  EXPECT_EQ(client.Get("root/Hello?a=1&b=2").Status, 200);
  // A failed login by a second client leaves the first session alone, as its logout still
  // succeeds. After that logout, calls signed by the same client are refused.
  TSignedClient wrong(fPort, "User", "guess");
  EXPECT_EQ(wrong.Login(), 403);
  EXPECT_EQ(client.Logout(), 200);
  EXPECT_EQ(client.Get("root/Hello").Status, 403);
}

TEST_F(SessionHttp, CurlSpeaksHttpBasic) {
  ASSERT_FALSE(fFolder.empty());
  const std::string jar = "'" + fFolder + "/cookies'";
  const std::string challenge = Curl("-D - " + Url("/root/Auth"));
  EXPECT_NE(challenge.find("WWW-Authenticate: Basic realm=\"Tabrix Server\""), std::string::npos)
      << challenge;
  EXPECT_EQ(challenge.substr(challenge.size() - 3), "401");
  // The -c option saves the cookies of this login in the jar, and -b sends them with the later
  // calls.
  const std::string login = Curl("-u User:secret -c " + jar + " " + Url("/root/Auth"));
  EXPECT_EQ(login.substr(login.size() - 3), "200") << login;
  const std::string hello = Curl("-u User:secret -b " + jar + " " + Url("/root/Hello"));
  EXPECT_EQ(hello, "{\"user\":\"User\",\"ip\":\"127.0.0.1\"}\n200");
  // A call needs both parts: the right cookie with a wrong password is refused, and so is the
  // right password without the cookie.
  const std::string other = Curl("-u User:guess -b " + jar + " " + Url("/root/Hello"));
  EXPECT_EQ(other.substr(other.size() - 3), "403") << other;
  const std::string noJar = Curl("-u User:secret " + Url("/root/Hello"));
  EXPECT_EQ(noJar.substr(noJar.size() - 3), "403") << noJar;
}

}  // namespace
}  // namespace kav
