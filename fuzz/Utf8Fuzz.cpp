// UTF-8 and UTF-16 conversions on arbitrary input: decoding never writes past
// the capacity, the count matches the decoding, valid UTF-8 comes back
// unchanged, and UTF-16 -> UTF-8 -> UTF-16 gives the units back, lone
// surrogates included.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/KavUnicode.h"

using namespace kav;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* bytes = reinterpret_cast<const char*>(data);
  const size_t capacity = data[0] % 32 + 1;
  std::unique_ptr<char16_t[]> small(new char16_t[capacity]);
  const size_t n = Utf8ToUtf16(small.get(), capacity, bytes, size);
  if (n >= capacity || small[n] != 0) std::abort();
  const KavUnicode all = Utf8ToKavUnicode(std::string_view(bytes, size));
  if (all.size() != Utf8CodePointCount(bytes, size)) std::abort();
  // Valid UTF-8 comes back byte for byte (surrogates written as three-byte
  // forms, 0xED leads, may come back paired, so they are left out).
  if (IsValidUtf8(std::string_view(bytes, size)) && !std::memchr(bytes, 0xED, size) &&
      KavUnicodeToUtf8(all) != std::string_view(bytes, size))
    std::abort();

  const size_t count = size / 2;
  std::u16string units(count, u'\0');
  std::memcpy(units.data(), data, count * 2);
  const RawUTF8 utf8 = KavUnicodeToUtf8(units);
  if (utf8.size() > Utf16ToUtf8MaxBytes(count)) std::abort();
  if (Utf8ToKavUnicode(utf8) != units) std::abort();
  return 0;
}
