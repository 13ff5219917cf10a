/*
 * Converts between UTF-8 and UTF-16 around one strict decoder, Utf8NextCodePoint. Conversion,
 * counting and validation loop over it and stop where it reports an invalid sequence; the first
 * two pass over plain ASCII eight bytes at a time. Utf16ToUtf8Buffer goes the other way, joining
 * surrogate pairs before it encodes them. The whole-string functions size their result for the
 * worst case, convert, then shrink it to the length returned.
 */
#include "core/KavUnicode.h"

#include <cstring>

namespace kav {
namespace {

// Continuation bytes announced by a lead byte; -1 for bytes that cannot lead.
constexpr int ExtraBytes(uint8_t lead) {
  if (lead < 0x80) return 0;
  if (lead < 0xC0) return -1;
  if (lead < 0xE0) return 1;
  if (lead < 0xF0) return 2;
  if (lead < 0xF8) return 3;
  if (lead < 0xFC) return 4;
  if (lead < 0xFE) return 5;
  return -1;
}

// Smallest code point that needs 1+extra bytes: below it the form is overlong.
constexpr uint32_t MinimumForLength[6] = {0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
constexpr uint32_t MaxCodePoint = 0x10FFFF;

// Tests bit 7 of eight bytes at once, so byte order does not matter. The caller must have eight
// readable bytes at p; memcpy spares it any alignment rule.
inline bool HasHighBit8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return (w & 0x8080808080808080ull) != 0;
}

}  // namespace

uint32_t Utf8NextCodePoint(const char*& p, const char* end) {
  const uint8_t lead = uint8_t(*p);
  const int extra = ExtraBytes(lead);
  if (extra == 0) {
    ++p;
    return lead;
  }
  // The sequence takes extra + 1 bytes, so a three-byte lead with only two bytes left is refused
  // before anything past the end is read.
  if (extra < 0 || end - p <= extra) return InvalidCodePoint;
  // Five- and six-byte forms are recognised so that they stop the decoding
  // like any other invalid sequence: every value they encode is above U+10FFFF.
  uint32_t value = lead & (0x7Fu >> (extra + 1));
  // Reads through p[i] and moves p only after all checks pass, which keeps it unchanged on
  // failure. For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
  for (int i = 1; i <= extra; ++i) {
    const uint8_t c = uint8_t(p[i]);
    if ((c & 0xC0) != 0x80) return InvalidCodePoint;
    value = (value << 6) | (c & 0x3F);
  }
  // C0 80 gives 0, below the two-byte minimum of 0x80, and is refused as overlong. Surrogate
  // values pass: ED A0 80 gives 0xD800, so lone surrogates written by Utf16ToUtf8Buffer can be
  // read back.
  if (value < MinimumForLength[extra] || value > MaxCodePoint) return InvalidCodePoint;
  p += extra + 1;
  return value;
}

size_t Utf8EncodeCodePoint(char* dest, uint32_t c) {
  if (c < 0x80) {
    dest[0] = char(c);
    return 1;
  }
  if (c < 0x800) {
    dest[0] = char(0xC0 | (c >> 6));
    dest[1] = char(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    dest[0] = char(0xE0 | (c >> 12));
    dest[1] = char(0x80 | ((c >> 6) & 0x3F));
    dest[2] = char(0x80 | (c & 0x3F));
    return 3;
  }
  if (c <= MaxCodePoint) {
    dest[0] = char(0xF0 | (c >> 18));
    dest[1] = char(0x80 | ((c >> 12) & 0x3F));
    dest[2] = char(0x80 | ((c >> 6) & 0x3F));
    dest[3] = char(0x80 | (c & 0x3F));
    return 4;
  }
  return 0;
}

size_t Utf8ToUtf16(char16_t* dest, size_t capacity, const char* source, size_t length) {
  if (capacity == 0) return 0;
  if (source == nullptr) {
    dest[0] = 0;
    return 0;
  }
  if (length == 0) length = std::strlen(source);
  const char* p = source;
  const char* end = source + length;
  char16_t* d = dest;
  char16_t* const dEnd = dest + capacity - 1;  // room for the terminating zero
  while (p < end && d < dEnd) {
    // Runs of ASCII are copied eight bytes at a time.
    while (end - p >= 8 && dEnd - d >= 8 && !HasHighBit8(p)) {
      for (int i = 0; i < 8; ++i) d[i] = char16_t(uint8_t(p[i]));
      p += 8;
      d += 8;
    }
    if (p >= end || d >= dEnd) break;
    const uint32_t c = Utf8NextCodePoint(p, end);
    if (c == InvalidCodePoint) break;
    if (c < 0x10000) {
      *d++ = char16_t(c);
    } else {
      // Stops before writing half a pair. U+1F600 gives v = 0xF600, hence the units D83D and DE00.
      if (dEnd - d < 2) break;
      const uint32_t v = c - 0x10000;
      *d++ = char16_t(0xD800 + (v >> 10));
      *d++ = char16_t(0xDC00 + (v & 0x3FF));
    }
  }
  *d = 0;
  return size_t(d - dest);
}

size_t Utf8CodePointCount(const char* text, size_t length) {
  if (text == nullptr) return 0;
  const char* p = text;
  const char* end = text + length;
  size_t units = 0;
  while (p < end) {
    while (end - p >= 8 && !HasHighBit8(p)) {
      p += 8;
      units += 8;
    }
    if (p >= end) break;
    const uint32_t c = Utf8NextCodePoint(p, end);
    if (c == InvalidCodePoint) break;
    units += c < 0x10000 ? 1 : 2;
  }
  return units;
}

size_t Utf8CodePointCount(const char* text) {
  return text == nullptr ? 0 : Utf8CodePointCount(text, std::strlen(text));
}

size_t Utf16ToUtf8Buffer(char* dest, const char16_t* source, size_t count) {
  char* d = dest;
  for (size_t i = 0; i < count; ++i) {
    uint32_t c = source[i];
    if (c < 0x80) {
      *d++ = char(c);
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && source[i + 1] >= 0xDC00 &&
        source[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra increment skips the
      // low surrogate just used.
      c = 0x10000 + ((c - 0xD800) << 10) + (source[i + 1] - 0xDC00);
      ++i;
    }
    // A surrogate without its partner is kept as a three-byte unit.
    d += Utf8EncodeCodePoint(d, c);
  }
  return size_t(d - dest);
}

RawUTF8 Utf16ToUtf8(const char16_t* source, size_t count) {
  RawUTF8 result;
  if (source == nullptr || count == 0) return result;
  // Three bytes per unit are enough: a single unit needs at most three, and a pair needs four for
  // its two units.
  result.resize(Utf16ToUtf8MaxBytes(count));
  result.resize(Utf16ToUtf8Buffer(result.data(), source, count));
  return result;
}

KavUnicode Utf8ToKavUnicode(std::string_view text) {
  KavUnicode result;
  // Must return here, because Utf8ToUtf16 takes length 0 as a request to search for a zero byte,
  // which an empty view need not have.
  if (text.empty()) return result;
  // UTF-8 text yields at most one unit per byte, so its size plus the terminating zero always
  // fits.
  result.resize(text.size() + 1);
  result.resize(Utf8ToUtf16(result.data(), result.size(), text.data(), text.size()));
  return result;
}

RawUTF8 KavUnicodeToUtf8(std::u16string_view text) { return Utf16ToUtf8(text.data(), text.size()); }

RawUnicode Utf8ToRawUnicode(std::string_view text) {
  const KavUnicode units = Utf8ToKavUnicode(text);
  RawUnicode result;
  result.resize(units.size() * 2);
  for (size_t i = 0; i < units.size(); ++i) {
    // Splitting by value puts the low byte first whatever the byte order of the host.
    result[i * 2] = char(units[i] & 0xFF);
    result[i * 2 + 1] = char(units[i] >> 8);
  }
  return result;
}

RawUTF8 RawUnicodeToUtf8(std::string_view utf16le) {
  const size_t count = utf16le.size() / 2;
  KavUnicode units(count, u'\0');
  for (size_t i = 0; i < count; ++i)
    units[i] = char16_t(uint8_t(utf16le[i * 2]) | (uint8_t(utf16le[i * 2 + 1]) << 8));
  return Utf16ToUtf8(units.data(), count);
}

bool IsValidUtf8(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    if (Utf8NextCodePoint(p, end) == InvalidCodePoint) return false;
  }
  return true;
}

}  // namespace kav
