// The bridge over the kernel-mode server, and its fall-back to the socket
// server. Tests that need no provider come first: the process keeps the
// first provider it loads.
#include <gtest/gtest.h>

#include <mutex>

#include "net/KavHttpApiServer.h"
#include "net/TabrixHttpServer.h"
#include "orm/TabrixRestContext.h"
#include "orm/TabrixRestServer.h"
#include "tests/support/HttpApiStandInClient.h"
#include "tests/support/LoopbackHttpClient.h"
#include "tests/support/RootOnlyModel.h"

namespace kav {
namespace {

using testkit::SendHttp;
using testkit::StandInPath;
using testkit::TStandIn;

using TRootModel = testkit::TRootOnlyModel;

// A REST server with one service, and the log lines written meanwhile.
class KernelBridgeTest : public ::testing::Test {
 protected:
  // Both REST servers get the same Sum service under different roots, "root" and "two", so a test
  // can tell by the URL which of them was reached.
  KernelBridgeTest() : fModel("root"), fServer(&fModel), fOther("two"), fServer2(&fOther) {
    for (TSQLRestServer* s : {&fServer, &fServer2})
      s->ServiceMethodRegister("Sum", [](TSQLRestServerURIContext& Ctxt) {
        Ctxt.Returns("{\"sum\":" + std::to_string(Ctxt.GetInputInt("a") + Ctxt.GetInputInt("b")) +
                     "}");
      });
    TKavLogFamily& family = TSQLLog::Family();
    family.NoFile = true;
    // Log lines can come from server threads while the test thread reads, so fLog is touched under
    // the lock here and in Log().
    family.EchoCustom = [this](TTextWriter&, int, std::string_view text) {
      std::lock_guard l(fLock);
      fLog += text;
      fLog += '\n';
    };
    family.SetLevel({sllHTTP, sllError, sllLastError});
  }
  // The HTTP server must end first: its threads may still log through the callback, which captures
  // this object. The log family outlives the test, so the level and the callback are then reset.
  ~KernelBridgeTest() override {
    fHttp.reset();
    TSQLLog::Family().SetLevel({});
    TSQLLog::Family().EchoCustom = nullptr;
  }
  std::string Log() {
    std::lock_guard l(fLock);
    return fLog;
  }
  // Publishes just the first REST server. The second is left for the test that adds and removes a
  // root at run time.
  void Publish(TSQLHttpServerOptions kind, const RawUTF8& port = "127.0.0.1:0") {
    fHttp = std::make_unique<TSQLHttpServer>(port, std::vector<TSQLRestServer*>{&fServer}, "+",
                                             kind, 4);
  }
  TRootModel fModel;
  TSQLRestServer fServer;
  TRootModel fOther;
  TSQLRestServer fServer2;
  std::unique_ptr<TSQLHttpServer> fHttp;
  std::mutex fLock;
  std::string fLog;
};

TEST_F(KernelBridgeTest, WithoutProviderFallsBackToSocketServer) {
  // No library has this name, so loading it throws ECrtSocket, and the log line below shows that
  // the bridge caught it and went on.
  SetHttpApiLibraryName("/nonexistent/libkavhttpapi.so");
  Publish(useHttpApi);
  EXPECT_STREQ(fHttp->HttpServer()->ClassName(), "THttpServer");
  EXPECT_NE(Log().find("ECrtSocket for THttpApiServer at root  -> fallback to socket-based server"),
            std::string::npos)
      << Log();
  EXPECT_EQ(SendHttp(std::stoi(fHttp->BoundPort()), "GET", "/root/Sum?a=1&b=2").Body,
            "{\"sum\":3}");
}

// Registering without administrator rights fails with code 5: logged, and
// the socket server answers on the same port.
TEST_F(KernelBridgeTest, RefusedRegistrationFallsBackToSocketServer) {
  SetHttpApiLibraryName(StandInPath("full"));
  TStandIn standIn("full");
  // Without administrator rights the provider refuses the URL with code 5, although loading it
  // worked. The failure thus comes one step later than in the test above.
  standIn.SetAdministrator(false);
  Publish(useHttpApiRegisteringURI);
  EXPECT_STREQ(fHttp->HttpServer()->ClassName(), "THttpServer");
  std::string log = Log();
  EXPECT_NE(log.find("http.sys registration of http://+:0/root"), std::string::npos) << log;
  EXPECT_NE(log.find("http.sys URI registration error #5 for http://+:0/root "
                     "(administrator rights needed)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("EHttpServerException for THttpApiServer at root  -> fallback to "
                     "socket-based server"),
            std::string::npos)
      << log;
  // The sum shows that requests really reach the service through the replacement server, not just
  // that it was created.
  EXPECT_EQ(SendHttp(std::stoi(fHttp->BoundPort()), "GET", "/root/Sum?a=2&b=2").Body,
            "{\"sum\":4}");
  EXPECT_EQ(standIn.OpenQueues(), 0);  // the kernel-mode attempt left nothing behind
}

TEST_F(KernelBridgeTest, KernelServerServesRegisteredRoots) {
  SetHttpApiLibraryName(StandInPath("full"));
  TStandIn standIn("full");
  standIn.SetAdministrator(true);
  Publish(useHttpApi, "888");
  // The cast tells the two outcomes apart: after a silent fall-back the server would be a
  // THttpServer and the pointer null.
  auto* kernel = dynamic_cast<THttpApiServer*>(fHttp->HttpServer());
  ASSERT_NE(kernel, nullptr);
  EXPECT_EQ(kernel->RegisteredUrl(), "http://+:888/root/");
  // The server's own thread takes requests as well, so four threads need three clones.
  EXPECT_EQ(kernel->Clones(), 3);  // four request threads
  EXPECT_NE(Log().find("THttpApiServer initialized for root"), std::string::npos) << Log();

  THttpApiStandInRequest r;
  r.Url = "http://localhost:888/root/Sum?a=20&b=22";
  r.Headers = {{"Origin", "x"}};
  THttpApiStandInAnswer a = standIn.Call(r);
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body, "{\"sum\":42}");
  EXPECT_EQ(a.Header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(a.Header("Server-InternalState"), "0");
  // The request carried an Origin header, but no cross-origin access was set up, so the answer
  // must not grant it.
  EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), "");

  EXPECT_TRUE(fHttp->AddServer(&fServer2));
  EXPECT_FALSE(fHttp->AddServer(&fServer2));  // same root and security
  EXPECT_EQ(kernel->RegisteredUrl(), "http://+:888/root/,http://+:888/two/");
  r.Url = "http://localhost:888/two/Sum?a=1&b=1";
  EXPECT_EQ(standIn.Call(r).Body, "{\"sum\":2}");
  EXPECT_TRUE(fHttp->RemoveServer(&fServer2));
  EXPECT_EQ(kernel->RegisteredUrl(), "http://+:888/root/");
  // Inject returns 0 when no registered prefix takes the URL, so there is no answer to wait for.
  EXPECT_EQ(standIn.Inject(&r), 0u);  // the prefix is gone

  // The registered prefix ends in /root/ and does not cover "/". The 307 below shows that this
  // call made the bare root reachable too.
  fHttp->RootRedirectToURI("root/Sum?a=1&b=1");
  r.Url = "http://localhost:888/";
  a = standIn.Call(r);
  EXPECT_EQ(a.Status, 307);
  EXPECT_EQ(a.Header("Location"), "root/Sum?a=1&b=1");
  // The queue is held by the server, so the count can drop to 0 only after this.
  fHttp.reset();
  EXPECT_EQ(standIn.OpenQueues(), 0);
}

}  // namespace
}  // namespace kav
