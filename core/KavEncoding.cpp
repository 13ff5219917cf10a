/*
 * Converts bytes to and from hexadecimal and Base64 text, and encodes, decodes and walks URL
 * parameters. The work is driven by constant lookup tables, two of them built here at compile
 * time, and the functions share no changing state. String versions size their result up front and
 * mostly wrap the raw-buffer versions, whose callers must provide enough room. The URL cursor
 * functions build on one another, from name and value up to typed parameters, and expect
 * zero-terminated text.
 */
#include "core/KavEncoding.h"

#include <cstring>

#include "core/KavCase.h"
#include "core/KavNumbers.h"

namespace kav {
namespace {

// Base64 of every 12-bit value: two output characters per lookup.
constexpr std::array<std::array<char, 2>, 4096> MakeBase64Pairs() {
  // Entry i holds the characters for its upper and lower six bits, so encoding three bytes takes
  // two lookups instead of four.
  std::array<std::array<char, 2>, 4096> t{};
  for (int i = 0; i < 4096; ++i)
    t[i] = {detail::Base64Alphabet[i >> 6], detail::Base64Alphabet[i & 63]};
  return t;
}
constexpr std::array<std::array<char, 2>, 4096> Base64Pairs = MakeBase64Pairs();

// Base64 digit values pre-shifted for each of the four positions of a group;
// "=" and foreign characters set the Invalid bit instead.
constexpr uint32_t Base64Invalid = 1u << 24;
// The shifts for positions 0 to 3 are 18, 12, 6 and 0. "B" has the value 1, so it gives 1 << 18 in
// the first position and 1 in the last; or-ing four entries yields the 24 bits of a group. The
// Invalid bit lies just above them and cannot mix with data.
constexpr std::array<std::array<uint32_t, 256>, 4> MakeBase64Shifted() {
  std::array<std::array<uint32_t, 256>, 4> t{};
  for (int pos = 0; pos < 4; ++pos)
    for (int c = 0; c < 256; ++c) {
      const uint8_t v = Base64ValueTable[c];
      t[pos][c] = v < 64 ? uint32_t(v) << (18 - 6 * pos) : Base64Invalid;
    }
  return t;
}
constexpr std::array<std::array<uint32_t, 256>, 4> Base64Shifted = MakeBase64Shifted();

inline bool IsBase64Digit(char c) { return Base64ValueTable[uint8_t(c)] < 64; }

// Returns 0 to 255, or -1 for a bad digit. The second character is read only if the first is
// valid, so a terminating zero in first place stops the read.
inline int HexPair(const char* p) {
  const uint8_t hi = HexValueTable[uint8_t(p[0])];
  if (hi > 15) return -1;
  const uint8_t lo = HexValueTable[uint8_t(p[1])];
  if (lo > 15) return -1;
  return hi << 4 | lo;
}

}  // namespace

// Writes two characters per byte and no terminating zero. The returned end position lets the
// caller append directly.
char* HexEncode(char* dest, const void* data, size_t length) {
  const uint8_t* b = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < length; ++i, dest += 2) std::memcpy(dest, HexPairTable[b[i]].data(), 2);
  return dest;
}

RawUTF8 HexEncode(const void* data, size_t length) {
  RawUTF8 r(length * 2, '\0');
  HexEncode(r.data(), data, length);
  return r;
}

RawUTF8 HexEncode(std::string_view data) { return HexEncode(data.data(), data.size()); }

// Decodes exactly byteCount bytes and ignores text after them. A null dest only checks the digits.
// On failure, the bytes before the bad digit have already been stored.
bool HexDecode(const char* hex, void* dest, size_t byteCount) {
  if (hex == nullptr) return byteCount == 0;
  uint8_t* d = static_cast<uint8_t*>(dest);
  for (size_t i = 0; i < byteCount; ++i, hex += 2) {
    // A zero byte is not a hex digit, so a short text stops here and is never over-read.
    const uint8_t hi = HexValueTable[uint8_t(hex[0])];
    if (hi > 15) return false;
    const uint8_t lo = HexValueTable[uint8_t(hex[1])];
    if (lo > 15) return false;
    if (d) d[i] = uint8_t(hi << 4 | lo);
  }
  return true;
}

