// Request head parsing: the fields read, and every malformed or oversized
// head refused with its status.
#include <gtest/gtest.h>

#include <memory>

#include "net/KavHttpRequestHead.h"

namespace kav {
namespace {

// Forwards to ParseHttpRequestHead with the last arguments in another order: here limits come
// before prefix, there prefix comes before limits. The defaults let a test name just what it
// changes.
THttpHeadResult Parse(std::string_view data, THttpRequestHead& head,
                      const THttpServerLimits& limits = {}, std::string_view prefix = {}) {
  return ParseHttpRequestHead(data, prefix, limits, head);
}

TEST(HttpRequestHead, ReadsTheFields) {
  THttpRequestHead h;
  // The text opens with an empty line, which must be skipped before the request line. Spaces
  // around the length, a list in Connection and mixed case in the names are all deliberate
  // variations.
  std::string data =
      "\r\nPOST /root/x?a=1 HTTP/1.1\r\nHost: h\r\ncontent-length:  12 \r\n"
      "Content-Type: application/json; charset=utf-8\r\nConnection: keep-alive, Upgrade\r\n"
      "Accept-Encoding: gzip, kavlz\r\nContent-Encoding: kavlz\r\nRemoteIP: 6.6.6.6\r\n"
      "Expect: 100-continue\r\n\r\nbody follows";
  ASSERT_EQ(Parse(data, h), THttpHeadResult::Complete);
  EXPECT_EQ(h.Method, "POST");
  EXPECT_EQ(h.URL, "/root/x?a=1");
  EXPECT_EQ(h.Command, "POST /root/x?a=1 HTTP/1.1");
  EXPECT_TRUE(h.Http11);
  EXPECT_EQ(h.ContentLength, 12);
  EXPECT_EQ(h.ContentType, "application/json; charset=utf-8");
  // "keep-alive, Upgrade" is read as a list, so one Connection line sets both flags.
  EXPECT_TRUE(h.ConnectionUpgrade);
  EXPECT_TRUE(h.ConnectionKeepAlive);
  EXPECT_FALSE(h.ConnectionClose);
  EXPECT_TRUE(h.Expect100);
  EXPECT_EQ(h.AcceptEncoding, "gzip, kavlz");
  EXPECT_EQ(h.ContentEncoding, "kavlz");
  // HeadLength counts from the start of the data, the leading empty line included, so it is
  // directly the offset of the body.
  EXPECT_EQ(data.substr(h.HeadLength), "body follows");
  // The client's own RemoteIP line is dropped; the others stay as sent.
  ASSERT_EQ(h.Headers.size(), 7u);
  // The stored line keeps its case, double space and trailing space, although ContentLength was
  // read from it as 12.
  EXPECT_EQ(h.Headers[1], "content-length:  12 ");
  for (const auto& line : h.Headers) EXPECT_EQ(line.find("RemoteIP"), std::string::npos);

  THttpRequestHead h2;
  // Bare LF line ends are accepted, and HTTP/1.0 may come without a Host.
  ASSERT_EQ(Parse("GET / HTTP/1.0\n\n", h2), THttpHeadResult::Complete);
  EXPECT_FALSE(h2.Http11);
  EXPECT_TRUE(h2.Headers.empty());
  // -1 means that no length was sent, which keeps it apart from an explicit length of 0.
  EXPECT_EQ(h2.ContentLength, -1);
  ASSERT_EQ(
      Parse("GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:Chunked\r\nConnection: Close\r\n\r\n",
            h2),
      THttpHeadResult::Complete);
  // "Chunked" matches in any case and without a space after the colon.
  EXPECT_TRUE(h2.Chunked);
  EXPECT_TRUE(h2.ConnectionClose);
  // The content type is cut to 128 characters.
  ASSERT_EQ(
      Parse("GET / HTTP/1.1\r\nHost: x\r\nContent-Type: " + std::string(300, 't') + "\r\n\r\n", h2),
      THttpHeadResult::Complete);
  EXPECT_EQ(h2.ContentType.size(), 128u);
}

TEST(HttpRequestHead, RefusesBadHeads) {
  THttpServerLimits limits;
  // Low enough that the oversized cases below stay short: `many` has Host plus X0 to X5, 7 lines
  // against 5, and the 3000-byte value alone exceeds 2048 bytes.
  limits.MaxHeaderLines = 5;
  limits.MaxHeaderBytes = 2048;
  limits.MaxBodyBytes = 1000;
  std::string many = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 6; i++) many += "X" + std::to_string(i) + ": v\r\n";
  struct Case {
    // A std::string rather than a char pointer, because the NUL case needs its explicit length of
    // 35 bytes; a plain literal would end at the NUL.
    std::string head;
    uint32_t status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nA: b\rc\r\n\r\n", 400},                   // bare CR
      {std::string("GET / HTTP/1.1\r\nHost: x\r\nA: b\0c\r\n\r\n", 35), 400},  // NUL
      {"GET / HTTP/1.1\r\nHost: x\r\nA: b\r\n  folded\r\n\r\n", 400},          // obsolete folding
      {"GET / HTTP/1.1\r\nHost: x\r\nA : b\r\n\r\n", 400},                     // space before colon
      {"GET / HTTP/1.1\r\nHost: x\r\nnocolon\r\n\r\n", 400},
      {"GET /\r\n\r\n", 400},  // no version
      {"GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET / FTP/1.0\r\n\r\n", 400},
      {"G(T / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 12a\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000000000000000000\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n", 413},
      {many + "\r\n", 431},
      {"GET / HTTP/1.1\r\nHost: x\r\nA: " + std::string(3000, 'a') + "\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\nHost: x\r\nA: " + std::string(3000, 'a'),
       431},  // incomplete yet too large
  };
  for (const auto& c : cases) {
    // A fresh head for each case, so a status left by the previous refusal cannot satisfy the
    // check.
    THttpRequestHead h;
    EXPECT_EQ(Parse(c.head, h, limits), THttpHeadResult::Error) << c.head.substr(0, 60);
    EXPECT_EQ(h.ErrorStatus, c.status) << c.head.substr(0, 60);
  }
  THttpRequestHead h;
  // Equal duplicate lengths are fine.
  EXPECT_EQ(Parse("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", h,
                  limits),
            THttpHeadResult::Complete);
  // Without the final empty line a head still under the byte limit is unfinished, not malformed.
  EXPECT_EQ(Parse("GET / HTTP/1.1\r\nHost: x\r\n", h, limits), THttpHeadResult::NeedMore);
  // With a prefix set, the data must open with it on a line of its own; the same request without
  // it is refused below.
  EXPECT_EQ(Parse("PFX\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", h, limits, "PFX"),
            THttpHeadResult::Complete);
  EXPECT_EQ(Parse("GET / HTTP/1.1\r\nHost: x\r\n\r\n", h, limits, "PFX"), THttpHeadResult::Error);
}

// An exact-size heap copy: nothing readable lies past the end of the head.
THttpHeadResult ParseSlice(const std::string& text, THttpRequestHead& head,
                           const THttpServerLimits& limits) {
  // Parsing a std::string directly would leave its terminating NUL readable, hiding a read one
  // past the end; here a memory checker can report it. The copy is freed on return, so callers
  // read just the numbers HeadLength and ErrorStatus from the head afterwards.
  std::unique_ptr<char[]> copy(new char[text.size()]);
  text.copy(copy.get(), text.size());
  return ParseHttpRequestHead(std::string_view(copy.get(), text.size()), {}, limits, head);
}

TEST(HttpRequestHead, EachBoundAtItsLimitAndOnePast) {
  THttpServerLimits limits;
  limits.MaxHeaderBytes = 200;
  limits.MaxHeaderLines = 4;
  limits.MaxBodyBytes = 1000;
  // A head of exactly `bytes` bytes, final empty line included.
  auto headOf = [](size_t bytes) {
    std::string start = "GET / HTTP/1.1\r\nHost: x\r\nA: ";
    // The start takes 28 bytes and the ending 4, so headOf(200) pads with 168 letters. Below 32
    // bytes the unsigned subtraction would wrap.
    return start + std::string(bytes - start.size() - 4, 'a') + "\r\n\r\n";
  };
  auto linesOf = [](int lines) {
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
    // Starts at 1 because Host is already the first line: linesOf(4) adds L1 to L3. Even
    // linesOf(5) is 74 bytes, so the byte limit cannot be what refuses it.
    for (int i = 1; i < lines; i++) head += "L" + std::to_string(i) + ": v\r\n";
    // The client's RemoteIP line is dropped before counting.
    return head + "RemoteIP: 1.2.3.4\r\n\r\n";
  };
  auto lengthOf = [](int length) {
    return "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  struct Case {
    const char* bound;
    std::string atLimit, pastLimit;
    uint32_t status;
  } cases[] = {
      {"header bytes", headOf(200), headOf(201), 431},
      {"header lines", linesOf(4), linesOf(5), 431},
      {"content length", lengthOf(1000), lengthOf(1001), 413},
  };
  for (const auto& c : cases) {
    THttpRequestHead h;
    EXPECT_EQ(ParseSlice(c.atLimit, h, limits), THttpHeadResult::Complete) << c.bound;
    EXPECT_EQ(h.HeadLength, c.atLimit.size()) << c.bound;
    // The head that just completed is reused, so the refusal must set its status over the earlier
    // result.
    EXPECT_EQ(ParseSlice(c.pastLimit, h, limits), THttpHeadResult::Error) << c.bound;
    EXPECT_EQ(h.ErrorStatus, c.status) << c.bound;
  }
  // Incomplete heads: at the byte limit they wait for more, one past it they are refused.
  THttpRequestHead h;
  // 200 bytes cut inside the header value, with no end of head in sight. One more letter makes
  // 201, and the refusal comes without waiting for that end.
  std::string partial = headOf(300).substr(0, 200);
  EXPECT_EQ(ParseSlice(partial, h, limits), THttpHeadResult::NeedMore);
  EXPECT_EQ(ParseSlice(partial + "a", h, limits), THttpHeadResult::Error);
  EXPECT_EQ(h.ErrorStatus, 431u);
}

TEST(HttpRequestHead, HostAndFramingRules) {
  // HTTP/1.1 needs exactly one Host in any case, HTTP/1.0 may omit it but not repeat it, and
  // chunked framing is refused for HTTP/1.0.
  struct Case {
    const char* head;
    THttpHeadResult result;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", THttpHeadResult::Error},
      {"GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", THttpHeadResult::Error},
      {"GET / HTTP/1.1\r\nhOST: a\r\n\r\n", THttpHeadResult::Complete},
      {"GET / HTTP/1.0\r\n\r\n", THttpHeadResult::Complete},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", THttpHeadResult::Error},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", THttpHeadResult::Error},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
       THttpHeadResult::Complete},
  };
  for (const auto& c : cases) {
    THttpRequestHead h;
    EXPECT_EQ(ParseSlice(c.head, h, {}), c.result) << c.head;
    if (c.result == THttpHeadResult::Error) {
      EXPECT_EQ(h.ErrorStatus, 400u) << c.head;
    }
  }
}

TEST(HttpRequestHead, EndFoundOnceWhenDataTrickles) {
  const std::string head = "GET /a HTTP/1.1\r\nHost: x\r\nA: b\r\n\r\nNEXT";
  for (std::string end : {"\r\n\r\n", "\n\n", "\n\r\n"}) {
    std::string data = "GET /a HTTP/1.1\r\nHost: x" + end + "X";
    // The offset just past the empty line; the final X stands for the first byte after the head.
    size_t expected = data.size() - 1;
    // Starts at 0 for each new text and is then handed from call to call as the data grows, so an
    // ending split between two calls must still be found.
    size_t scan = 0;
    // Feeds one byte more each time. For "\n\n" the head is 26 bytes: lengths 1 to 25 must give
    // npos and 26 must give 26.
    for (size_t n = 1; n < data.size(); n++) {
      size_t found = FindHttpHeadEnd(std::string_view(data).substr(0, n), scan);
      EXPECT_EQ(found, n >= expected ? expected : std::string_view::npos) << n;
    }
  }
  size_t scan = 0;
  // Given all at once, the end is still found before the 4 bytes of "NEXT".
  EXPECT_EQ(FindHttpHeadEnd(head, scan), head.size() - 4);
}

}  // namespace
}  // namespace kav
