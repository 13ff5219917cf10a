// Request heads from the network, handed to the parser as exact-size slices
// (no terminating zero): it must never crash, read past the slice or accept a
// head that breaks its own limits, whatever the bytes.
//
// Input: byte 0 picks the limits (tight ones reach every bound) and whether a
// first line must match a prefix; byte 1 picks where the input is cut when it
// is fed in parts; the rest is the head. Beside the limits, a parse must not
// depend on what follows the head nor on what a reused head held before, a
// head cut short is only ever incomplete, and finding the end of the head
// piece by piece gives the place found in one pass.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "net/KavHttpRequestHead.h"

namespace {

using namespace kav;

// A heap copy of exactly the bytes of text: a read past its end is a fault.
class TSlice {
 public:
  explicit TSlice(std::string_view text) : fSize(text.size()), fData(new char[text.size() + !text.size()]) {
    std::memcpy(fData.get(), text.data(), text.size());
  }
  std::string_view View() const { return {fData.get(), fSize}; }

 private:
  size_t fSize;
  std::unique_ptr<char[]> fData;
};

THttpHeadResult Parse(std::string_view text, std::string_view prefix,
                      const THttpServerLimits& limits, THttpRequestHead& head) {
  TSlice slice(text);
  return ParseHttpRequestHead(slice.View(), prefix, limits, head);
}

bool SameHead(const THttpRequestHead& a, const THttpRequestHead& b) {
  return a.Command == b.Command && a.Method == b.Method && a.URL == b.URL &&
         a.Http11 == b.Http11 && a.Headers == b.Headers && a.ContentLength == b.ContentLength &&
         a.ContentType == b.ContentType && a.Chunked == b.Chunked &&
         a.ConnectionClose == b.ConnectionClose && a.ConnectionUpgrade == b.ConnectionUpgrade &&
         a.ConnectionKeepAlive == b.ConnectionKeepAlive && a.Expect100 == b.Expect100 &&
         a.AcceptEncoding == b.AcceptEncoding && a.ContentEncoding == b.ContentEncoding &&
         a.HeadLength == b.HeadLength;
}

void CheckComplete(const THttpRequestHead& head, size_t size, const THttpServerLimits& limits) {
  if (head.HeadLength == 0 || head.HeadLength > size || head.HeadLength > limits.MaxHeaderBytes)
    abort();
  if (head.Headers.size() > limits.MaxHeaderLines) abort();
  if (head.Chunked && head.ContentLength >= 0) abort();
  if (head.ContentLength > int64_t(limits.MaxBodyBytes)) abort();
  if (head.Method.empty() || head.URL.empty()) abort();
  for (const auto& line : head.Headers)
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) abort();
  for (char c : head.URL)
    if (uint8_t(c) <= ' ' || c == 0x7f) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t options = data[0];
  const uint8_t cut = data[1];
  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

  THttpServerLimits limits;
  if (options & 1) {
    limits.MaxHeaderBytes = 64;
    limits.MaxHeaderLines = 3;
    limits.MaxBodyBytes = 100;
  } else {
    limits.MaxHeaderBytes = 4096;
    limits.MaxHeaderLines = 16;
    limits.MaxBodyBytes = 1 << 20;
  }
  const std::string_view prefix = (options & 2) ? "TCPPREFIX" : "";

  THttpRequestHead head;
  const THttpHeadResult r = Parse(input, prefix, limits, head);
  switch (r) {
    case THttpHeadResult::Complete: {
      CheckComplete(head, input.size(), limits);
      // The head alone parses the same, into a head that held another
      // request before, and with other bytes behind it.
      THttpRequestHead reused;
      Parse("GET /x HTTP/1.1\r\nHost: a\r\nA: 1\r\nB: 2\r\n\r\n", {}, THttpServerLimits{}, reused);
      const std::string_view alone = input.substr(0, head.HeadLength);
      if (Parse(alone, prefix, limits, reused) != THttpHeadResult::Complete) abort();
      if (!SameHead(head, reused)) abort();
      std::string followed(alone);
      followed += "\r\n\r\nX";
      THttpRequestHead again;
      if (Parse(followed, prefix, limits, again) != THttpHeadResult::Complete) abort();
      if (!SameHead(head, again)) abort();
      // Cut short, it is incomplete.
      THttpRequestHead part;
      if (Parse(alone.substr(0, cut % head.HeadLength), prefix, limits, part) !=
          THttpHeadResult::NeedMore)
        abort();
      break;
    }
    case THttpHeadResult::NeedMore:
      if (input.size() > limits.MaxHeaderBytes) abort();
      break;
    case THttpHeadResult::Error:
      if (head.ErrorStatus != 400 && head.ErrorStatus != 413 && head.ErrorStatus != 431 &&
          head.ErrorStatus != 501)
        abort();
      break;
  }

  // The end of the head, found in one pass and piece by piece (each piece
  // grows the slice by up to `cut` bytes, as data arrives from a socket).
  size_t scan = 0;
  const size_t whole = FindHttpHeadEnd(TSlice(input).View(), scan);
  if (whole != std::string_view::npos && (whole > input.size() || whole == 0)) abort();
  const size_t step = size_t(cut % 16) + 1;
  scan = 0;
  size_t found = std::string_view::npos;
  for (size_t n = 0; found == std::string_view::npos; n += step) {
    const size_t len = n < input.size() ? n : input.size();
    found = FindHttpHeadEnd(TSlice(input.substr(0, len)).View(), scan);
    if (scan > len) abort();
    if (len == input.size()) break;
  }
  if (found != whole) abort();
  return 0;
}
