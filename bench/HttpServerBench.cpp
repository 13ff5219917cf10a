// Socket HTTP server against nginx: one kept-alive client asking for a
// 20-byte text answer, request after request, over loopback.
//
// The same program serves the load scripts (bench/http_wrk.sh):
//   TABRIX_HTTP_SERVE=<workers>:<keep-alive ms>  runs the server on a free
//     loopback port, prints "port <n>", and stops on SIGTERM or SIGINT;
//   TABRIX_HTTP_IDLE=<port>:<count>:<server pid>[,<pid>...]  opens <count>
//     kept-alive connections, then reports the server's thread count, the
//     resident memory each idle connection costs (summed over the pids) and
//     how long a new client waits for its answer.
//   TABRIX_HTTP_ATTACK=<port>:<server pid>:<kind>:<count>:<seconds>  runs
//     <count> hostile clients of one kind (chunked: chunked bodies growing
//     by one byte a second; announced: 8 MB bodies announced, one byte a
//     second sent; stalled: 1 MB bodies that stop after a few bytes; deaf:
//     clients asking for a 4 MB file and never reading it) while a normal
//     client asks for the 20-byte answer every 10 ms on a new connection,
//     and reports its latencies, the server's threads and resident memory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchRatio.h"
#include "net/KavCrtSock.h"

namespace {

using namespace kav;
using Clock = std::chrono::steady_clock;

constexpr const char* kBody = "hello world 20 bytes";
constexpr const char* kRequest = "GET /plaintext HTTP/1.1\r\nHost: bench\r\n\r\n";

std::unique_ptr<THttpServer> MakeServer(int workers, uint32_t keepAliveMS) {
  auto server = std::make_unique<THttpServer>("127.0.0.1:0", nullptr, nullptr, "bench", workers);
  server->SetServerKeepAliveTimeOut(keepAliveMS);
  // A large file for the clients that never read their answer.
  static const char* file = getenv("TABRIX_HTTP_STATIC");
  server->SetOnRequest([](THttpServerRequest& r) {
    if (file && r.URL() == "/file") {
      r.SetOutContent(file);
      r.SetOutContentType(STATICFILE_CONTENT_TYPE);
      r.SetOutCustomHeaders("Content-Type: application/octet-stream");
      return 200u;
    }
    r.SetOutContent(kBody);
    r.SetOutContentType("text/plain");
    return 200u;
  });
  server->Start();
  return server;
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// Sends one request and reads until the 20-byte body ends the answer.
bool RoundTrip(int fd) {
  static const size_t len = strlen(kRequest);
  if (send(fd, kRequest, len, MSG_NOSIGNAL) != ssize_t(len)) return false;
  char buf[4096];
  size_t got = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 3000) <= 0) return false;
    ssize_t n = recv(fd, buf + got, sizeof(buf) - got, 0);
    if (n <= 0) return false;
    got += size_t(n);
    if (got >= 20 && memcmp(buf + got - 20, kBody, 20) == 0) return true;
    if (got == sizeof(buf)) return false;
  }
}

int ThreadsOf(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    (void)e;
    n++;
  }
  return n;
}

// ------------------------------------------------------- script helpers

[[noreturn]] void Serve(const char* setting) {
  int workers = 4;
  unsigned keepAlive = 60000;
  sscanf(setting, "%d:%u", &workers, &keepAlive);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the server's threads inherit the mask
  auto server = MakeServer(workers, keepAlive);
  printf("port %s\n", server->Sock().Port().c_str());
  fflush(stdout);
  int sig;
  sigwait(&set, &sig);
  server->Shutdown();
  _exit(0);
}