bool HexDecode(std::string_view hex, RawByteString& bytes) {
  if (hex.size() % 2 != 0) return false;
  // Decoded into a local string, so that bytes keeps its old content when a bad digit turns up.
  RawByteString r;
  r.resize(hex.size() / 2);
  for (size_t i = 0; i < r.size(); ++i) {
    const int v = HexPair(hex.data() + i * 2);
    if (v < 0) return false;
    r[i] = char(v);
  }
  bytes = std::move(r);
  return true;
}

// Writes the last byte first: the bytes 01 02 become "0201". An integer stored in little-endian
// order thus reads as a normal hexadecimal number.
RawUTF8 HexDisplayEncode(const void* data, size_t length) {
  RawUTF8 r(length * 2, '\0');
  const uint8_t* b = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < length; ++i)
    std::memcpy(&r[i * 2], HexPairTable[b[length - 1 - i]].data(), 2);
  return r;
}

// The reverse of HexDisplayEncode: the first pair goes into the last byte. Null arguments and
// early failure behave as in the buffer form of HexDecode.
bool HexDisplayDecode(const char* hex, void* dest, size_t byteCount) {
  if (hex == nullptr) return byteCount == 0;
  uint8_t* d = static_cast<uint8_t*>(dest);
  for (size_t i = 0; i < byteCount; ++i, hex += 2) {
    const uint8_t hi = HexValueTable[uint8_t(hex[0])];
    if (hi > 15) return false;
    const uint8_t lo = HexValueTable[uint8_t(hex[1])];
    if (lo > 15) return false;
    if (d) d[byteCount - 1 - i] = uint8_t(hi << 4 | lo);
  }
  return true;
}

// Reads four digits as one number, high pair first: "00e9" gives 233. Any bad digit gives -1,
// which no valid input can produce.
int Hex4Value(const char* p) {
  const int hi = HexPair(p);
  if (hi < 0) return -1;
  const int lo = HexPair(p + 2);
  return lo < 0 ? -1 : hi << 8 | lo;
}

// Fills from the last digit backwards. 0x25 with four digits gives "0025"; with too few digits the
// high part is dropped, so 0x125 with two gives "25".
char* HexEncodeNumber(char* dest, uint64_t value, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    dest[i] = HexChars[value & 15];
    value >>= 4;
  }
  return dest + digits;
}

RawUTF8 PointerToHex(const void* pointer) { return Int64ToHex(uint64_t(uintptr_t(pointer))); }

// The result has 16 digits with leading zeros, most significant byte first, whatever the byte
// order of the machine.
RawUTF8 Int64ToHex(uint64_t value) {
  RawUTF8 r(16, '\0');
  for (int i = 0; i < 8; ++i)
    std::memcpy(&r[i * 2], HexPairTable[uint8_t(value >> (56 - i * 8))].data(), 2);
  return r;
}

// Turns each three bytes into 24 bits and writes them as two 12-bit lookups. The caller must
// provide Base64EncodedLength(length) characters; no terminating zero is added.
char* Base64EncodeBuffer(char* dest, const void* data, size_t length) {
  const uint8_t* s = static_cast<const uint8_t*>(data);
  size_t i = 0;
  for (; i + 3 <= length; i += 3, dest += 4) {
    const uint32_t v = uint32_t(s[i]) << 16 | uint32_t(s[i + 1]) << 8 | s[i + 2];
    std::memcpy(dest, Base64Pairs[v >> 12].data(), 2);
    std::memcpy(dest + 2, Base64Pairs[v & 0xFFF].data(), 2);
  }
  const size_t rest = length - i;
  if (rest != 0) {
    // The second byte is read only if it exists. A lone "M" (0x4D) gives 0x4D0000, whose top 12
    // bits encode as "TQ", and two "=" complete the group.
    const uint32_t v = uint32_t(s[i]) << 16 | (rest == 2 ? uint32_t(s[i + 1]) << 8 : 0);
    std::memcpy(dest, Base64Pairs[v >> 12].data(), 2);
    dest[2] = rest == 2 ? detail::Base64Alphabet[(v >> 6) & 63] : '=';
    dest[3] = '=';
    dest += 4;
  }
  return dest;
}

