// ExampleServer: publishes a REST server with two method-based services, the
// Calculator interface service and a table of notes kept in memory and
// persisted to a JSON file next to the program, over HTTP. Run "ExampleServer --help" for
// its options. It logs to the console and
// stops on Enter, SIGINT or SIGTERM; with its input closed it runs until a
// signal.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ExampleServices.h"
#include "core/KavMainThread.h"
#include "log/KavLog.h"
#include "net/KavSocketError.h"
#include "net/TabrixHttpServer.h"
#include "storage/TabrixFullMemoryServer.h"

using namespace kav;

namespace {

constexpr const char* USAGE =
    "usage: ExampleServer [--port N] [--bind ADDRESS] [--threads N] [--data FILE]\n"
    "                     [--quiet | --verbose]";

constexpr const char* HELP =
    "Publishes the example REST server (services Hello, Echo and Calculator, and the\n"
    "table ExampleNote under /root) over HTTP.\n"
    "\n"
    "  --port N        TCP port to listen on, 0 to 65535 (default 8080; 0 lets the\n"
    "                  system choose one, printed at start). Ports below 1024 need\n"
    "                  privileges.\n"
    "  --bind ADDRESS  address to listen on (default 0.0.0.0: every interface;\n"
    "                  127.0.0.1 for this machine only)\n"
    "  --threads N     worker threads of the HTTP server, 1 to 256 (default 32)\n"
    "  --data FILE     the JSON file holding the notes (default ExampleServer.json\n"
    "                  next to the program); written by PUT /root/Flush and at stop\n"
    "  --quiet         no log lines on the console\n"
    "  --verbose       every log line on the console (debugging)\n"
    "  --help          this text\n"
    "\n"
    "The console shows one line per request, warnings and errors. Press Enter (or\n"
    "send SIGINT or SIGTERM) to stop.\n";

// A bad command line: names what is wrong, then the usage line; exit code 2.
int BadUsage(const std::string& what) {
  std::fprintf(stderr, "ExampleServer: %s\n%s\n", what.c_str(), USAGE);
  return 2;
}

// ExampleServer.json in the folder of the running program.
std::string DefaultDataFile() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "ExampleServer.json";
  std::string exe(path, size_t(n));
  size_t slash = exe.rfind('/');
  return (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) +
         "/ExampleServer.json";
}

bool ParseNumber(const std::string& text, long low, long high, long& value) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  value = std::stol(text);
  return value >= low && value <= high;
}

// What a user reads on the console: requests, warnings and errors. Method
// scopes, debug lines and the exceptions raised (and handled) inside the
// framework are for --verbose.
constexpr TKavLogInfos CONSOLE_LEVELS{sllInfo,      sllWarning, sllError,     sllFail,
                                      sllLastError, sllHTTP,    sllServer,    sllUserAuth,
                                      sllDDDError,  sllDDDInfo, sllMonitoring};

}  // namespace

