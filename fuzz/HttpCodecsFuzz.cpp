// Decodes arbitrary bytes with the HTTP content codecs (gzip and kavlz), with
// a small bound on the decoded size. Nothing may crash or exceed the bound;
// what decodes encodes and decodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "compress/KavHttpCodecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kav;
  static const bool bounded = [] {
    SetHttpCodecMaxDecodedSize(size_t(1) << 20);
    return true;
  }();
  (void)bounded;
  if (size == 0) return 0;
  THttpSocketCompress codec = data[0] & 1 ? &GZipHttpCodec : &KavLZHttpCodec;
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (codec(body, false).empty()) return 0;
  if (body.size() > HttpCodecMaxDecodedSize()) std::abort();
  std::string again = body;
  if (codec(again, true).empty() || codec(again, false).empty() || again != body) std::abort();
  return 0;
}
