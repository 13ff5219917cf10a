// Code-page engines: conversions between one 8-bit ("ANSI") code page and
// UTF-16 / UTF-8.
//
// One engine exists per code page, created on first request and kept until
// the process ends; Engine() is safe to call from any thread (the list is
// guarded by a mutex) and engines themselves are immutable after creation, so
// they may be shared freely. Code page 0 means the system code page, which is
// UTF-8 (65001) on this platform.
//   65001        TKavAnsiUTF8        "ANSI" text is already UTF-8
//   1200         TKavAnsiUTF16       "ANSI" text is UTF-16LE bytes
//   1250-1258    TKavAnsiFixedWidth  256-entry byte table and 65536-entry
//                                    reverse table; 1252 is built in, the
//                                    others are read from iconv byte by byte
//                                    (bytes the code page leaves undefined map
//                                    to the unit of the same value)
//   any other    TKavAnsiConvert     iconv on whole buffers; undecodable bytes
//                                    and unencodable units become "?"
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/KavTypes.h"

namespace kav {

class TKavAnsiConvert {
 public:
  // An engine delegating to iconv for `codePage`; raises EKavException
  // "OS error for TKavAnsiConvert.Create(%)" when iconv does not know it.
  explicit TKavAnsiConvert(uint32_t codePage);
  virtual ~TKavAnsiConvert();
  TKavAnsiConvert(const TKavAnsiConvert&) = delete;
  TKavAnsiConvert& operator=(const TKavAnsiConvert&) = delete;

  // The shared engine of a code page (0: the system code page).
  static TKavAnsiConvert& Engine(uint32_t codePage);

  virtual std::string_view ClassName() const { return "TKavAnsiConvert"; }
  uint32_t CodePage() const { return fCodePage; }
  // Most "ANSI" bytes one UTF-16 unit can take.
  virtual size_t AnsiBytesPerUnit() const { return 4; }

  // Buffer conversions. Destinations need: `length` units, 3*length bytes,
  // count*AnsiBytesPerUnit() bytes, length*AnsiBytesPerUnit() bytes (UTF-8
  // never needs more units than bytes). Each returns the end of the output.
  virtual char16_t* AnsiBufferToUnicode(char16_t* dest, const char* source, size_t length) const;
  virtual char* AnsiBufferToUTF8(char* dest, const char* source, size_t length) const;
  virtual char* UnicodeBufferToAnsi(char* dest, const char16_t* source, size_t count) const;
  virtual char* UTF8BufferToAnsi(char* dest, const char* source, size_t length) const;

  RawUnicode AnsiToRawUnicode(std::string_view ansi) const;
  KavUnicode AnsiToUnicodeString(std::string_view ansi) const;
  virtual RawUTF8 AnsiToUTF8(std::string_view ansi) const;
  RawUTF8 AnsiBufferToRawUTF8(const char* source, size_t length) const;
  virtual std::string UTF8ToAnsi(std::string_view utf8) const;
  // Writes at most destSize bytes (whole characters only); returns the count.
  size_t Utf8ToAnsiBuffer(std::string_view utf8, char* dest, size_t destSize) const;
  std::string RawUnicodeToAnsi(std::string_view utf16le) const;
  // Re-encodes text of another engine's code page into this one.
  std::string AnsiToAnsi(const TKavAnsiConvert& from, std::string_view ansi) const;

 protected:
  struct TIconvPair;
  // For subclasses that do not use iconv.
  TKavAnsiConvert(uint32_t codePage, bool withoutIconv);

 private:
  uint32_t fCodePage;
  std::unique_ptr<TIconvPair> fIconv;
};

// Table-driven engine of a single-byte code page 1250-1258.
class TKavAnsiFixedWidth : public TKavAnsiConvert {
 public:
  // Raises EKavException "TKavAnsiFixedWidth.Create - Invalid code page %"
  // outside 1250-1258, "OS error for TKavAnsiFixedWidth.Create(%)" when iconv
  // cannot convert the 256 bytes.
  explicit TKavAnsiFixedWidth(uint32_t codePage);
  std::string_view ClassName() const override { return "TKavAnsiFixedWidth"; }
  size_t AnsiBytesPerUnit() const override { return 1; }

  char16_t* AnsiBufferToUnicode(char16_t* dest, const char* source, size_t length) const override;
  char* AnsiBufferToUTF8(char* dest, const char* source, size_t length) const override;
  char* UnicodeBufferToAnsi(char* dest, const char16_t* source, size_t count) const override;
  char* UTF8BufferToAnsi(char* dest, const char* source, size_t length) const override;

  // True when every unit has a byte of its own in this code page.
  bool IsValidAnsi(const char16_t* source, size_t count) const;
  bool IsValidAnsiU(std::string_view utf8) const;
  // Same, ignoring the 7-bit characters (which always have one).
  bool IsValidAnsiU8Bit(std::string_view utf8) const;
  // The byte of a unit, or -1 when it has none.
  int WideCharToAnsiChar(char16_t unit) const;

  const std::array<char16_t, 256>& AnsiToWide() const { return fAnsiToWide; }

 private:
  std::array<char16_t, 256> fAnsiToWide{};
  std::unique_ptr<uint8_t[]> fWideToAnsi;  // 65536 entries
};

// Code page 65001: conversions to UTF-8 are copies.
class TKavAnsiUTF8 : public TKavAnsiConvert {
 public:
  // Raises EKavException "TKavAnsiUTF8.Create(%)" for another code page.
  explicit TKavAnsiUTF8(uint32_t codePage = CP_UTF8);
  std::string_view ClassName() const override { return "TKavAnsiUTF8"; }
  size_t AnsiBytesPerUnit() const override { return 3; }
  char16_t* AnsiBufferToUnicode(char16_t* dest, const char* source, size_t length) const override;
  char* AnsiBufferToUTF8(char* dest, const char* source, size_t length) const override;
  char* UnicodeBufferToAnsi(char* dest, const char16_t* source, size_t count) const override;
  char* UTF8BufferToAnsi(char* dest, const char* source, size_t length) const override;
  RawUTF8 AnsiToUTF8(std::string_view ansi) const override { return RawUTF8(ansi); }
  std::string UTF8ToAnsi(std::string_view utf8) const override { return std::string(utf8); }
};

// Code page 1200: the "ANSI" bytes are UTF-16LE.
class TKavAnsiUTF16 : public TKavAnsiConvert {
 public:
  // Raises EKavException "TKavAnsiUTF16.Create(%)" for another code page.
  explicit TKavAnsiUTF16(uint32_t codePage = CP_UTF16);
  std::string_view ClassName() const override { return "TKavAnsiUTF16"; }
  size_t AnsiBytesPerUnit() const override { return 2; }
  char16_t* AnsiBufferToUnicode(char16_t* dest, const char* source, size_t length) const override;
  char* AnsiBufferToUTF8(char* dest, const char* source, size_t length) const override;
  char* UnicodeBufferToAnsi(char* dest, const char16_t* source, size_t count) const override;
  char* UTF8BufferToAnsi(char* dest, const char* source, size_t length) const override;
};

// The engines every process uses.
TKavAnsiFixedWidth& WinAnsiConvert();   // 1252
TKavAnsiConvert& CurrentAnsiConvert();  // the system code page (UTF-8)

// Text conversions between RawUTF8 and code page 1252.
WinAnsiString Utf8ToWinAnsi(std::string_view utf8);
RawUTF8 WinAnsiToUtf8(std::string_view winAnsi);

}  // namespace kav
