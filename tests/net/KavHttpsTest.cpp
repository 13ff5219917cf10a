// The socket HTTP server over TLS, driven by curl trusting a throw-away
// certificate: keep-alive, chunked uploads, compression and limits work as in
// plain HTTP; handshakes that stall or send garbage never hold the worker;
// bad certificate settings are refused; the REST bridge serves its secSSL
// entries on an encrypted port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "net/KavCrtSock.h"
#include "net/TabrixHttpServer.h"

namespace kav {
namespace {

using Clock = std::chrono::steady_clock;

std::string RunShell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// A folder with a self-signed certificate for localhost and 127.0.0.1, and
// a second key that belongs to no certificate.
class TCertFolder {
 public:
  TCertFolder() {
    char folder[] = "/tmp/tabrix-https-XXXXXX";
    if (mkdtemp(folder)) Path = folder;
    RunShell("cd '" + Path +
             "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
             "-keyout key.pem -out cert.pem -days 2 -subj /CN=localhost "
             "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null && "
             "openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:prime256v1 "
             "-out other.pem 2>/dev/null");
  }
  ~TCertFolder() {
    if (!Path.empty()) std::filesystem::remove_all(Path);
  }
  std::string File(const char* name) const { return Path + "/" + name; }
  THttpsFiles Files() const { return {File("cert.pem"), File("key.pem")}; }
  std::string Path;
};

int RawConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when the server closes the connection within `ms` (end of stream or reset).
bool ClosedWithin(int fd, int ms) {
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  char buf[4096];
  for (;;) {
    int left = int(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return false;
    if (recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
}

class HttpsTest : public ::testing::Test {
 protected:
  void StartServer(int pool) {
    ASSERT_TRUE(std::filesystem::exists(certs.File("cert.pem"))) << "openssl req failed";
    server = std::make_unique<THttpServer>("127.0.0.1:0", nullptr, nullptr, "tls", pool);
    THttpServerLimits limits;
    limits.HeaderTimeOutMS = 800;
    limits.SocketTimeOutMS = 300;
    limits.MaxBodyBytes = 100000;
    server->SetLimits(limits);
    server->SetServerKeepAliveTimeOut(2000);
    server->RegisterCompress(GZipHttpCodec, 1024);
    server->SetHttps(certs.Files());
    server->SetOnRequest([](THttpServerRequest& r) {
      if (r.URL() == "/big") {
        r.SetOutContent(std::string(20000, 'z'));
      } else {
        r.SetOutContent(r.Method() + "|" + std::to_string(r.InContent().size()) + "|" +
                        (r.UseSSL() ? "tls" : "plain"));
      }
      r.SetOutContentType("text/plain");
      return 200;
    });
    server->Start();
    port = std::stoi(server->Sock().Port());
  }
  void TearDown() override {
    if (server) server->Shutdown();
  }
  std::string Curl(const std::string& args) {
    return RunShell("curl -s --max-time 10 --cacert '" + certs.File("cert.pem") + "' " + args +
                    " 2>&1");
  }
  std::string Url(const char* path) {
    return "'https://localhost:" + std::to_string(port) + path + "'";
  }
  TCertFolder certs;
  std::unique_ptr<THttpServer> server;
  int port = 0;
};

TEST_F(HttpsTest, KeepAliveChunkedCompressionAndLimitsOverTls) {
  StartServer(2);
  // Two requests on one connection: the second one connects nothing new.
  EXPECT_EQ(Curl("-w '[%{num_connects}]' " + Url("/a") + " " + Url("/b")),
            "GET|0|tls[1]GET|0|tls[0]");
  // A chunked upload of 50 000 bytes arrives whole.
  std::string upload = certs.File("upload.bin");
  std::ofstream(upload) << std::string(50000, 'u');
  EXPECT_EQ(Curl("-H 'Transfer-Encoding: chunked' --data-binary @'" + upload + "' " + Url("/up")),
            "POST|50000|tls");
  // A large answer is compressed for a client that asks, and decoded by it.
  std::string big = Curl("--compressed -D - " + Url("/big"));
  EXPECT_NE(big.find("Content-Encoding: gzip"), std::string::npos) << big.substr(0, 300);
  EXPECT_NE(big.find(std::string(20000, 'z')), std::string::npos);
  // The body limit holds at its value and one byte past it.
  std::ofstream(upload, std::ios::trunc) << std::string(100000, 'u');
  EXPECT_EQ(Curl("--data-binary @'" + upload + "' " + Url("/up")), "POST|100000|tls");
  std::ofstream(upload, std::ios::trunc) << std::string(100001, 'u');
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' --data-binary @'" + upload + "' " + Url("/up")),
            "413");
  // A client that does not trust the certificate gets no answer.
  EXPECT_EQ(RunShell("curl -s --max-time 10 -o /dev/null -w '%{http_code}' " + Url("/a")), "000");
}

TEST_F(HttpsTest, ConnectionThreadsWithoutAPoolServeTlsToo) {
  StartServer(0);
  EXPECT_EQ(Curl("-w '[%{num_connects}]' " + Url("/a") + " " + Url("/b")),
            "GET|0|tls[1]GET|0|tls[0]");
  std::string upload = certs.File("upload.bin");
  std::ofstream(upload) << std::string(70000, 'u');
  EXPECT_EQ(Curl("-H 'Transfer-Encoding: chunked' --data-binary @'" + upload + "' " + Url("/up")),
            "POST|70000|tls");
}

TEST_F(HttpsTest, StalledAndGarbageHandshakesNeverHoldTheWorker) {
  StartServer(1);
  std::vector<int> silent, partial, garbage;
  for (int i = 0; i < 20; i++) silent.push_back(RawConnect(port));
  for (int i = 0; i < 5; i++) {
    // The first bytes of a ClientHello record announcing 255 bytes, then nothing.
    int fd = RawConnect(port);
    send(fd, "\x16\x03\x01\x00\xff\x01", 6, MSG_NOSIGNAL);
    partial.push_back(fd);
  }
  for (int i = 0; i < 5; i++) {
    int fd = RawConnect(port);
    const char plain[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    send(fd, plain, sizeof plain - 1, MSG_NOSIGNAL);
    garbage.push_back(fd);
  }
  // The only worker serves a real client meanwhile.
  auto t0 = Clock::now();
  EXPECT_EQ(Curl(Url("/a")), "GET|0|tls");
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
  // Garbage is refused at once; stalled handshakes end with the inactivity time-out.
  for (int fd : garbage) EXPECT_TRUE(ClosedWithin(fd, 1000));
  for (int fd : partial) EXPECT_TRUE(ClosedWithin(fd, 2000));
  for (int fd : silent) EXPECT_TRUE(ClosedWithin(fd, 2000));
  for (auto* list : {&silent, &partial, &garbage})
    for (int fd : *list) close(fd);
  EXPECT_EQ(Curl(Url("/after")), "GET|0|tls");
}

TEST(HttpsSettings, BadCertificateSettingsAreRefusedWithTheirFile) {
  TCertFolder certs;
  struct TCase {
    THttpsFiles Files;
    const char* Expected;
  } cases[] = {
      {{certs.File("missing.pem"), certs.File("key.pem")}, "missing.pem"},
      {{certs.File("cert.pem"), certs.File("missing.pem")}, "missing.pem"},
      {{certs.File("cert.pem"), certs.File("other.pem")}, "does not match"},
      {{"", certs.File("key.pem")}, "both a certificate"},
      {{certs.File("key.pem"), certs.File("key.pem")}, "certificate"},
  };
  for (const TCase& c : cases) {
    THttpServer server("127.0.0.1:0", nullptr, nullptr, "tls", 1);
    try {
      server.SetHttps(c.Files);
      ADD_FAILURE() << c.Expected;
    } catch (const ECrtSocket& e) {
      EXPECT_NE(std::string(e.what()).find(c.Expected), std::string::npos) << e.what();
    }
    EXPECT_FALSE(server.Https());
  }
}

class TOneRoot final : public ISQLRestServerModel {
 public:
  std::string_view Root() const override { return "root"; }
  int GetTableIndex(std::string_view) const override { return -1; }
  int TablesCount() const override { return 0; }
  std::string_view TableName(int) const override { return {}; }
  const TClassInfo* TableClass(int) const override { return nullptr; }
};

TEST(HttpsBridge, SecSSLServersAreServedOverTlsOnlyAndNeedTheirFiles) {
  TCertFolder certs;
  TOneRoot model;
  TSQLRestServer rest(&model);
  rest.ServiceMethodRegister("Hello", [](TSQLRestServerURIContext& c) { c.Returns("{\"a\":1}"); });
  EXPECT_THROW(TSQLHttpServer("127.0.0.1:0", std::vector<TSQLRestServer*>{&rest}, "+",
                              useHttpSocket, 2, secSSL),
               EHttpServerException);
  TSQLHttpServerDefinition definition;
  definition.BindPort = "127.0.0.1:0";
  definition.Https = true;
  definition.CertificateFile = certs.File("cert.pem");
  definition.PrivateKeyFile = certs.File("key.pem");
  definition.ThreadCount = 2;
  TSQLHttpServer http(&rest, &definition);
  std::string url = "https://localhost:" + http.BoundPort() + "/root/Hello";
  EXPECT_EQ(RunShell("curl -s --max-time 10 --cacert '" + certs.File("cert.pem") + "' '" + url +
                     "'"),
            "{\"a\":1}");
  // Plain HTTP on the encrypted port is not served.
  EXPECT_EQ(RunShell("curl -s --max-time 10 -o /dev/null -w '%{http_code}' 'http://localhost:" +
                     http.BoundPort() + "/root/Hello'"),
            "000");
}

}  // namespace
}  // namespace kav