RawUTF8 Base64Encode(const void* data, size_t length) {
  RawUTF8 r(Base64EncodedLength(length), '\0');
  Base64EncodeBuffer(r.data(), data, length);
  return r;
}

RawUTF8 Base64Encode(std::string_view data) { return Base64Encode(data.data(), data.size()); }

RawUTF8 Base64UriEncode(std::string_view data) {
  RawUTF8 r = Base64Encode(data);
  // "=" is not in the alphabet, so the first one found starts the padding and everything from
  // there can be cut.
  const size_t pad = r.find('=');
  if (pad != RawUTF8::npos) r.resize(pad);
  for (char& c : r) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return r;
}

// Builds the marker followed by the Base64 text in one allocation. Empty data gives the marker
// alone.
RawUTF8 Base64MagicEncode(std::string_view data) {
  RawUTF8 r(Base64BlobMarker.size() + Base64EncodedLength(data.size()), '\0');
  std::memcpy(r.data(), Base64BlobMarker.data(), Base64BlobMarker.size());
  Base64EncodeBuffer(r.data() + Base64BlobMarker.size(), data.data(), data.size());
  return r;
}

// Derives the size from the length and the last two characters only: "TQ==" gives 3 - 2 = 1 and
// "TWE=" gives 3 - 1 = 2. The other characters are left for Base64DecodeBuffer to check.
size_t Base64DecodedLength(const char* text, size_t length) {
  if (text == nullptr || length == 0 || length % 4 != 0) return 0;
  size_t n = length / 4 * 3;
  if (!IsBase64Digit(text[length - 2]))
    n -= 2;
  else if (!IsBase64Digit(text[length - 1]))
    n -= 1;
  return n;
}

// Returns the number of bytes written, or -1 for malformed text, in which case dest may already
// hold some output. Padding is accepted only in the last group.
ptrdiff_t Base64DecodeBuffer(void* dest, const char* text, size_t length) {
  if (length == 0) return 0;
  if (text == nullptr || length % 4 != 0) return -1;
  uint8_t* d = static_cast<uint8_t*>(dest);
  const uint8_t* s = reinterpret_cast<const uint8_t*>(text);
  // The length is a multiple of four and not zero here, so there is at least one group and the
  // subtraction cannot wrap.
  const size_t fullGroups = length / 4 - 1;  // the last group may hold padding
  // Each table gives a character's six bits already in place, or the Invalid
  // bit; the bits are or-ed across the whole run and tested once at the end,
  // so the loop has no branch per group.
  uint32_t invalid = 0;
  for (size_t g = 0; g < fullGroups; ++g, s += 4, d += 3) {
    const uint32_t v = Base64Shifted[0][s[0]] | Base64Shifted[1][s[1]] | Base64Shifted[2][s[2]] |
                       Base64Shifted[3][s[3]];
    invalid |= v;
    d[0] = uint8_t(v >> 16);
    d[1] = uint8_t(v >> 8);
    d[2] = uint8_t(v);
  }
  if (invalid & Base64Invalid) return -1;
  // The last group uses the plain value table, because it must tell "=" (254) from foreign
  // characters; both have the 0x80 bit set, while digits are below 64.
  const uint32_t a = Base64ValueTable[s[0]], b = Base64ValueTable[s[1]], c = Base64ValueTable[s[2]],
                 e = Base64ValueTable[s[3]];
  if ((a | b) & 0x80) return -1;
  // The masks keep a padding value from spilling into the higher bits. For "TQ==", 19 << 18 | 16
  // << 12 is 0x4D0000 in the upper byte, which gives back "M".
  const uint32_t v = a << 18 | b << 12 | (c & 63) << 6 | (e & 63);
  d[0] = uint8_t(v >> 16);
  if (c == 254) {  // "xx==": one byte
    if (e != 254) return -1;
    return d + 1 - static_cast<uint8_t*>(dest);
  }
  if (c & 0x80) return -1;
  d[1] = uint8_t(v >> 8);
  if (e == 254) return d + 2 - static_cast<uint8_t*>(dest);  // "xxx=": two bytes
  if (e & 0x80) return -1;
  d[2] = uint8_t(v);
  return d + 3 - static_cast<uint8_t*>(dest);
}

