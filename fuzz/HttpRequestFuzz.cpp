// Request heads from the network: the parser must never crash, read out of
// bounds or accept a head that breaks its own limits, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/KavHttpRequestHead.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kav;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  THttpServerLimits limits;
  limits.MaxHeaderBytes = 4096;
  limits.MaxHeaderLines = 16;
  limits.MaxBodyBytes = 1 << 20;
  THttpRequestHead head;
  THttpHeadResult r = ParseHttpRequestHead(input, {}, limits, head);
  if (r == THttpHeadResult::Complete) {
    if (head.HeadLength == 0 || head.HeadLength > size || head.HeadLength > limits.MaxHeaderBytes)
      abort();
    if (head.Headers.size() > limits.MaxHeaderLines) abort();
    if (head.Chunked && head.ContentLength >= 0) abort();
    if (head.ContentLength > int64_t(limits.MaxBodyBytes)) abort();
    if (head.Method.empty() || head.URL.empty()) abort();
    for (const auto& line : head.Headers)
      if (line.find('\r') != std::string::npos || line.find('\n') != std::string::npos) abort();
  }
  // Fed in two parts, the end of the head is found at the same place.
  size_t scan = 0;
  size_t whole = FindHttpHeadEnd(input, scan);
  scan = 0;
  size_t half = FindHttpHeadEnd(input.substr(0, size / 2), scan);
  size_t resumed = FindHttpHeadEnd(input, scan);
  if (resumed != whole) abort();
  if (half != std::string_view::npos && half != whole) abort();
  return 0;
}
