// The socket HTTP server over loopback: answers byte for byte, keep-alive
// and pipelining, static files, compression, hostile clients, many idle
// connections with a bounded thread count, and shutdown under load.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "net/KavCrtSock.h"

namespace kav {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

long MsSince(Clock::time_point t0) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// A raw loopback client: what the server writes is checked byte for byte.
class Client {
 public:
  explicit Client(int port, bool mustConnect = true) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      EXPECT_FALSE(mustConnect);
      Close();
    }
  }
  ~Client() { Close(); }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  bool Send(std::string_view data) {
    return send(fd, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size());
  }
  // Reads until `len` bytes are buffered, the peer closes or the time is up.
  bool Fill(size_t len, int timeoutMS = 3000) {
    auto until = Clock::now() + std::chrono::milliseconds(timeoutMS);
    while (buf.size() < len) {
      int left =
          int(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      if (left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) return false;
      char tmp[65536];
      ssize_t n = recv(fd, tmp, sizeof(tmp), 0);
      if (n <= 0) {
        closed = true;
        return false;
      }
      buf.append(tmp, size_t(n));
    }
    return true;
  }
  // One answer: head text and body (by Content-Length; none for HEAD).
  bool ReadAnswer(std::string& head, std::string& body, bool isHead = false, int timeoutMS = 3000) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!Fill(buf.size() + 1, timeoutMS)) return false;
    head = buf.substr(0, end + 4);
    buf.erase(0, end + 4);
    size_t len = 0;
    auto p = head.find("Content-Length: ");
    if (p != std::string::npos) len = std::stoul(head.substr(p + 16));
    if (isHead) len = 0;
    if (!Fill(len, timeoutMS)) return false;
    body = buf.substr(0, len);
    buf.erase(0, len);
    return true;
  }
  // True when the server closed the connection within timeoutMS.
  bool ClosedByPeer(int timeoutMS) {
    auto until = Clock::now() + std::chrono::milliseconds(timeoutMS);
    while (!closed && Clock::now() < until) Fill(buf.size() + 1, 50);
    return closed;
  }
  int fd;
  std::string buf;
  bool closed = false;
};

struct Answer {
  std::string head, body;
};

Answer Ask(int port, const std::string& request, bool isHead = false) {
  Client c(port);
  Answer a;
  EXPECT_TRUE(c.Send(request));
  EXPECT_TRUE(c.ReadAnswer(a.head, a.body, isHead)) << request;
  return a;
}

std::string Banner() {
  return std::string("X-Powered-By: ") + XPOWEREDVALUE + "\r\nServer: Dravone Tabrix (Linux)\r\n";
}

RawUTF8 RevCodec(std::string& data, bool compress) {
  if (data.empty()) return "rev";
  if (compress) {
    data = "R" + std::string(data.rbegin(), data.rend());
    return "rev";
  }
  if (data[0] != 'R') return "";
  data = std::string(data.rbegin(), data.rend() - 1);
  return "rev";
}

int ThreadCount() {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    n++;
  }
  return n;
}

// A server on a free loopback port with short time-outs, and a handler that
// answers from the URL.
class HttpServerTest : public ::testing::Test {
 protected:
  void StartServer(int pool = 4, std::function<void(THttpServer&)> configure = nullptr) {
    server = std::make_unique<THttpServer>("127.0.0.1:0", nullptr, nullptr, "test", pool);
    THttpServerLimits limits;
    limits.HeaderTimeOutMS = 500;
    limits.BodyTimeOutMS = 500;
    limits.SocketTimeOutMS = 1000;
    limits.MaxHeaderBytes = 4096;
    limits.MaxHeaderLines = 20;
    limits.MaxBodyBytes = 1 << 20;
    limits.MaxChunkBytes = 1 << 16;
    server->SetLimits(limits);
    server->SetServerKeepAliveTimeOut(400);
    server->SetOnRequest([this](THttpServerRequest& r) { return Handle(r); });
    if (configure) configure(*server);
    server->Start();
    port = std::stoi(server->Sock().Port());
  }
  void TearDown() override {
    if (server) server->Shutdown();
  }

