/*
 * Tests the kernel-mode HTTP server from the bottom up: loading a provider library, turning its
 * records into URL prefixes, ranges and header text, then whole servers that answer requests. No
 * network client takes part. A request record is handed to the test provider, a server thread
 * receives it and runs the handler, and the answer comes back with details a client would not see,
 * such as flags, file offsets and log fields. The server tests share bindings loaded once per
 * suite, while rights and registered URLs belong to the provider and must be set up by each test.
 */
#include "net/KavHttpApiServer.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "compress/KavHttpCodecs.h"
#include "net/KavHttpApiMapping.h"
#include "net/standin/KavHttpApiStandIn.h"
#include "tests/support/HttpApiStandInClient.h"

namespace kav {
namespace {

using testkit::StandInPath;
using testkit::TStandIn;

THttpApiStandInRequest Get(const std::string& path,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
  THttpApiStandInRequest r;
  r.Url = "http://localhost:888" + path;
  r.Headers = std::move(headers);
  return r;
}

// Adds no Content-Length by itself. The tests pass their own, so that the stated length can differ
// from the real one or be absent.
THttpApiStandInRequest Post(const std::string& path, std::string body,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
  THttpApiStandInRequest r = Get(path, std::move(headers));
  r.Verb = "POST";
  r.Body = std::move(body);
  return r;
}

// -------------------------------------------------------------- binding

TEST(HttpApiBinding, LoaderMessagesAndVersionRule) {
  try {
    THttpApiBinding::Load("/nonexistent/libnone.so");
    FAIL();
  } catch (const ECrtSocket& e) {
    EXPECT_STREQ(e.what(), "Unable to find /nonexistent/libnone.so");
  }
  // This library opens but lacks one required function, so the message must name both the function
  // and the library.
  std::string noReceive = StandInPath("noreceive");
  try {
    THttpApiBinding::Load(noReceive);
    FAIL();
  } catch (const ECrtSocket& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to find HttpReceiveHttpRequest() in " + noReceive);
  }
  // Functions that exist in version 2.0 alone may be missing: the library still loads, their
  // pointers stay null and HasAPI2 turns false. Code that uses them must check first.
  auto v1 = THttpApiBinding::Load(StandInPath("v1"));
  EXPECT_EQ(v1->APIVersion(), "HTTP API 1.0");
  EXPECT_FALSE(v1->HasAPI2());
  EXPECT_NE(v1->ReceiveHttpRequest, nullptr);
  EXPECT_EQ(v1->CreateServerSession, nullptr);
  auto v2 = THttpApiBinding::Load(StandInPath("full"));
  EXPECT_EQ(v2->APIVersion(), "HTTP API 2.0");
  EXPECT_NE(v2->QueryRequestQueueProperty, nullptr);
}

// Error codes are provider contract values: the provider's message when it
// has one, else 8 hex digits, never the C library's text for that number.
TEST(HttpApiBinding, ErrorTexts) {
  auto api = THttpApiBinding::Load(StandInPath("full"));
  struct TCase {
    uint32_t code;
    const char* text;
  } cases[] = {
      {5, "00000005"},
      {1150, "0000047E"},
      {87, "The parameter is incorrect"},  // trailing blank, period and CR LF removed
      {38, "Reached the end of the file"},
  };
  for (const TCase& c : cases) EXPECT_EQ(api->ErrorText(c.code), c.text) << c.code;
  // The text is built from the function name, the error text and the decimal code. For code 5 the
  // provider has no message, so the hex form stands before the "(5)".
  EHttpApiServer e = api->Error(hAddUrlToUrlGroup, 5);
  EXPECT_STREQ(e.what(), "HttpAddUrlToUrlGroup failed: 00000005 (5)");
  EXPECT_EQ(e.LastError(), 5);
  EXPECT_EQ(e.LastApi(), int(hAddUrlToUrlGroup));
}

// The process loads its provider once; a failed attempt is forgotten.
TEST(HttpApiBinding, ProcessBindingRetriesAfterFailure) {
  // The order matters: the bad name has to be tried before a provider is loaded, because a loaded
  // one is kept and later names would not be looked at.
  SetHttpApiLibraryName("/nonexistent/libnone.so");
  EXPECT_THROW(HttpApi(), ECrtSocket);
  SetHttpApiLibraryName(StandInPath("full"));
  THttpApiBinding& api = HttpApi();
  EXPECT_TRUE(api.HasAPI2());
  // The same address twice means that the second call reused the loaded provider.
  EXPECT_EQ(&HttpApi(), &api);
}

// -------------------------------------------------------------- mapping

TEST(HttpApiMapping, UrlPrefixes) {
  // Blanks around the parts and slashes around the root are removed, and one slash is put at the
  // end. An empty port becomes 80, with https too, and a blank domain gives an empty prefix, which
  // callers treat as an error.
  struct TCase {
    const char *root, *port;
    bool https;
    const char *domain, *prefix;
  } cases[] = {
      {"root", "888", false, "+", "http://+:888/root/"},
      {"/root/", "", true, "localhost", "https://localhost:80/root/"},
      {"", "8080", false, "*", "http://*:8080/"},
      {" a/b ", " 81 ", false, " + ", "http://+:81/a/b/"},
      {"root", "888", false, "  ", ""},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(HttpApiUrlPrefix(c.root, c.port, c.https, c.domain), c.prefix) << c.root;
}

// Both ends of a range are included, so 100-199 has 199 - 100 + 1 = 100 bytes. Forms that the
// parser does not take, such as "bytes=-100" or a number too large for 64 bits, count as no range,
// and the whole content is meant.
TEST(HttpApiMapping, RangeHeaders) {
  struct TCase {
    std::string_view range;
    bool ranged;
    uint64_t start, length;
  } cases[] = {
      {"bytes=100-199", true, 100, 100},
      {"BYTES=100-", true, 100, HTTP_BYTE_RANGE_TO_EOF},
      {"bytes=0-0", true, 0, 1},
      {"bytes=-100", false, 0, HTTP_BYTE_RANGE_TO_EOF},
      {"bytes=100", false, 0, HTTP_BYTE_RANGE_TO_EOF},
      {"bytes=5-4", true, 5, HTTP_BYTE_RANGE_TO_EOF},  // negative length: to the end
      {"bytes=", false, 0, HTTP_BYTE_RANGE_TO_EOF},
      {"bytes=7", false, 0, HTTP_BYTE_RANGE_TO_EOF},  // 7 characters, no "-"
      {"items=1-2", false, 0, HTTP_BYTE_RANGE_TO_EOF},
      {"bytes=99999999999999999999-", false, 0, HTTP_BYTE_RANGE_TO_EOF},
      // A slice of a longer text: the parser stops at its end.
      {std::string_view("bytes=100-19999", 12), true, 100, HTTP_BYTE_RANGE_TO_EOF},
      {std::string_view("bytes=1-99;", 10), true, 1, 99},
  };
  for (const TCase& c : cases) {
    // For the first slice the parser sees "bytes=100-19", whose end lies before its start, hence a
    // length to the end. Reading past the slice would find 19999 and give 19900.
    THttpApiByteRange r = HttpApiParseRange(c.range);
    EXPECT_EQ(r.Ranged, c.ranged) << c.range;
    EXPECT_EQ(r.Start, c.start) << c.range;
    EXPECT_EQ(r.Length, c.length) << c.range;
  }
}

// Request headers from a record whose texts carry no terminating zero.
TEST(HttpApiMapping, RequestHeadersInSlotOrderThenUnknownThenRemoteIP) {
  // The texts lie end to end and are found by offset and length: host at 0, type at 13, "X-A" at
  // 23, "one" at 26, the address at 29 and "RemoteIP" at 36. A reader that looked for a
  // terminating zero would run into the next text.
  const char texts[] = "localhost:888text/plainX-Aone6.6.6.6RemoteIP";
  THttpApiRequest r{};
  r.KnownHeaders[HTTP_REQUEST_HEADER_HOST] = {13, texts};
  r.KnownHeaders[HTTP_REQUEST_HEADER_CONTENT_TYPE] = {10, texts + 13};
  // The second entry is a RemoteIP sent by the client itself. It must not appear in the result,
  // where that line is made from the socket address.
  THttpApiUnknownHeader unknown[] = {{3, 3, texts + 23, texts + 26},
                                     {8, 7, texts + 36, texts + 29}};
  r.UnknownHeaderCount = 2;
  r.pUnknownHeaders = unknown;
  auto& v6 = reinterpret_cast<sockaddr_in6&>(r.RemoteAddress);
  v6.sin6_family = AF_INET6;
  // The IPv6 loopback address is reported in its IPv4 form, 127.0.0.1.
  v6.sin6_addr = in6addr_loopback;
  EXPECT_EQ(HttpApiRequestHeaders(r),
            "Content-Type: text/plain\r\nHost: localhost:888\r\nX-A: one\r\n"
            "RemoteIP: 127.0.0.1\r\n");
  r.RemoteAddress = {};
  auto& v4 = reinterpret_cast<sockaddr_in&>(r.RemoteAddress);
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(0x0A000102);
  r.UnknownHeaderCount = 0;
  EXPECT_EQ(HttpApiRequestHeaders(r),
            "Content-Type: text/plain\r\nHost: localhost:888\r\nRemoteIP: 10.0.1.2\r\n");
}

TEST(HttpApiMapping, AnswerHeadersKnownLastWinsCustomAndGrowth) {
  THttpApiAnswerHeaders h;
  // Mixes the line ends CR LF, LF alone and CR alone, and adds a line without a colon and an empty
  // one, which are both skipped.
  std::string lines =
      "Content-Type: text/plain\r\nX-A: 1\nSERVER:  me\rno colon here\r\n\r\n"
      "content-type: text/html\r\nLocation:/x";
  // The cut turns "Location:/x" into "Location:/", so the value must be "/" alone. The "x" still
  // lies in memory behind the slice and must not be read.
  h.AddLines(std::string_view(lines).substr(0, lines.size() - 1));  // slice ends inside a line
  // Names are compared without regard to case, so the second Content-Type replaces the first.
  EXPECT_EQ(h.Known(HTTP_RESPONSE_HEADER_CONTENT_TYPE), "text/html");
  EXPECT_EQ(h.Known(HTTP_RESPONSE_HEADER_SERVER), "me");
  EXPECT_EQ(h.Known(23), "/");  // Location
  // Content-Type, Server and Location have slots of their own, which leaves X-A as the one custom
  // header.
  ASSERT_EQ(h.CustomCount(), 1u);
  THttpApiResponse response{};
  h.Fill(response);
  // The name is compared by its given length, since the record does not promise a terminating
  // zero.
  EXPECT_EQ(std::string(response.pUnknownHeaders[0].pName, response.pUnknownHeaders[0].NameLength),
            "X-A");
  // 64 custom entries at first, then 32 more whenever full.
  for (size_t total : {64u, 65u}) {
    THttpApiAnswerHeaders g;
    std::string many;
    for (size_t i = 0; i < total; i++) many += "X-" + std::to_string(i) + ": v\r\n";
    g.AddLines(many);
    EXPECT_EQ(g.CustomCount(), total);
    EXPECT_EQ(g.CustomCapacity(), total == 64 ? 64u : 96u);
  }
}

// --------------------------------------------------------------- server

class HttpApiServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // release() gives up ownership and nothing here frees the bindings, so the plain pointers stay
    // valid for each server the tests create.
    sApi = THttpApiBinding::Load(StandInPath("full")).release();
    sV1 = THttpApiBinding::Load(StandInPath("v1")).release();
  }
  HttpApiServerTest() : fStandIn("full") {
    // Without administrator rights AddUrl is answered with access denied, so this has to be on
    // before Serve is called.
    fStandIn.SetAdministrator(true);
    char dir[] = "/tmp/kavhttpapiXXXXXX";
    fDir = mkdtemp(dir);
  }
  ~HttpApiServerTest() override {
    // The server stops before its folder is removed, because its threads may still be sending
    // files from there.
    fServer.reset();
    std::filesystem::remove_all(fDir);
  }
  // A started server on http://+:888/root/ with the given handler.
  THttpApiServer& Serve(TOnHttpServerRequest handler, int clones = 0,
                        const std::function<void(THttpApiServer&)>& configure = nullptr) {
    // The order of the calls below counts. Clone makes no threads while there is no handler, so
    // the handler is set first, and configure runs before Clone and Start so that its settings are
    // in place when the threads begin.
    fServer = std::make_unique<THttpApiServer>(true, "", nullptr, nullptr, "test", sApi);
    EXPECT_EQ(fServer->AddUrl("root", "888", false, "+"), 0);
    fServer->SetOnRequest(std::move(handler));
    if (configure) configure(*fServer);
    fServer->Clone(clones);
    fServer->Start();
    return *fServer;
  }
  std::string WriteFile(const std::string& name, const std::string& content) {
    std::string path = fDir + "/" + name;
    // The stream is a temporary that closes at the end of this statement, so the content is
    // written out before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static inline THttpApiBinding* sApi = nullptr;
  static inline THttpApiBinding* sV1 = nullptr;
  // Declared before fServer, so it is destroyed after the server that takes its requests.
  TStandIn fStandIn;
  std::string fDir;
  std::unique_ptr<THttpApiServer> fServer;
};

TEST_F(HttpApiServerTest, RequestReachesHandlerAndAnswerCarriesHeaders) {
  // The handler runs on a server thread, so the values it records are guarded by this lock, and
  // the test takes it again before reading them.
  std::mutex lock;
  std::string seenUrl, seenMethod, seenHeaders, seenType;
  Serve([&](THttpServerRequest& c) {
    std::lock_guard l(lock);
    seenUrl = c.URL();
    seenMethod = c.Method();
    seenHeaders = c.InHeaders();
    seenType = c.InContentType();
    c.SetOutContent("{\"a\":1}");
    c.SetOutContentType("application/json");
    // Tries three rules at once: CR LF and LF both separate headers, the handler's Server value
    // loses to the server's own name, and of two Set-Cookie lines the last is kept.
    c.SetOutCustomHeaders("X-Out: 1\r\nServer: not me\r\nSet-Cookie: a=1\nSet-Cookie: b=2");
    return 201u;
  });
  THttpApiStandInRequest r = Get("/root/echo?x=%20", {{"Host", "localhost:888"},
                                                      {"Content-Type", "text/x"},
                                                      {"RemoteIP", "6.6.6.6"},
                                                      {"X-Custom", "v"}});
  // A verb outside the common ones must reach the handler as the text that was sent.
  r.Verb = "MKCALENDAR";
  THttpApiStandInAnswer a = fStandIn.Call(r);
  EXPECT_EQ(a.Status, 201);
  EXPECT_EQ(a.Reason, "Created");
  EXPECT_EQ(a.Body, "{\"a\":1}");
  EXPECT_EQ(a.Header("Content-Type"), "application/json");
  EXPECT_EQ(a.Header("Server"), "Dravone Tabrix (Linux)");
  EXPECT_EQ(a.Header("Set-Cookie"), "b=2");  // known answer headers: the last one wins
  EXPECT_EQ(a.Header("X-Out"), "1");
  EXPECT_EQ(a.Header("X-Powered-By"), XPOWEREDVALUE);
  std::lock_guard l(lock);
  EXPECT_EQ(seenUrl, "/root/echo?x=%20");
  EXPECT_EQ(seenMethod, "MKCALENDAR");
  EXPECT_EQ(seenType, "text/x");
  EXPECT_EQ(
      seenHeaders,
      "Content-Type: text/x\r\nHost: localhost:888\r\nX-Custom: v\r\nRemoteIP: 127.0.0.1\r\n");
}

// Headers past the buffer: the same request is received again once, whole;
// a connection lost in between ends that request only.
TEST_F(HttpApiServerTest, LargeHeadersAreReceivedAgainOnce) {
  std::atomic<int> calls{0};
  Serve([&](THttpServerRequest& c) {
    calls++;
    c.SetOutContent(std::to_string(c.InHeaders().size()));
    c.SetOutContentType("text/plain");
    return 200u;
  });
  // 20000 bytes do not fit the first receive buffer, so the provider reports more data once, and
  // the handler must still see the request a single time.
  std::string big(20000, 'h');
  THttpApiStandInAnswer a = fStandIn.Call(Get("/root/x", {{"X-Big", big}}));
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.MoreData, 1u);
  EXPECT_EQ(a.Deliveries, 1u);
  EXPECT_EQ(calls.load(), 1);
  // The buffer kept its new size: only a larger request needs more room.
  THttpApiStandInRequest dropped = Get("/root/x", {{"X-Big", big + big}});
  // The doubled header of 40000 bytes outgrows the enlarged buffer as well, which forces a second
  // receive; the connection is lost just before it.
  dropped.DropAfterMoreData = true;
  a = fStandIn.Call(dropped);
  EXPECT_TRUE(a.Dropped);
  EXPECT_EQ(fStandIn.Call(Get("/root/after")).Status, 200);
  // The count rose by one for the request to /root/after. The dropped one never reached the
  // handler.
  EXPECT_EQ(calls.load(), 2);
  // Headers past every bound are refused unread.
  a = fStandIn.Call(
      Get("/root/x", {{"X-Huge", std::string(60000, 'h')}, {"X-Huge2", std::string(60000, 'h')}}));
  // The two headers add up to 120000 bytes. The count stays at 2, so the refusal comes before the
  // handler.
  EXPECT_EQ(a.Status, 431);
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(HttpApiServerTest, BodiesReadInChunksCappedAndDecoded) {
  THttpServerLimits limits;
  limits.MaxBodyBytes = 5000;
  Serve(
      [&](THttpServerRequest& c) {
        c.SetOutContent(c.InContent());
        c.SetOutContentType("application/octet-stream");
        return 200u;
      },
      0,
      [&](THttpApiServer& s) {
        s.SetLimits(limits);
        // The huge minimum size keeps answers uncompressed, so the bodies below can be compared
        // directly, while gzip request bodies are still decoded.
        s.RegisterCompress(GZipHttpCodec, 1 << 30);
        // With 1024 bytes per read, a body of 5000 needs at least five: four full ones make 4096
        // and 904 remain.
        s.SetReceiveBufferSize(1024);
      });
  std::string body(5000, 'b');
  // 1024 is not a multiple of 26, so neighbouring chunks begin with different letters, and a lost,
  // repeated or swapped chunk changes the text.
  for (size_t i = 0; i < body.size(); i++) body[i] = char('a' + i % 26);
  struct TCase {
    std::string body;
    std::string length;
    uint16_t status;
    std::string seen;
  } cases[] = {
      {body, "5000", 200, body},                             // at the bound, in 1 KB chunks
      {body + "x", "5001", 413, ""},                         // one past it
      {body.substr(0, 60), "100", 200, body.substr(0, 60)},  // ends early: shortened
      {body.substr(0, 60), "", 200, ""},                     // no length (chunked): not read
  };
  for (const TCase& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.length.empty()) headers.emplace_back("Content-Length", c.length);
    THttpApiStandInAnswer a = fStandIn.Call(Post("/root/b", c.body, headers));
    EXPECT_EQ(a.Status, c.status) << c.length;
    // A refused request has an error page as its body, so the echo is compared for status 200
    // only.
    if (c.status == 200) {
      EXPECT_EQ(a.Body, c.seen) << c.length;
    }
  }
  THttpApiStandInRequest failing = Post("/root/b", body, {{"Content-Length", "5000"}});
  failing.BodyError = HTTPAPI_ERROR_CONNECTION_INVALID;
  // The read fails after 10 of the 5000 bytes. This is an error, unlike a body that merely ends
  // early, so the handler's echo is replaced by 406 with the provider's message.
  failing.BodyErrorAfter = 10;
  THttpApiStandInAnswer a = fStandIn.Call(failing);
  EXPECT_EQ(a.Status, 406);
  EXPECT_NE(a.Body.find("An operation was attempted on a nonexistent network connection"),
            std::string::npos);

