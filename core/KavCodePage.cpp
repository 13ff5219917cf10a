/*
 * Converts text between code pages, UTF-16 and UTF-8 through one engine per code page. Engine
 * chooses the class on first use (byte copies for CP_UTF8, unit packing for CP_UTF16, lookup
 * tables for 1250 to 1258, iconv for the rest) and keeps it for the life of the process. The
 * methods that return strings size a buffer for the worst case, call the buffer methods each
 * engine class supplies, and cut the result at the end pointer these return. In the iconv and
 * table engines, a character the target page lacks becomes a question mark.
 */
#include "core/KavCodePage.h"

#include <errno.h>
#include <iconv.h>

#include <cstring>
#include <map>
#include <mutex>

#include "core/KavException.h"
#include "core/KavNumbers.h"
#include "core/KavUnicode.h"

namespace kav {

// Two iconv descriptors (to and from UTF-16LE) and the lock that serialises
// their use: an iconv descriptor carries shift state and may not be shared
// between threads unguarded.
struct TKavAnsiConvert::TIconvPair {
  // iconv_open reports failure as iconv_t(-1), not as null, so that value also marks a descriptor
  // that was never opened.
  iconv_t toUnicode = iconv_t(-1);
  iconv_t fromUnicode = iconv_t(-1);
  std::mutex lock;
  ~TIconvPair() {
    if (toUnicode != iconv_t(-1)) iconv_close(toUnicode);
    if (fromUnicode != iconv_t(-1)) iconv_close(fromUnicode);
  }
};

namespace {

// The name iconv knows a Windows code page by.
std::string IconvName(uint32_t codePage) {
  // The part number is the distance from 28590: 28592 gives ISO-8859-2.
  if (codePage >= 28591 && codePage <= 28599) return "ISO-8859-" + std::to_string(codePage - 28590);
  switch (codePage) {
    case 28603:
      return "ISO-8859-13";
    case 28605:
      return "ISO-8859-15";
    case 20127:
      return "ASCII";
    case 20866:
      return "KOI8-R";
    case 21866:
      return "KOI8-U";
    case 1201:
      return "UTF-16BE";
    case 12000:
      return "UTF-32LE";
    default:
      // Any other number is passed on as it is, 932 as CP932 for instance; iconv_open decides
      // whether such a page exists.
      return "CP" + std::to_string(codePage);
  }
}

[[noreturn]] void RaiseOSError(std::string_view className, uint32_t codePage) {
  throw EKavException("OS error for " + std::string(className) + ".Create(" +
                      UInt32ToText(codePage) + ")");
}

// Code page 1252 differs from Latin-1 only in 0x80-0x9F; the five bytes it
// leaves undefined (81 8D 8F 90 9D) keep their own value.
constexpr char16_t WinAnsi80To9F[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Reads one UTF-16 unit out of UTF-16LE bytes.
inline char16_t LoadUnit(const char* p) { return char16_t(uint8_t(p[0]) | (uint8_t(p[1]) << 8)); }

// Writes the low byte first whatever the host's byte order: 0x20AC is stored as AC 20.
inline void StoreUnit(char* p, char16_t u) {
  p[0] = char(u & 0xFF);
  p[1] = char(u >> 8);
}

}  // namespace

// ---- TKavAnsiConvert: iconv on whole buffers ----------------------------------

TKavAnsiConvert::TKavAnsiConvert(uint32_t codePage, bool) : fCodePage(codePage) {}

TKavAnsiConvert::TKavAnsiConvert(uint32_t codePage)
    : fCodePage(codePage), fIconv(std::make_unique<TIconvPair>()) {
  const std::string name = IconvName(codePage);
  fIconv->toUnicode = iconv_open("UTF-16LE", name.c_str());
  fIconv->fromUnicode = iconv_open(name.c_str(), "UTF-16LE");
  // fIconv is already a complete member, so the exception destroys it and closes whichever
  // descriptor did open.
  if (fIconv->toUnicode == iconv_t(-1) || fIconv->fromUnicode == iconv_t(-1))
    RaiseOSError("TKavAnsiConvert", codePage);
}

// Defined here because deleting fIconv needs the complete TIconvPair type.
TKavAnsiConvert::~TKavAnsiConvert() = default;

// Needs room for length units at dest. iconv runs until the input is used up; each time it stops
// on bad input, one question mark is written, one byte skipped and the conversion resumed.
char16_t* TKavAnsiConvert::AnsiBufferToUnicode(char16_t* dest, const char* source,
                                               size_t length) const {
  std::lock_guard<std::mutex> guard(fIconv->lock);
  // A call without buffers returns the descriptor to its initial shift state, so nothing left from
  // the previous text affects this one.
  iconv(fIconv->toUnicode, nullptr, nullptr, nullptr, nullptr);
  char* in = const_cast<char*>(source);
  size_t inLeft = length;
  // No code page gives more UTF-16 units than it has bytes.
  char* out = reinterpret_cast<char*>(dest);
  size_t outLeft = length * 2;
  while (inLeft > 0) {
    if (iconv(fIconv->toUnicode, &in, &inLeft, &out, &outLeft) != size_t(-1)) break;
    // Without room for another unit the loop ends, and what has been converted so far is kept.
    if (errno == E2BIG || outLeft < 2) break;
    // An undecodable or truncated sequence: one "?" for its first byte.
    StoreUnit(out, u'?');
    out += 2;
    outLeft -= 2;
    // Only one byte is skipped, so a valid character right after a broken lead byte is still
    // decoded.
    ++in;
    --inLeft;
    iconv(fIconv->toUnicode, nullptr, nullptr, nullptr, nullptr);
  }
  // Writes out a character the decoder may be holding back, such as a base letter waiting for a
  // combining mark.
  iconv(fIconv->toUnicode, nullptr, nullptr, &out, &outLeft);
  char16_t* d = dest;
  // Turns the UTF-16LE bytes into native units in place. Each unit is read before the same two
  // bytes are overwritten, so source and destination may overlap exactly.
  for (const char* p = reinterpret_cast<char*>(dest); p + 2 <= out; p += 2) *d++ = LoadUnit(p);
  return d;
}

char* TKavAnsiConvert::AnsiBufferToUTF8(char* dest, const char* source, size_t length) const {
  std::u16string units(length, u'\0');
  const char16_t* end = AnsiBufferToUnicode(units.data(), source, length);
  return dest + Utf16ToUtf8Buffer(dest, units.data(), size_t(end - units.data()));
}

char* TKavAnsiConvert::UnicodeBufferToAnsi(char* dest, const char16_t* source, size_t count) const {
  std::string bytes(count * 2, '\0');
  // The descriptor was opened for UTF-16LE, so the units are laid out low byte first on any host.
  for (size_t i = 0; i < count; ++i) StoreUnit(&bytes[i * 2], source[i]);
  std::lock_guard<std::mutex> guard(fIconv->lock);
  iconv(fIconv->fromUnicode, nullptr, nullptr, nullptr, nullptr);
  char* in = bytes.data();
  size_t inLeft = bytes.size();
  char* out = dest;
  // The caller must provide count * AnsiBytesPerUnit() bytes at dest; outLeft keeps iconv within
  // them.
  size_t outLeft = count * AnsiBytesPerUnit();
  while (inLeft >= 2) {
    if (iconv(fIconv->fromUnicode, &in, &inLeft, &out, &outLeft) != size_t(-1)) break;
    if (errno == E2BIG || outLeft == 0) break;
    // A unit the code page cannot encode (or a lone surrogate) becomes "?".
    *out++ = '?';
    --outLeft;
    in += 2;
    // The step is one unit, not one character: a surrogate pair the page cannot encode takes two
    // passes and gives two question marks.
    inLeft -= 2;
    iconv(fIconv->fromUnicode, nullptr, nullptr, nullptr, nullptr);
  }
  // Brings a stateful encoding back to its initial state, which may add a closing shift sequence
  // to the output.
  iconv(fIconv->fromUnicode, nullptr, nullptr, &out, &outLeft);
  return out;
}

char* TKavAnsiConvert::UTF8BufferToAnsi(char* dest, const char* source, size_t length) const {
  if (length == 0) return dest;
  // UTF-8 never gives more units than it has bytes; the extra one is for the terminating zero.
  std::u16string units(length + 1, u'\0');
  const size_t n = Utf8ToUtf16(units.data(), units.size(), source, length);
  return UnicodeBufferToAnsi(dest, units.data(), n);
}

RawUnicode TKavAnsiConvert::AnsiToRawUnicode(std::string_view ansi) const {
  const KavUnicode units = AnsiToUnicodeString(ansi);
  RawUnicode r;
  r.resize(units.size() * 2);
  // The result is UTF-16LE bytes, two per unit, independent of the host.
  for (size_t i = 0; i < units.size(); ++i) StoreUnit(&r[i * 2], units[i]);
  return r;
}

KavUnicode TKavAnsiConvert::AnsiToUnicodeString(std::string_view ansi) const {
  // One unit per byte is the upper limit; six bytes of CP_UTF16 text, for example, are cut to
  // three units.
  KavUnicode r(ansi.size(), u'\0');
  if (!ansi.empty())
    r.resize(size_t(AnsiBufferToUnicode(r.data(), ansi.data(), ansi.size()) - r.data()));
  return r;
}

RawUTF8 TKavAnsiConvert::AnsiToUTF8(std::string_view ansi) const {
  return AnsiBufferToRawUTF8(ansi.data(), ansi.size());
}

RawUTF8 TKavAnsiConvert::AnsiBufferToRawUTF8(const char* source, size_t length) const {
  RawUTF8 r;
  // An empty view may carry a null pointer, so AnsiToUTF8 relies on this test as well.
  if (source == nullptr || length == 0) return r;
  // A unit takes at most three UTF-8 bytes, and a surrogate pair four for its two units, so three
  // per source byte is enough.
  r.resize(length * 3);
  r.resize(size_t(AnsiBufferToUTF8(r.data(), source, length) - r.data()));
  return r;
}

std::string TKavAnsiConvert::UTF8ToAnsi(std::string_view utf8) const {
  std::string r;
  if (utf8.empty()) return r;
  // Each UTF-8 byte gives at most one unit, and each unit at most AnsiBytesPerUnit() bytes.
  r.resize(utf8.size() * AnsiBytesPerUnit());
  r.resize(size_t(UTF8BufferToAnsi(r.data(), utf8.data(), utf8.size()) - r.data()));
  return r;
}

// Returns the number of bytes written and adds no terminating zero. It stops at the first
// malformed sequence or at the first character that no longer fits: with the UTF-8 engine and a
// destSize of 3, two characters of two bytes each give 2.
size_t TKavAnsiConvert::Utf8ToAnsiBuffer(std::string_view utf8, char* dest, size_t destSize) const {
  // Convert code point by code point so that only whole characters are written.
  const char* p = utf8.data();
  const char* end = p + utf8.size();
  size_t n = 0;
  char tmp[8];
  while (p < end) {
    const char* start = p;
    if (Utf8NextCodePoint(p, end) == InvalidCodePoint) break;
    // Utf8NextCodePoint has moved p past the character, so start to p spans exactly its bytes.
    const size_t len = size_t(UTF8BufferToAnsi(tmp, start, size_t(p - start)) - tmp);
    if (n + len > destSize) break;
    std::memcpy(dest + n, tmp, len);
    n += len;
  }
  return n;
}

std::string TKavAnsiConvert::RawUnicodeToAnsi(std::string_view utf16le) const {
  // An odd last byte is dropped: five bytes give two units.
  const size_t count = utf16le.size() / 2;
  std::u16string units(count, u'\0');
  for (size_t i = 0; i < count; ++i) units[i] = LoadUnit(utf16le.data() + i * 2);
  std::string r(count * AnsiBytesPerUnit(), '\0');
  r.resize(size_t(UnicodeBufferToAnsi(r.data(), units.data(), count) - r.data()));
  return r;
}

std::string TKavAnsiConvert::AnsiToAnsi(const TKavAnsiConvert& from, std::string_view ansi) const {
  // With equal pages the bytes are copied undecoded, so even those the page leaves undefined
  // survive.
  if (from.CodePage() == CodePage()) return std::string(ansi);
  // The two engines work one after the other, so their iconv locks are never held together.
  const KavUnicode units = from.AnsiToUnicodeString(ansi);
  std::string r(units.size() * AnsiBytesPerUnit(), '\0');
  r.resize(size_t(UnicodeBufferToAnsi(r.data(), units.data(), units.size()) - r.data()));
  return r;
}

// ---- TKavAnsiFixedWidth --------------------------------------------------------

TKavAnsiFixedWidth::TKavAnsiFixedWidth(uint32_t codePage)
    : TKavAnsiConvert(codePage, true), fWideToAnsi(new uint8_t[65536]) {
  // Every page in this range has one byte per character, which is what lets two fixed tables
  // describe it.
  if (codePage < 1250 || codePage > 1258)
    throw EKavException("TKavAnsiFixedWidth.Create - Invalid code page " + UInt32ToText(codePage));
  // Starts as identity, which stays for ASCII and for any upper byte the steps below do not
  // replace.
  for (int b = 0; b < 256; ++b) fAnsiToWide[b] = char16_t(b);
  if (codePage == CP_WINANSI) {
    // Page 1252 is built without iconv. Byte 0x80 gives 0x20AC, while 0xA0 to 0xFF keep the
    // identity they share with Latin-1.
    for (int b = 0x80; b <= 0x9F; ++b) fAnsiToWide[b] = WinAnsi80To9F[b - 0x80];
  } else {
    const std::string name = IconvName(codePage);
    iconv_t cd = iconv_open("UTF-16LE", name.c_str());
    if (cd == iconv_t(-1)) RaiseOSError("TKavAnsiFixedWidth", codePage);
    // Byte by byte, flushing after each one (some pages compose characters);
    // a byte the page leaves undefined keeps its own value.
    for (int b = 0x80; b < 256; ++b) {
      char in[1] = {char(b)};
      char out[8];
      char* ip = in;
      char* op = out;
      size_t inLeft = 1, outLeft = sizeof out;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      if (iconv(cd, &ip, &inLeft, &op, &outLeft) == size_t(-1)) continue;
      // Without this flush a letter held back for composition would leave out empty, and the byte
      // would pass for undefined.
      iconv(cd, nullptr, nullptr, &op, &outLeft);
      if (op - out == 2) fAnsiToWide[b] = LoadUnit(out);
    }
    iconv_close(cd);
  }
  // Reverse table: "?" for units without a byte, identity for 1-126, then
  // each byte 127-255 at its unit.
  std::memset(fWideToAnsi.get(), '?', 65536);
  // Starting at 1 leaves unit 0 with the fill value, so WideCharToAnsiChar gives -1 for it.
  for (int u = 1; u <= 126; ++u) fWideToAnsi[u] = uint8_t(u);
  for (int b = 127; b < 256; ++b) {
    const char16_t u = fAnsiToWide[b];
    // In page 1252, byte 0x80 has unit 0x20AC, so entry 0x20AC becomes 0x80. The test keeps the
    // entries of unit 0 and of "?" as they are.
    if (u != 0 && u != u'?') fWideToAnsi[u] = uint8_t(b);
  }
}

char16_t* TKavAnsiFixedWidth::AnsiBufferToUnicode(char16_t* dest, const char* source,
                                                  size_t length) const {
  for (size_t i = 0; i < length; ++i) *dest++ = fAnsiToWide[uint8_t(source[i])];
  return dest;
}

// Needs up to three bytes at dest per source byte: 0x80 in page 1252 becomes E2 82 AC.
char* TKavAnsiFixedWidth::AnsiBufferToUTF8(char* dest, const char* source, size_t length) const {
  for (size_t i = 0; i < length; ++i) {
    const uint8_t b = uint8_t(source[i]);
    if (b < 0x80)
      *dest++ = char(b);
    else
      dest += Utf8EncodeCodePoint(dest, fAnsiToWide[b]);
  }
  return dest;
}

char* TKavAnsiFixedWidth::UnicodeBufferToAnsi(char* dest, const char16_t* source,
                                              size_t count) const {
  // Surrogates have no byte in the table, so a pair gives two question marks, where
  // UTF8BufferToAnsi gives one for the same character.
  for (size_t i = 0; i < count; ++i) *dest++ = char(fWideToAnsi[source[i]]);
  return dest;
}

char* TKavAnsiFixedWidth::UTF8BufferToAnsi(char* dest, const char* source, size_t length) const {
  const char* p = source;
  const char* end = source + length;
  while (p < end) {
    // ASCII bypasses the table, so a zero byte is copied as zero and not turned into the table's
    // question mark.
    if (uint8_t(*p) < 0x80) {
      *dest++ = *p++;
      continue;
    }
    const uint32_t c = Utf8NextCodePoint(p, end);
    // A malformed sequence ends the conversion; the caller gets the text before it.
    if (c == InvalidCodePoint) break;
    *dest++ = c < 0x10000 ? char(fWideToAnsi[c]) : '?';
  }
  return dest;
}

// True when every unit has a byte of its own in the page, and so for an empty buffer too.
bool TKavAnsiFixedWidth::IsValidAnsi(const char16_t* source, size_t count) const {
  for (size_t i = 0; i < count; ++i)
    if (WideCharToAnsiChar(source[i]) < 0) return false;
  return true;
}

bool TKavAnsiFixedWidth::IsValidAnsiU(std::string_view utf8) const {
  const char* p = utf8.data();
  const char* end = p + utf8.size();
  while (p < end) {
    const uint32_t c = Utf8NextCodePoint(p, end);
    // The limit comes before the cast to char16_t, which would otherwise fold 0x10041 onto "A".
    if (c == InvalidCodePoint || c > 0xFFFF || WideCharToAnsiChar(char16_t(c)) < 0) return false;
  }
  return true;
}

bool TKavAnsiFixedWidth::IsValidAnsiU8Bit(std::string_view utf8) const {
  const char* p = utf8.data();
  const char* end = p + utf8.size();
  while (p < end) {
    const uint32_t c = Utf8NextCodePoint(p, end);
    if (c == InvalidCodePoint || c > 0xFFFF) return false;
    // ASCII is accepted without the table. A zero byte therefore passes here but fails in
    // IsValidAnsiU, as unit 0 has no table entry.
    if (c >= 0x80 && WideCharToAnsiChar(char16_t(c)) < 0) return false;
  }
  return true;
}

int TKavAnsiFixedWidth::WideCharToAnsiChar(char16_t unit) const {
  const uint8_t b = fWideToAnsi[unit];
  // "?" in the table means no byte, except for "?" itself.
  if (b == '?' && unit != u'?') return -1;
  return b;
}

// ---- TKavAnsiUTF8 ------------------------------------------------------------------

TKavAnsiUTF8::TKavAnsiUTF8(uint32_t codePage) : TKavAnsiConvert(codePage, true) {
  // The base constructor with the extra bool opens no descriptors, so fIconv stays empty and this
  // class has to supply all four buffer conversions itself.
  if (codePage != CP_UTF8)
    throw EKavException("TKavAnsiUTF8.Create(" + UInt32ToText(codePage) + ")");
}

char16_t* TKavAnsiUTF8::AnsiBufferToUnicode(char16_t* dest, const char* source,
                                            size_t length) const {
  if (length == 0) return dest;
  // Through a local buffer: Utf8ToUtf16 always writes a terminating zero unit,
  // for which dest has no room.
  KavUnicode tmp(length + 1, u'\0');
  const size_t n = Utf8ToUtf16(tmp.data(), tmp.size(), source, length);
  std::memcpy(dest, tmp.data(), n * 2);
  return dest + n;
}

char* TKavAnsiUTF8::AnsiBufferToUTF8(char* dest, const char* source, size_t length) const {
  // The bytes are copied as they come, without checking that they form valid UTF-8.
  std::memcpy(dest, source, length);
  return dest + length;
}

char* TKavAnsiUTF8::UnicodeBufferToAnsi(char* dest, const char16_t* source, size_t count) const {
  // Needs up to three bytes at dest per unit.
  return dest + Utf16ToUtf8Buffer(dest, source, count);
}

char* TKavAnsiUTF8::UTF8BufferToAnsi(char* dest, const char* source, size_t length) const {
  std::memcpy(dest, source, length);
  return dest + length;
}

// ---- TKavAnsiUTF16 -----------------------------------------------------------------

TKavAnsiUTF16::TKavAnsiUTF16(uint32_t codePage) : TKavAnsiConvert(codePage, true) {
  if (codePage != CP_UTF16)
    throw EKavException("TKavAnsiUTF16.Create(" + UInt32ToText(codePage) + ")");
}

char16_t* TKavAnsiUTF16::AnsiBufferToUnicode(char16_t* dest, const char* source,
                                             size_t length) const {
  // Testing i + 1 leaves out an odd last byte: a length of 5 reads bytes 0 to 3.
  for (size_t i = 0; i + 1 < length; i += 2) *dest++ = LoadUnit(source + i);
  return dest;
}

char* TKavAnsiUTF16::AnsiBufferToUTF8(char* dest, const char* source, size_t length) const {
  // Rounds down just as AnsiBufferToUnicode does, so count matches the units it writes.
  const size_t count = length / 2;
  KavUnicode units(count, u'\0');
  AnsiBufferToUnicode(units.data(), source, length);
  return dest + Utf16ToUtf8Buffer(dest, units.data(), count);
}

char* TKavAnsiUTF16::UnicodeBufferToAnsi(char* dest, const char16_t* source, size_t count) const {
  for (size_t i = 0; i < count; ++i, dest += 2) StoreUnit(dest, source[i]);
  return dest;
}

char* TKavAnsiUTF16::UTF8BufferToAnsi(char* dest, const char* source, size_t length) const {
  if (length == 0) return dest;
  // Holds the native units and the terminating zero; UnicodeBufferToAnsi then lays out n of them
  // as bytes.
  KavUnicode units(length + 1, u'\0');
  const size_t n = Utf8ToUtf16(units.data(), units.size(), source, length);
  return UnicodeBufferToAnsi(dest, units.data(), n);
}

// ---- The engine list ------------------------------------------------------------

namespace {

// Raises EKavException through the TKavAnsiConvert constructor when iconv does not know the page.
std::unique_ptr<TKavAnsiConvert> CreateEngine(uint32_t codePage) {
  if (codePage == CP_UTF8) return std::make_unique<TKavAnsiUTF8>(codePage);
  if (codePage == CP_UTF16) return std::make_unique<TKavAnsiUTF16>(codePage);
  if (codePage >= 1250 && codePage <= 1258) return std::make_unique<TKavAnsiFixedWidth>(codePage);
  return std::make_unique<TKavAnsiConvert>(codePage);
}

// Engines live until the process ends. Creation and insertion happen under
// the lock, so two threads asking for a new code page get the same engine.
struct TEngineList {
  std::mutex lock;
  std::map<uint32_t, std::unique_ptr<TKavAnsiConvert>> engines;
};

TEngineList& Engines() {
  static TEngineList* list = new TEngineList;  // never destroyed: engines outlive every user
  return *list;
}

}  // namespace

TKavAnsiConvert& TKavAnsiConvert::Engine(uint32_t codePage) {
  if (codePage == 0) codePage = CP_UTF8;  // the system code page
  // Answered before the list is locked: page 1252 has one engine, held by WinAnsiConvert, and
  // never enters the list.
  if (codePage == CP_WINANSI) return WinAnsiConvert();
  TEngineList& list = Engines();
  std::lock_guard<std::mutex> guard(list.lock);
  // A new page gets an empty slot here. The reference stays valid because std::map does not move
  // its nodes.
  std::unique_ptr<TKavAnsiConvert>& slot = list.engines[codePage];
  if (!slot) {
    try {
      slot = CreateEngine(codePage);
    } catch (...) {
      // Drops the empty slot, so refused code pages do not pile up in the map; asking again makes
      // a new attempt.
      list.engines.erase(codePage);
      throw;
    }
  }
  // The engine can be used after the lock is released, since a filled slot is never erased or
  // replaced.
  return *slot;
}

TKavAnsiFixedWidth& WinAnsiConvert() {
  // The language runs a static initialiser once, with other threads waiting for it. The engine is
  // never deleted, so it can still be used while the process shuts down.
  static TKavAnsiFixedWidth* engine = new TKavAnsiFixedWidth(CP_WINANSI);
  return *engine;
}

TKavAnsiConvert& CurrentAnsiConvert() {
  // The pointer is looked up once, so later calls take no lock on the engine list.
  static TKavAnsiConvert* engine = &TKavAnsiConvert::Engine(CP_UTF8);
  return *engine;
}

// Characters outside page 1252 become question marks, so a round trip can lose text; E2 82 AC
// becomes the single byte 0x80.
WinAnsiString Utf8ToWinAnsi(std::string_view utf8) {
  return WinAnsiString(WinAnsiConvert().UTF8ToAnsi(utf8));
}

// Nothing is lost in this direction, as each of the 256 bytes has a unit in the table.
RawUTF8 WinAnsiToUtf8(std::string_view winAnsi) { return WinAnsiConvert().AnsiToUTF8(winAnsi); }

}  // namespace kav
