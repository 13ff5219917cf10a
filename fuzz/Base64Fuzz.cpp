// Base64 and hex decoders on arbitrary text: no crash, no over-read, and
// whatever decodes re-encodes to text that decodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/KavEncoding.h"

using namespace kav;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  RawByteString bytes;
  const bool ok = Base64Decode(text, bytes);
  if (ok != IsBase64Text(text) && !text.empty()) std::abort();
  if (ok) {
    if (bytes.size() != Base64DecodedLength(text.data(), text.size())) std::abort();
    RawByteString again;
    if (!Base64Decode(Base64Encode(bytes), again) || again != bytes) std::abort();
  } else if (!bytes.empty()) {
    std::abort();  // a failed decoding never hands out bytes
  }
  RawByteString uri;
  if (Base64UriDecode(text, uri)) {
    RawByteString again;
    if (!Base64UriDecode(Base64UriEncode(uri), again) || again != uri) std::abort();
  }
  RawByteString hex;
  if (HexDecode(std::string_view(text), hex) && HexEncode(hex).size() != text.size()) std::abort();
  // The buffer form reads at most 2*count digits of a zero-terminated text.
  std::string buf(size / 2 + 1, '\0');
  HexDecode(text.c_str(), buf.data(), size / 2);
  return 0;
}