bool Base64Decode(std::string_view text, RawByteString& bytes) {
  RawByteString r;
  // A length that is not a multiple of four gives size 0 here, and the decoder then returns -1.
  // Empty text gives 0 in both and succeeds with no bytes.
  r.resize(Base64DecodedLength(text.data(), text.size()));
  const ptrdiff_t n = Base64DecodeBuffer(r.data(), text.data(), text.size());
  if (n < 0 || size_t(n) != r.size()) {
    // Unlike HexDecode, a failure empties the caller's string.
    bytes.clear();
    return false;
  }
  bytes = std::move(r);
  return true;
}

RawByteString Base64Decode(std::string_view text) {
  RawByteString r;
  // The result is empty for bad text as well as for empty text; callers that must tell them apart
  // need the version that returns bool.
  Base64Decode(text, r);
  return r;
}

bool IsBase64Text(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  const size_t n = text.size();
  // Checks all but the last two characters, where padding may stand. The endings allowed after
  // that are two digits, a digit and "=", or "==".
  for (size_t i = 0; i + 2 < n; ++i)
    if (!IsBase64Digit(text[i])) return false;
  if (text[n - 2] == '=') return text[n - 1] == '=';
  return IsBase64Digit(text[n - 2]) && (text[n - 1] == '=' || IsBase64Digit(text[n - 1]));
}

bool Base64UriDecode(std::string_view text, RawByteString& bytes) {
  // One character left over after full groups carries only six bits, too few for a byte, so no
  // encoder produces such a length.
  if (text.size() % 4 == 1) return false;
  RawUTF8 standard(text);
  for (char& c : standard) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/' || c == '=')
      return false;
  }
  // Restores the padding that the URL form leaves out: lengths 2, 3 and 4 get 2, 1 and 0 signs.
  // The outer remainder turns 4 into 0 for full groups.
  standard.append((4 - standard.size() % 4) % 4, '=');
  return Base64Decode(standard, bytes);
}

RawUTF8 UrlEncodeText(std::string_view text) {
  size_t n = 0;
  auto kept = [](uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
  };
  // First pass: the exact output size. It has to follow the same rules as the loop below, which
  // writes without bounds checks. "a b&" needs 1 + 1 + 1 + 3 characters and becomes "a+b%26".
  for (char c : text) n += kept(uint8_t(c)) || c == ' ' ? 1 : 3;
  RawUTF8 r(n, '\0');
  char* d = r.data();
  for (char c : text) {
    if (kept(uint8_t(c))) {
      *d++ = c;
    } else if (c == ' ') {
      *d++ = '+';
    } else {
      *d++ = '%';
      std::memcpy(d, HexPairTable[uint8_t(c)].data(), 2);
      d += 2;
    }
  }
  return r;
}

