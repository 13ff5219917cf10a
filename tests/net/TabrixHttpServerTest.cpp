/*
 * Publishes a REST server through the HTTP server on a loopback port the system picks, and checks
 * over real connections what the bridge adds to a call: routing by root, answer headers,
 * cross-origin lines, redirects, body codecs, and servers added or removed at run time. The
 * fixture registers its services in the constructor, but a fixture test has to call Publish before
 * it sends anything, because fHttp and fPort are only set there. Tests then change settings on the
 * running server and send another request to see the effect.
 */
#include "net/TabrixHttpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "compress/KavHttpCodecs.h"
#include "orm/TabrixRestContext.h"
#include "orm/TabrixRestServer.h"
#include "tests/support/LoopbackHttpClient.h"
#include "tests/support/RootOnlyModel.h"

namespace kav {
namespace {

using kav::testkit::SendHttp;
using kav::testkit::SendRawHttp;

using TRootModel = testkit::TRootOnlyModel;

// A REST server with a JSON service, a service answering with its own content
// type and a redirecting one, published on a free loopback port.
class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() : fModel("root"), fServer(&fModel) {
    fServer.ServiceMethodRegister("Sum", [](TSQLRestServerURIContext& Ctxt) {
      Ctxt.Returns("{\"sum\":" + std::to_string(Ctxt.GetInputInt("a") + Ctxt.GetInputInt("b")) +
                   "}");
    });
    fServer.ServiceMethodRegister("Text", [](TSQLRestServerURIContext& Ctxt) {
      Ctxt.Returns("plain", 200, "Content-Type: text/plain\r\nX-Extra: 1");
    });
    fServer.ServiceMethodRegister("Big", [](TSQLRestServerURIContext& Ctxt) {
      Ctxt.Returns("[" + std::string(4000, '1') + "]");
    });
    // Reports the body size as the service sees it, so a test can tell an unpacked upload from one
    // passed on still packed.
    fServer.ServiceMethodRegister("Who", [this](TSQLRestServerURIContext& Ctxt) {
      fBodies++;
      Ctxt.Returns("{\"body\":" + std::to_string(Ctxt.Call->InBody.size()) + "}");
    });
  }
  // Port 0 in the address asks for a free port, so the real number has to be read back from
  // BoundPort. Tests call this themselves, which lets them choose the kind of server.
  void Publish(TSQLHttpServerOptions kind = useHttpSocket) {
    fHttp = std::make_unique<TSQLHttpServer>("127.0.0.1:0", std::vector<TSQLRestServer*>{&fServer},
                                             "+", kind, 4);
    fPort = std::stoi(fHttp->BoundPort());
  }
  // The order of these members matters: fServer holds the address of fModel and fHttp is given
  // that of fServer. Destruction runs in reverse, so the HTTP server goes before the objects it
  // calls.
  TRootModel fModel;
  TSQLRestServer fServer;
  std::unique_ptr<TSQLHttpServer> fHttp;
  int fPort = 0;
  std::atomic<int> fBodies{0};
};

// Worker thread names keep the port and the roots within the 15 bytes a
// Linux thread name holds.
TEST(BridgeThreadNames, PortAndRootsWithinFifteenBytes) {
  // A space in the roots becomes a slash, and a missing first space still gives one. "http" +
  // "45080" + "/roots" is 4 + 5 + 6 = 15 bytes, so the next letter is cut from the end.
  struct TCase {
    const char* port;
    const char* roots;
    const char* name;
  } cases[] = {
      {"8080", " root", "http8080/root"},
      {"45080", " roots", "http45080/roots"},   // 15 bytes: kept whole
      {"45080", " rootsx", "http45080/roots"},  // 16: cut
      {"8080", " a b", "http8080/a/b"},
      {"8080", "root", "http8080/root"},
  };
  for (const TCase& c : cases) EXPECT_EQ(HttpThreadName(c.port, c.roots), c.name) << c.roots;
}

TEST_F(BridgeTest, RoutesCallsAndShapesTheAnswerHeaders) {
  Publish(useHttpApi);  // no kernel-mode server here: falls back to sockets
  auto a = SendHttp(fPort, "GET", "/root/Sum?a=2&b=3");
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body, "{\"sum\":5}");
  EXPECT_EQ(a.Header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(a.Header("Server-InternalState"), "0");
  EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), "") << "no Origin, no CORS lines";

  auto text = SendHttp(fPort, "GET", "/ROOT/Text");  // root matched without regard to case
  EXPECT_EQ(text.Status, 200);
  EXPECT_EQ(text.Header("Content-Type"), "text/plain");
  EXPECT_EQ(text.Header("X-Extra"), "1");

  struct Case {
    const char* verb;
    const char* path;
    int status;
  };
  const Case cases[] = {
      {"GET", "/", 400},           // no root redirection set
      {"GET", "/other/Sum", 404},  // no server has this root
      {"GET", "/rootx/Sum", 404},  // a longer first segment is another root
  };
  for (const Case& c : cases) EXPECT_EQ(SendHttp(fPort, c.verb, c.path).Status, c.status) << c.path;

  // The same GET of "/" that gave 400 above now redirects, so the setting works on a server
  // already running. The text comes back as given, with no slash put in front.
  fHttp->RootRedirectToURI("root/Sum?a=1&b=1");
  auto redirect = SendHttp(fPort, "GET", "/");
  EXPECT_EQ(redirect.Status, 307);
  EXPECT_EQ(redirect.Header("Location"), "root/Sum?a=1&b=1");
}

