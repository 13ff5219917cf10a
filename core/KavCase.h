// Case folding tables and case-insensitive comparisons.
//
// The tables are compile-time constants indexed by a byte. SameIdentifier is
// the comparison used for every name lookup (fields, properties, parameters,
// classes, tables): two names match when they have the same length and each
// pair of bytes differs at most in bit 0x20, which is exact for ASCII letters,
// digits and "_". Everything here is stateless and safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/KavTypes.h"

namespace kav {

using TByteTable = std::array<uint8_t, 256>;

namespace detail {

constexpr TByteTable MakeUpperAnsi7() {
  TByteTable t{};
  for (int i = 0; i < 256; ++i) t[i] = uint8_t(i >= 'a' && i <= 'z' ? i - 32 : i);
  return t;
}

// Code page 1252 letters folded to unaccented upper case.
constexpr TByteTable MakeUpperWinAnsi() {
  TByteTable t = MakeUpperAnsi7();
  auto range = [&t](int from, int to, char value) {
    for (int i = from; i <= to; ++i) t[i] = uint8_t(value);
  };
  t[0x8A] = 'S';
  t[0x8E] = 'Z';
  t[0x9A] = 'S';
  t[0x9C] = 0x8C;
  t[0x9E] = 'Z';
  t[0x9F] = 'Y';
  range(0xC0, 0xC5, 'A');
  t[0xC7] = 'C';
  range(0xC8, 0xCB, 'E');
  range(0xCC, 0xCF, 'I');
  t[0xD0] = 'D';
  t[0xD1] = 'N';
  range(0xD2, 0xD6, 'O');
  t[0xD8] = 'O';
  range(0xD9, 0xDC, 'U');
  t[0xDD] = 'Y';
  range(0xE0, 0xE5, 'A');
  t[0xE6] = 0xC6;
  t[0xE7] = 'C';
  range(0xE8, 0xEB, 'E');
  range(0xEC, 0xEF, 'I');
  t[0xF0] = 'D';
  t[0xF1] = 'N';
  range(0xF2, 0xF6, 'O');
  t[0xF8] = 'O';
  range(0xF9, 0xFC, 'U');
  t[0xFD] = 'Y';
  t[0xFE] = 0xDE;
  t[0xFF] = 'Y';
  return t;
}

constexpr TByteTable MakeLowerWinAnsi() {
  TByteTable t = MakeUpperWinAnsi();
  for (auto& b : t)
    if (b >= 'A' && b <= 'Z') b = uint8_t(b + 32);
  return t;
}

}  // namespace detail

// Identity, except "a".."z" mapped to "A".."Z".
inline constexpr TByteTable UpperAnsi7Table = detail::MakeUpperAnsi7();
// As UpperAnsi7Table, and code page 1252 accented letters folded to their
// unaccented upper-case letter.
inline constexpr TByteTable UpperWinAnsiTable = detail::MakeUpperWinAnsi();
// UpperWinAnsiTable, then "A".."Z" mapped to "a".."z".
inline constexpr TByteTable LowerWinAnsiTable = detail::MakeLowerWinAnsi();

// Same length and bytes equal but for bit 0x20.
bool SameIdentifier(std::string_view a, std::string_view b);
// Same, for two buffers of one length.
bool SameIdentifier(const char* a, const char* b, size_t length);

// True when `text` starts with `upperPrefix` (already upper case), the text's
// bytes going through UpperAnsi7Table. A missing text gives false, an empty
// prefix true.
bool StartsWithUpper(const char* text, std::string_view upperPrefix);
bool StartsWithUpper(std::string_view text, std::string_view upperPrefix);

// Ordering of zero-terminated texts where ASCII letters compare equal
// regardless of case: negative, 0 or positive. A missing text sorts first.
int CompareIgnoreCase(const char* a, const char* b);
int CompareIgnoreCase(std::string_view a, std::string_view b);

// Copies `source` through UpperWinAnsiTable into dest (source.size() bytes);
// returns the end of what was written.
char* UpperCopyWinAnsi(char* dest, std::string_view source);

// Same length and bytes equal once ASCII letters are folded to upper case
// (only letters fold, unlike SameIdentifier).
bool SameTextIgnoreCase(std::string_view a, std::string_view b);
// One byte through UpperAnsi7Table.
inline char UpperAnsi7(char c) { return char(UpperAnsi7Table[uint8_t(c)]); }
// Copies source through UpperAnsi7Table into dest (source.size() bytes);
// returns the end of what was written.
char* UpperCopyAnsi7(char* dest, std::string_view source);

// ASCII-only case changes of a whole text.
RawUTF8 UpperCase(std::string_view text);
RawUTF8 LowerCase(std::string_view text);

}  // namespace kav