int main(int argc, char** argv) {
  std::string port = "8080", bind = "0.0.0.0", data;
  long portNumber = 8080, threads = 32;
  TKavLogInfos console = CONSOLE_LEVELS;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf("%s\n\n%s", USAGE, HELP);
      return 0;
    } else if (arg == "--quiet") {
      console = {};
    } else if (arg == "--verbose") {
      console = LOG_VERBOSE;
    } else if (arg == "--port" || arg == "--bind" || arg == "--threads" || arg == "--data") {
      if (i + 1 >= argc) return BadUsage(arg + " needs a value");
      const std::string value = argv[++i];
      if (arg == "--port") {
        if (!ParseNumber(value, 0, 65535, portNumber))
          return BadUsage("--port needs a number from 0 to 65535, not '" + value + "'");
        port = value;
      } else if (arg == "--threads") {
        if (!ParseNumber(value, 1, 256, threads))
          return BadUsage("--threads needs a number from 1 to 256, not '" + value + "'");
      } else if (arg == "--data") {
        if (value.empty()) return BadUsage("--data needs a file name");
        data = value;
      } else {
        if (value.empty() || value.find_first_of(" /") != std::string::npos)
          return BadUsage("--bind needs an address, not '" + value + "'");
        bind = value;
      }
    } else {
      return BadUsage("unknown option '" + arg + "'");
    }
  }

  TKavLogFamily& log = TSQLLog::Family();
  log.NoFile = true;
  log.SetLevel(console);
  log.SetEchoToConsole(console);
  // A client that resets or drops its connection is ordinary: one debug line,
  // never an exception line.
  log.ExceptionIgnore.push_back(&typeid(ESocketPeerGone));

  // SIGINT and SIGTERM arrive on a descriptor the wait loop polls.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // before any thread starts
  int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);

  if (data.empty()) data = DefaultDataFile();
  example::TExampleModel model("root");
  std::unique_ptr<TSQLRestServerFullMemory> rest;
  try {
    rest = std::make_unique<TSQLRestServerFullMemory>(&model, data);
  } catch (const std::exception& e) {
    // A data file that does not load is kept: never served, nor saved, as empty.
    std::fprintf(stderr, "ExampleServer: %s\n", e.what());
    return 1;
  }
  TSQLRestServerFullMemory& server = *rest;
  example::RegisterExampleServices(server);
  std::unique_ptr<TSQLHttpServer> http;
  try {
    http = std::make_unique<TSQLHttpServer>(
        bind + ":" + port, std::vector<TSQLRestServer*>{&server}, "+", useHttpSocket, int(threads));
  } catch (const std::exception& e) {
    // Say why, in the user's words: the system's reason and what to change.
    const auto* socket = dynamic_cast<const ECrtSocket*>(&e);
    std::string reason = socket && socket->LastError() ? SocketErrorMessage(socket->LastError())
                                                       : std::string(e.what());
    if (!reason.empty()) reason[0] = char(std::tolower(uint8_t(reason[0])));
    std::string advice;
    if (socket && socket->LastError() == EADDRINUSE)
      advice = "; another program uses this port: choose another one with --port N";
    else if (socket && socket->LastError() == EACCES && portNumber < 1024)
      advice = "; ports below 1024 need privileges: choose another one with --port N";
    else if (socket && socket->LastError() == EADDRNOTAVAIL)
      advice = "; this machine has no such address: choose another one with --bind ADDRESS";
    std::fprintf(stderr, "ExampleServer: cannot listen on %s:%s: %s%s\n", bind.c_str(),
                 port.c_str(), reason.c_str(), advice.c_str());
    return 1;
  }
  http->SetAccessControlAllowOrigin("*");
  std::printf(
      "ExampleServer listening on http://%s:%s/root (services: Hello, Echo, Calculator; "
      "table: ExampleNote in %s)\n"
      "Press [Enter] to stop.\n",
      bind == "0.0.0.0" ? "127.0.0.1" : bind.c_str(), http->BoundPort().c_str(), data.c_str());
  std::fflush(stdout);

  SetMainThread();
  TMainThreadPumpScope pumping;
  bool consoleOpen = true;
  for (bool running = true; running;) {
    // Enter on the console, or a stop signal. Once the input is closed (a
    // server started without a console), only a signal stops it.
    if (MainThreadWaitAndPump(200, consoleOpen ? STDIN_FILENO : -1)) {
      char buffer[256];
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0)
        consoleOpen = false;
      else if (std::memchr(buffer, '\n', size_t(n)))
        running = false;
    }
    if (signalFd >= 0) {
      signalfd_siginfo info;
      while (running && ::read(signalFd, &info, sizeof info) == sizeof info) running = false;
    }
  }
  std::printf("ExampleServer stopping\n");
  http.reset();  // stops the HTTP threads first, then the REST server goes
  if (!rest->UpdateToFile()) {
    std::fprintf(stderr, "ExampleServer: the notes could not be written to %s\n", data.c_str());
    return 1;
  }
  return 0;
}
