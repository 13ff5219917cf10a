// Binary-to-text encodings: hexadecimal, Base64 and URI encoding.
//
// Decoders are strict and never raise: a foreign character makes the whole
// decoding fail (false or an empty result) rather than returning a partial
// value. URI decoding keeps a "%" that is not followed by two hex digits, and
// may produce a zero byte from "%00": code that later treats the value as
// zero-terminated must reject it. Stateless and safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/KavTypes.h"

namespace kav {

namespace detail {

constexpr std::array<uint8_t, 256> MakeHexValues() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    t[i] = i >= '0' && i <= '9'   ? uint8_t(i - '0')
           : i >= 'A' && i <= 'F' ? uint8_t(i - 'A' + 10)
           : i >= 'a' && i <= 'f' ? uint8_t(i - 'a' + 10)
                                  : 255;
  }
  return t;
}

inline constexpr char Base64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<uint8_t, 256> MakeBase64Values() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 255;
  for (int i = 0; i < 64; ++i) t[uint8_t(Base64Alphabet[i])] = uint8_t(i);
  t['='] = 254;
  return t;
}

constexpr std::array<std::array<char, 2>, 256> MakeHexPairs() {
  std::array<std::array<char, 2>, 256> t{};
  constexpr char digits[] = "0123456789ABCDEF";
  for (int i = 0; i < 256; ++i) t[i] = {digits[i >> 4], digits[i & 15]};
  return t;
}

}  // namespace detail

// "0".."9", "A".."F", "a".."f" give 0-15; every other byte 255.
inline constexpr std::array<uint8_t, 256> HexValueTable = detail::MakeHexValues();
// The 64 Base64 digits give 0-63, "=" gives 254, every other byte 255.
inline constexpr std::array<uint8_t, 256> Base64ValueTable = detail::MakeBase64Values();
// The two upper-case hex digits of each byte value.
inline constexpr std::array<std::array<char, 2>, 256> HexPairTable = detail::MakeHexPairs();
// The sixteen upper-case hex digits, by value.
inline constexpr char HexChars[] = "0123456789ABCDEF";

// The value of one hex digit (either case), or -1.
constexpr int HexDigitValue(char c) {
  const uint8_t v = HexValueTable[uint8_t(c)];
  return v > 15 ? -1 : int(v);
}
// Four hex digits at p (either case) as a 16-bit value, or -1 when one is no
// hex digit; a zero byte is none, so a zero-terminated text is never read past.
int Hex4Value(const char* p);
// The low `digits` hex digits of value (at most 16), most significant first,
// upper case; returns the end of what was written.
char* HexEncodeNumber(char* dest, uint64_t value, int digits);

// Each byte as two upper-case digits, in memory order. The buffer form writes
// 2*length bytes and returns the end.
char* HexEncode(char* dest, const void* data, size_t length);
RawUTF8 HexEncode(const void* data, size_t length);
RawUTF8 HexEncode(std::string_view data);
// Two digits (either case) per byte, in memory order: false on any non-hex
// digit, including the end of a text shorter than 2*byteCount. With no
// destination it only validates.
bool HexDecode(const char* hex, void* dest, size_t byteCount);
// Whole text: false unless of even length and all hex; `bytes` is then set.
bool HexDecode(std::string_view hex, RawByteString& bytes);

// The bytes from last to first, so that a little-endian integer reads in its
// natural order; the inverse reads 2*byteCount digits.
RawUTF8 HexDisplayEncode(const void* data, size_t length);
bool HexDisplayDecode(const char* hex, void* dest, size_t byteCount);
// A pointer as its 16 upper-case hex digits.
RawUTF8 PointerToHex(const void* pointer);
// A 64-bit value as its 16 upper-case hex digits.
RawUTF8 Int64ToHex(uint64_t value);

// Standard alphabet with "=" padding: 4*ceil(n/3) characters.
inline constexpr size_t Base64EncodedLength(size_t length) { return (length + 2) / 3 * 4; }
// Writes Base64EncodedLength(length) characters; returns the end.
char* Base64EncodeBuffer(char* dest, const void* data, size_t length);
RawUTF8 Base64Encode(std::string_view data);
RawUTF8 Base64Encode(const void* data, size_t length);
// Base64 with "-" and "_" in place of "+" and "/", cut at the first "=".
RawUTF8 Base64UriEncode(std::string_view data);
// Base64BlobMarker followed by the Base64 text.
RawUTF8 Base64MagicEncode(std::string_view data);

// 0 unless the length is a positive multiple of 4; else length/4*3, minus 2
// when the next-to-last character is not a Base64 digit, minus 1 when only the
// last one is not.
size_t Base64DecodedLength(const char* text, size_t length);
// Strict decoding: the length must be a multiple of 4, every character a
// Base64 digit except one or two final "=". Any other text fails with an
// empty result, never a partly filled one.
bool Base64Decode(std::string_view text, RawByteString& bytes);
RawByteString Base64Decode(std::string_view text);
// Decodes into dest, which holds Base64DecodedLength bytes; returns the bytes
// written, or -1 when the text is not valid Base64 (dest is then undefined).
ptrdiff_t Base64DecodeBuffer(void* dest, const char* text, size_t length);
// Same rules as Base64Decode, without decoding.
bool IsBase64Text(std::string_view text);
// Decodes the "-"/"_" alphabet with or without padding.
bool Base64UriDecode(std::string_view text, RawByteString& bytes);

// Letters, digits and "-", ".", "_", "~" kept; space as "+"; every other byte
// as "%" and two upper-case hex digits.
RawUTF8 UrlEncodeText(std::string_view text);
// "+" as space, "%" with two hex digits as that byte; any other "%" kept.
RawUTF8 UrlDecodeText(std::string_view text);

// Cursor walks over "name=value&name=value" (zero-terminated).
// Decodes up to "=" (or "%3D"); returns the position after it, or nullptr when
// there is no "=".
const char* UrlNextName(const char* cursor, RawUTF8& name);
// Decodes up to "&" or the end; returns the position of the "&" (or the end).
const char* UrlNextValue(const char* cursor, RawUTF8& value);
// Both; returns the position after the "&" (the end when the value ran up to
// it), or nullptr when no name could be read: loop until nullptr.
const char* UrlNextNameValue(const char* cursor, RawUTF8& name, RawUTF8& value);
// When the text at the cursor starts with `upperName` (upper case, "="
// included, compared case-insensitively), decodes the value and sets `next` to
// the position after the following "&", or nullptr at the end. Returns false,
// leaving `next` alone, when the name does not match.
bool UrlParamText(const char* cursor, std::string_view upperName, RawUTF8& value,
                  const char*& next);
// Same for an optional "-" and decimal digits. Returns false when the name does
// not match or the value is not a 32-bit integer (out of range included);
// `next` is set whenever the name matched.
bool UrlParamInt32(const char* cursor, std::string_view upperName, int32_t& value,
                   const char*& next);

}  // namespace kav
