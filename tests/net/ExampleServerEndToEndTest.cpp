// End to end: the example server program driven by real clients, curl and a
// headless Chromium page served from another origin.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include "net/KavHttpServer.h"

namespace kav {
namespace {

// Runs the built example server as a separate process and checks it from outside, through curl,
// raw sockets, its printed output and a headless browser. The fixture forks the server on a port
// the kernel chooses and reads that port from the banner; the tests then build their addresses
// from it with Url. Two pipes tie parent and child for the whole test: one carries the Enter that
// stops the server, the other what it prints. The command-line test needs no fixture and runs the
// program through the shell. The program is looked up in the folder named by TABRIX_BIN, or else
// in the build's own bin folder.
std::string BinDir() {
  const char* bin = std::getenv("TABRIX_BIN");
  return bin ? bin : TABRIX_BINARY_DIR "/bin";
}

// Runs a shell command and returns what it printed.
std::string RunShell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // A command that cannot be started gives the same empty string as one that printed nothing.
  if (!pipe) return out;
  char buf[4096];
  // Only standard output arrives here and the exit status is dropped, so callers that need the
  // status let the shell echo it.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// The example server as a child process on a free loopback port; stopped by
// pressing Enter on its input when the fixture ends.
class ExampleServerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each server keeps its notes in a folder of its own.
    char folder[] = "/tmp/tabrix-example-XXXXXX";
    // mkdtemp writes the final name over the X characters, which is why the folder is a local
    // array and not a pointer to a literal.
    ASSERT_NE(::mkdtemp(folder), nullptr);
    fDataDir = folder;
    fDataFile = fDataDir + "/notes.json";
    int in[2], out[2];
    // With O_CLOEXEC the original pipe ends vanish from the child at execv, while the copies made
    // by dup2 lack the flag and stay open as its standard input and output. Otherwise the server
    // would itself hold the write end of its own input.
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    fPid = ::fork();
    ASSERT_GE(fPid, 0);
    // The child must never return into the test code: execv comes back only when it fails, and
    // _exit then ends the process without running the exit handlers inherited from the test
    // program.
    if (fPid == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      std::string program = BinDir() + "/ExampleServer";
      std::vector<const char*> args = {program.c_str(), "--port", "0", "--bind", "127.0.0.1",
                                       "--data", fDataFile.c_str()};
      // The list holds bare pointers into program, fDataFile and fExtraArgs, so none of these may
      // change before execv.
      for (const std::string& a : fExtraArgs) args.push_back(a.c_str());
      args.push_back(nullptr);
      ::execv(program.c_str(), const_cast<char* const*>(args.data()));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps the write end of the server's input and the read end of its output. Its
    // copies of the other two ends are closed above, so reading reaches end of file once the
    // server is gone.
    fInput = in[1];
    fOutput = out[0];
    // The banner names the port the kernel chose.
    std::string printed;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits in slices of 200 ms, so the 20 second limit is noticed even when nothing is printed.
    // End of file, as after a failed execv, leaves the loop at once.
    while (fPort == 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fOutput, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[1024];
      ssize_t n = ::read(fOutput, buf, sizeof buf);
      if (n <= 0) break;
      printed.append(buf, size_t(n));
      size_t at = printed.find("http://127.0.0.1:");
      // The searched prefix is 17 characters long, so the port starts at at + 17. The slash after
      // it must have arrived too: a read that ends inside "8080/" could otherwise give port 80.
      if (at != std::string::npos && printed.find('/', at + 17) != std::string::npos)
        fPort = std::atoi(printed.c_str() + at + 17);
    }
    ASSERT_GT(fPort, 0) << "the server did not start: " << printed;
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp; without a child there is no process to wait for.
    if (fPid <= 0) return;
    if (fInput >= 0) {
      ssize_t ignored = ::write(fInput, "\n", 1);  // Enter stops it
      (void)ignored;
      ::close(fInput);
    }
    int status = 0;
    // Up to 100 tries of 50 ms give the server about 5 seconds to end. waitpid answers 0 while it
    // still runs.
    for (int i = 0; i < 100 && ::waitpid(fPid, &status, WNOHANG) == 0; i++) ::usleep(50000);
    // If the loop has already collected the child, this call returns -1 and leaves status as it
    // was, so the else branch checks the real exit status. Only 0 means the server is still
    // running.
    if (::waitpid(fPid, &status, WNOHANG) == 0) {
      ::kill(fPid, SIGKILL);
      ::waitpid(fPid, &status, 0);
      ADD_FAILURE() << "the server did not stop on Enter";
    } else {
      // A server ended by a signal fails here as well, not only one with a non-zero exit code.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    if (fOutput >= 0) ::close(fOutput);
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(fDataDir, ec);
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(fPort) + path;
  }
  // What the server printed during the next `ms` milliseconds.
  std::string ReadOutput(int ms) {
    std::string printed;
    // Text already waiting in the pipe is returned as well, so output printed shortly before the
    // call is not lost. The full time is spent unless the pipe ends or fails.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fOutput, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fOutput, buf, sizeof buf);
      if (n <= 0) break;
      printed.append(buf, size_t(n));
    }
    return printed;
  }

