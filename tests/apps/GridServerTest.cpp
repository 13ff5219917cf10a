// The grid server as a process on the console (no display): its database
// beside the program, filled once from the initial rows, its texts and two
// actions, its command line and the texts of a failed start.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "ProgramProcess.h"
#include "tests/storage/TempFolder.h"
#include "tests/support/LoopbackHttpClient.h"

namespace kav {
namespace {

using testkit::TProgramProcess;
namespace fs = std::filesystem;

const std::vector<std::string> CONSOLE = {"DISPLAY="};

std::string Sqlite3(const std::string& file, const std::string& sql) {
  return RunCommand("sqlite3 -batch '" + file + "' \"" + sql + "\" 2>&1");
}

bool HasLogFile(const std::string& folder) {
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".log") return true;
  return false;
}

// A copy of the program named "Grid-Copy" in a folder of its own, started
// from another working folder, on a free loopback port.
struct TGridCopy {
  TempFolder Program, Work;
  std::string Path;
  explicit TGridCopy(bool WithInitialRows = true) {
    Path = testkit::CopyProgram(
        "GridServer", Program.Path(), "Grid-Copy",
        WithInitialRows ? std::vector<std::string>{"SampleRecordInit.json"}
                        : std::vector<std::string>{});
  }
  std::string Database() const { return Program.File("Grid-Copy.db3"); }
  // Starts it and returns the port its grid address names (0 on failure).
  int Start(TProgramProcess& p, std::vector<std::string> Args = {}) {
    Args.insert(Args.end(), {"--port", "0", "--bind", "127.0.0.1"});
    if (!p.Start(Path, Args, Work.Path(), CONSOLE)) return 0;
    return p.PortAfter("Grid page: http://localhost:");
  }
};

TEST(GridServerConsole, FirstStartFillsTheDatabaseBesideTheProgramOnce) {
  TGridCopy grid;
  {
    TProgramProcess p;
    const int port = grid.Start(p, {"--console"});
    ASSERT_GT(port, 0) << p.Output();
    EXPECT_NE(p.Output().find("Tabrix ExtJS HTTP Server\nHTTP Server is running...\n"),
              std::string::npos);
    EXPECT_EQ(testkit::SendHttp(port, "GET", "/root/TimeStamp").Status, 200);
    p.Send("\n");  // Enter quits
    EXPECT_EQ(p.Wait(), 0) << p.Output();
  }
  // Beside the program, under its own name; nothing in the working folder.
  ASSERT_TRUE(fs::exists(grid.Database()));
  EXPECT_TRUE(fs::is_empty(grid.Work.Path()));
  EXPECT_EQ(Sqlite3(grid.Database(), "SELECT group_concat(ID || ':' || Name, ' ') FROM SampleRecord"),
            "1:Ada 2:Boris 3:Chiara 4:Dmitri 5:Elif 6:Farid 7:Greta 8:Hiroshi 9:Ines 10:Jonas "
            "11:Kaveh 12:Lucia\n");
  EXPECT_EQ(Sqlite3(grid.Database(), "SELECT TimeD, Question FROM SampleRecord WHERE ID=8"),
            "2026-01-12T13:33:00|Which characters can a name hold? \xC3\x9Cn\xC3\xAF"
            "c\xC3\xB6""d\xC3\xA9, \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E, emoji \xF0\x9F\x99\x82\n");
  EXPECT_NE(Sqlite3(grid.Database(), "SELECT sql FROM sqlite_master WHERE name='SampleRecord'")
                .find("TimeD TEXT COLLATE ISO8601, Name TEXT COLLATE SYSTEMNOCASE, Question TEXT "
                      "COLLATE SYSTEMNOCASE"),
            std::string::npos);
  {
    // A second start finds the table and adds nothing; SIGTERM quits cleanly.
    TProgramProcess p;
    ASSERT_GT(grid.Start(p), 0) << p.Output();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Output();
  }
  EXPECT_EQ(Sqlite3(grid.Database(), "SELECT count(*), max(ID) FROM SampleRecord"), "12|12\n");
  EXPECT_FALSE(HasLogFile(grid.Program.Path()));  // logging stayed off
}

TEST(GridServerConsole, WithoutInitialRowsTheTableStaysEmptyForGood) {
  TGridCopy grid(false);
  for (int run = 0; run < 2; run++) {
    TProgramProcess p;
    ASSERT_GT(grid.Start(p), 0) << p.Output();
    p.Send("q\n");
    EXPECT_EQ(p.Wait(), 0) << p.Output();
    EXPECT_EQ(Sqlite3(grid.Database(), "SELECT count(*) FROM SampleRecord"), "0\n");
    // The file appears after the table was made: it is not looked for again.
    fs::copy_file(testkit::BinDir() + "/SampleRecordInit.json",
                  grid.Program.File("SampleRecordInit.json"), fs::copy_options::overwrite_existing);
  }
}

TEST(GridServerConsole, ShowLogsOnceThenEveryRequestIsEchoedAndLogged) {
  TGridCopy grid;
  TProgramProcess p;
  const int port = grid.Start(p);
  ASSERT_GT(port, 0) << p.Output();
  EXPECT_EQ(testkit::SendHttp(port, "GET", "/root/TimeStamp?before").Status, 200);
  p.Send("x\n");  // not an action: the keys are told again
  ASSERT_TRUE(p.WaitFor("[L] then [Enter]: Show Logs")) << p.Output();
  EXPECT_FALSE(HasLogFile(grid.Program.Path()));
  p.Send("l\n");
  ASSERT_TRUE(p.WaitFor("Logs shown on this console.")) << p.Output();
  EXPECT_EQ(testkit::SendHttp(port, "GET", "/root/TimeStamp?after").Status, 200);
  EXPECT_TRUE(p.WaitFor("GET root/TimeStamp?after")) << p.Output();
  p.Send("L\n");  // once only
  p.Send("\n");
  EXPECT_EQ(p.Wait(), 0);
  const std::string& out = p.Output();
  EXPECT_EQ(out.find("Logs shown on this console."), out.rfind("Logs shown on this console."));
  EXPECT_EQ(out.find("TimeStamp?before"), std::string::npos);
  EXPECT_TRUE(HasLogFile(grid.Program.Path()));
}

// A listening socket on a free loopback port, held for the test.
struct TBusyPort {
  int Fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int Port = 0;
  TBusyPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(Fd, 1) == 0 &&
        ::getsockname(Fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      Port = ntohs(a.sin_port);
  }
  ~TBusyPort() { ::close(Fd); }
};

TEST(GridServerCommandLine, BadOptionsAndFailedStartsSayWhatToChange) {
  TGridCopy grid;
  TBusyPort busy;
  ASSERT_GT(busy.Port, 0);
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  } cases[] = {
      {{"--port", "65536"}, 2, "--port needs a number from 0 to 65535, not '65536'"},
      {{"--port", "-1"}, 2, "--port needs a number from 0 to 65535, not '-1'"},
      {{"--port", ""}, 2, "--port needs a number from 0 to 65535, not ''"},
      {{"--port"}, 2, "--port needs a value"},
      {{"--bind", "127.0.0.1/8"}, 2, "--bind needs an IPv4 address"},
      {{"--cert", "server.pem"}, 2, "--cert and --key go together"},
      {{"--cert", "missing.pem", "--key", "missing.key"}, 1, "missing.pem"},
      {{"--frobnicate"}, 2, "unknown option '--frobnicate'\nusage: GridServer [--port N]"},
      // The highest port is taken; the address is not this machine's.
      {{"--port", "65535", "--bind", "203.0.113.7"}, 1,
       "cannot listen on 203.0.113.7:65535: cannot assign requested address; this machine has "
       "no such address: choose another one with --bind ADDRESS"},
      {{"--port", std::to_string(busy.Port), "--bind", "127.0.0.1"}, 1,
       "another program uses this port: choose another one with --port N"},
      {{"--help"}, 0, "--console       no window"},
  };
  for (const Case& c : cases) {
    TProgramProcess p;
    std::vector<std::string> args = {"--console"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(p.Start(grid.Path, args, grid.Work.Path(), CONSOLE));
    EXPECT_EQ(p.Wait(), c.code) << c.args[0];
    EXPECT_NE(p.Output().find(c.says), std::string::npos) << p.Output();
  }
}

TEST(GridServerCommandLine, APortBelow1024WithoutPrivilegeNamesTheOption) {
  std::ifstream start("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int unprivileged = 1024;
  start >> unprivileged;
  if (::geteuid() != 0 || unprivileged <= 80)
    GTEST_SKIP() << "needs root to start the program as another user, and port 80 privileged";
  TGridCopy grid;
  // The unprivileged user may write the database beside the program.
  ::chmod(grid.Program.Path().c_str(), 0777);
  ::chmod(grid.Work.Path().c_str(), 0777);
  TProgramProcess p;
  ASSERT_TRUE(p.Start(grid.Path, {"--console", "--port", "80", "--bind", "127.0.0.1"},
                      grid.Work.Path(), CONSOLE,
                      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}));
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.Output().find("GridServer: cannot listen on 127.0.0.1:80: permission denied; a "
                            "port below 1024 needs root or the CAP_NET_BIND_SERVICE capability: "
                            "choose a port from 1024 up with --port N"),
            std::string::npos)
      << p.Output();
}

}  // namespace
}  // namespace kav
