// Encoding registry and negotiation, reason phrases, escaping, socket error
// texts, TKavThread and the generic server's request contract.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "net/KavCrtSock.h"

namespace kav {
namespace {

// Test codecs: "rev" reverses the bytes behind an 'R' marker; "rev2" is the
// same name with another function; "swallow" decodes anything to nothing.
RawUTF8 RevCodec(std::string& data, bool compress) {
  // Empty data is a query for the name alone: the codec answers "rev" and leaves the string
  // untouched.
  if (data.empty()) return "rev";
  if (compress) {
    // "abc" becomes "Rcba": the marker goes in front of the reversed bytes, so encoded data is one
    // byte longer than the input.
    data = "R" + std::string(data.rbegin(), data.rend());
    return "rev";
  }
  // An empty name reports failure. DecodeContent is expected to turn this into false for input
  // such as "not encoded".
  if (data[0] != 'R') return "";
  // Stopping at rend() - 1 leaves out the first byte, so the marker is dropped while the rest is
  // reversed: "Rcba" gives "abc".
  data = std::string(data.rbegin(), data.rend() - 1);
  return "rev";
}
// Answers "rev" like RevCodec but has its own address, which is what lets a test tell a name clash
// from a repeated registration.
RawUTF8 Rev2Codec(std::string& data, bool) { return data.empty() ? "rev" : "rev"; }
// Encoding shrinks any non-empty body to a single byte, so a changed size is enough to show that
// the codec ran. Decoding leaves the data alone.
RawUTF8 DeflateName(std::string& data, bool compress) {
  if (!data.empty() && compress) data = "D";
  return "deflate";
}
RawUTF8 GzipName(std::string& data, bool compress) {
  if (!data.empty() && compress) data = "G";
  return "gzip";
}
// Compression leaves the body as it is; decoding empties it yet still returns a name, so failure
// can only be noticed from the empty result.
RawUTF8 SwallowCodec(std::string& data, bool compress) {
  if (!compress) data.clear();
  return "swallow";
}

TEST(HttpCompressRegistry, RegistrationRules) {
  THttpSocketCompressRecDynArray reg;
  SockString accept;
  EXPECT_FALSE(RegisterCompressFunc(reg, nullptr, accept, 10));
  EXPECT_TRUE(RegisterCompressFunc(reg, DeflateName, accept, 1024));
  EXPECT_TRUE(RegisterCompressFunc(reg, GzipName, accept, 1024));
  EXPECT_EQ(accept, "Accept-Encoding: deflate,gzip");
  // Same name, same function: only the minimum size changes.
  EXPECT_TRUE(RegisterCompressFunc(reg, DeflateName, accept, 5));
  ASSERT_EQ(reg.size(), 2u);
  // The entry keeps its index, which matters because accepted encodings are expressed as bits by
  // registry position.
  EXPECT_EQ(reg[0].CompressMinSize, 5);
  // Same name, another function: ignored.
  EXPECT_TRUE(RegisterCompressFunc(reg, RevCodec, accept, 0));
  EXPECT_FALSE(RegisterCompressFunc(reg, Rev2Codec, accept, 7));
  EXPECT_EQ(reg.size(), 3u);
  // The refused call asked for 7; the 0 from RevCodec's registration must survive it, and the
  // header text must not list "rev" twice.
  EXPECT_EQ(reg[2].CompressMinSize, 0);
  EXPECT_EQ(accept, "Accept-Encoding: deflate,gzip,rev");
}

TEST(HttpCompressRegistry, ThirtyThirdEncodingIsIgnored) {
  // 33 distinct names need 33 functions: build them from a template.
  THttpSocketCompressRecDynArray reg;
  SockString accept;
  auto add = [&]<int... I>(std::integer_sequence<int, I...>) {
    (RegisterCompressFunc(
         reg,
         [](std::string& d, bool) -> RawUTF8 {
           (void)d;
           return "c" + std::to_string(I);
         },
         accept, 0),
     ...);
  };
  add(std::make_integer_sequence<int, 33>{});
  EXPECT_EQ(reg.size(), HTTP_COMPRESS_MAX);
  // Entries "c0" to "c31" fill the registry, so the last one kept is "c31" and "c32" was dropped
  // without replacing anything.
  EXPECT_EQ(reg.back().Name, "c31");
}

// Bit i of the result stands for reg[i]: deflate is 1, gzip is 2, both are 3. Names match whole
// and case-sensitively, blank items are skipped, and whatever follows a semicolon is not read as a
// name, so "gzip;deflate" yields only 2.
TEST(HttpCompressRegistry, AcceptEncodingParsing) {
  THttpSocketCompressRecDynArray reg;
  SockString accept;
  RegisterCompressFunc(reg, DeflateName, accept, 0);
  RegisterCompressFunc(reg, GzipName, accept, 0);
  struct Case {
    const char* value;
    THttpSocketCompressSet expected;
  } cases[] = {
      {"gzip;q=1.0, deflate", 3}, {"GZIP", 0},         {"deflate", 1}, {" , ,gzip", 2},
      {"br;q=0.5,gzip", 2},       {"gzip;deflate", 2}, {"", 0},        {"gzipx, deflat", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ComputeContentEncoding(reg, c.value), c.expected) << c.value;
}

TEST(HttpCompressRegistry, ChoosingAnEncoding) {
  THttpSocketCompressRecDynArray reg;
  SockString accept;
  RegisterCompressFunc(reg, DeflateName, accept, 1024);
  RegisterCompressFunc(reg, GzipName, accept, 1024);
  struct Case {
    THttpSocketCompressSet accepted;
    const char* type;
    size_t size;
    // An empty string means the body goes out unencoded.
    const char* encoding;
  } cases[] = {
      {3, "application/json", 1023, ""},
      {3, "application/json", 1024, "deflate"},  // registration order wins
      {2, "application/json", 1024, "gzip"},
      {3, "application/octet-stream", 5000, ""},
      {3, "TEXT/html", 2000, "deflate"},
      {3, "image/svg+xml", 2000, "deflate"},
      {3, "image/png", 2000, ""},
      {3, "application/javascript", 2000, "deflate"},
      {3, "", 2000, ""},
      {0, "text/plain", 2000, ""},
  };
  for (const auto& c : cases) {
    std::string body(c.size, 'x');
    EXPECT_EQ(CompressDataAndGetHeaders(c.accepted, reg, c.type, body), c.encoding)
        << c.type << " " << c.size;
    // Both codecs cut the body to one byte and every size here is far larger, so the size must be
    // unchanged exactly when no encoding was chosen.
    EXPECT_EQ(body.size() == c.size, *c.encoding == 0);
  }
  // Minimum size 0 encodes whatever the type.
  THttpSocketCompressRecDynArray any;
  // In this second registry bit 0 is "rev", so the mask 1 passed below accepts it.
  RegisterCompressFunc(any, RevCodec, accept, 0);
  std::string png = "PNGDATA";
  EXPECT_EQ(CompressDataAndGetHeaders(1, any, "image/png", png), "rev");
  EXPECT_EQ(png, "RATADGNP");
}

TEST(HttpCompressRegistry, DecodingRefusesFailuresAndOversize) {
  THttpSocketCompressRecDynArray reg;
  SockString accept;
  RegisterCompressFunc(reg, RevCodec, accept, 0);
  RegisterCompressFunc(reg, SwallowCodec, accept, 0);
  // Leading spaces are skipped and the index is returned; the next line shows that case counts and
  // that -1 means not found.
  EXPECT_EQ(FindCompressByName(reg, "  swallow"), 1);
  EXPECT_EQ(FindCompressByName(reg, "Rev"), -1);
  std::string data = "Rcba";
  EXPECT_TRUE(DecodeContent(reg, 0, data, 100));
  EXPECT_EQ(data, "abc");
  data = "not encoded";
  EXPECT_FALSE(DecodeContent(reg, 0, data, 100));
  // A codec turning a non-empty body into nothing has failed.
  data = "corrupt member";
  EXPECT_FALSE(DecodeContent(reg, 1, data, 100));
  // Reverses correctly to 200 bytes, twice the limit of 100, so the refusal comes from the size
  // and not from a failing codec.
  data = "R" + std::string(200, 'z');
  EXPECT_FALSE(DecodeContent(reg, 0, data, 100));
}

TEST(HttpText, ReasonPhrasesAndEscaping) {
  EXPECT_EQ(StatusReasonPhrase(200), "OK");
  EXPECT_EQ(StatusReasonPhrase(203), "Non-Authoritative Information");
  EXPECT_EQ(StatusReasonPhrase(307), "Temporary Redirect");
  EXPECT_EQ(StatusReasonPhrase(503), "Service Unavailable");
  // A code without a known phrase falls back to its own digits.
  EXPECT_EQ(StatusReasonPhrase(418), "418");
  // The apostrophe passes through unescaped, and the ampersands of the produced entities are not
  // escaped again.
  EXPECT_EQ(HtmlEscapeText("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c'");
}

TEST(SocketErrors, MessageLayout) {
  EXPECT_EQ(SocketErrorFromErrno(ECONNRESET), WSAECONNRESET);
  // Writing to a closed connection is reported the same way as a reset.
  EXPECT_EQ(SocketErrorFromErrno(EPIPE), WSAECONNRESET);
  EXPECT_EQ(SocketErrorFromErrno(EAGAIN), WSAEWOULDBLOCK);
  // With the second argument true, EAGAIN means that a timed wait ran out rather than that a
  // non-blocking call had nothing to do.
  EXPECT_EQ(SocketErrorFromErrno(EAGAIN, true), WSAETIMEDOUT);
  EXPECT_EQ(SocketErrorFromErrno(EBADF), EBADF);
  ECrtSocket e = SocketError("SockRecv", WSAECONNRESET);
  EXPECT_EQ(e.LastError(), WSAECONNRESET);
  // rfind with position 0 can only match at the start, so this is a prefix test; the system's
  // message inside the brackets is left unchecked.
  EXPECT_EQ(std::string(e.what()).rfind("SockRecv 10054 WSAECONNRESET [", 0), 0u) << e.what();
  // Zero is described as would-block, and a negative code is described by its absolute value, as
  // the next line shows.
  EXPECT_EQ(SocketErrorText(0).rfind("10035 WSAEWOULDBLOCK [", 0), 0u);
  EXPECT_EQ(SocketErrorText(-10060).rfind("10060 WSAETIMEDOUT [", 0), 0u);
  // A code without a WSA name leaves that field empty, hence the two spaces before the bracket.
  EXPECT_EQ(SocketErrorText(EBADF).rfind(std::to_string(EBADF) + "  [", 0), 0u);
  EXPECT_EQ(ExceptionClassName(e), "ECrtSocket");
}

// A peer that goes away raises its own class, so that a log can leave it out;
// every other error stays a plain ECrtSocket.
TEST(SocketErrors, APeerGoingAwayHasItsOwnClass) {
  struct TCase {
    int code;
    bool gone;
  } cases[] = {{WSAECONNRESET, true},   {WSAECONNABORTED, true}, {WSAETIMEDOUT, true},
               {WSAEWOULDBLOCK, false}, {WSAENETDOWN, false},    {EADDRINUSE, false}};
  for (const TCase& c : cases) {
    EXPECT_EQ(IsPeerGoneError(c.code), c.gone) << c.code;
    try {
      RaiseSocketError("SockRecv", c.code);
    } catch (const ESocketPeerGone& e) {
      EXPECT_TRUE(c.gone) << c.code;
      EXPECT_EQ(e.LastError(), c.code);
      EXPECT_EQ(std::string(e.what()), "SockRecv " + SocketErrorText(c.code));
    } catch (const ECrtSocket& e) {
      EXPECT_FALSE(c.gone) << c.code;
      EXPECT_EQ(ExceptionClassName(e), "ECrtSocket");
    }
  }
  EXPECT_EQ(SocketErrorMessage(WSAECONNRESET), "Connection reset by peer");
  EXPECT_EQ(SocketErrorMessage(EADDRINUSE), "Address already in use");
}

class TSleeper : public TKavThread {
 public:
  // Joining here, and not only in a base destructor, keeps `woke` and `slept` alive until Execute
  // has finished writing them.
  ~TSleeper() override {
    Terminate();
    WaitFor();
  }
  std::atomic<bool> woke{false};
  // Not atomic, so it may be read only after WaitFor.
  std::chrono::milliseconds slept{0};

 protected:
  void Execute() override {
    auto t0 = std::chrono::steady_clock::now();
    woke = SleepOrTerminated(60000);
    slept = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  t0);
  }
};

TEST(KavThread, SleepOrTerminatedReturnsAtOnce) {
  TSleeper t;
  t.Start();
  // Gives the thread time to enter its 60-second sleep, so that Terminate has a sleep to
  // interrupt.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  t.Terminate();
  t.WaitFor();
  EXPECT_TRUE(t.woke);
  EXPECT_LT(t.slept.count(), 1000);
  // Termination stays in force after the thread has ended, so a further call returns true without
  // sleeping.
  EXPECT_TRUE(t.SleepOrTerminated(60000));
  TSleeper short_sleep;
  // Never started or terminated: the 5 ms run out on the test's own thread and the result is
  // false.
  EXPECT_FALSE(short_sleep.SleepOrTerminated(5));
}

// A generic server with nothing behind it: Request() and the notifications.
class TBareServer : public THttpServerGeneric {
 public:
  using THttpServerGeneric::THttpServerGeneric;
  ~TBareServer() override {
    Terminate();
    WaitFor();
  }
  SockString GetAPIVersion() const override { return "bare"; }
  // Lets a test enter the serving state, after which SetOnRequest and RegisterCompress throw.
  void Go() { MarkServing(); }

 protected:
  void Execute() override {}
};

// A worker that serves `count` requests through the server, then ends.
class TWorker : public TKavThread {
 public:
  // The server is borrowed, so it must outlive the worker.
  TWorker(THttpServerGeneric* s, int count) : fServer(s), fCount(count) {}
  ~TWorker() override {
    Terminate();
    WaitFor();
  }
  // Filled on the worker's thread without a lock; read it only after WaitFor.
  std::vector<uint32_t> statuses;

 protected:
  void Execute() override {
    for (int i = 0; i < fCount; i++) {
      // Passing `this` tells the server which thread is serving, and the start notification is
      // expected to carry that pointer.
      THttpServerRequest req(fServer, 0, this);
      req.Prepare("/x", "GET", "", "", "");
      statuses.push_back(fServer->Request(req));
    }
  }

 private:
  THttpServerGeneric* fServer;
  int fCount;
};

TEST(HttpServerGeneric, NotificationsOncePerThreadOnThatThread) {
  // The notifications run on worker threads, so both lists are guarded while workers may be alive.
  std::mutex lock;
  std::vector<std::pair<TKavThread*, std::thread::id>> started, stopped;
  auto onStart = [&](TKavThread* t) {
    std::lock_guard<std::mutex> g(lock);
    started.push_back({t, std::this_thread::get_id()});
  };
  auto onStop = [&](TKavThread* t) {
    std::lock_guard<std::mutex> g(lock);
    stopped.push_back({t, std::this_thread::get_id()});
  };
  TBareServer server(onStart, onStop, "test");
  EXPECT_EQ(server.ServerName(), "Dravone Tabrix (Linux)");
  server.SetOnRequest([](THttpServerRequest& r) { return r.URL() == "/x" ? 200u : 500u; });
  // Declared after the server, the workers are destroyed and joined before it.
  TWorker busy(&server, 3), idle(&server, 0);
  // Connects the end of the thread to the server's stop notification; it is set before Start so
  // that a short run cannot finish unobserved.
  busy.SetOnTerminate(server.OnHttpThreadTerminate());
  idle.SetOnTerminate(server.OnHttpThreadTerminate());
  busy.Start();
  idle.Start();
  busy.WaitFor();
  idle.WaitFor();
  EXPECT_EQ(busy.statuses, (std::vector<uint32_t>{200, 200, 200}));
  // The idle worker was never told to start, so it gets no stop either.
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(started[0].first, &busy);
  EXPECT_EQ(stopped[0].first, &busy);
  EXPECT_EQ(started[0].second, stopped[0].second);
  EXPECT_NE(started[0].second, std::this_thread::get_id());
  // The stop notification also clears the worker's started mark.
  EXPECT_FALSE(busy.StartNotified());
}

TEST(HttpServerGeneric, RequestContract) {
  // Both notifications may be null; requests are still served.
  TBareServer server(nullptr, nullptr, "test");
  TWorker worker(&server, 1);
  worker.Start();
  worker.WaitFor();
  EXPECT_EQ(worker.statuses, std::vector<uint32_t>{404});  // no handler
  THttpServerRequest req(&server, 0, nullptr);
  EXPECT_THROW(server.NotifyThreadStart(nullptr), ECrtSocket);
  try {
    server.Callback(req, false);
    // Reached only if Callback returned instead of throwing.
    FAIL();
  } catch (const ECrtSocket& e) {
    EXPECT_EQ(std::string(e.what()),
              "THttpServerGeneric.Callback is not implemented: try to use another "
              "communication protocol, e.g. WebSockets");
  }
  EXPECT_EQ(server.NextConnectionID(), 1);
  EXPECT_EQ(server.NextConnectionID(), 2);
  server.Go();
  // Configuration is frozen once the server serves.
  EXPECT_THROW(server.SetOnRequest(nullptr), ECrtSocket);
  EXPECT_THROW(server.RegisterCompress(RevCodec, 0), ECrtSocket);
}

TEST(HttpServerRequest, PrepareAndAddInHeader) {
  THttpServerRequest req(nullptr, 7, nullptr);
  // Leftovers from an earlier request on the same object: Prepare must clear both the output and
  // the SSL flag.
  req.SetOutContent("old");
  req.SetUseSSL(true);
  req.Prepare("/u", "POST", "A: 1", "body", "text/plain");
  EXPECT_EQ(req.OutContent(), "");
  EXPECT_FALSE(req.UseSSL());
  req.AddInHeader("  B: 2 \r\n");
  // A header that is blank after trimming adds nothing, not even a separator, so the text never
  // ends in a stray CRLF.
  req.AddInHeader("   ");
  EXPECT_EQ(req.InHeaders(), "A: 1\r\nB: 2");
  THttpServerRequest empty(nullptr, 0, nullptr);
  // With no headers yet, the first one gets no CRLF in front.
  empty.AddInHeader("C: 3");
  EXPECT_EQ(empty.InHeaders(), "C: 3");
  // The connection ID comes from the constructor and survives Prepare.
  EXPECT_EQ(req.ConnectionID(), 7);
}

}  // namespace
}  // namespace kav
