/*
 * Checks the conversions between code pages, UTF-8 and UTF-16. TKavAnsiConvert::Engine chooses the
 * class by code page: a table for single-byte pages, one class each for UTF-8 and UTF-16, and the
 * base class for the rest. Asking again for a page gives the same shared engine. Characters the
 * target lacks become "?", while a code page that cannot be used raises an exception.
 */
#include "core/KavCodePage.h"
#include "core/KavException.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kav {
namespace {

TEST(KavCodePage, WinAnsiTableFollowsCodePage1252) {
  const TKavAnsiFixedWidth& e = WinAnsiConvert();
  EXPECT_EQ(e.CodePage(), 1252u);
  struct Case {
    uint8_t byte;
    char16_t unit;
  } cases[] = {{0x41, u'A'},   {0x80, 0x20AC}, {0x81, 0x0081}, {0x8A, 0x0160}, {0x8D, 0x008D},
               {0x8F, 0x008F}, {0x90, 0x0090}, {0x92, 0x2019}, {0x99, 0x2122}, {0x9D, 0x009D},
               {0x9F, 0x0178}, {0xA0, 0x00A0}, {0xE9, 0x00E9}, {0xFF, 0x00FF}, {0x00, 0x0000}};
  // 0x81, 0x8D, 0x8F, 0x90 and 0x9D have no character in page 1252 and keep their own value. Zero
  // maps to zero, but the way back reports -1.
  for (const Case& c : cases) {
    EXPECT_EQ(e.AnsiToWide()[c.byte], c.unit) << int(c.byte);
    EXPECT_EQ(e.WideCharToAnsiChar(c.unit), c.byte == 0 ? -1 : c.byte) << int(c.byte);
  }
  // A real question mark gives its own code, so -1 stays a clear sign of "not in this page" and is
  // not confused with the replacement.
  EXPECT_EQ(e.WideCharToAnsiChar(u'?'), '?');
  EXPECT_EQ(e.WideCharToAnsiChar(0x0100), -1);
  EXPECT_EQ(WinAnsiToUtf8("caf\xE9 \x80"), "caf\xC3\xA9 \xE2\x82\xAC");
  // The last character takes four bytes in UTF-8 and two units in UTF-16, yet becomes a single
  // "?".
  EXPECT_EQ(Utf8ToWinAnsi("caf\xC3\xA9 \xE2\x82\xAC \xC4\x80 \xF0\x9F\x98\x80"),
            "caf\xE9 \x80 ? ?");
  EXPECT_TRUE(e.IsValidAnsiU("caf\xC3\xA9"));
  EXPECT_FALSE(e.IsValidAnsiU("\xC4\x80"));
  // The euro sign passes although U+20AC is above 0xFF, because page 1252 holds it at 0x80.
  EXPECT_TRUE(e.IsValidAnsiU8Bit("abc\xE2\x82\xAC"));
  // Every byte round-trips through UTF-8.
  std::string all;
  // Starts at 1, since zero has no way back. The counter is an int because a byte would never
  // reach 256.
  for (int b = 1; b < 256; ++b) all += char(b);
  EXPECT_EQ(Utf8ToWinAnsi(WinAnsiToUtf8(all)), all);
}

TEST(KavCodePage, OtherSingleBytePagesComeFromTheSystemTables) {
  struct Case {
    uint32_t codePage;
    uint8_t byte;
    char16_t unit;
  } cases[] = {
      {1250, 0x8A, 0x0160},
      {1250, 0xB9, 0x0105},
      {1251, 0xC0, 0x0410},
      {1251, 0xFF, 0x044F},
      {1253, 0xC1, 0x0391},
      {1255, 0xE0, 0x05D0},
      {1256, 0xC7, 0x0627},
      {1257, 0xC0, 0x0104},
      // Bytes left undefined by the code page keep their own value.
      {1250, 0x81, 0x0081},
      {1251, 0x98, 0x0098},
      {1253, 0xAA, 0x00AA},
      {1255, 0xD9, 0x00D9},
  };
  for (const Case& c : cases) {
    // The cast to a reference throws if the page got an engine of another class.
    auto& e = dynamic_cast<TKavAnsiFixedWidth&>(TKavAnsiConvert::Engine(c.codePage));
    EXPECT_EQ(e.ClassName(), "TKavAnsiFixedWidth");
    EXPECT_EQ(e.AnsiToWide()[c.byte], c.unit) << c.codePage << " " << int(c.byte);
    const std::string ansi(1, char(c.byte));
    EXPECT_EQ(e.UTF8ToAnsi(e.AnsiToUTF8(ansi)), ansi);
  }
  // Re-encoding between engines.
  TKavAnsiConvert& cyrillic = TKavAnsiConvert::Engine(1251);
  // The engine called is the target and the argument is the source. Page 1251 has no accented e,
  // and its 0xC0 is the Cyrillic capital A, which page 1252 lacks.
  EXPECT_EQ(cyrillic.AnsiToAnsi(WinAnsiConvert(), "a\xE9"), "a?");
  EXPECT_EQ(WinAnsiConvert().AnsiToAnsi(cyrillic, "\xC0"), "?");
}

TEST(KavCodePage, Utf8Utf16AndSystemEngines) {
  // Code page 0 stands for the current one, here UTF-8, so all three ways lead to the same object.
  TKavAnsiConvert& utf8 = TKavAnsiConvert::Engine(0);
  EXPECT_EQ(&utf8, &TKavAnsiConvert::Engine(CP_UTF8));
  EXPECT_EQ(&utf8, &CurrentAnsiConvert());
  EXPECT_EQ(utf8.ClassName(), "TKavAnsiUTF8");
  EXPECT_EQ(utf8.AnsiToUTF8("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(utf8.AnsiToUnicodeString("\xC3\xA9!"), u"\u00E9!");
  // Raw Unicode is a byte string of little-endian units, so the length is given explicitly to keep
  // the zero byte.
  EXPECT_EQ(utf8.AnsiToRawUnicode("A"), std::string("A\0", 2));
  TKavAnsiConvert& utf16 = TKavAnsiConvert::Engine(CP_UTF16);
  EXPECT_EQ(utf16.ClassName(), "TKavAnsiUTF16");
  // The expected text is split because "A" is a hexadecimal digit and would otherwise be read as
  // part of the \xA9 escape.
  EXPECT_EQ(utf16.AnsiToUTF8(std::string("\xE9\0A\0", 4)),
            "\xC3\xA9"
            "A");
  EXPECT_EQ(utf16.UTF8ToAnsi("\xC3\xA9"), std::string("\xE9\0", 2));
  EXPECT_EQ(utf16.RawUnicodeToAnsi(std::string("x\0", 2)), std::string("x\0", 2));
}

TEST(KavCodePage, OtherCodePagesThroughIconv) {
  TKavAnsiConvert& latin9 = TKavAnsiConvert::Engine(28605);
  EXPECT_EQ(latin9.ClassName(), "TKavAnsiConvert");
  EXPECT_EQ(latin9.AnsiToUTF8("\xA4"), "\xE2\x82\xAC");
  EXPECT_EQ(latin9.UTF8ToAnsi("\xE2\x82\xAC\xC4\x80x"), "\xA4?x");
  TKavAnsiConvert& sjis = TKavAnsiConvert::Engine(932);
  EXPECT_EQ(sjis.AnsiToUTF8("\x82\xA0"
                            "a"),
            "\xE3\x81\x82"
            "a");  // HIRAGANA A
  EXPECT_EQ(sjis.UTF8ToAnsi("\xE3\x81\x82"), "\x82\xA0");
  EXPECT_EQ(sjis.AnsiToUTF8("a\x82"), "a?");  // truncated sequence
  char buf[3];
  // Each character needs two bytes, so the second does not fit into the one byte left. The result
  // is 2, not half a character more.
  EXPECT_EQ(sjis.Utf8ToAnsiBuffer("\xE3\x81\x82\xE3\x81\x82", buf, 3), 2u);
}

TEST(KavCodePage, CreationErrors) {
  struct Case {
    uint32_t codePage;
    const char* message;
  } cases[] = {{1249, "TKavAnsiFixedWidth.Create - Invalid code page 1249"}};
  for (const Case& c : cases) {
    try {
      // Built directly and not through Engine, to reach the constructor's own check of the code
      // page.
      TKavAnsiFixedWidth e(c.codePage);
      ADD_FAILURE() << "no exception";
    } catch (const EKavException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_THROW(TKavAnsiUTF8(1252), EKavException);
  EXPECT_THROW(TKavAnsiUTF16(65001), EKavException);
  try {
    TKavAnsiConvert::Engine(99999);
    ADD_FAILURE() << "no exception";
  } catch (const EKavException& e) {
    EXPECT_STREQ(e.what(), "OS error for TKavAnsiConvert.Create(99999)");
  }
}

TEST(KavCodePage, ConcurrentFirstUseGivesOneEngine) {
  // Several threads meeting a code page for the first time all get the same engine.
  std::vector<std::thread> threads;
  std::vector<TKavAnsiConvert*> seen(8);
  // Holds the threads back until all are started, so that their first calls overlap. No other test
  // here uses page 1254, whose engine would otherwise already exist.
  std::atomic<bool> go{false};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      // Each thread writes its own slot of a vector that is already sized, so no lock is needed;
      // the join below comes before the reading.
      seen[t] = &TKavAnsiConvert::Engine(1254);
    });
  go = true;
  for (auto& th : threads) th.join();
  for (auto* e : seen) EXPECT_EQ(e, seen[0]);
}

}  // namespace
}  // namespace kav