TEST_F(BridgeTest, CrossOriginLinesAndPreflight) {
  Publish();
  fHttp->SetAccessControlAllowOrigin("*");
  auto a = SendHttp(fPort, "GET", "/root/Sum?a=1&b=1", "Origin: http://elsewhere.test\r\n");
  EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(a.Header("Access-Control-Expose-Headers"),
            "content-length,location,server-internalstate");
  // Compares positions in the raw header block to fix the order of the lines. A missing
  // Server-InternalState would give npos, the largest value, and fail here too.
  EXPECT_LT(a.Head.find("Server-InternalState"), a.Head.find("Access-Control-Allow-Origin"));

  // No server has the root "anything", yet the preflight gets 200 where a GET of an unknown root
  // gets 404. The header names the client asks for are sent back unchanged.
  auto pre = SendHttp(
      fPort, "OPTIONS", "/anything",
      "Origin: http://elsewhere.test\r\nAccess-Control-Request-Headers: content-type, x-token\r\n");
  EXPECT_EQ(pre.Status, 200);
  EXPECT_EQ(pre.Header("Access-Control-Allow-Headers"), "content-type, x-token");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Methods"), "POST, PUT, GET, DELETE, LOCK, OPTIONS");
  EXPECT_EQ(pre.Header("Access-Control-Max-Age"), "1728000");
  EXPECT_EQ(pre.Body, "");

  // A reflected header value cannot smuggle a header line of its own.
  auto injected = SendRawHttp(fPort,
                              "OPTIONS /root HTTP/1.1\r\nHost: "
                              "x\r\nAccess-Control-Request-Headers: a\rSet-Cookie: evil=1\r\n"
                              "Connection: close\r\n\r\n");
  EXPECT_EQ(injected.Header("Set-Cookie"), "");
  // Searches the raw text as well, since the request holds a lone CR rather than CR LF.
  EXPECT_EQ(injected.Head.find("\rSet-Cookie"), std::string::npos);

  fHttp->SetAccessControlAllowOrigin("");
  auto none = SendHttp(fPort, "GET", "/root/Sum?a=1&b=1", "Origin: http://elsewhere.test\r\n");
  // Header() also gives empty text for a line that is absent, so only a search of the raw head
  // shows that the origin line is still written.
  EXPECT_NE(none.Head.find("Access-Control-Allow-Origin:"), std::string::npos);
  EXPECT_EQ(none.Header("Access-Control-Allow-Methods"), "");
}