namespace {

// Decodes [p, end) and appends it to `out`: runs without "+" or "%" are
// copied in one go, and the result never grows beyond the input.
void UrlDecodeInto(const char* p, const char* end, RawUTF8& out) {
  const size_t start = out.size();
  // Decoding never lengthens the text, so one resize to the upper bound is enough and d stays
  // valid until the final shrink.
  out.resize(start + size_t(end - p));
  char* d = out.data() + start;
  while (p < end) {
    const char* run = p;
    while (p < end && *p != '+' && *p != '%') ++p;
    std::memcpy(d, run, size_t(p - run));
    d += p - run;
    if (p == end) break;
    if (*p == '+') {
      *d++ = ' ';
      ++p;
      continue;
    }
    // Checks that two characters follow within the range before reading them, so a "%" near the
    // end does not look beyond it.
    const int v = end - p >= 3 ? HexPair(p + 1) : -1;
    if (v >= 0) {
      *d++ = char(v);
      p += 3;
    } else {
      *d++ = '%';  // not followed by two hex digits: kept as it stands
      ++p;
    }
  }
  out.resize(size_t(d - out.data()));
}

// The tests run left to right and stop at the first mismatch, so a terminating zero ends the check
// before anything beyond it is read.
inline bool IsEncodedEquals(const char* p) {
  return p[0] == '%' && p[1] == '3' && (p[2] == 'D' || p[2] == 'd');
}

}  // namespace

RawUTF8 UrlDecodeText(std::string_view text) {
  RawUTF8 r;
  UrlDecodeInto(text.data(), text.data() + text.size(), r);
  return r;
}

// Decodes the name before "=" or its encoded form "%3D" and returns the start of the value: one
// character further for "=", three for "%3D". Without either, it returns null and leaves name
// unchanged.
const char* UrlNextName(const char* cursor, RawUTF8& name) {
  if (cursor == nullptr) return nullptr;
  const char* p = cursor;
  while (*p != 0 && *p != '=' && !IsEncodedEquals(p)) ++p;
  if (*p == 0) return nullptr;
  name.clear();
  UrlDecodeInto(cursor, p, name);
  return p + (*p == '=' ? 1 : 3);
}

// Stops at "&" or the terminating zero and returns that position without stepping over it, so the
// caller can see whether more follows. The raw text is split before decoding, so an encoded "%26"
// stays part of the value.
const char* UrlNextValue(const char* cursor, RawUTF8& value) {
  value.clear();
  if (cursor == nullptr) return nullptr;
  const char* p = cursor;
  while (*p != 0 && *p != '&') ++p;
  UrlDecodeInto(cursor, p, value);
  return p;
}

// Reads one pair and moves to the next. For "a=1&b=2" the first call returns the position of "b",
// the second the terminating zero, and a third returns null, which ends a loop.
const char* UrlNextNameValue(const char* cursor, RawUTF8& name, RawUTF8& value) {
  const char* p = UrlNextName(cursor, name);
  if (p == nullptr) return nullptr;
  p = UrlNextValue(p, value);
  return *p == '&' ? p + 1 : p;
}

// The value is taken to start right after upperName, so that text must include the "=". When the
// name does not match, value and next are left alone.
bool UrlParamText(const char* cursor, std::string_view upperName, RawUTF8& value,
                  const char*& next) {
  if (cursor == nullptr || !StartsWithUpper(cursor, upperName)) return false;
  const char* p = UrlNextValue(cursor + upperName.size(), value);
  // Null marks the last parameter here, whereas UrlNextNameValue returns the terminating zero.
  next = *p == '&' ? p + 1 : nullptr;
  return true;
}

// Sets value only for a clean number. Once the name has matched, next is already set, even if the
// number is then refused.
bool UrlParamInt32(const char* cursor, std::string_view upperName, int32_t& value,
                   const char*& next) {
  RawUTF8 text;
  if (!UrlParamText(cursor, upperName, text, next)) return false;
  int error;
  const int32_t v = TextToInt32Checked(text.c_str(), error);
  // The test runs on decoded text, so "%2B5" is refused for its plus sign and "+5" for the blank
  // that it decodes to.
  if (error != 0 || text.empty() || uint8_t(text[0]) <= ' ' || text[0] == '+') return false;
  value = v;
  return true;
}

}  // namespace kav
