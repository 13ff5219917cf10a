// The calculator server as a process: its console texts, the session rule of
// its paths, CORS, the fall-back to the socket server, its stops and its
// failed starts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "ProgramProcess.h"
#include "orm/TabrixAuthUser.h"
#include "tests/storage/TempFolder.h"
#include "tests/support/LoopbackHttpClient.h"
#include "tests/support/SignedHttpClient.h"

namespace kav {
namespace {

using testkit::SendHttp;
using testkit::TSignedClient;
using testkit::TProgramProcess;
namespace fs = std::filesystem;

constexpr const char* READY = "Cross-Platform wrappers are available at localhost:";

// A copy of the program with its templates, run from a working folder of
// its own (where "test.json" goes).
struct TCalcCopy {
  TempFolder Program, Work;
  std::string Path = testkit::CopyProgram("CalcServer", Program.Path(), "CalcServer", {"templates"});
  std::string Store() const { return Work.File("test.json"); }
  // Starts it on a free loopback port with the initial password of Password
  // ("" for none); returns the port it printed, 0 when it did not start.
  int Start(TProgramProcess& p, const std::string& Password,
            std::vector<std::string> Env = {}) {
    const std::string hash = Password.empty() ? "" : ComputeHashedPassword(Password);
    Env.push_back(std::string(InitialPasswordHashVariable) + "=" + hash);
    if (!p.Start(Path, {"--port", "0", "--bind", "127.0.0.1"}, Work.Path(), Env))
      return 0;
    return p.PortAfter(READY);
  }
};

// The status of a login through the signed-URI scheme.
int LoginStatus(int Port, const std::string& User, const std::string& Password) {
  return TSignedClient(Port, User, Password).Login();
}

TEST(CalcServerProcess, CalculatesForASessionAndAnswersWithoutOneOnlyWhatNeedsNone) {
  TCalcCopy calc;
  TProgramProcess p;
  const int port = calc.Start(p, "first run pass");
  ASSERT_GT(port, 0) << p.Output();
  ASSERT_TRUE(p.WaitFor("\nPress [Enter] to close the server.\n")) << p.Output();
  // The three messages in this order (the echoed log lines of the server's
  // threads may come between them).
  const std::string messages[] = {
      "\nBackground server is running.\n\n",
      "Cross-Platform wrappers are available at localhost:" + std::to_string(port) + "/root/wrapper\n",
      "\nPress [Enter] to close the server.\n"};
  size_t at = 0;
  for (const std::string& m : messages) {
    at = p.Output().find(m, at);
    ASSERT_NE(at, std::string::npos) << m << "\n" << p.Output();
  }
  // No kernel-mode server here: the socket server answers, and the log says so.
  EXPECT_NE(p.Output().find("-> fallback to socket-based server"), std::string::npos);

  // Without a session: 403 for the calculator and the statistics; the
  // wrappers, the clock and the login answer.
  struct Open {
    const char* verb;
    const char* path;
    const char* body;
    int status;
  } open[] = {
      {"POST", "/root/Calculator.Add", "[1,2]", 403},
      {"GET", "/root/Calculator/Add?n1=1&n2=2", "", 403},
      {"GET", "/root/Stat", "", 403},
      {"GET", "/root/AuthUser", "", 403},
      {"GET", "/root/wrapper", "", 200},
      {"GET", "/root/TimeStamp", "", 200},
      {"GET", "/root/Auth?UserName=User", "", 200},
  };
  for (const Open& o : open)
    EXPECT_EQ(SendHttp(port, o.verb, o.path, "", o.body).Status, o.status) << o.path;

  // Any origin is accepted; a pre-flight is answered by the bridge.
  auto cors = SendHttp(port, "GET", "/root/TimeStamp", "Origin: http://elsewhere.example\r\n");
  EXPECT_EQ(cors.Header("Access-Control-Allow-Origin"), "*");
  auto preflight = SendHttp(port, "OPTIONS", "/root/Calculator.Add",
                            "Origin: null\r\nAccess-Control-Request-Method: POST\r\n");
  EXPECT_EQ(preflight.Status, 200);
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), "*");

  // With a session: the calculator over the real login.
  TSignedClient user(port, "User", "first run pass");
  ASSERT_EQ(user.Login(), 200);
  struct Call {
    const char* verb;
    const char* url;
    const char* body;
    const char* answer;
  } calls[] = {
      {"POST", "root/Calculator.Add", "[1,2]", "{\"result\":[3]}"},
      {"POST", "root/Calculator/Add", "{\"n1\":40,\"n2\":2}", "{\"result\":[42]}"},
      {"GET", "root/Calculator.Add?n1=5&n2=-7", "", "{\"result\":[-2]}"},
      // 32-bit two's complement at both ends of the range.
      {"POST", "root/Calculator.Add", "[2147483647,1]", "{\"result\":[-2147483648]}"},
      {"POST", "root/Calculator.Add", "[-2147483648,-1]", "{\"result\":[2147483647]}"},
      {"POST", "root/Calculator.Add", "[2147483646,1]", "{\"result\":[2147483647]}"},
  };
  for (const Call& c : calls) {
    auto a = user.Call(c.verb, c.url, c.body);
    EXPECT_EQ(a.Status, 200) << c.url << " " << c.body;
    EXPECT_EQ(a.Body, c.answer) << c.url << " " << c.body;
  }
  // A failed call answers the error format; the server goes on.
  auto bad = user.Call("POST", "root/Calculator.Add", "[1,\"x\"]");
  EXPECT_GE(bad.Status, 400);
  EXPECT_NE(bad.Body.find("\"errorCode\""), std::string::npos) << bad.Body;
  EXPECT_EQ(user.Call("POST", "root/Calculator.Add", "[1,2]").Status, 200);