// Median time a new client takes to connect and get its answer, in ms
// (-1 when one is not served).
constexpr int NEW_CLIENTS = 21;
double NewClientMedianMS(int port) {
  std::vector<double> ms;
  for (int i = 0; i < NEW_CLIENTS; i++) {
    auto t0 = Clock::now();
    int fd = Connect(port);
    bool served = fd >= 0 && RoundTrip(fd);
    if (fd >= 0) close(fd);
    if (!served) return -1;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    usleep(5000);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// Resident bytes of the processes.
long ResidentOf(const std::vector<pid_t>& pids) {
  long total = 0;
  for (pid_t pid : pids) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    total += resident * sysconf(_SC_PAGESIZE);
  }
  return total;
}

[[noreturn]] void Idle(const char* setting) {
  int port = 0, count = 0;
  sscanf(setting, "%d:%d:", &port, &count);
  std::vector<pid_t> pids;
  const char* list = strchr(strchr(setting, ':') + 1, ':');
  for (const char* p = list ? list + 1 : ""; *p;) {
    pids.push_back(pid_t(strtol(p, nullptr, 10)));
    p = strchr(p, ',');
    if (!p) break;
    p++;
  }
  if (pids.empty()) _exit(2);
  pid_t pid = pids[0];
  int before = ThreadsOf(pid);
  long residentBefore = ResidentOf(pids);
  double msBefore = NewClientMedianMS(port);
  std::vector<int> fds;
  int failed = 0;
  for (int i = 0; i < count; i++) {
    int fd = Connect(port);
    if (fd < 0 || !RoundTrip(fd)) {
      failed++;
      if (fd >= 0) close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  int during = ThreadsOf(pid);
  // Give the server a moment to park them all.
  usleep(200000);
  long residentDuring = ResidentOf(pids);
  double ms = NewClientMedianMS(port);
  bool served = ms >= 0;
  // The idle ones are still alive.
  int alive = 0;
  for (size_t i = 0; i < fds.size(); i += 100) alive += RoundTrip(fds[i]) ? 1 : 0;
  printf(
      "idle kept-alive connections: %zu open (%d failed); server threads %d before, %d with "
      "them open\n",
      fds.size(), failed, before, during);
  printf(
      "new client while they are open: %s in %.2f ms (median of %d; %.2f ms before they were "
      "opened); sampled idle connections answering: %d/%zu\n",
      served ? "served" : "NOT SERVED", ms, NEW_CLIENTS, msBefore, alive, (fds.size() + 99) / 100);
  printf("memory per idle connection: %.2f KB (resident %ld KB before, %ld KB with them open)\n",
         fds.empty() ? 0.0 : double(residentDuring - residentBefore) / 1024.0 / double(fds.size()),
         residentBefore / 1024, residentDuring / 1024);
  fflush(stdout);
  _exit(served && failed == 0 && during <= before ? 0 : 1);
}

// One hostile client of the attack mode.
struct TAttacker {
  int Fd = -1;
  std::string Head;
  const char* Step = nullptr;  // sent again every second
};

[[noreturn]] void Attack(const char* setting) {
  int port = 0, pid = 0, count = 0, seconds = 10;
  char kind[32] = {};
  if (sscanf(setting, "%d:%d:%31[a-z]:%d:%d", &port, &pid, kind, &count, &seconds) < 4) _exit(2);
  std::string k = kind;
  std::vector<TAttacker> attackers(static_cast<size_t>(count));
  int threadsBefore = ThreadsOf(pid);
  long residentBefore = ResidentOf({pid_t(pid)});
  int connected = 0;
  for (auto& a : attackers) {
    if (k == "chunked") {
      a.Head = "POST /x HTTP/1.1\r\nHost: b\r\nTransfer-Encoding: chunked\r\n\r\n";
      a.Step = "1\r\nx\r\n";
    } else if (k == "announced") {
      a.Head = "POST /x HTTP/1.1\r\nHost: b\r\nContent-Length: 8000000\r\n\r\n";
      a.Step = "b";
    } else if (k == "stalled") {
      a.Head = "POST /x HTTP/1.1\r\nHost: b\r\nContent-Length: 1000000\r\n\r\n0123456789";
    } else if (k == "deaf") {
      a.Head = "GET /file HTTP/1.1\r\nHost: b\r\n\r\n";
    } else {
      _exit(2);
    }
    a.Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (k == "deaf") {
      int small = 4096;  // before connecting, so that the window stays small
      setsockopt(a.Fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(a.Fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(a.Fd);
      a.Fd = -1;
      continue;
    }
    connected++;
    (void)!send(a.Fd, a.Head.data(), a.Head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  std::vector<double> ms;
  int failed = 0, threadsMax = 0;
  long residentMax = 0;
  auto start = Clock::now(), nextStep = start + std::chrono::seconds(1);
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    auto t0 = Clock::now();
    int fd = Connect(port);
    if (fd >= 0 && RoundTrip(fd))
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    else
      failed++;
    if (fd >= 0) close(fd);
    threadsMax = std::max(threadsMax, ThreadsOf(pid));
    residentMax = std::max(residentMax, ResidentOf({pid_t(pid)}));
    if (Clock::now() >= nextStep) {
      nextStep += std::chrono::seconds(1);
      for (auto& a : attackers)
        if (a.Fd >= 0 && a.Step)
          (void)!send(a.Fd, a.Step, strlen(a.Step), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    usleep(10000);
  }
  for (auto& a : attackers)
    if (a.Fd >= 0) close(a.Fd);
  std::sort(ms.begin(), ms.end());
  double median = ms.empty() ? -1 : ms[ms.size() / 2], worst = ms.empty() ? -1 : ms.back();
  bool ok = failed == 0 && median >= 0 && median < 2 && worst < 100 &&
            threadsMax <= threadsBefore && residentMax - residentBefore < (100l << 20);
  printf(
      "attack %s x%d (%d connected, %ds): normal GET median %.2f ms, max %.2f ms, %d failed; "
      "server threads %d (%d before); resident +%ld MB at most (%s: median < 2 ms, max < 100 "
      "ms, threads stay, < 100 MB more)\n",
      kind, count, connected, seconds, median, worst, failed, threadsMax, threadsBefore,
      (residentMax - residentBefore) >> 20, ok ? "goal met" : "GOAL MISSED");
  fflush(stdout);
  _exit(ok ? 0 : 1);
}

// Runs before the benchmark main: the script modes never reach it.
const bool kScriptMode = [] {
  if (const char* s = getenv("TABRIX_HTTP_SERVE")) Serve(s);
  if (const char* s = getenv("TABRIX_HTTP_IDLE")) Idle(s);
  if (const char* s = getenv("TABRIX_HTTP_ATTACK")) Attack(s);
  return false;
}();

// -------------------------------------------------------------- nginx peer

// nginx with a config in a temporary folder, on a free loopback port.
class Nginx {
 public:
  Nginx() {
    char tmpl[] = "/tmp/tabrix-nginx-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    fDir = tmpl;
    // Below the ephemeral range: no client socket can hold the port.
    int low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    if (low <= 11000) low = 32768;
    for (int attempt = 0; attempt < 20 && fPid <= 0; attempt++) {
      fPort = 10000 + int((getpid() * 7919 + attempt * 104729) % (low - 10000));
      std::ofstream(fDir + "/nginx.conf")
          << "worker_processes 1;\npid " << fDir << "/nginx.pid;\nerror_log " << fDir
          << "/error.log;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
          << "  client_body_temp_path " << fDir << ";\n  proxy_temp_path " << fDir << ";\n"
          << "  fastcgi_temp_path " << fDir << ";\n  uwsgi_temp_path " << fDir << ";\n"
          << "  scgi_temp_path " << fDir << ";\n  keepalive_requests 100000000;\n"
          << "  server {\n    listen 127.0.0.1:" << fPort << ";\n    location / {\n"
          << "      default_type text/plain;\n      return 200 \"" << kBody << "\";\n    }\n"
          << "  }\n}\n";
      pid_t pid = fork();
      if (pid == 0) {
        execlp("nginx", "nginx", "-p", fDir.c_str(), "-c", (fDir + "/nginx.conf").c_str(), "-e",
               (fDir + "/error.log").c_str(), "-g", "daemon off;", (char*)nullptr);
        _exit(127);
      }
      for (int i = 0; i < 100; i++) {
        usleep(20000);
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) break;  // failed (port taken?)
        int fd = Connect(fPort);
        if (fd >= 0) {
          close(fd);
          fPid = pid;
          break;
        }
      }
    }
  }
  ~Nginx() {
    if (fPid > 0) {
      kill(fPid, SIGTERM);
      waitpid(fPid, nullptr, 0);
    }
    if (!fDir.empty()) std::filesystem::remove_all(fDir);
  }
  int Port() const { return fPid > 0 ? fPort : -1; }

 private:
  std::string fDir;
  int fPort = 0;
  pid_t fPid = -1;
};

void RunRoundTrips(benchmark::State& state, int port) {
  int fd = port > 0 ? Connect(port) : -1;
  if (fd < 0) {
    state.SkipWithError("server not reachable");
    return;
  }
  for (auto _ : state) {
    if (!RoundTrip(fd)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  close(fd);
  state.SetItemsProcessed(state.iterations());
}

void BM_RoundTripTabrix(benchmark::State& state) {
  static auto server = MakeServer(1, 60000);
  RunRoundTrips(state, std::stoi(server->Sock().Port()));
}
BENCHMARK(BM_RoundTripTabrix)->Name("http_keepalive_roundtrip/tabrix");

void BM_RoundTripNginx(benchmark::State& state) {
  static Nginx nginx;
  RunRoundTrips(state, nginx.Port());
}
BENCHMARK(BM_RoundTripNginx)->Name("http_keepalive_roundtrip/nginx");

// Guard against quadratic head handling: a browser-sized request head.
void BM_ParseHead(benchmark::State& state) {
  std::string head =
      "GET /root/SampleRecord?select=*&where=ID%3E10 HTTP/1.1\r\nHost: localhost:8080\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Firefox/120.0\r\n"
      "Accept: application/json,text/plain,*/*\r\nAccept-Language: en-US,en;q=0.5\r\n"
      "Accept-Encoding: gzip, deflate, br\r\nConnection: keep-alive\r\n"
      "Cookie: Tabrix_session_signature=0000004C000F6BE3\r\n\r\n";
  THttpServerLimits limits;
  THttpRequestHead parsed;
  for (auto _ : state) {
    auto r = ParseHttpRequestHead(head, {}, limits, parsed);
    kav::bench::Keep(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * head.size()));
}
BENCHMARK(BM_ParseHead)->Name("http_head_parse");

}  // namespace