TEST_F(BridgeTest, CaseRedirectIsAnAbsolutePath) {
  Publish();
  // With this on, a root that differs only in case is redirected instead of served. The exact
  // spelling must still give 200, or a client following the redirect would go round in circles.
  fHttp->SetRedirectServerRootUriForExactCase(true);
  auto a = SendHttp(fPort, "GET", "/ROOT/Sum?a=1&b=2");
  EXPECT_EQ(a.Status, 307);
  // Relative to "/ROOT/Sum" a bare "root/Sum" would resolve to "/ROOT/root/Sum".
  EXPECT_EQ(a.Header("Location"), "/root/Sum?a=1&b=2");
  EXPECT_EQ(SendHttp(fPort, "GET", "/root/Sum?a=1&b=2").Status, 200);
}

TEST_F(BridgeTest, CompressedAnswersAndBodies) {
  Publish();
  auto gz = SendHttp(fPort, "GET", "/root/Big", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(gz.Status, 200);
  EXPECT_EQ(gz.Header("Content-Encoding"), "gzip");
  // The codec works in place, packing when its second argument is true and unpacking when false,
  // and returns its encoding name.
  std::string body = gz.Body;
  EXPECT_EQ(GZipHttpCodec(body, false), "gzip");
  EXPECT_EQ(body, "[" + std::string(4000, '1') + "]");

  std::string packed(3000, 'z');
  KavLZHttpCodec(packed, true);
  auto up = SendHttp(fPort, "POST", "/root/Who", "Content-Encoding: kavlz\r\n", packed);
  EXPECT_EQ(up.Body, "{\"body\":3000}");
  auto corrupt =
      SendHttp(fPort, "POST", "/root/Who", "Content-Encoding: gzip\r\n", "not gzip at all, really");
  EXPECT_NE(corrupt.Status, 200) << "a body that fails to decode is refused, not passed on empty";
}

TEST_F(BridgeTest, ConcurrentClientsAndConfigurationChangesWhileServing) {
  Publish();
  // Both are touched by several threads without a lock, so they are atomic. The client threads
  // only count good answers; the check is left to the main thread.
  std::atomic<int> ok{0};
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (int i = 0; !stop; i++) fHttp->SetAccessControlAllowOrigin(i % 2 ? "*" : "http://a.test");
  });
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; t++)
    clients.emplace_back([&] {
      for (int i = 0; i < 40; i++)
        if (SendHttp(fPort, "GET", "/root/Sum?a=1&b=1", "Origin: http://a.test\r\n").Body ==
            "{\"sum\":2}")
          ok++;
    });
  for (auto& c : clients) c.join();
  // Set only after the clients have joined, so the setting keeps changing during all 320 requests.
  // Without it the changer would loop forever and its join would hang.
  stop = true;
  changer.join();
  EXPECT_EQ(ok.load(), 8 * 40);
}

TEST_F(BridgeTest, ConstructionErrors) {
  // "ROOT" and "root" count as the same root, in line with routing that ignores case.
  TRootModel other("ROOT");
  TSQLRestServer duplicate(&other);
  try {
    TSQLHttpServer http("127.0.0.1:0", std::vector<TSQLRestServer*>{&fServer, &duplicate}, "+",
                        useHttpSocket, 2);
    FAIL();
  } catch (const EHttpServerException& e) {
    EXPECT_STREQ(e.what(),
                 "TSQLHttpServer.Create( root ROOT ): Duplicated Root URI: root and ROOT");
  }
  Publish();
  TRootModel second("second");
  TSQLRestServer secondServer(&second);
  secondServer.ServiceMethodRegister("Ping",
                                     [](TSQLRestServerURIContext& Ctxt) { Ctxt.Returns("{}"); });
  EXPECT_TRUE(fHttp->AddServer(&secondServer));
  EXPECT_FALSE(fHttp->AddServer(&secondServer)) << "same root and security";
  EXPECT_EQ(SendHttp(fPort, "GET", "/second/Ping").Status, 200);
  EXPECT_TRUE(fHttp->RemoveServer(&secondServer));
  // A removed root answers like an unknown one, with 404. After Shutdown a request is still
  // answered, but with 503.
  EXPECT_EQ(SendHttp(fPort, "GET", "/second/Ping").Status, 404);
  fHttp->Shutdown();
  EXPECT_EQ(SendHttp(fPort, "GET", "/root/Sum?a=1&b=1").Status, 503);
}

}  // namespace
}  // namespace kav