  p.Send("anything at all\n");
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST(CalcServerProcess, TestJsonKeepsUsersAcrossRunsAndItsDeletionResetsThem) {
  TCalcCopy calc;
  {
    TProgramProcess p;
    const int port = calc.Start(p, "pass one");
    ASSERT_GT(port, 0) << p.Output();
    EXPECT_EQ(LoginStatus(port, "Admin", "pass one"), 200);
    p.Signal(SIGTERM);  // a stop signal saves like Enter
    EXPECT_EQ(p.Wait(), 0) << p.Output();
  }
  ASSERT_TRUE(fs::exists(calc.Store()));
  std::ifstream in(calc.Store());
  const std::string stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(stored.find("\"AuthGroup\""), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"Supervisor\""), std::string::npos);
  EXPECT_NE(stored.find(ComputeHashedPassword("pass one")), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(calc.Store().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "password hashes readable by others";
  const auto written = fs::last_write_time(calc.Store());

  {
    // The users come from the file: no setting needed, and a new one is ignored.
    TProgramProcess p;
    const int port = calc.Start(p, "");
    ASSERT_GT(port, 0) << p.Output();
    EXPECT_EQ(LoginStatus(port, "User", "pass one"), 200);
    EXPECT_NE(LoginStatus(port, "User", "pass two"), 200);
    p.Send("\n");
    EXPECT_EQ(p.Wait(), 0) << p.Output();
  }
  EXPECT_EQ(fs::last_write_time(calc.Store()), written);  // nothing changed: not rewritten

  fs::remove(calc.Store());
  {
    // Defaults again, from the setting of this run; without one, no user at all.
    TProgramProcess p;
    const int port = calc.Start(p, "");
    ASSERT_GT(port, 0) << p.Output();
    EXPECT_NE(p.Output().find(InitialPasswordHashVariable), std::string::npos) << p.Output();
    EXPECT_NE(LoginStatus(port, "User", "pass one"), 200);
    p.Send("\n");
    EXPECT_EQ(p.Wait(), 0) << p.Output();
  }
  fs::remove(calc.Store());
  {
    TProgramProcess p;
    const int port = calc.Start(p, "pass two");
    ASSERT_GT(port, 0) << p.Output();
    EXPECT_EQ(LoginStatus(port, "Supervisor", "pass two"), 200);
    EXPECT_NE(LoginStatus(port, "Supervisor", "pass one"), 200);
    p.Send("\n");
    EXPECT_EQ(p.Wait(), 0);
  }
}

#ifdef TABRIX_HAVE_GSSAPI
TEST(CalcServerProcess, OffersSingleSignOnBesideTheDefaultLoginWhereARealmIsSet) {
  // A browser's first step (no token) is challenged for Negotiate when the
  // machine names a Kerberos realm; the password login works beside it.
  TCalcCopy calc;
  const std::string realm = calc.Work.File("krb5-realm.conf");
  const std::string none = calc.Work.File("krb5-none.conf");
  std::ofstream(realm) << "[libdefaults]\n  default_realm = CALC.TEST\n";
  std::ofstream(none) << "[libdefaults]\n  dns_lookup_realm = false\n";
  struct Case {
    const std::string& config;
    bool offered;
  } cases[] = {{realm, true}, {none, false}};
  for (const Case& c : cases) {
    TProgramProcess p;
    const int port = calc.Start(p, "sso pass", {"KRB5_CONFIG=" + c.config});
    ASSERT_GT(port, 0) << p.Output();
    auto first = SendHttp(port, "GET", "/root/Auth?UserName=&Data=");
    EXPECT_EQ(first.Status == 401 && first.Header("WWW-Authenticate") == "Negotiate", c.offered)
        << c.config << "\n" << first.Head;
    EXPECT_EQ(LoginStatus(port, "User", "sso pass"), 200) << c.config;
    p.Send("\n");
    EXPECT_EQ(p.Wait(), 0) << p.Output();
    fs::remove(calc.Store());
  }
}
#endif

TEST(CalcServerProcess, ClosedInputKeepsServingUntilAStopSignal) {
  TCalcCopy calc;
  TProgramProcess p;
  const int port = calc.Start(p, "pass");
  ASSERT_GT(port, 0) << p.Output();
  p.CloseInput();
  ASSERT_TRUE(p.WaitFor("Console input closed")) << p.Output();
  EXPECT_EQ(SendHttp(port, "GET", "/root/TimeStamp").Status, 200);
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST(CalcServerProcess, AFailedStartSaysWhyAndEndsWithAnError) {
  TCalcCopy calc;
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  } cases[] = {
      {{"--port", "888x"}, 2, "--port needs a number from 0 to 65535, not '888x'"},
      {{"--console"}, 2, "unknown option '--console'"},
      {{"--port", "65535", "--bind", "203.0.113.9"}, 1,
       "CalcServer: cannot listen on 203.0.113.9:65535"},
  };
  for (const Case& c : cases) {
    TProgramProcess p;
    ASSERT_TRUE(p.Start(calc.Path, c.args, calc.Work.Path()));
    EXPECT_EQ(p.Wait(), c.code);
    EXPECT_NE(p.Output().find(c.says), std::string::npos) << p.Output();
  }
}

}  // namespace
}  // namespace kav