  // Read while SetUp builds the child's argument list; later changes have no effect.
  std::vector<std::string> fExtraArgs;
  std::string fDataDir, fDataFile;
  pid_t fPid = -1;
  // -1 marks a pipe end not yet opened, and port 0 one not yet read from the banner, which keeps
  // the loop in SetUp going.
  int fInput = -1, fOutput = -1, fPort = 0;
};

TEST_F(ExampleServerProcess, AnswersCurl) {
  std::string hello = RunShell("curl -s --max-time 10 '" + Url("/root/Hello") + "'");
  // rfind with position 0 can match only at the very start, so this is a "starts with" check.
  EXPECT_EQ(hello.rfind("{\"message\":\"Hello from Tabrix\"", 0), 0u) << hello;

  // A body over 1 KB comes back gzip-encoded, and curl decodes it.
  std::string big(3000, 'x');
  // "-D -" prints the response headers ahead of the body, so one string shows both the gzip header
  // and the decoded text.
  std::string echoed = RunShell("curl -s --max-time 10 --compressed -D - -d '" + big + "' '" +
                                Url("/root/Echo?name=value") + "'");
  EXPECT_NE(echoed.find("Content-Encoding: gzip"), std::string::npos) << echoed.substr(0, 400);
  EXPECT_NE(echoed.find("\"parameters\":{\"name\":\"value\"},\"body\":\"" + big + "\""),
            std::string::npos);

  std::string preflight = RunShell(
      "curl -s --max-time 10 -D - -o /dev/null -X OPTIONS "
      "-H 'Origin: http://page.test' -H 'Access-Control-Request-Method: POST' "
      "-H 'Access-Control-Request-Headers: content-type' '" +
      Url("/root/Echo") + "'");
  EXPECT_NE(preflight.find("HTTP/1.1 200"), std::string::npos) << preflight;
  EXPECT_NE(preflight.find("Access-Control-Allow-Origin: *"), std::string::npos) << preflight;
  EXPECT_NE(preflight.find("Access-Control-Allow-Headers: content-type"), std::string::npos);
}

TEST_F(ExampleServerProcess, CalculatorAnswersCurl) {
  struct Case {
    const char* path;
    const char* body;  // nullptr: a GET
    const char* answer;
  } cases[] = {
      {"/root/Calculator.Add", "[1,2]", "{\"result\":[3]}"},
      {"/root/Calculator/Add", "[1,2]", "{\"result\":[3]}"},
      {"/root/Calculator.Add?n1=1&n2=2", nullptr, "{\"result\":[3]}"},
      {"/root/Calculator/Add?n1=1&n2=2", nullptr, "{\"result\":[3]}"},
      {"/root/Calculator.Add", "[2147483647,1]", "{\"result\":[-2147483648]}"},
  };
  for (const Case& c : cases) {
    // The type is set by hand because curl labels -d data as a form. It is -d that turns the
    // request into a POST.
    std::string cmd = "curl -s --max-time 10 -H 'Content-Type: application/json' ";
    if (c.body) cmd += "-d '" + std::string(c.body) + "' ";
    std::string answer = RunShell(cmd + "'" + Url(c.path) + "'");
    EXPECT_EQ(answer, c.answer) << c.path;
  }
  // The contract pseudo-method answers the contract hash: 16 hexadecimal digits.
  std::string contract =
      RunShell("curl -s --max-time 10 -X POST '" + Url("/root/Calculator._contract_") + "'");
  // 12 characters of opening text, 16 digits and the 3 closing characters make 31.
  ASSERT_EQ(contract.size(), 31u) << contract;
  EXPECT_EQ(contract.substr(0, 12), "{\"result\":[\"");
  // The first character that is no digit must be the closing quote, at 12 + 16 = 28.
  EXPECT_EQ(contract.find_first_not_of("0123456789ABCDEF", 12), 28u) << contract;
  // One argument for a method that takes two must be refused with status 406.
  std::string bad = RunShell("curl -s --max-time 10 -o /dev/null -w '%{http_code}' -d '[1]' '" +
                             Url("/root/Calculator.Add") + "'");
  EXPECT_EQ(bad, "406");
}

// The console at the level a user runs it: one line per request, and a
// client that resets its connection is no exception line.
TEST_F(ExampleServerProcess, ConsoleShowsRequestsAndClientsGoingAwayQuietly) {
  RunShell("curl -s --max-time 10 -o /dev/null '" + Url("/root/Hello") + "'");
  // A client that sends half a head, then resets the connection.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(fPort));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // MSG_NOSIGNAL turns a broken connection into an error return; a SIGPIPE would end the whole
  // test program.
  ASSERT_EQ(::send(sock, "GET /root/Hello HTTP/1.1\r\nHo", 29, MSG_NOSIGNAL), 29);
  ::usleep(100000);
  // Linger switched on with zero seconds makes close send a reset instead of the normal end of the
  // connection. The pause before it gives the server time to read the partial request first.
  linger reset{1, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(sock);
  const std::string printed = ReadOutput(1500);
  EXPECT_NE(printed.find("GET root/Hello SOA-Method -> 200"), std::string::npos) << printed;
  for (const char* noise : {"EXC", "ECrtSocket", "WSAE", "stack trace", "Connection closed"})
    EXPECT_EQ(printed.find(noise), std::string::npos) << noise << " in:\n" << printed;
  // The HTTP worker threads are named after the port and the root.
  const std::string names = RunShell("cat /proc/" + std::to_string(fPid) + "/task/*/comm");
  // Linux keeps at most 15 characters of a thread name; with a five-digit port, "http" + port +
  // "/root" takes 14.
  EXPECT_NE(names.find("http" + std::to_string(fPort) + "/root"), std::string::npos) << names;
}

// With --verbose, that client is one debug line, still no exception line.
class VerboseExampleServerProcess : public ExampleServerProcess {
 protected:
  void SetUp() override {
    // Must come before the base SetUp, which forks the server with these arguments.
    fExtraArgs = {"--verbose"};
    ExampleServerProcess::SetUp();
  }
};

TEST_F(VerboseExampleServerProcess, AClientGoingAwayIsOneDebugLine) {
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(fPort));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::send(sock, "GET /root/Hello HTTP/1.1\r\nHo", 29, MSG_NOSIGNAL), 29);
  ::usleep(100000);
  linger reset{1, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(sock);
  const std::string printed = ReadOutput(1500);
  size_t lines = 0;
  // Stepping one past each match finds the next one, so a message logged twice is counted twice.
  for (size_t at = 0; (at = printed.find("Connection closed by the peer", at)) != std::string::npos;
       ++at)
    ++lines;
  EXPECT_EQ(lines, 1u) << printed;
  EXPECT_NE(
      printed.find("debug Connection closed by the peer (SockRecv: Connection reset by peer)"),
      std::string::npos)
      << printed;
  for (const char* noise : {"EXC", "ECrtSocket", "WSAE"})
    EXPECT_EQ(printed.find(noise), std::string::npos) << noise << " in:\n" << printed;
}

// The command line: help on standard output, a named mistake with exit code 2,
// and a busy port said in words.
TEST(ExampleServerCommandLine, HelpMistakesAndABusyPort) {
  const std::string program = BinDir() + "/ExampleServer";
  // Keeps standard output only, so the help is found only if it is not written to the error
  // stream. The empty input keeps the program from waiting on the terminal, and the echo adds the
  // exit code to the text.
  auto run = [&](const std::string& args) {
    return RunShell("'" + program + "' " + args + " </dev/null 2>/dev/null; echo rc=$?");
  };
  // Redirections apply from left to right: the error stream takes over the captured output first,
  // then standard output is discarded. The result is the error text alone, followed by the echoed
  // exit code.
  auto runBoth = [&](const std::string& args) {
    return RunShell("'" + program + "' " + args + " </dev/null 2>&1 >/dev/null; echo rc=$?");
  };
  const std::string help = run("--help");
  EXPECT_NE(help.find("rc=0"), std::string::npos) << help;
  for (const char* option :
       {"--port N", "--bind ADDRESS", "--threads N", "--quiet", "--verbose", "--help"})
    EXPECT_NE(help.find(option), std::string::npos) << option;
  struct TCase {
    const char* args;
    const char* said;
  } mistakes[] = {
      {"--portt 1", "unknown option '--portt'"},
      {"--port", "--port needs a value"},
      {"--port abc", "--port needs a number from 0 to 65535, not 'abc'"},
      {"--port 65536", "--port needs a number from 0 to 65535, not '65536'"},
      {"--threads 0", "--threads needs a number from 1 to 256, not '0'"},
      {"--threads 257", "--threads needs a number from 1 to 256, not '257'"},
      // The limits themselves pass: the next mistake is the one named.
      {"--port 65535 --threads 0", "--threads needs a number from 1 to 256, not '0'"},
      {"--port 0 --threads 256 --bind", "--bind needs a value"},
      {"--threads 1 --verbose --quiet --x", "unknown option '--x'"},
  };
  for (const TCase& m : mistakes) {
    const std::string said = runBoth(m.args);
    // The usage text must follow directly on the line that names the mistake.
    EXPECT_NE(said.find(std::string("ExampleServer: ") + m.said + "\nusage: "), std::string::npos)
        << m.args << ": " << said;
    EXPECT_NE(said.find("rc=2"), std::string::npos) << m.args << ": " << said;
  }
  // A port another program holds.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still zero, so the kernel picks a free one, and getsockname reads it back
  // below. The socket must stay open until the server has tried that port.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  const std::string busy = RunShell("'" + program + "' --bind 127.0.0.1 --port " + port +
                                    " </dev/null 2>&1; echo rc=$?");
  ::close(holder);
  EXPECT_NE(busy.find("ExampleServer: cannot listen on 127.0.0.1:" + port +
                      ": address already in use; another program uses this port: choose another "
                      "one with --port N\n"),
            std::string::npos)
      << busy;
  EXPECT_NE(busy.find("rc=1"), std::string::npos) << busy;
  for (const char* noise : {"EXC", "ECrtSocket", "(98)", "stack trace", "TSQLHttpServer("})
    EXPECT_EQ(busy.find(noise), std::string::npos) << noise << " in:\n" << busy;
}

