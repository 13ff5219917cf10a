// UTF-8 and UTF-16 conversions.
//
// Decoding UTF-8 stops at the first invalid sequence (bad lead or continuation
// byte, overlong form, code point above U+10FFFF, truncated sequence) and keeps
// what was produced so far; no replacement character is inserted. Encoding
// UTF-16 pairs a high surrogate only with a low surrogate that follows it; any
// other surrogate unit is written alone as three bytes, and the input is never
// read past its count. All functions are reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/KavTypes.h"

namespace kav {

// Returned by Utf8NextCodePoint for an invalid or truncated sequence.
inline constexpr uint32_t InvalidCodePoint = 0xFFFFFFFFu;

// Decodes one code point at `p` (p < end) and advances `p` past it. On an
// invalid sequence returns InvalidCodePoint and leaves `p` unchanged.
uint32_t Utf8NextCodePoint(const char*& p, const char* end);

// Writes the UTF-8 form of a code point (at most U+10FFFF) into dest (4 bytes
// of room); returns the byte count, 0 for a value out of range.
size_t Utf8EncodeCodePoint(char* dest, uint32_t codePoint);

// Converts UTF-8 into `dest`, which holds `capacity` units including the
// terminating zero unit that is always written (when capacity > 0). With
// `length` 0 the source runs up to its zero byte. Returns the units written
// (without the zero); stops at the first invalid sequence or when full (a
// surrogate pair is never split).
size_t Utf8ToUtf16(char16_t* dest, size_t capacity, const char* source, size_t length);

// Number of UTF-16 units the UTF-8 text converts to, counting up to its first
// invalid sequence (code points above U+FFFF count 2).
size_t Utf8CodePointCount(const char* text);  // up to the zero byte
size_t Utf8CodePointCount(const char* text, size_t length);

// Worst-case UTF-8 bytes for `count` UTF-16 units.
inline constexpr size_t Utf16ToUtf8MaxBytes(size_t count) { return count * 3; }
// Encodes `count` units into dest (Utf16ToUtf8MaxBytes(count) bytes of room);
// returns the bytes written.
size_t Utf16ToUtf8Buffer(char* dest, const char16_t* source, size_t count);
RawUTF8 Utf16ToUtf8(const char16_t* source, size_t count);

// Whole-string conversions.
KavUnicode Utf8ToKavUnicode(std::string_view text);
RawUTF8 KavUnicodeToUtf8(std::u16string_view text);
RawUnicode Utf8ToRawUnicode(std::string_view text);  // UTF-16LE bytes
RawUTF8 RawUnicodeToUtf8(std::string_view utf16le);  // a trailing odd byte is ignored

// True when the whole text is valid UTF-8 by the decoding rules above.
bool IsValidUtf8(std::string_view text);

}  // namespace kav
