/*
 * Turns the bytes of a request head into a THttpRequestHead, or into an error status.
 * FindHttpHeadEnd first locates the empty line that ends the head, and parsing starts only once it
 * is there, so the line splitter can rely on finding every line end. The request line comes next,
 * then the header lines, which are stored and, for a few known names, interpreted. The checks that
 * need all the headers together, on framing, host and body size, run last. Nothing is remembered
 * between calls except what the caller holds in `scanFrom` and `head`.
 */
#include "net/KavHttpRequestHead.h"

#include <cstring>

#include "net/KavHttpText.h"

namespace kav {

namespace {

// A longer Content-Type value is cut, not refused; its full line stays in Headers.
constexpr size_t CONTENT_TYPE_MAX = 128;

THttpHeadResult Fail(THttpRequestHead& head, uint32_t status) {
  head.ErrorStatus = status;
  return THttpHeadResult::Error;
}

// RFC 9110 token characters.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the terminating zero of its string, so a NUL must be ruled out first.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// A line may hold neither a NUL nor a bare CR (an LF ends it).
bool HasForbiddenByte(std::string_view line) {
  return line.find('\0') != std::string_view::npos || line.find('\r') != std::string_view::npos;
}

bool ParseDecimal(std::string_view text, int64_t& value) {
  // 18 digits stay below 10^18, which fits an int64_t, so the loop needs no overflow test. A sign,
  // a space or an empty text is refused, and `value` is then left alone.
  if (text.empty() || text.size() > 18) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  value = v;
  return true;
}

}  // namespace

// The end is an LF directly followed by LF or CRLF, so heads with bare LF line ends are accepted
// too. In "GET / HTTP/1.1\r\n\r\n" the first LF is at 15, CRLF follows at 16, and the result is
// 18.
size_t FindHttpHeadEnd(std::string_view data, size_t& scanFrom) noexcept {
  // Leading empty lines are skipped by the parser; they do not end a head.
  size_t start = 0;
  while (start < data.size() && (data[start] == '\r' || data[start] == '\n')) start++;
  size_t i = scanFrom > start ? scanFrom : start;
  for (;;) {
    const void* hit = i < data.size() ? memchr(data.data() + i, '\n', data.size() - i) : nullptr;
    if (hit == nullptr) {
      // An end marker starts with LF and is at most 3 bytes long: only the
      // last 2 bytes can start one that is still incomplete.
      scanFrom = data.size() >= start + 2 ? data.size() - 2 : start;
      return std::string_view::npos;
    }
    size_t nl = static_cast<const char*>(hit) - data.data();
    size_t next = nl + 1;
    if (next < data.size() && data[next] == '\n') return next + 1;
    if (next + 1 < data.size() && data[next] == '\r' && data[next + 1] == '\n') return next + 2;
    // This LF only ended a line; the search resumes just behind it.
    i = next;
  }
}

// `head` may be reused from one request to the next. Command, Method, URL and Headers are not
// cleared on entry, so they describe this request only after Complete.
THttpHeadResult ParseHttpRequestHead(std::string_view data, std::string_view tcpPrefix,
                                     const THttpServerLimits& limits, THttpRequestHead& head) {
  head.ContentLength = -1;
  head.ContentType.clear();
  head.Chunked = head.ConnectionClose = head.ConnectionUpgrade = false;
  head.ConnectionKeepAlive = head.Expect100 = head.Http11 = false;
  head.AcceptEncoding.clear();
  head.ContentEncoding.clear();
  head.ErrorStatus = 0;
  head.HeadLength = 0;

  size_t scan = 0;
  size_t end = FindHttpHeadEnd(data, scan);
  if (end == std::string_view::npos) {
    // An unfinished head already above the cap is refused now instead of waiting for an end that
    // could not be accepted.
    if (data.size() > limits.MaxHeaderBytes) return Fail(head, 431);
    return THttpHeadResult::NeedMore;
  }
  if (end > limits.MaxHeaderBytes) return Fail(head, 431);

  size_t pos = 0;
  while (data[pos] == '\r' || data[pos] == '\n') pos++;
  // Next line, without its end; empty at the end of the head.
  auto nextLine = [&]() {
    // No test for npos is needed: the head is known to hold an empty line, and reading stops there
    // at the latest.
    size_t nl = data.find('\n', pos);
    std::string_view line = data.substr(pos, nl - pos);
    pos = nl + 1;
    // One CR is removed; a second one stays in the line and is caught by HasForbiddenByte.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };

  std::string_view line = nextLine();
  if (!tcpPrefix.empty()) {
    if (line != tcpPrefix) return Fail(head, 400);
    line = nextLine();
  }
  if (line.empty() || HasForbiddenByte(line)) return Fail(head, 400);
  head.Command.assign(line);
  // Single spaces separate the three parts. In "GET /a HTTP/1.1" `sp1` is 3 and, within the rest,
  // `sp2` is 2; a doubled space would put `sp2` at 0 and is refused.
  size_t sp1 = line.find(' ');
  if (sp1 == 0 || sp1 == std::string_view::npos) return Fail(head, 400);
  std::string_view method = line.substr(0, sp1);
  for (char c : method)
    if (!IsTokenChar(uint8_t(c))) return Fail(head, 400);
  std::string_view rest = line.substr(sp1 + 1);
  size_t sp2 = rest.find(' ');
  if (sp2 == 0 || sp2 == std::string_view::npos) return Fail(head, 400);
  std::string_view url = rest.substr(0, sp2);
  for (char c : url)
    if (uint8_t(c) <= ' ' || c == 0x7f) return Fail(head, 400);
  std::string_view version = rest.substr(sp2 + 1);
  if (!StartsWithNoCase(version, "HTTP/1.")) return Fail(head, 400);
  head.Http11 = StartsWithNoCase(version, "HTTP/1.1");
  head.Method.assign(method);
  head.URL.assign(url);

  size_t count = 0;
  bool lengthSeen = false;
  bool transferSeen = false;
  int hosts = 0;
  for (;;) {
    line = nextLine();
    if (line.empty()) break;
    if (HasForbiddenByte(line)) return Fail(head, 400);
    // Obsolete line folding would let one header hide inside another.
    if (line[0] == ' ' || line[0] == '\t') return Fail(head, 400);
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return Fail(head, 400);
    std::string_view name = line.substr(0, colon);
    for (char c : name)
      if (!IsTokenChar(uint8_t(c))) return Fail(head, 400);
    std::string_view value = TrimSpaces(line.substr(colon + 1));
    // The transport adds the peer address itself: a client's own is dropped.
    if (SameTextNoCase(name, "RemoteIP")) continue;
    if (++count > limits.MaxHeaderLines) return Fail(head, 431);
    // Strings left from an earlier request are overwritten, which reuses their memory; the resize
    // after the loop drops the surplus.
    if (count > head.Headers.size())
      head.Headers.emplace_back(line);
    else
      head.Headers[count - 1].assign(line);
    // Sorting by name length first leaves at most one text comparison of the name per header here.
    switch (name.size()) {
      case 4:
        if (SameTextNoCase(name, "Host")) hosts++;
        break;
      case 6:
        if (SameTextNoCase(name, "Expect") && SameTextNoCase(value, "100-continue"))
          head.Expect100 = true;
        break;
      case 10:
        if (SameTextNoCase(name, "Connection")) {
          size_t p = 0;
          // `<=` is needed to end cleanly: the last token sets `p` to size + 1. For "keep-alive,
          // Upgrade" (19 bytes) `p` goes 0, 11, 20. An empty value gives one empty token, which
          // matches nothing.
          while (p <= value.size()) {
            size_t comma = value.find(',', p);
            if (comma == std::string_view::npos) comma = value.size();
            std::string_view token = TrimSpaces(value.substr(p, comma - p));
            if (SameTextNoCase(token, "close"))
              head.ConnectionClose = true;
            else if (SameTextNoCase(token, "upgrade"))
              head.ConnectionUpgrade = true;
            else if (SameTextNoCase(token, "keep-alive"))
              head.ConnectionKeepAlive = true;
            p = comma + 1;
          }
        }
        break;
      case 12:
        if (SameTextNoCase(name, "Content-Type"))
          head.ContentType.assign(value.substr(0, CONTENT_TYPE_MAX));
        break;
      case 14:
        if (SameTextNoCase(name, "Content-Length")) {
          int64_t len;
          if (!ParseDecimal(value, len)) return Fail(head, 400);
          // Repeated lengths pass if they agree as numbers, so "5" and "05" are the same; two
          // different ones leave the end of the body undecided.
          if (lengthSeen && len != head.ContentLength) return Fail(head, 400);
          lengthSeen = true;
          head.ContentLength = len;
        }
        break;
      case 15:
        if (SameTextNoCase(name, "Accept-Encoding")) head.AcceptEncoding.assign(value);
        break;
      case 16:
        if (SameTextNoCase(name, "Content-Encoding")) head.ContentEncoding.assign(value);
        break;
      case 17:
        if (SameTextNoCase(name, "Transfer-Encoding")) {
          // Chunked is the one transfer coding the body reader knows, so "gzip, chunked" is
          // refused as well as a second such header.
          if (transferSeen || !SameTextNoCase(value, "chunked")) return Fail(head, 501);
          transferSeen = true;
          head.Chunked = true;
        }
        break;
      default:
        break;
    }
  }
  head.Headers.resize(count);
  // Both framings at once is how requests get smuggled past a proxy.
  if (lengthSeen && transferSeen) return Fail(head, 400);
  // An HTTP/1.1 request names exactly one host; HTTP/1.0 has no chunked
  // coding, so a peer sending it frames the body in a way we cannot trust.
  if (head.Http11 ? hosts != 1 : hosts > 1) return Fail(head, 400);
  if (transferSeen && !head.Http11) return Fail(head, 400);
  // Refuses an announced size before any of the body is read. A chunked body has no length here
  // (-1) and is measured while it arrives.
  if (head.ContentLength > 0 && uint64_t(head.ContentLength) > limits.MaxBodyBytes)
    return Fail(head, 413);
  // Counted from the start of `data`, so empty lines skipped in front are included; the body
  // begins at this offset.
  head.HeadLength = end;
  return THttpHeadResult::Complete;
}

}  // namespace kav