  std::string gz = body;
  // The codec works in place: gz holds the compressed bytes afterwards, and its new size is what
  // Content-Length must state.
  GZipHttpCodec(gz, true);
  a = fStandIn.Call(
      Post("/root/b", gz,
           {{"Content-Length", std::to_string(gz.size())}, {"Content-Encoding", "gzip"}}));
  EXPECT_EQ(a.Body, body);
  // No codec is registered for "br", so the body is passed to the handler as it came.
  a = fStandIn.Call(Post("/root/b", "raw", {{"Content-Length", "3"}, {"Content-Encoding", "br"}}));
  EXPECT_EQ(a.Body, "raw");
  // A damaged encoded body gets its own answer; the thread serves on.
  a = fStandIn.Call(
      Post("/root/b", "not gzip", {{"Content-Length", "8"}, {"Content-Encoding", "gzip"}}));
  EXPECT_EQ(a.Status, 400);
  // This server has no clones, so its one thread must have survived the damaged body to answer
  // here.
  EXPECT_EQ(fStandIn.Call(Post("/root/b", "ok", {{"Content-Length", "2"}})).Body, "ok");
}

TEST_F(HttpApiServerTest, StaticFilesGoOutAsFileChunksWithRanges) {
  std::string content(1000, 'f');
  // The byte at position i is the digit i % 10, so a range that starts at the wrong offset shows
  // in the text.
  for (size_t i = 0; i < content.size(); i++) content[i] = char('0' + i % 10);
  std::string path = WriteFile("static.bin", content);
  std::string missing = fDir + "/missing.bin";
  Serve([&](THttpServerRequest& c) {
    c.SetOutContent(c.URL() == "/root/missing" ? missing : path);
    // This content type makes the server take the content as a file path and send that file. The
    // type the client sees comes from the custom header instead.
    c.SetOutContentType(STATICFILE_CONTENT_TYPE);
    c.SetOutCustomHeaders("Content-Type: image/png");
    return 200u;
  });
  // The file has 1000 bytes, so 999 is the last valid start and 1000 gives 416. Ranges that the
  // parser does not take are ignored, and the whole file goes out with 200.
  struct TCase {
    const char* range;
    uint16_t status;
    bool ranged;
    uint64_t offset, length;
  } cases[] = {
      {"", 200, false, 0, HTTP_BYTE_RANGE_TO_EOF},
      {"bytes=100-199", 200, true, 100, 100},
      {"bytes=100-", 200, true, 100, HTTP_BYTE_RANGE_TO_EOF},
      {"bytes=-100", 200, false, 0, HTTP_BYTE_RANGE_TO_EOF},
      {"bytes=100", 200, false, 0, HTTP_BYTE_RANGE_TO_EOF},
      {"bytes=999-", 200, true, 999, HTTP_BYTE_RANGE_TO_EOF},  // the last byte
      {"bytes=1000-", 416, false, 0, 0},                       // one past the end
  };
  for (const TCase& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (*c.range) headers.emplace_back("Range", c.range);
    THttpApiStandInAnswer a = fStandIn.Call(Get("/root/file", headers));
    EXPECT_EQ(a.Status, c.status) << c.range;
    // The 416 answer sends no part of the file, so there are no file fields to compare.
    if (c.status != 200) continue;
    EXPECT_TRUE(a.FromFile) << c.range;
    EXPECT_EQ((a.Flags & HTTP_SEND_RESPONSE_FLAG_PROCESS_RANGES) != 0, c.ranged) << c.range;
    EXPECT_EQ(a.FileOffset, c.offset) << c.range;
    EXPECT_EQ(a.FileLength, c.length) << c.range;
    // The mark for "to the end" is turned into npos, so that substr also runs to the end of the
    // content.
    size_t n = c.length == HTTP_BYTE_RANGE_TO_EOF ? std::string::npos : size_t(c.length);
    EXPECT_EQ(a.Body, content.substr(size_t(c.offset), n)) << c.range;
    EXPECT_EQ(a.Header("Content-Type"), "image/png");
  }
  THttpApiStandInAnswer a = fStandIn.Call(Get("/root/missing"));
  EXPECT_EQ(a.Status, 404);
  EXPECT_NE(a.Body.find("No such file or directory"), std::string::npos) << a.Body;
}

TEST_F(HttpApiServerTest, ErrorPagesAndSpecialContentTypes) {
  Serve([&](THttpServerRequest& c) -> uint32_t {
    if (c.URL() == "/root/throw") throw EKavException("bad <input>");
    c.SetOutContent("done");
    // With this content type the body and status are still sent, but the answer carries no
    // Content-Type header.
    c.SetOutContentType(NORESPONSE_CONTENT_TYPE);
    return 202;
  });
  THttpApiStandInAnswer a = fStandIn.Call(Get("/root/throw"));
  EXPECT_EQ(a.Status, 500);
  EXPECT_EQ(a.Header("Content-Type"), "text/html; charset=utf-8");
  // The exception text is escaped before it goes into the page, so "<input>" arrives as
  // "&lt;input&gt;" and cannot act as markup.
  EXPECT_NE(a.Body.find("<h1>Server Error 500: Internal Server Error</h1><p>EKavException "
                        "Exception raised:<br>bad &lt;input&gt;</p>"),
            std::string::npos)
      << a.Body;
  a = fStandIn.Call(Get("/root/none"));
  EXPECT_EQ(a.Status, 202);
  EXPECT_EQ(a.Body, "done");
  EXPECT_EQ(a.Header("Content-Type"), "");
  // A failed send becomes the error page; a client gone away is ignored.
  THttpApiStandInRequest failing = Get("/root/none");
  // The handler succeeds here and the sending fails with code 87, so the 202 is replaced by a 500
  // page that names the failed function.
  failing.SendError = HTTPAPI_ERROR_INVALID_PARAMETER;
  a = fStandIn.Call(failing);
  EXPECT_EQ(a.Status, 500);
  EXPECT_NE(a.Body.find("HttpSendHttpResponse failed: The parameter is incorrect (87)"),
            std::string::npos);
  // This code means that the client has gone, so no error page is tried. The next request shows
  // that the thread carries on.
  failing.SendError = HTTPAPI_ERROR_CONNECTION_INVALID;
  a = fStandIn.Call(failing);
  EXPECT_TRUE(a.Dropped);
  EXPECT_EQ(fStandIn.Call(Get("/root/none")).Status, 202);
}

TEST_F(HttpApiServerTest, AnswersCompressedForClientsThatAcceptIt) {
  Serve(
      [&](THttpServerRequest& c) {
        c.SetOutContent(std::string(4000, 'a'));
        c.SetOutContentType("text/plain");
        // A handler that sets Content-Encoding itself keeps the server from compressing: the 4000
        // bytes go out as they are, although they exceed the minimum of 1024.
        if (c.URL() == "/root/own") c.SetOutCustomHeaders("Content-Encoding: identity");
        return 200u;
      },
      0, [](THttpApiServer& s) { s.RegisterCompress(GZipHttpCodec, 1024); });
  THttpApiStandInAnswer a = fStandIn.Call(Get("/root/x", {{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(a.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(a.Header("Accept-Encoding"), "gzip");
  std::string body = a.Body;
  // Unpacks body in place. An empty result would mean that the data could not be decoded.
  EXPECT_FALSE(GZipHttpCodec(body, false).empty());
  EXPECT_EQ(body, std::string(4000, 'a'));
  a = fStandIn.Call(Get("/root/own", {{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(a.Header("Content-Encoding"), "identity");
  EXPECT_EQ(a.Body.size(), 4000u);
  // The same content without Accept-Encoding must not be compressed.
  EXPECT_EQ(fStandIn.Call(Get("/root/x")).Body.size(), 4000u);
}

TEST_F(HttpApiServerTest, KernelAuthenticationAndLogRecord) {
  std::mutex lock;
  std::vector<std::pair<THttpServerRequestAuthentication, std::string>> seen;
  THttpApiServer& s = Serve([&](THttpServerRequest& c) {
    std::lock_guard l(lock);
    seen.emplace_back(c.AuthenticationStatus(), c.AuthenticatedUser());
    return 200u;
  });
  THttpApiStandInRequest r =
      Get("/root/who?q=1", {{"Host", "h"}, {"User-Agent", "ua"}, {"Referer", "ref"}});
  // The provider reports this logon with the request, whether or not the server asked for one. The
  // server looks at it only after SetAuthenticationSchemes.
  r.Auth = {{hasSuccess, hasNegotiate, "REALM", "alice"}};
  fStandIn.Call(r);  // schemes not set: not looked at
  s.SetAuthenticationSchemes({haNegotiate, haBasic}, "dom", "realm");
  THttpApiStandInGroup g;
  fStandIn.GroupState(s.UrlGroupID(), &g);
  EXPECT_EQ(g.AuthSchemes, HTTP_AUTH_ENABLE_BASIC | HTTP_AUTH_ENABLE_NEGOTIATE);
  EXPECT_TRUE(g.MutualAuth);
  EXPECT_EQ(g.BasicRealm, "realm");
  EXPECT_EQ(g.DigestDomain, "dom");
  fStandIn.Call(r);
  // A failed logon does not stop the request: the handler is still called and sees hraFailed, so
  // refusing is left to the handler.
  r.Auth = {{hasFailure, hasBasic, "", ""}};
  fStandIn.Call(r);
  {
    std::lock_guard l(lock);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].first, hraNone);
    EXPECT_EQ(seen[1].first, hraNegotiate);
    // Domain and user are joined by one backslash; the second one here is the escape in the C++
    // literal.
    EXPECT_EQ(seen[1].second, "REALM\\alice");
    EXPECT_EQ(seen[2].first, hraFailed);
  }

  // Nothing is logged until LogStart has been called.
  EXPECT_FALSE(fStandIn.Call(r).Logged);
  try {
    s.LogStart("");
    FAIL();
  } catch (const EHttpApiServer& e) {
    EXPECT_STREQ(e.what(), "LogStart(aLogFolder=\"\")");
  }
  // The bound itself is allowed, as the call two lines below shows, and one character more throws.
  std::string tooLong(HTTP_API_LOG_FOLDER_MAX + 1, 'd');
  EXPECT_THROW(s.LogStart(tooLong), EHttpApiServer);
  // The last argument asks for the fields 3, but the NCSA format overrides it. The rollover size
  // of 4096 is kept, since rollover is by size.
  s.LogStart(std::string(HTTP_API_LOG_FOLDER_MAX, 'd'), hltNCSA, "soft", hlrSize, 4096, 3);
  fStandIn.GroupState(s.UrlGroupID(), &g);
  EXPECT_TRUE(g.LoggingSet);
  EXPECT_EQ(g.LogFields, HTTP_API_ALL_LOG_FIELDS);  // NCSA logs every field
  EXPECT_EQ(g.LogRolloverSize, 4096u);
  // A second LogStart replaces the settings with no LogStop in between. W3C honours the field mask
  // 3, and daily rollover drops the size.
  s.LogStart(fDir, hltW3C, "soft", hlrDaily, 4096, 3);
  fStandIn.GroupState(s.UrlGroupID(), &g);
  EXPECT_EQ(g.LogFields, 3u);
  EXPECT_EQ(g.LogRolloverSize, 0u);  // only for size rollover
  EXPECT_EQ(g.LogFolder, fDir);
  r.Auth = {{hasSuccess, hasBasic, "D", "bob"}};
  THttpApiStandInAnswer a = fStandIn.Call(r);
  EXPECT_TRUE(a.Logged);
  // The stem is the path without the query, so "?q=1" is left out.
  EXPECT_EQ(a.LogUriStem, "/root/who");
  EXPECT_EQ(a.LogMethod, "GET");
  EXPECT_EQ(a.LogHost, "h");
  EXPECT_EQ(a.LogUserAgent, "ua");
  EXPECT_EQ(a.LogReferrer, "ref");
  EXPECT_EQ(a.LogClientIp, "127.0.0.1");
  EXPECT_EQ(a.LogUserName, "D\\bob");
  EXPECT_EQ(a.LogServerName, "Dravone Tabrix (Linux)");
  EXPECT_EQ(a.LogStatus, 200);
  EXPECT_EQ(a.LogVerb, uint32_t(hvGET));
  s.LogStop();
  EXPECT_FALSE(fStandIn.Call(r).Logged);
}

TEST_F(HttpApiServerTest, ClonesShareTheQueue) {
  {
    THttpApiServer bare(true, "", nullptr, nullptr, "", sApi);
    // Clone starts threads that would call the handler, so before one is set it does nothing and
    // the count stays 0.
    bare.Clone(3);  // no handler yet: no clone
    EXPECT_EQ(bare.Clones(), 0);
    bare.SetOnRequest([](THttpServerRequest&) { return 200u; });
    bare.Clone(0);
    EXPECT_EQ(bare.Clones(), 0);
    // A request beyond the limit is cut down to HTTP_API_MAX_CLONES instead of failing.
    bare.Clone(300);
    EXPECT_EQ(bare.Clones(), HTTP_API_MAX_CLONES);
  }
  std::mutex lock;
  std::set<std::thread::id> threads;
  std::atomic<int> inside{0}, most{0};
  std::atomic<int> started{0};
  THttpApiServer& s = Serve(
      [&](THttpServerRequest&) {
        int now = ++inside;
        // Raises the maximum to now unless another thread has already stored a higher one. A
        // failed exchange reloads m, so the comparison is repeated with the fresh value.
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
        }
        // The pause holds requests inside the handler long enough to overlap; without it one
        // thread might serve all twelve and the checks below would fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        inside--;
        std::lock_guard l(lock);
        threads.insert(std::this_thread::get_id());
        return 200u;
      },
      3, [&](THttpApiServer& srv) { srv.SetOnHttpThreadStart([&](TKavThread*) { started++; }); });
  EXPECT_EQ(s.Clones(), 3);
  EXPECT_TRUE(s.Api().HasAPI2());
  std::vector<uint64_t> ids;
  // The requests are injected without waiting in between, so that several lie in the queue
  // together. Using Call here would serve them one by one.
  for (int i = 0; i < 12; i++) {
    THttpApiStandInRequest r = Get("/root/" + std::to_string(i));
    ids.push_back(fStandIn.Inject(&r));
  }
  for (uint64_t id : ids) {
    THttpApiStandInAnswer a;
    ASSERT_TRUE(fStandIn.WaitAnswer(id, 10000, &a));
    EXPECT_EQ(a.Status, 200);
  }
  EXPECT_GT(most.load(), 1);
  // Three clones and the server's own thread each ran the start callback.
  EXPECT_EQ(started.load(), 4);
  std::lock_guard l(lock);
  EXPECT_GT(threads.size(), 1u);
}

TEST_F(HttpApiServerTest, UrlRegistrationAndReservations) {
  // Never started: URLs can be registered and removed without any thread taking requests.
  THttpApiServer s(true, "", nullptr, nullptr, "", sApi);
  EXPECT_EQ(s.AddUrl("root", "888", false, "+"), 0);
  EXPECT_EQ(s.AddUrl("root", "888", false, "+"), int(HTTPAPI_ERROR_ALREADY_EXISTS));
  // Without a domain no prefix can be built, so the answer is -1. A refusal by the provider gives
  // its own positive code instead, as in the line above.
  EXPECT_EQ(s.AddUrl("root", "888", false, ""), -1);
  EXPECT_EQ(s.AddUrl("/api/", "889", true, "*"), 0);
  EXPECT_EQ(s.RegisteredUrl(), "http://+:888/root/,https://*:889/api/");
  EXPECT_EQ(s.RemoveUrl("never", "888", false, "+"), -1);
  EXPECT_EQ(s.RemoveUrl("root", "888", false, "+"), 0);
  EXPECT_EQ(s.RegisteredUrl(), "https://*:889/api/");

  fStandIn.SetAdministrator(false);
  EXPECT_EQ(s.AddUrl("other", "888", false, "+"), int(HTTPAPI_ERROR_ACCESS_DENIED));
  // Asking AddUrl to make the reservation first does not help, because making one needs
  // administrator rights as well.
  EXPECT_EQ(s.AddUrl("other", "888", false, "+", true), int(HTTPAPI_ERROR_ACCESS_DENIED));
  EXPECT_EQ(THttpApiServer::AddUrlAuthorize("other", "888", false, "+", false, sApi),
            "HttpSetServiceConfiguration failed: 00000005 (5)");
  // AddUrlAuthorize reports failures as text and returns an empty string on success, so a caller
  // must test the result and not wait for an exception.
  EXPECT_EQ(THttpApiServer::AddUrlAuthorize("other", "888", false, "", false, sApi),
            "Invalid parameters");
  fStandIn.SetAdministrator(true);
  EXPECT_EQ(THttpApiServer::AddUrlAuthorize("other", "888", false, "+", false, sApi), "");
  // Reserving the same prefix again counts as success, so a setup step may be repeated.
  EXPECT_EQ(THttpApiServer::AddUrlAuthorize("other", "888", false, "+", false, sApi), "");
  std::string descriptor;
  ASSERT_TRUE(fStandIn.Reservation("http://+:888/other/", &descriptor));
  // Reserved for this account only, never for everyone.
  EXPECT_EQ(descriptor, "D:(A;;GA;;;UID-" + std::to_string(geteuid()) + ")");
  fStandIn.SetAdministrator(false);
  // The call that was refused above now works without administrator rights, because the prefix is
  // reserved for this user.
  EXPECT_EQ(s.AddUrl("other", "888", false, "+"), 0);
  EXPECT_EQ(fStandIn.Initialized(HTTP_INITIALIZE_CONFIG), 0);  // every config mode closed
}

TEST_F(HttpApiServerTest, PropertiesOnVersion2AndVersion1) {
  THttpApiServer s(true, "", nullptr, nullptr, "", sApi);
  EXPECT_EQ(s.GetAPIVersion(), "HTTP API 2.0");
  EXPECT_EQ(s.HTTPQueueLength(), 1000u);
  s.SetHTTPQueueLength(5000);
  EXPECT_EQ(s.HTTPQueueLength(), 5000u);
  // 0 is kept as it is, and the nonzero values below 1024 tried here are raised to 1024; from 1024
  // on the value is stored unchanged.
  struct TCase {
    uint32_t set, read;
  } bandwidth[] = {{0, 0}, {100, 1024}, {1023, 1024}, {1024, 1024}, {1025, 1025}};
  for (const TCase& c : bandwidth) {
    s.SetMaxBandwidth(c.set);
    EXPECT_EQ(s.MaxBandwidth(), c.read) << c.set;
  }
  s.SetMaxConnections(10);
  EXPECT_EQ(s.MaxConnections(), 10u);
  s.SetTimeOutLimits(1, 2, 3, 4, 5, 150);
  THttpApiStandInGroup g;
  fStandIn.GroupState(s.UrlGroupID(), &g);
  // The fifth argument is the header wait and the sixth the lowest send rate. The different
  // numbers would reveal swapped arguments.
  EXPECT_EQ(g.Timeouts.HeaderWait, 5);
  EXPECT_EQ(g.Timeouts.MinSendRate, 150u);
  // The queue is named after the session ID, or as asked.
  char name[17];
  // Sixteen hex digits and the terminating zero fill the 17 characters. The digits are upper case
  // and padded with zeros, and the lookup needs that exact form.
  snprintf(name, sizeof name, "%016llX", (unsigned long long)s.ServerSessionID());
  EXPECT_NE(fStandIn.QueueByName(name), nullptr);
  THttpApiServer named(true, "MyQueue", nullptr, nullptr, "", sApi);
  EXPECT_NE(fStandIn.QueueByName("MyQueue"), nullptr);
  // The name is still held by the server above, so a second queue with it cannot be created and
  // the constructor throws.
  EXPECT_THROW(THttpApiServer(true, "MyQueue", nullptr, nullptr, "", sApi), EHttpApiServer);

  TStandIn v1("v1");
  v1.SetAdministrator(true);
  THttpApiServer old(true, "", nullptr, nullptr, "", sV1);
  EXPECT_EQ(old.GetAPIVersion(), "HTTP API 1.0");
  // On version 1.0 reading a property gives 0, whereas setting one throws. Code that must know the
  // difference should ask HasAPI2.
  EXPECT_EQ(old.HTTPQueueLength(), 0u);
  EXPECT_EQ(old.MaxConnections(), 0u);
  try {
    old.SetMaxConnections(10);
    FAIL();
  } catch (const EHttpApiServer& e) {
    EXPECT_EQ(e.LastError(), int(HTTPAPI_ERROR_OLD_WIN_VERSION));
    // 1150 is 0x47E, and the provider has no text for it, so the message shows the hex form.
    EXPECT_STREQ(e.what(), "HttpSetUrlGroupProperty failed: 0000047E (1150)");
  }
  EXPECT_THROW(old.SetHTTPQueueLength(10), EHttpApiServer);
  EXPECT_THROW(old.SetMaxBandwidth(10), EHttpApiServer);
  EXPECT_THROW(old.LogStart(fDir), EHttpApiServer);
}

TEST_F(HttpApiServerTest, Version1ServesAndDestructionReleasesEverything) {
  TStandIn v1("v1");
  v1.SetAdministrator(true);
  {
    THttpApiServer old(true, "", nullptr, nullptr, "", sV1);
    EXPECT_EQ(old.AddUrl("root", "888", false, "+"), 0);
    old.SetOnRequest([](THttpServerRequest& c) {
      c.SetOutContent("v1");
      c.SetOutContentType("text/plain");
      return 200u;
    });
    // Some of these threads wait for a request that never comes, so the end of the scope also
    // tests that destruction wakes them.
    old.Clone(2);
    old.Start();
    THttpApiStandInAnswer a = v1.Call(Get("/root/x"));
    EXPECT_EQ(a.Body, "v1");
    EXPECT_FALSE(a.Logged);
  }
  // Destruction woke every waiting thread and gave everything back.
  EXPECT_EQ(v1.OpenQueues(), 0);
  // Each initialization of the provider must be matched by a termination, and 0 means that none is
  // left open.
  EXPECT_EQ(v1.Initialized(HTTP_INITIALIZE_SERVER), 0);
  THttpApiStandInRequest r = Get("/root/x");
  EXPECT_EQ(v1.Inject(&r), 0u);  // no prefix left

  // The same check for version 2.0, with four clones waiting in the queue when the server is
  // destroyed.
  Serve([](THttpServerRequest&) { return 200u; }, 4);
  EXPECT_EQ(fStandIn.Call(Get("/root/x")).Status, 200);
  fServer.reset();
  EXPECT_EQ(fStandIn.OpenQueues(), 0);
  EXPECT_EQ(fStandIn.Initialized(HTTP_INITIALIZE_SERVER), 0);
}

}  // namespace
}  // namespace kav