  uint32_t Handle(THttpServerRequest& r) {
    handled++;
    const std::string& url = r.URL();
    if (url == "/hello") {
      r.SetOutContent("hello world 20 bytes");
      r.SetOutContentType("text/plain");
      return 200;
    }
    if (url == "/echo") {
      r.SetOutContent(r.Method() + "|" + r.InContent() + "|" + r.InContentType());
      r.SetOutContentType("text/plain");
      return 200;
    }
    if (url == "/headers") {
      r.SetOutContent(r.InHeaders());
      r.SetOutContentType("text/plain");
      return 200;
    }
    if (url.rfind("/status/", 0) == 0) return uint32_t(std::stoul(url.substr(8)));
    if (url == "/empty") return 204;
    if (url == "/missing") return 404;
    if (url == "/low") return 101;
    if (url == "/throw") throw std::runtime_error("bad <thing> & \"quote\"");
    if (url == "/custom") {
      r.SetOutCustomHeaders("X-A: 1\r\nX-B: 2");
      r.SetOutContent("{}");
      r.SetOutContentType("application/json");
      return 201;
    }
    if (url == "/noresponse") {
      r.SetOutContent("kept");
      r.SetOutContentType(NORESPONSE_CONTENT_TYPE);
      return 200;
    }
    if (url.rfind("/file", 0) == 0) {
      r.SetOutContent(url == "/file" ? staticFile : staticFile + ".none");
      r.SetOutContentType(STATICFILE_CONTENT_TYPE);
      r.SetOutCustomHeaders("X-Before: 1\r\nContent-Type: text/css\r\nX-After: 2");
      return 200;
    }
    if (url.rfind("/json/", 0) == 0) {
      r.SetOutContent(std::string(std::stoul(url.substr(6)), 'j'));
      r.SetOutContentType("application/json");
      return 200;
    }
    if (url == "/slow") {
      std::this_thread::sleep_for(std::chrono::milliseconds(slowMS));
      r.SetOutContent("slow");
      r.SetOutContentType("text/plain");
      slowDone++;
      return 200;
    }
    return 400;
  }

  std::unique_ptr<THttpServer> server;
  int port = 0;
  std::atomic<int> handled{0};
  std::atomic<int> slowDone{0};
  int slowMS = 200;
  std::string staticFile;
};

