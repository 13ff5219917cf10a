// What a handler and a client hand the kernel-mode server: answer header
// lines and Range values. The conversions must never crash or read past the
// text they are given, and what they produce must point inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "net/KavHttpApiMapping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kav;
  // A copy of exactly `size` bytes, so that a read past the end is reported.
  std::unique_ptr<char[]> copy(new char[size ? size : 1]);
  for (size_t i = 0; i < size; i++) copy[i] = char(data[i]);
  std::string_view input(copy.get(), size);
  auto inside = [&](const char* p, size_t n) {
    return n == 0 || (p >= input.data() && p + n <= input.data() + input.size());
  };

  THttpApiByteRange range = HttpApiParseRange(input);
  if (!range.Ranged && (range.Start != 0 || range.Length != HTTP_BYTE_RANGE_TO_EOF)) abort();
  if (range.Ranged && range.Length == 0) abort();

  THttpApiAnswerHeaders headers;
  headers.AddLines(input);
  THttpApiResponse response{};
  headers.Fill(response);
  for (const THttpApiKnownHeader& h : response.KnownHeaders)
    if (!inside(h.pRawValue, h.RawValueLength)) abort();
  if (response.UnknownHeaderCount != headers.CustomCount()) abort();
  for (uint16_t i = 0; i < response.UnknownHeaderCount; i++) {
    const THttpApiUnknownHeader& h = response.pUnknownHeaders[i];
    if (!inside(h.pName, h.NameLength) || !inside(h.pRawValue, h.RawValueLength)) abort();
    for (uint16_t c = 0; c < h.NameLength; c++)
      if (h.pName[c] == '\r' || h.pName[c] == '\n') abort();
  }
  return 0;
}
