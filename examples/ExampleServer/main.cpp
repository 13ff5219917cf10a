// ExampleServer: publishes a REST server with two method-based services and
// the Calculator interface service over HTTP. Usage: ExampleServer [--port N] [--bind ADDRESS] [--threads N] [--quiet]
// It logs to the console and stops on Enter, SIGINT or SIGTERM; with its
// input closed it runs until a signal.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ExampleServices.h"
#include "log/KavLog.h"
#include "net/TabrixHttpServer.h"
#include "core/KavMainThread.h"

using namespace kav;

namespace {

int Usage(const char* program) {
  std::fprintf(stderr, "usage: %s [--port N] [--bind ADDRESS] [--threads N] [--quiet]\n", program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string port = "8080", bind = "0.0.0.0", threads = "32";
  bool quiet = false;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if ((arg == "--port" || arg == "--bind" || arg == "--threads") && i + 1 < argc) {
      (arg == "--port" ? port : arg == "--bind" ? bind : threads) = argv[++i];
    } else if (arg == "--quiet") {
      quiet = true;
    } else {
      return Usage(argv[0]);
    }
  }
  auto isNumber = [](const std::string& s, size_t maxDigits) {
    return !s.empty() && s.size() <= maxDigits &&
           s.find_first_not_of("0123456789") == std::string::npos;
  };
  if (!isNumber(port, 5) || !isNumber(threads, 3) || std::stoi(port) > 65535 ||
      std::stoi(threads) > 256)
    return Usage(argv[0]);

  // Every line on the console, or nothing at all with --quiet.
  TSQLLog::Family().NoFile = true;
  TSQLLog::Family().SetLevel(quiet ? TKavLogInfos{} : LOG_VERBOSE);
  TSQLLog::Family().SetEchoToConsole(quiet ? TKavLogInfos{} : LOG_VERBOSE);

  // SIGINT and SIGTERM arrive on a descriptor the wait loop polls.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // before any thread starts
  int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);

  example::TExampleModel model("root");
  TSQLRestServer server(&model);
  example::RegisterExampleServices(server);
  std::unique_ptr<TSQLHttpServer> http;
  try {
    http =
        std::make_unique<TSQLHttpServer>(bind + ":" + port, std::vector<TSQLRestServer*>{&server},
                                         "+", useHttpSocket, std::stoi(threads));
  } catch (const std::exception& e) {
    std::fprintf(
        stderr, "ExampleServer: cannot listen on %s:%s: %s%s\n", bind.c_str(), port.c_str(),
        e.what(),
        std::stoi(port) < 1024 && geteuid() != 0 ? " (ports below 1024 need privileges)" : "");
    return 1;
  }
  http->SetAccessControlAllowOrigin("*");
  std::printf(
      "ExampleServer listening on http://%s:%s/root (services: Hello, Echo, Calculator)\n"
      "Press [Enter] to stop.\n",
      bind == "0.0.0.0" ? "127.0.0.1" : bind.c_str(), http->BoundPort().c_str());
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
  return 0;
}
