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

namespace kav {
namespace {

using testkit::SendHttp;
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
  int Start(TProgramProcess& p, const std::string& Password) {
    const std::string hash = Password.empty() ? "" : ComputeHashedPassword(Password);
    if (!p.Start(Path, {"--port", "0", "--bind", "127.0.0.1"}, Work.Path(),
                 {std::string(InitialPasswordHashVariable) + "=" + hash}))
      return 0;
    return p.PortAfter(READY);
  }
};

TEST(CalcServerProcess, AnswersWithoutASessionOnlyWhatNeedsNone) {
  TCalcCopy calc;
  TProgramProcess p;
  const int port = calc.Start(p, "first run pass");
  ASSERT_GT(port, 0) << p.Output();
  ASSERT_TRUE(p.WaitFor("\nPress [Enter] to close the server.\n")) << p.Output();
  const std::string ready = "\nBackground server is running.\n\nCross-Platform wrappers are "
                            "available at localhost:" + std::to_string(port) + "/root/wrapper\n";
  EXPECT_NE(p.Output().find(ready), std::string::npos) << p.Output();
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

  p.Send("anything at all\n");
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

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