TEST_F(HttpServerTest, AnswersByteForByte) {
  StartServer();
  struct Case {
    const char* request;
    std::string head;
    std::string body;
  } cases[] = {
      {"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + Banner() +
           "Content-Length: 20\r\nContent-Type: text/plain\r\nConnection: Keep-Alive\r\n\r\n",
       "hello world 20 bytes"},
      {"GET /hello HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + Banner() + "Content-Length: 20\r\nContent-Type: text/plain\r\n\r\n",
       "hello world 20 bytes"},
      {"GET /missing HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n" + Banner() + "Content-Length: 0\r\nConnection: Keep-Alive\r\n\r\n",
       ""},
      {"GET /empty HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.0 204 No Content\r\n" + Banner() + "Content-Length: 0\r\n\r\n", ""},
      {"GET /low HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n" + Banner() + "Content-Length: 0\r\nConnection: Keep-Alive\r\n\r\n",
       ""},
      {"GET /custom HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 201 Created\r\nX-A: 1\r\nX-B: 2\r\n" + Banner() +
           "Content-Length: 2\r\nContent-Type: application/json\r\nConnection: Keep-Alive\r\n\r\n",
       "{}"},
      {"GET /noresponse HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + Banner() + "Content-Length: 4\r\nConnection: Keep-Alive\r\n\r\n",
       "kept"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/x\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 200 OK\r\n" + Banner() +
           "Content-Length: 15\r\nContent-Type: text/plain\r\nConnection: Keep-Alive\r\n\r\n",
       "POST|abc|text/x"},
  };
  for (const auto& c : cases) {
    Answer a = Ask(port, c.request);
    EXPECT_EQ(a.head, c.head) << c.request;
    EXPECT_EQ(a.body, c.body.substr(0, a.body.size() ? c.body.size() : 0)) << c.request;
  }
  EXPECT_EQ(Ask(port, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc").body,
            "POST|abc|");
  // A request with neither a length nor chunks has an empty body.
  EXPECT_EQ(Ask(port, "POST /echo HTTP/1.1\r\nHost: x\r\n\r\n").body, "POST||");
  EXPECT_GE(server->ServerConnectionCount(), 10u);
}

TEST_F(HttpServerTest, StatusLineNamesItsStatus) {
  StartServer();
  const std::pair<int, std::string> cases[] = {
      {200, "200 OK"},          {202, "202 Accepted"},    {304, "304 Not Modified"},
      {400, "400 Bad Request"}, {401, "401 Unauthorized"}, {403, "403 Forbidden"},
      {406, "406 Not Acceptable"}, {408, "408 Request Timeout"},
      {413, "413 Payload Too Large"}, {503, "503 Service Unavailable"},
      {418, "418 "},            {599, "599 "},
  };
  for (const auto& [status, line] : cases) {
    Answer a = Ask(port, "GET /status/" + std::to_string(status) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(a.head.substr(0, a.head.find("\r\n")), "HTTP/1.1 " + line) << status;
  }
  // The transport's own refusal of a malformed head says the same.
  Answer bad = Ask(port, "GET /hello HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n");
  EXPECT_EQ(bad.head.substr(0, bad.head.find("\r\n")), "HTTP/1.1 400 Bad Request");
}

TEST_F(HttpServerTest, ErrorPageNamesTheException) {
  StartServer();
  Answer a = Ask(port, "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string page =
      "<body style=\"font-family:verdana\">\r<h1>THttpServer Server Error 500</h1><hr><p>HTTP 500 "
      "Internal Server Error<p>std::runtime_error: bad &lt;thing&gt; &amp; &quot;quote&quot;<p>"
      "<small>Dravone Tabrix (Linux)";
  EXPECT_EQ(a.head,
            "HTTP/1.1 500 Internal Server Error\r\n" + Banner() + "Content-Length: " + std::to_string(page.size()) +
                "\r\nContent-Type: text/html; charset=utf-8\r\nConnection: Keep-Alive\r\n\r\n");
  EXPECT_EQ(a.body, page);
  // The server keeps serving.
  EXPECT_EQ(Ask(port, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "hello world 20 bytes");
}

TEST_F(HttpServerTest, StaticFiles) {
  staticFile = testing::TempDir() + "/kav_static_" + std::to_string(getpid()) + ".css";
  std::string content(300000, 'c');
  content += "END";
  std::ofstream(staticFile, std::ios::binary) << content;
  StartServer(2, [](THttpServer& s) { s.RegisterCompress(RevCodec, 1024); });
  Answer a = Ask(port, "GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(a.head, "HTTP/1.1 200 OK\r\nX-Before: 1\r\nX-After: 2\r\n" + Banner() +
                        "Content-Length: 300003\r\nContent-Type: text/css\r\n"
                        "Accept-Encoding: rev\r\nConnection: Keep-Alive\r\n\r\n");
  EXPECT_EQ(a.body, content);
  // Compression needs the bytes: the file is read and encoded.
  a = Ask(port, "GET /file HTTP/1.1\r\nHost: x\r\nAccept-Encoding: rev\r\n\r\n");
  EXPECT_NE(a.head.find("Content-Encoding: rev\r\n"), std::string::npos);
  std::string decoded = a.body;
  RevCodec(decoded, false);
  EXPECT_EQ(decoded, content);
  // HEAD: the entity's length, no body.
  a = Ask(port, "HEAD /file HTTP/1.1\r\nHost: x\r\n\r\n", true);
  EXPECT_NE(a.head.find("Content-Length: 300003\r\n"), std::string::npos);
  a = Ask(port, "GET /file.none HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(a.head.substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
  EXPECT_EQ(a.head.find("X-Before"), std::string::npos);  // custom headers dropped
  EXPECT_NE(a.body.find("HTTP 404 Not Found"), std::string::npos);
  std::remove(staticFile.c_str());
}

TEST_F(HttpServerTest, CompressionAndEncodedRequests) {
  StartServer(2, [](THttpServer& s) { s.RegisterCompress(RevCodec, 1024); });
  Answer a = Ask(port, "GET /json/1023 HTTP/1.1\r\nHost: x\r\nAccept-Encoding: rev\r\n\r\n");
  EXPECT_EQ(a.head.find("Content-Encoding"), std::string::npos);
  EXPECT_EQ(a.body.size(), 1023u);
  a = Ask(port, "GET /json/1024 HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip;q=1, rev\r\n\r\n");
  EXPECT_NE(a.head.find("Content-Encoding: rev\r\nContent-Length: 1025\r\n"), std::string::npos);
  EXPECT_EQ(a.body[0], 'R');
  a = Ask(port, "GET /json/2000 HTTP/1.1\r\nHost: x\r\nAccept-Encoding: REV\r\n\r\n");
  EXPECT_EQ(a.head.find("Content-Encoding"), std::string::npos);
  // A request body in a registered encoding reaches the handler decoded.
  a = Ask(
      port,
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Encoding: rev\r\nContent-Length: 4\r\n\r\nRcba");
  EXPECT_EQ(a.body, "POST|abc|");
  // An undecodable body is dropped: no answer, the connection closes.
  Client c(port);
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Encoding: rev\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_TRUE(c.ClosedByPeer(2000));
  EXPECT_EQ(c.buf, "");
}

TEST_F(HttpServerTest, RegisteredCodecsOnTheWire) {
  StartServer(2, [](THttpServer& s) {
    s.RegisterCompress(KavLZHttpCodec, 1024);
    s.RegisterCompress(GZipHttpCodec, 1024);
  });
  struct Case {
    const char* accept;
    const char* encoding;
    THttpSocketCompress codec;
  } cases[] = {{"gzip", "gzip", GZipHttpCodec}, {"gzip, kavlz", "kavlz", KavLZHttpCodec}};
  for (const auto& c : cases) {
    Answer a = Ask(port, std::string("GET /json/65536 HTTP/1.1\r\nHost: x\r\nAccept-Encoding: ") +
                             c.accept + "\r\n\r\n");
    EXPECT_NE(a.head.find(std::string("Content-Encoding: ") + c.encoding + "\r\n"),
              std::string::npos);
    EXPECT_NE(a.head.find("Accept-Encoding: kavlz,gzip\r\n"), std::string::npos);
    EXPECT_EQ(c.codec(a.body, false), c.encoding);
    EXPECT_EQ(a.body, std::string(65536, 'j'));
  }
  std::string gz = "posted body";
  GZipHttpCodec(gz, true);
  Answer a =
      Ask(port, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: " +
                    std::to_string(gz.size()) + "\r\n\r\n" + gz);
  EXPECT_EQ(a.body, "POST|posted body|");
  // A damaged member never reaches the handler as an empty body.
  gz[gz.size() / 2] ^= 0x55;
  gz[gz.size() - 5] ^= 0x55;
  int before = handled;
  Client c(port);
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: " +
         std::to_string(gz.size()) + "\r\n\r\n" + gz);
  EXPECT_TRUE(c.ClosedByPeer(2000));
  EXPECT_EQ(handled, before);
}

TEST_F(HttpServerTest, TcpPrefix) {
  StartServer(2, [](THttpServer& s) { s.SetTCPPrefix("MAGIC"); });
  Client c(port);
  std::string head, body;
  c.Send("MAGIC\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.ReadAnswer(head, body));
  EXPECT_EQ(head.substr(0, 24), "MAGIC\r\nHTTP/1.1 200 OK\r\n");
  Client wrong(port);
  wrong.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(wrong.ClosedByPeer(2000));
  EXPECT_EQ(wrong.buf.find("200 OK"), std::string::npos);
}

TEST_F(HttpServerTest, KeepAlivePipeliningAndHead) {
  StartServer();
  Client c(port);
  std::string head, body;
  // Three requests in one write, HEAD in the middle: its answer has no body,
  // so the next answer is framed right.
  ASSERT_TRUE(
      c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\nHEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n"
             "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok"));
  ASSERT_TRUE(c.ReadAnswer(head, body));
  EXPECT_EQ(body, "hello world 20 bytes");
  ASSERT_TRUE(c.ReadAnswer(head, body, true));
  EXPECT_NE(head.find("Content-Length: 20\r\n"), std::string::npos);
  ASSERT_TRUE(c.ReadAnswer(head, body));
  EXPECT_EQ(body, "POST|ok|");
  EXPECT_EQ(c.buf, "");
  // Within the keep-alive time the same connection serves again, and each
  // request starts the wait anew.
  for (int i = 0; i < 4; i++) {
    std::this_thread::sleep_for(250ms);
    ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(c.ReadAnswer(head, body)) << i;
  }
  // After it, the idle connection is closed.
  auto t0 = Clock::now();
  EXPECT_TRUE(c.ClosedByPeer(3000));
  EXPECT_GE(MsSince(t0), 300);
  EXPECT_EQ(c.buf, "");
  // HTTP/1.0 closes after its answer.
  Client old(port);
  old.Send("GET /hello HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(old.ReadAnswer(head, body));
  EXPECT_TRUE(old.ClosedByPeer(1000));
}

TEST_F(HttpServerTest, HostileClients) {
  StartServer();
  struct Case {
    const char* name;
    std::string request;
    const char* statusLine;  // nullptr: closed without an answer
  } cases[] = {
      {"oversized head", "GET / HTTP/1.1\r\nHost: x\r\nA: " + std::string(5000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"too many lines",
       [] {
         std::string r = "GET / HTTP/1.1\r\nHost: x\r\n";
         for (int i = 0; i < 30; i++) r += "H" + std::to_string(i) + ": v\r\n";
         return r + "\r\n";
       }(),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"oversized body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 9999999\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\n"},
      {"bad chunk size",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"chunk too large",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n",
       "HTTP/1.1 413 Payload Too Large\r\n"},
      {"bare CR", "GET / HTTP/1.1\r\nHost: x\r\nX: a\rb\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"garbage", "\x16\x03\x01 hello\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"slow head", "GET /hello HTTP/1.1\r\nHost: never ends", "HTTP/1.1 408 Request Timeout\r\n"},
      {"slow body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
       "HTTP/1.1 408 Request Timeout\r\n"},
      {"long chunk extension",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
           std::string(100000, 'e') + "\r\nx\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"chunked HTTP/1.0",
       "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"HTTP/1.1 without Host", "GET /hello HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"two Hosts", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    Client cl(port);
    auto t0 = Clock::now();
    cl.Send(c.request);
    EXPECT_TRUE(cl.ClosedByPeer(3000)) << c.name;
    EXPECT_LT(MsSince(t0), 2500) << c.name;
    EXPECT_EQ(cl.buf.substr(0, strlen(c.statusLine)), c.statusLine) << c.name;
  }
  // A forged RemoteIP is dropped; the transport's own value is there.
  Answer a = Ask(port, "GET /headers HTTP/1.1\r\nHost: x\r\nRemoteIP: 6.6.6.6\r\nX: y\r\n\r\n");
  EXPECT_EQ(a.body, "Host: x\r\nX: y\r\nRemoteIP: 127.0.0.1\r\n");
  // Early close in the middle of a body leaves the server serving.
  {
    Client cl(port);
    cl.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab");
  }
  EXPECT_EQ(Ask(port, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "hello world 20 bytes");
}

TEST_F(HttpServerTest, SlowClientsDoNotHoldWorkers) {
  // One worker: trickling heads are parked, so a normal client is served.
  StartServer(1);
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 20; i++) {
    slow.push_back(std::make_unique<Client>(port));
    slow.back()->Send(i % 2 ? "GET /hello HTTP/1.1\r\nHost: x\r\nHo"
                            : "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  }
  auto t0 = Clock::now();
  EXPECT_EQ(Ask(port, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "hello world 20 bytes");
  // Held by them in turn, the worker would take 10 x 500 ms.
  EXPECT_LT(MsSince(t0), 1500);
}

TEST_F(HttpServerTest, ManyIdleKeepAliveConnectionsCostNoThreads) {
  StartServer(4, [](THttpServer& s) { s.SetServerKeepAliveTimeOut(20000); });
  int before = ThreadCount();
  std::vector<std::unique_ptr<Client>> idle;
  std::string head, body;
  for (int i = 0; i < 300; i++) {
    idle.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(idle.back()->Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(idle.back()->ReadAnswer(head, body)) << i;
  }
  EXPECT_LE(ThreadCount(), before);
  EXPECT_EQ(server->ConnectionCount(), 300u);
  auto t0 = Clock::now();
  EXPECT_EQ(Ask(port, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "hello world 20 bytes");
  EXPECT_LT(MsSince(t0), 1500);
  // Each idle connection is still alive and answers.
  for (int i = 0; i < 300; i += 50) {
    ASSERT_TRUE(idle[i]->Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(idle[i]->ReadAnswer(head, body)) << i;
  }
}

TEST_F(HttpServerTest, LargeBodiesAreReadWithoutAThreadOfTheirOwn) {
  StartServer(2);
  int before = ThreadCount();
  std::string big(500000, 'b');
  Client c(port);
  std::string head, body;
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 500000\r\n\r\n" + big));
  ASSERT_TRUE(c.ReadAnswer(head, body));
  EXPECT_EQ(body, "POST|" + big + "|");
  EXPECT_EQ(ThreadCount(), before);
  // The connection stays usable afterwards.
  ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(c.ReadAnswer(head, body));
  EXPECT_EQ(body, "hello world 20 bytes");
}

TEST_F(HttpServerTest, ThreadEventsOncePerThread) {
  std::mutex lock;
  std::map<TKavThread*, int> starts, stops;
  server = std::make_unique<THttpServer>(
      "127.0.0.1:0",
      [&](TKavThread* t) {
        std::lock_guard<std::mutex> g(lock);
        starts[t]++;
      },
      [&](TKavThread* t) {
        std::lock_guard<std::mutex> g(lock);
        stops[t]++;
      },
      "test", 2);
  server->SetOnRequest([](THttpServerRequest& r) {
    r.SetOutContent("x");
    return 200u;
  });
  server->Start();
  port = std::stoi(server->Sock().Port());
  for (int i = 0; i < 20; i++) Ask(port, "GET / HTTP/1.0\r\n\r\n");
  server->Shutdown();
  // The accept thread and the workers that served: one start, one stop each.
  EXPECT_GE(starts.size(), 2u);
  EXPECT_LE(starts.size(), 3u);
  EXPECT_EQ(starts, stops);
  for (auto& [t, n] : starts) EXPECT_EQ(n, 1);
}

TEST_F(HttpServerTest, WithoutPoolThreadsAreBounded) {
  StartServer(0, [](THttpServer& s) { s.SetMaxGeneratedThreads(3); });
  std::vector<std::unique_ptr<Client>> held;
  std::string head, body;
  for (int i = 0; i < 3; i++) {
    held.push_back(std::make_unique<Client>(port));
    held.back()->Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(held.back()->ReadAnswer(head, body));
  }
  Client extra(port);
  extra.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(extra.ReadAnswer(head, body));
  EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 503");
  held.clear();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Ask(port, "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").body,
            "hello world 20 bytes");
}

TEST_F(HttpServerTest, QueueContentionAbortsAndRecovers) {
  slowMS = 600;
  StartServer(1, [](THttpServer& s) {
    s.SetQueueCapacity(1);
    s.SetContentionRetry(10, 5);
  });
  // The one worker is busy, one socket waits in the queue; the next ones
  // find it full and are closed after 5 tries.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; i++) {
    clients.push_back(std::make_unique<Client>(port));
    clients.back()->Send("GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::this_thread::sleep_for(20ms);
  }
  for (auto& c : clients) c->ClosedByPeer(3000);
  EXPECT_GE(server->ThreadPoolContentionAbortCount(), 1u);
  EXPECT_GE(server->ThreadPoolContentionCount(), 5u);
  EXPECT_EQ(Ask(port, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "hello world 20 bytes");
}

// An open descriptor on the stat file of the thread named `name`, or -1.
int OpenThreadStat(const std::string& name) {
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    int fd = open((e.path() / "comm").c_str(), O_RDONLY | O_CLOEXEC);
    char comm[64] = {};
    ssize_t n = fd >= 0 ? read(fd, comm, sizeof(comm) - 1) : -1;
    if (fd >= 0) close(fd);
    if (n > 0 && std::string(comm, size_t(n)) == name + "\n")
      return open((e.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
  }
  return -1;
}

// CPU ticks (user + system) the thread used so far.
long ThreadTicks(int statFd) {
  char buf[1024];
  ssize_t n = pread(statFd, buf, sizeof(buf) - 1, 0);
  if (n <= 0) return -1;
  buf[n] = 0;
  // Fields after the command name: state is field 3, utime 14, stime 15.
  const char* p = strrchr(buf, ')');
  if (p == nullptr) return -1;
  long ticks = 0;
  for (int field = 2; field <= 15 && *p; field++) {
    p = strchr(p + 1, ' ');
    if (p == nullptr) return -1;
    if (field + 1 == 14 || field + 1 == 15) ticks += strtol(p + 1, nullptr, 10);
  }
  return ticks;
}

TEST_F(HttpServerTest, AcceptBacksOffWhenOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime probes memory through a pipe before its type
  // checks; with every descriptor taken that probe fails and it reports
  // valid objects as having an invalid vptr. Out of descriptors is exactly
  // this test's point, so it runs in the plain builds only.
  GTEST_SKIP() << "the sanitizer runtime needs free descriptors for its own checks";
#endif
  StartServer(2);
  std::string head, body;
  EXPECT_EQ(Ask(port, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "hello world 20 bytes");
  int statFd = OpenThreadStat("kav-http-accept");
  ASSERT_GE(statFd, 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int probe = dup(0);
  ASSERT_GE(probe, 0);
  close(probe);
  // Room for a few client sockets only: the server's accept then fails with
  // EMFILE while connections wait in the backlog.
  rlimit low = saved;
  low.rlim_cur = rlim_t(probe + 4);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; i++) {
    auto c = std::make_unique<Client>(port, false);
    if (c->fd < 0) break;
    c->Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    clients.push_back(std::move(c));
  }
  long before = ThreadTicks(statFd);
  std::this_thread::sleep_for(500ms);
  long spent = ThreadTicks(statFd) - before;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  close(statFd);
  EXPECT_GE(before, 0);
  // A spinning accept loop would burn the whole half second (about 50 ticks).
  EXPECT_LT(spent, 10);
  // Once descriptors are back, the waiting clients are served.
  for (auto& c : clients) {
    ASSERT_TRUE(c->ReadAnswer(head, body));
    EXPECT_EQ(body, "hello world 20 bytes");
  }
}

TEST_F(HttpServerTest, ShutdownUnderLoad) {
  slowMS = 150;
  StartServer(4);
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  for (int t = 0; t < 6; t++) {
    load.emplace_back([&, t] {
      while (!stop) {
        Client c(port, false);
        if (c.fd < 0) break;
        c.Send(t % 2 ? "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"
                     : "GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /hello");
        std::string h, b;
        c.ReadAnswer(h, b, false, 500);
      }
    });
  }
  // Idle and half-sent connections too.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 20; i++) {
    idle.push_back(std::make_unique<Client>(port));
    idle.back()->Send(i % 2 ? "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
                            : "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nab");
  }
  std::this_thread::sleep_for(300ms);
  auto t0 = Clock::now();
  server->Shutdown();
  EXPECT_LT(MsSince(t0), 2000);
  EXPECT_EQ(server->ConnectionCount(), 0u);
  stop = true;
  for (auto& t : load) t.join();
  EXPECT_GT(handled.load(), 0);
  // No new connection is accepted.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  close(fd);
}

// Resident memory of the process, in bytes.
size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * size_t(sysconf(_SC_PAGESIZE));
}

// A normal client's GETs (each on a new connection) while an attack runs:
// the latencies in milliseconds, sorted.
std::vector<long> ProbeLatencies(int port, int count, std::chrono::milliseconds gap) {
  std::vector<long> ms;
  for (int i = 0; i < count; i++) {
    auto t0 = Clock::now();
    Client c(port);
    std::string head, body;
    bool ok = c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n") && c.ReadAnswer(head, body);
    ms.push_back(ok && body == "hello world 20 bytes" ? MsSince(t0) : 100000);
    std::this_thread::sleep_for(gap);
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

// Attacks of slow and hostile clients, each with more attackers than the
// pool has threads and short time-outs: a normal client is served at once
// meanwhile, the thread count stays at the pool's, and memory follows what
// the attackers actually sent.
class HttpServerAttackTest : public HttpServerTest {
 protected:
  void StartPool(const THttpServerLimits& limits) {
    StartServer(2, [limits](THttpServer& s) { s.SetLimits(limits); });
  }
  // Runs `step` every 100 ms for `ms` while a normal client probes.
  std::vector<long> ProbeWhile(int ms, const std::function<void()>& step) {
    std::vector<long> latencies;
    std::thread probe(
        [&] { latencies = ProbeLatencies(port, 10, std::chrono::milliseconds(ms / 12)); });
    for (auto until = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < until;) {
      step();
      std::this_thread::sleep_for(100ms);
    }
    probe.join();
    return latencies;
  }
  static void ExpectServedAtOnce(const std::vector<long>& latencies) {
    ASSERT_EQ(latencies.size(), 10u);
    // Loose bounds for a loaded machine; the attacks held clients for seconds.
    EXPECT_LT(latencies[latencies.size() / 2], 50);
    EXPECT_LT(latencies.back(), 500);
  }
};

THttpServerLimits AttackLimits() {
  THttpServerLimits limits;
  limits.HeaderTimeOutMS = 4000;
  limits.BodyTimeOutMS = 4000;
  limits.SendTimeOutMS = 4000;
  limits.SocketTimeOutMS = 1000;
  limits.MaxBodyBytes = 64u << 20;
  return limits;
}

TEST_F(HttpServerAttackTest, ChunkedBodiesTricklingAByteAtATime) {
  StartPool(AttackLimits());
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 8; i++) {
    slow.push_back(std::make_unique<Client>(port));
    slow.back()->Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  }
  int before = ThreadCount();
  ExpectServedAtOnce(ProbeWhile(1500, [&] {
    for (auto& c : slow) c->Send("1\r\nx\r\n");
  }));
  EXPECT_EQ(ThreadCount(), before);
  // They still get their answer when they finish.
  slow[0]->Send("0\r\n\r\n");
  std::string head, body;
  ASSERT_TRUE(slow[0]->ReadAnswer(head, body));
  EXPECT_EQ(body.substr(0, 6), "POST|x");
}

TEST_F(HttpServerAttackTest, LargeAnnouncedBodiesTrickling) {
  StartPool(AttackLimits());
  int before = ThreadCount();
  size_t resident = ResidentBytes();
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 40; i++) {
    slow.push_back(std::make_unique<Client>(port));
    slow.back()->Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 8000000\r\n\r\n");
  }
  ExpectServedAtOnce(ProbeWhile(1200, [&] {
    for (auto& c : slow) c->Send("b");
  }));
  EXPECT_EQ(ThreadCount(), before);
  // 40 x 8 MB announced; a dozen bytes each arrived, in a dozen reads.
  EXPECT_LT(ResidentBytes(), resident + (4u << 20));
}

TEST_F(HttpServerAttackTest, StalledSizedBodiesTimeOutWhenSilent) {
  THttpServerLimits limits = AttackLimits();
  limits.SocketTimeOutMS = 300;
  StartPool(limits);
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 50; i++) {
    stalled.push_back(std::make_unique<Client>(port));
    stalled.back()->Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc");
  }
  ExpectServedAtOnce(ProbeLatencies(port, 10, 10ms));
  // Silent for 300 ms: 408, long before the 4 s body deadline.
  auto t0 = Clock::now();
  for (auto& c : stalled) {
    EXPECT_TRUE(c->ClosedByPeer(3000));
    EXPECT_EQ(c->buf.substr(0, 12), "HTTP/1.1 408");
  }
  EXPECT_LT(MsSince(t0), 2000);
  // Each is dropped once the rest of its upload had its moment to arrive.
  while (server->ConnectionCount() > 0 && MsSince(t0) < 3000) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server->ConnectionCount(), 0u);
}

TEST_F(HttpServerAttackTest, ClientsThatDoNotReadTheirAnswers) {
  THttpServerLimits limits = AttackLimits();
  limits.SocketTimeOutMS = 2000;
  StartPool(limits);
  std::vector<std::unique_ptr<Client>> deaf;
  // Answers larger than what the socket buffers of both ends hold.
  for (int i = 0; i < 6; i++) {
    deaf.push_back(std::make_unique<Client>(port));
    deaf.back()->Send("GET /json/12000000 HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  int before = ThreadCount();
  ExpectServedAtOnce(ProbeWhile(1000, [] {}));
  EXPECT_EQ(ThreadCount(), before);
  // One that reads gets its whole answer.
  std::string head, body;
  ASSERT_TRUE(deaf[0]->ReadAnswer(head, body));
  EXPECT_EQ(body.size(), 12000000u);
  // The others made no progress for the socket time-out: closed.
  auto t0 = Clock::now();
  while (server->ConnectionCount() > 1 && MsSince(t0) < 4000) std::this_thread::sleep_for(20ms);
  EXPECT_LE(server->ConnectionCount(), 1u);
  for (size_t i = 1; i < deaf.size(); i++) EXPECT_TRUE(deaf[i]->ClosedByPeer(1000));
}

}  // namespace
}  // namespace kav
