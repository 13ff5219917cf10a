#include "core/KavUnicode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace kav {
namespace {

std::u16string Decode(std::string_view utf8, size_t capacity = 64) {
  std::vector<char16_t> buf(capacity, u'\xFFFF');
  const size_t n = Utf8ToUtf16(buf.data(), capacity, utf8.data(), utf8.size());
  EXPECT_EQ(buf[n], 0) << "missing terminating zero unit";
  if (capacity > utf8.size()) {
    EXPECT_EQ(Utf8CodePointCount(utf8.data(), utf8.size()), n) << "count disagrees with decoding";
  }
  return std::u16string(buf.data(), n);
}

TEST(KavUnicode, Utf8DecodingStopsAtTheFirstInvalidSequence) {
  struct Case {
    std::string utf8;
    std::u16string units;
  } cases[] = {
      {"abc", u"abc"},
      {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
      {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},  // U+10FFFF, the last code point
      {"a\xC0\x80z", u"a"},                   // overlong NUL
      {"a\xE0\x80\xAFz", u"a"},               // overlong "/"
      {"a\xF4\x90\x80\x80z", u"a"},           // U+110000 is beyond Unicode
      {"a\xF7\xBF\xBF\xBFz", u"a"},
      {"a\xF8\x88\x80\x80\x80z", u"a"},      // five-byte form
      {"a\xFC\x84\x80\x80\x80\x80z", u"a"},  // six-byte form
      {"a\x80z", u"a"},                      // continuation byte as lead
      {"a\xFEz", u"a"},
      {"ab\xE2\x82", u"ab"},      // truncated at the end
      {"ab\xE2\x41\x41", u"ab"},  // bad continuation byte
      {"0123456789abcdef\xC3\xA9", u"0123456789abcdef\u00E9"},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.utf8), c.units) << c.utf8;
}

TEST(KavUnicode, Utf8NextCodePointStopsAtTheEndOfASlice) {
  // Each sequence sits in a block of exactly the bytes given: a sequence of
  // N bytes decodes with N bytes left and is refused with N-1, without a
  // read of the byte past the slice.
  struct {
    const char* bytes;
    size_t length;
    uint32_t codePoint;
  } cases[] = {
      {"\xC3\xA9", 2, 0xE9},
      {"\xE2\x82\xAC", 3, 0x20AC},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
  };
  for (const auto& c : cases) {
    for (size_t have : {c.length, c.length - 1}) {
      SCOPED_TRACE(testing::Message() << c.length << "-byte sequence, " << have << " bytes");
      std::unique_ptr<char[]> slice(new char[have]);
      std::memcpy(slice.get(), c.bytes, have);
      const char* p = slice.get();
      const uint32_t got = Utf8NextCodePoint(p, slice.get() + have);
      if (have == c.length) {
        EXPECT_EQ(got, c.codePoint);
        EXPECT_EQ(p, slice.get() + have);
      } else {
        EXPECT_EQ(got, InvalidCodePoint);
        EXPECT_EQ(p, slice.get());
      }
      char16_t units[4];
      EXPECT_EQ(Utf8ToUtf16(units, 4, slice.get(), have), have == c.length ? (c.length == 4 ? 2u : 1u) : 0u);
      EXPECT_EQ(IsValidUtf8(std::string_view(slice.get(), have)), have == c.length);
    }
  }
}

TEST(KavUnicode, Utf8DecodingRespectsTheCapacity) {
  EXPECT_EQ(Decode("abcdefghijklmnop", 5), u"abcd");
  // A pair that does not fit entirely is not split.
  EXPECT_EQ(Decode("a\xF0\x9F\x98\x80", 3), u"a");
  EXPECT_EQ(Decode("a\xF0\x9F\x98\x80", 4), u"a\xD83D\xDE00");
  char16_t one[1] = {u'x'};
  EXPECT_EQ(Utf8ToUtf16(one, 1, "abc", 3), 0u);
  EXPECT_EQ(one[0], 0);
  // Length 0 reads up to the zero byte.
  char16_t buf[8];
  EXPECT_EQ(Utf8ToUtf16(buf, 8, "hi", 0), 2u);
  EXPECT_EQ(Utf8CodePointCount("h\xF0\x9F\x98\x80"), 3u);
}

TEST(KavUnicode, Utf16EncodingPairsOnlyRealSurrogatePairs) {
  struct Case {
    std::u16string units;
    std::string utf8;
  } cases[] = {
      {u"abc", "abc"},
      {u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC"},
      {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
      // A lone high surrogate at the end is not paired with what lies beyond.
      {u"a\xD83D", "a\xED\xA0\xBD"},
      // A high surrogate followed by an ordinary unit keeps that unit.
      {u"\xD83D\x0041",
       "\xED\xA0\xBD"
       "A"},
      // Units in reverse order are not a pair.
      {u"\xDE00\xD83D", "\xED\xB8\x80\xED\xA0\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KavUnicodeToUtf8(c.units), c.utf8);
  }
  // The count bounds what is read: the unit after it is never consumed.
  const char16_t highThenLow[] = {u'\xD83D', u'\xDE00'};
  EXPECT_EQ(Utf16ToUtf8(highThenLow, 1), "\xED\xA0\xBD");
}

TEST(KavUnicode, WholeStringConversionsRoundTrip) {
  const std::string text =
      "Gr\xC3\xBC\xC3\x9F"
      "e \xE2\x82\xAC \xF0\x9F\x98\x80!";
  EXPECT_EQ(KavUnicodeToUtf8(Utf8ToKavUnicode(text)), text);
  const RawUnicode raw = Utf8ToRawUnicode("A\xE2\x82\xAC");
  EXPECT_EQ(raw, std::string("A\0\xAC\x20", 4));
  EXPECT_EQ(RawUnicodeToUtf8(raw), "A\xE2\x82\xAC");
  EXPECT_EQ(RawUnicodeToUtf8(std::string("A\0B", 3)), "A");
  EXPECT_TRUE(IsValidUtf8(text));
  EXPECT_FALSE(IsValidUtf8("a\xC0\x80"));
  EXPECT_TRUE(IsValidUtf8(""));
}

}  // namespace
}  // namespace kav
