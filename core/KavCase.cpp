/*
 * Compares, tests and copies byte strings without regard to ASCII case, in two ways.
 * SameIdentifier ignores bit 0x20 of every byte pair and can so work on whole words, while the
 * other functions fold bytes through the compile-time tables or, in LowerCase, by a range test.
 * UpperCase and LowerCase return a new text; the two copy functions write no terminating zero and
 * need room for source.size() bytes at dest.
 */
#include "core/KavCase.h"

#include <cstring>

namespace kav {

bool SameIdentifier(const char* a, const char* b, size_t length) {
  // Eight, then four bytes at a time: masking bit 0x20 of every byte of the
  // difference leaves zero exactly when the bytes differ at most in that bit.
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t x, y;
    // memcpy loads the word without requiring a or b to be aligned.
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (((x ^ y) & 0xDFDFDFDFDFDFDFDFull) != 0) return false;
  }
  // At most seven bytes are left, so one four-byte step is enough: 15 bytes go as 8, 4 and three
  // single ones.
  if (i + 4 <= length) {
    uint32_t x, y;
    std::memcpy(&x, a + i, 4);
    std::memcpy(&y, b + i, 4);
    if (((x ^ y) & 0xDFDFDFDFu) != 0) return false;
    i += 4;
  }
  for (; i < length; ++i)
    if (((uint8_t(a[i]) ^ uint8_t(b[i])) & 0xDF) != 0) return false;
  return true;
}

bool SameIdentifier(std::string_view a, std::string_view b) {
  return a.size() == b.size() && SameIdentifier(a.data(), b.data(), a.size());
}

bool StartsWithUpper(const char* text, std::string_view upperPrefix) {
  if (text == nullptr) return false;
  for (size_t i = 0; i < upperPrefix.size(); ++i) {
    // The zero byte ending a short text never equals a prefix byte.
    if (UpperAnsi7Table[uint8_t(text[i])] != uint8_t(upperPrefix[i])) return false;
    // Reached only when the prefix holds a zero byte here too; going on would read past the end of
    // text.
    if (text[i] == 0) return false;
  }
  return true;
}

bool StartsWithUpper(std::string_view text, std::string_view upperPrefix) {
  if (text.size() < upperPrefix.size()) return false;
  for (size_t i = 0; i < upperPrefix.size(); ++i)
    if (UpperAnsi7Table[uint8_t(text[i])] != uint8_t(upperPrefix[i])) return false;
  return true;
}

int CompareIgnoreCase(const char* a, const char* b) {
  if (a == b) return 0;
  if (a == nullptr) return -1;
  if (b == nullptr) return 1;
  for (;; ++a, ++b) {
    const int x = UpperAnsi7Table[uint8_t(*a)];
    const int y = UpperAnsi7Table[uint8_t(*b)];
    // x == 0 means both texts end here. When only one ends, its 0 sorts it first: "AB" against
    // "abc" gives 0 - 67.
    if (x != y || x == 0) return x - y;
  }
}

int CompareIgnoreCase(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const int x = UpperAnsi7Table[uint8_t(a[i])];
    const int y = UpperAnsi7Table[uint8_t(b[i])];
    if (x != y) return x - y;
  }
  // The common part is equal, so the shorter text sorts first.
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

bool SameTextIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && UpperAnsi7Table[uint8_t(a[i])] != UpperAnsi7Table[uint8_t(b[i])])
      return false;
  return true;
}

char* UpperCopyAnsi7(char* dest, std::string_view source) {
  for (char c : source) *dest++ = UpperAnsi7(c);
  return dest;
}

char* UpperCopyWinAnsi(char* dest, std::string_view source) {
  for (char c : source) *dest++ = char(UpperWinAnsiTable[uint8_t(c)]);
  return dest;
}

RawUTF8 UpperCase(std::string_view text) {
  RawUTF8 r(text);
  for (char& c : r) c = char(UpperAnsi7Table[uint8_t(c)]);
  return r;
}

RawUTF8 LowerCase(std::string_view text) {
  RawUTF8 r(text);
  // Bytes from 0x80 up fall outside the range, so multi-byte UTF-8 characters stay intact.
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return r;
}

}  // namespace kav