TEST_F(ExampleServerProcess, ServesABrowserPageFromAnotherOrigin) {
  std::string chromium =
      RunShell("command -v chromium chromium-browser google-chrome 2>/dev/null | head -n 1");
  // The line end must go, as the path is placed between quotes in a later command.
  while (!chromium.empty() && (chromium.back() == '\n' || chromium.back() == '\r'))
    chromium.pop_back();
  ASSERT_FALSE(chromium.empty()) << "no Chromium on this machine: `make test` installs it";

  // The page comes from a second server on another port: another origin. Its
  // request carries a JSON body and a custom header, so the browser sends a
  // pre-flight first, and shows the answer only when CORS let it read it.
  std::string page =
      "<html><body><div id='out'>pending</div><script>"
      "fetch('" +
      Url("/root/Echo?from=browser") +
      "', {method: 'POST',"
      " headers: {'Content-Type': 'application/json', 'X-Token': 'abc'}, body: '{\"a\":1}'})"
      ".then(r => r.text()).then(t => { document.getElementById('out').textContent = 'ANSWER:' + "
      "t; })"
      ".catch(e => { document.getElementById('out').textContent = 'FAILED:' + e; });"
      "</script></body></html>";
  THttpServer pageServer("127.0.0.1:0", nullptr, nullptr, "page", 1);
  // The handler uses page by reference; page is declared before the server and so outlives it.
  pageServer.SetOnRequest([&](THttpServerRequest& ctxt) {
    ctxt.SetOutContent(page);
    ctxt.SetOutContentType("text/html; charset=utf-8");
    return 200u;
  });
  pageServer.Start();
  // Port 0 was asked for, so the real port is read from the socket after the start.
  std::string pageUrl = "http://127.0.0.1:" + pageServer.Sock().Port() + "/page.html";

  char profile[] = "/tmp/tabrix-chromium-XXXXXX";
  ASSERT_NE(::mkdtemp(profile), nullptr);
  std::string flags =
      " --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking"
      " --disable-component-update --disable-sync --disable-dev-shm-usage"
      " --user-data-dir=" +
      std::string(profile) + " --virtual-time-budget=15000";
  if (::geteuid() == 0) flags += " --no-sandbox";  // Chromium refuses to start as root otherwise
  // --dump-dom prints the page after its script has changed it, and the virtual time budget of
  // 15000 ms gives the fetch room to finish. The outer timeout ends a browser that hangs after 60
  // seconds.
  std::string dom = RunShell("timeout 60 '" + chromium + "'" + flags + " --dump-dom '" + pageUrl +
                             "' 2>/dev/null");
  RunShell("rm -rf '" + std::string(profile) + "'");
  pageServer.Shutdown();
  // The printed page also contains the script's own source, where 'ANSWER:' is followed by a
  // quote. Only a filled-in answer has the brace right after the colon, so the source cannot match
  // by itself.
  EXPECT_NE(dom.find("ANSWER:{\"method\":\"POST\",\"parameters\":{\"from\":\"browser\"},\"body\":"
                     "\"{\\\"a\\\":1}\"}"),
            std::string::npos)
      << dom;
}

}  // namespace
}  // namespace kav
