// TTextWriter: flushing, escaping, numbers and dates, echoes, reformatting.
#include "core/KavTextWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <regex>
#include <stdexcept>
#include <thread>

#include "core/KavDateTime.h"
#include "core/KavException.h"
#include "core/KavFormat.h"
#include "core/KavNumbers.h"
#include "core/KavRawUTF8List.h"
#include "core/KavStream.h"
#include "core/KavVariant.h"

namespace kav {
namespace {

// Runs f on an owned in-memory writer and on a writer over an outside stream
// (which really flushes); both must give the same text.
template <class F>
RawUTF8 Write(F&& f, size_t bufSize = 4096) {
  // f runs twice, once for each writer, so a callback must give the same output both times and
  // must not use up what it captures. A variable that f sets from outside keeps the value of the
  // second run.
  auto owned = TTextWriter::CreateOwnedStream(bufSize);
  f(*owned);
  // The stream is declared before its writer, so it is destroyed after it and the writer's pointer
  // stays valid throughout.
  TRawByteStringStream stream;
  TTextWriter flushing(&stream, bufSize);
  f(flushing);
  RawUTF8 text = owned->Text();
  // EXPECT is needed here because the ASSERT macros return void and do not compile in a function
  // that returns a value.
  EXPECT_EQ(flushing.Text(), text);
  return text;
}

// Straightforward escaping, to check the block-copying one against.
RawUTF8 ReferenceEscape(std::string_view s) {
  RawUTF8 r;
  // Reading the bytes as unsigned keeps UTF-8 bytes from 0x80 up out of the c < 32 branch. As a
  // signed char, 0xC3 would be negative and would come out as a control escape.
  for (unsigned char c : s) {
    switch (c) {
      case 0:
        // A zero byte ends the text even when the view is longer, the same rule as in the
        // AddJSONEscape under test.
        return r;
      case '\b':
        r += "\\b";
        break;
      case '\t':
        r += "\\t";
        break;
      case '\n':
        r += "\\n";
        break;
      case '\f':
        r += "\\f";
        break;
      case '\r':
        r += "\\r";
        break;
      case '"':
        r += "\\\"";
        break;
      case '\\':
        r += "\\\\";
        break;
      default:
        if (c < 32) {
          char buf[8];
          // The escape takes six characters plus the terminating zero, seven bytes in all, so it
          // fits the buffer of eight.
          snprintf(buf, sizeof(buf), "\\u%04X", c);
          r += buf;
        } else {
          r += char(c);
        }
    }
  }
  return r;
}

TEST(TextWriterEscape, Table) {
  struct Case {
    // The input is a std::string so that it can carry a zero byte. The "ab\0cd" row needs its
    // explicit length 5, or the constructor would stop at the zero and the rule would go untested.
    std::string in;
    const char* expected;
  } cases[] = {
      {"a/b\t\x01\"\xC3\xA9", "a/b\\t\\u0001\\\"\xC3\xA9"},
      {"\b\f\n\r\\", "\\b\\f\\n\\r\\\\"},
      {"\x1F\x0B\x7F", "\\u001F\\u000B\x7F"},
      {std::string("ab\0cd", 5), "ab"},  // a zero byte ends the text
      {"0123456789abcdef\"0123456789abcdef\n", "0123456789abcdef\\\"0123456789abcdef\\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Write([&](TTextWriter& w) { w.AddJSONEscape(c.in.data(), c.in.size()); }), c.expected)
        << c.expected;
  // length 0: up to the zero byte; an empty view never reads beyond itself
  EXPECT_EQ(Write([](TTextWriter& w) { w.AddJSONEscape("x\"y", 0); }), "x\\\"y");
  // The empty view has a non-null pointer to "cdef". Handing that pointer on with length 0 would
  // mean "up to the zero byte" and write "cdef", so the view overload has to treat empty
  // separately.
  std::string_view whole = "abcdef";
  EXPECT_EQ(Write([&](TTextWriter& w) { w.AddJSONEscape(whole.substr(2, 0)); }), "");
}

TEST(TextWriterEscape, MatchesReferenceAcrossFlushes) {
  // The fixed seed makes the sequence repeatable, so a failing round number points to the same
  // text on the next run.
  std::mt19937 rng(42);
  const char alphabet[] = "abcXYZ \"\\\t\n\x01\x1F\xC3\xA9/";
  for (int round = 0; round < 200; round++) {
    std::string s(rng() % 700, ' ');
    // Taking one off sizeof leaves out the literal's terminating zero, which would otherwise cut
    // texts short. The two bytes of the accented letter are drawn separately, so invalid UTF-8
    // occurs too and must pass through unchanged.
    for (char& c : s) c = alphabet[rng() % (sizeof(alphabet) - 1)];
    // small buffer: escapes and runs straddle the flush points
    size_t prefix = rng() % 200 + 1;
    RawUTF8 got = Write(
        [&](TTextWriter& w) {
          // The prefix is 1 to 200 characters long, below the 256-byte buffer because AddChars
          // writes nothing for a count that does not fit. Its varying length shifts where the
          // escaped text meets the end of the buffer.
          w.AddChars('#', prefix);
          w.AddJSONEscape(s.data(), s.size());
        },
        256);
    size_t hashes = got.find_first_not_of('#');
    ASSERT_EQ(got.substr(hashes), ReferenceEscape(s)) << round;
  }
}

TEST(TextWriterEscape, EveryPositionOfShortTexts) {
  // the word-at-a-time tests must flag exactly the bytes that need it
  const unsigned char specials[] = {'"',  '\\', 0x01, 0x1F, 0x20, 0x21,
                                    0x7F, 0x80, 0xFF, 0x5B, 0x5D};
  for (size_t len = 1; len <= 40; len++)
    for (size_t pos = 0; pos < len; pos++)
      for (unsigned char c : specials) {
        std::string s(len, 'a');
        s[pos] = char(c);
        // 0x20 is the lowest byte that needs no escape. In a word-wide subtraction, a borrow from
        // the control byte before it could make it look like a control byte as well.
        if (pos + 1 < len) s[pos + 1] = ' ';  // a space right after a control byte
        ASSERT_EQ(Write([&](TTextWriter& w) { w.AddJSONEscape(std::string_view(s)); }),
                  ReferenceEscape(s))
            << len << " " << pos << " " << int(c);
      }
}

TEST(TextWriterEscape, Utf16UnitsBecomeUtf8) {
  struct Case {
    // The units become UTF-8 before they are written: D83D DE00 joins into U+1F600, which takes
    // four bytes, while a surrogate without its partner becomes U+FFFD, the bytes EF BF BD. A zero
    // unit ends the text, as a zero byte does in the narrow version.
    std::u16string in;
    const char* escaped;
    const char* plain;
  } cases[] = {
      {u"\u00E9\"", "\xC3\xA9\\\"", "\xC3\xA9\""},  // never a Latin-1 byte
      {u"\u20AC\t", "\xE2\x82\xAC\\t", "\xE2\x82\xAC\t"},
      {u"\xD83D\xDE00", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // pair combined
      {u"\xD83D"
       u"A",
       "\xEF\xBF\xBD"
       "A",
       "\xEF\xBF\xBD"
       "A"},  // lone high surrogate keeps the A
      {u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::u16string(u"a\0b", 3), "a", "a"},
  };
  for (const Case& c : cases) {
    // Both calls convert the same units and should differ just in the escapes, so a mismatch in
    // one column alone points to the escaping and one in both to the conversion.
    EXPECT_EQ(Write([&](TTextWriter& w) { w.AddJSONEscapeW(c.in.data(), c.in.size()); }),
              c.escaped);
    EXPECT_EQ(Write([&](TTextWriter& w) { w.AddNoJSONEscapeW(c.in.data(), c.in.size()); }),
              c.plain);
  }
  // a lone high surrogate as the last unit is not paired with what follows
  const char16_t text[] = {u'x', 0xD800, u'y'};
  // The count 2 leaves out the y. Looking one unit ahead to find the partner of 0xD800 would read
  // past the given length.
  EXPECT_EQ(Write([&](TTextWriter& w) { w.AddJSONEscapeW(text, 2); }), "x\xEF\xBF\xBD");
}

TEST(TextWriterEscape, AnsiHtmlXml) {
  // In the Windows ANSI code page 0x80 is the euro sign, U+20AC, and not the control character of
  // that number. The text must therefore go through the code page before it is written as UTF-8.
  EXPECT_EQ(Write([](TTextWriter& w) { w.AddJSONEscapeAnsiString(WinAnsiString("\x80\xE9\"")); }),
            "\xE2\x82\xAC\xC3\xA9\\\"");
  EXPECT_EQ(Write([](TTextWriter& w) { w.AddHtmlEscape("<a href=\"x\">&</a>"); }),
            "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;");
  // Outside attributes a quote is harmless and stays, while angle brackets are escaped. The next
  // check has it the other way round, and the ampersand is escaped in both.
  EXPECT_EQ(Write([](TTextWriter& w) { w.AddHtmlEscape("<\"&>", hfOutsideAttributes); }),
            "&lt;\"&amp;&gt;");
  EXPECT_EQ(Write([](TTextWriter& w) { w.AddHtmlEscape("<\"&>", hfWithinAttributes); }),
            "<&quot;&amp;>");
  // The 0x01 byte disappears because XML 1.0 cannot hold it even as a character reference. Tab, CR
  // and LF are written as references, which keeps a parser from normalizing them.
  EXPECT_EQ(Write([](TTextWriter& w) { w.AddXmlEscape("a\tb\x01<'\">&\r\n"); }),
            "a&#x09;b&lt;&apos;&quot;&gt;&amp;&#x0D;&#x0A;");
  // Each control character becomes one space, so the CR LF pair leaves two.
  EXPECT_EQ(Write([](TTextWriter& w) { w.AddOnSameLine("a\r\nb\tc"); }), "a  b c");
}

TEST(TextWriterValues, Numbers) {
  // The smallest int64_t has no positive counterpart in that type, so code that negates first and
  // then writes the digits would overflow here.
  EXPECT_EQ(Write([](TTextWriter& w) { w.Add(std::numeric_limits<int64_t>::min()); }),
            "-9223372036854775808");
  EXPECT_EQ(Write([](TTextWriter& w) { w.AddQ(std::numeric_limits<uint64_t>::max()); }),
            "18446744073709551615");
  EXPECT_EQ(Write([](TTextWriter& w) { w.AddU(4294967295u); }), "4294967295");
  // NaN comes out as 0 but infinity as INF, and 1e15 already takes the exponent form.
  struct {
    double value;
    const char* expected;
  } doubles[] = {{0.1, "0.1"},   {std::nan(""), "0"}, {1e15, "1E15"},
                 {-2.5, "-2.5"}, {INFINITY, "INF"},   {0.0001, "0.0001"}};
  for (auto& d : doubles)
    EXPECT_EQ(Write([&](TTextWriter& w) { w.AddDouble(d.value); }), d.expected);
  // Widened to double, 0.1f is about 0.100000001490116, so AddSingle has to stop at the digits a
  // float can hold to give 0.1.
  EXPECT_EQ(Write([](TTextWriter& w) { w.AddSingle(0.1f); }), "0.1");
  // The raw value is the amount times 10000: 123450 stands for 12.3450 and loses its trailing
  // zero. For -5 the whole part is zero, so the sign has to be written separately from it.
  struct {
    int64_t value;
    const char* expected;
  } currencies[] = {{125000, "12.5"}, {120000, "12"}, {123450, "12.345"}, {-5, "-0.0005"}};
  for (auto& c : currencies)
    EXPECT_EQ(Write([&](TTextWriter& w) { w.AddCurr64(c.value); }), c.expected);
  // The text is checked and completed rather than copied: a missing zero before the point is
  // added, also after a minus sign, and both an empty text and the 31-digit one become 0.
  struct {
    const char* in;
    const char* expected;
  } floatStrs[] = {{"", "0"},
                   {"1.5", "1.5"},
                   {".5", "0.5"},
                   {"-.5", "-0.5"},
                   {"1234567890123456789012345678901", "0"}};
  for (auto& f : floatStrs)
    EXPECT_EQ(Write([&](TTextWriter& w) { w.AddFloatStr(f.in); }), f.expected);
  EXPECT_EQ(Write([](TTextWriter& w) {
              w.Add(true);
              w.Add(false);
            }),
            "truefalse");
}

TEST(TextWriterValues, DoublesMatchDoubleToText) {
  // the writer formats from the shortest digits; the result must be the
  // exactly rounded text of DoubleToText for every value
  std::mt19937_64 rng(7);
  std::vector<double> values = {999999999999999.9,
                                0.30000000000000004,
                                1.0000000000000002,
                                123456789012345.6,
                                9.9999999999999995e-4,
                                5e-324,
                                2.5e-308,
                                0.15,
                                1e21,
                                1e-5,
                                123456789.125,
                                0.1 + 0.2};
  for (int i = 0; i < 20000; i++) {
    // Random bit patterns reach what arithmetic on small numbers would not: subnormals,
    // infinities, NaNs and extreme exponents.
    uint64_t bits = rng();
    double d;
    memcpy(&d, &bits, 8);
    values.push_back(d);
    values.push_back(double(rng() % 100000000) / 1000.0);
    values.push_back(double(rng() % 1000000007) / 1000000007.0);
    // values whose 16-digit form ends in 5: the tie that needs exact rounding
    values.push_back(double(rng() % 1000000000000000) * 10.0 + 5.0);
  }
  for (double v : values) {
    // Both precisions go into one text with a space between, which halves the number of writers
    // needed for the 80012 values.
    RawUTF8 got = Write([&](TTextWriter& w) {
      w.AddDouble(v);
      w.Add(' ');
      w.AddSingle(float(v));
    });
    // AddDouble has to agree with 15 significant digits and AddSingle with 8.
    ASSERT_EQ(got, DoubleToText(v, 15) + " " + DoubleToText(float(v), 8)) << v;
  }
}

TEST(TextWriterValues, DateTimeWriterAndIsoTextShareOneCalendar) {
  auto added = [](double v) { return Write([&](TTextWriter& w) { w.AddDateTime(v); }); };
  struct {
    // Day 0 is 1899-12-30. Below zero the whole part counts days backwards but the fraction still
    // counts forward within the day: -1.25 is day -1, 1899-12-29, at 06:00, and -0.5 is day 0 at
    // 12:00, written without a date.
    double value;
    const char* expected;
  } cases[] = {
      {2958465.0, "9999-12-31"},
      {2958466.0, ""},  // year 10000: no text form
      {-693593.0, "0001-01-01"},
      {-693594.0, ""},  // year 0
      {-2.9999999999, "1899-12-29"},  // 12-28 23:59:59.99999 rounds to the next midnight
      {-1.999999998843, "T00:00:00"},  // rounds to 1899-12-30 00:00, the day without date
      {-1.25, "1899-12-29T06:00:00"},
      {-0.5, "T12:00:00"},
      {std::numeric_limits<double>::infinity(), ""},
  };
  for (const auto& c : cases) {
    // Adds the value to the message of a failure below, which would otherwise show just the two
    // texts.
    SCOPED_TRACE(c.value);
    EXPECT_EQ(added(c.value), c.expected);
    EXPECT_EQ(DateTimeToIsoText(c.value), c.expected);
  }
  // The whole range, with times of day, written alike by both and read back
  // to the same text.
  for (double v = -693593.0; v < 2958466.0; v += 1234.5678) {
    // Midnight, 06:00, a moment that rounds up to the next midnight, 00:00:01 and 23:59:59: the
    // times at which a carry into the date is made or missed.
    for (double t : {0.0, 0.25, 0.9999999999, 1.0 / 86400, 86399.0 / 86400}) {
      // The time moves away from zero on both sides: day -2 at 06:00 is -2.25, not -1.75. The
      // trunc drops the fraction that the uneven step brings into v.
      const double value = v < 0 ? std::trunc(v) - t : std::trunc(v) + t;
      const RawUTF8 text = DateTimeToIsoText(value);
      ASSERT_EQ(added(value), text) << value;
      // The texts are compared and not the doubles, because writing rounds to whole seconds and
      // the exact value cannot come back.
      ASSERT_EQ(DateTimeToIsoText(ParseIso8601DateTime(text)), text) << value;
    }
  }
}

TEST(TextWriterValues, DatesAndTimes) {
  // 2016-02-29 is day 42429
  struct {
    double value;
    // firstTimeChar goes between date and time, or before a time that has no date. A quote of 0
    // means none; any other character encloses the text even when it is empty, so the value 0 then
    // gives a pair of quotes.
    char firstTimeChar, quote;
    const char* expected;
  } cases[] = {
      {42429.0, 'T', 0, "2016-02-29"},
      {0.5, 'T', 0, "T12:00:00"},
      {42429.75, 'T', '"', "\"2016-02-29T18:00:00\""},
      {42429.75, ' ', 0, "2016-02-29 18:00:00"},
      {0, 'T', 0, ""},
      {0, 'T', '"', "\"\""},
      // one ulp below 10:00:00 still reads 10:00:00
      {std::nextafter(42429.0 + 10.0 / 24, 0.0), 'T', 0, "2016-02-29T10:00:00"},
      // 23:59:59.9999 rounds into the next day rather than printing 24:00:00
      {42429.0 + 86399.9999 / 86400, 'T', 0, "2016-03-01"},
  };
  for (auto& c : cases)
    EXPECT_EQ(Write([&](TTextWriter& w) { w.AddDateTime(c.value, c.firstTimeChar, c.quote); }),
              c.expected);
  auto timeLog = [](int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t s) {
    // Packs the fields as bits: seconds from bit 0, minutes from 6, hours from 12, day minus one
    // from 17, month minus one from 22 and the year from 26. Storing day and month less one means
    // that a date part of zero bits reads as January 1 of year 0.
    return TTimeLog(s + mi * 64 + h * 4096 + ((y * 16384 + (mo - 1) * 1024 + (d - 1) * 32) << 12));
  };
  EXPECT_EQ(Write([&](TTextWriter& w) { w.AddTimeLog(timeLog(2016, 2, 29, 23, 59, 58)); }),
            "2016-02-29T23:59:58");
  // With the time bits at zero just the date is written.
  EXPECT_EQ(Write([&](TTextWriter& w) { w.AddTimeLog(timeLog(2016, 2, 29, 0, 0, 0)); }),
            "2016-02-29");
  // With the date bits at zero just the time is written, with its T in front: 10 * 4096 + 20 * 64
  // + 30 is 10:20:30.
  EXPECT_EQ(Write([&](TTextWriter& w) { w.AddTimeLog(TTimeLog(10 * 4096 + 20 * 64 + 30)); }),
            "T10:20:30");
  // The groups are seconds, milliseconds and microseconds. 123456789 is 123 s, 456 ms and 789 us,
  // and the seconds stop at 99 to keep their two digits.
  EXPECT_EQ(Write([](TTextWriter& w) { w.AddMicroSec(123456789); }), "99.456.789");
  EXPECT_EQ(Write([](TTextWriter& w) { w.AddMicroSec(1002003); }), "01.002.003");
  // Past 2^32 microseconds (about 71 minutes) the digits are still the duration's.
  EXPECT_EQ(Write([](TTextWriter& w) { w.AddMicroSec(uint64_t(4294967295)); }), "99.967.295");
  // This is 4294 s, 967 ms and 296 us. Cut to 32 bits the value would be 0 and print as
  // 00.000.000.
  EXPECT_EQ(Write([](TTextWriter& w) { w.AddMicroSec(uint64_t(4294967296)); }), "99.967.296");
  EXPECT_EQ(Write([](TTextWriter& w) { w.AddMicroSec(uint64_t(86400) * 1000000 + 7008); }),
            "99.007.008");
}

TEST(TextWriterValues, LogTimeIsWellFormedFromManyThreads) {
  // Eight digits, a space, six digits and a last pair from 00 to 62 make the 17 characters that
  // the size check below expects.
  const std::regex pattern("[0-9]{8} [0-9]{6}([0-5][0-9]|6[0-2])");
  std::vector<std::thread> threads;
  // The threads report through this one counter, which is atomic because several of them may raise
  // it at once.
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; i++) {
        // Every call gets a writer of its own, so the threads share nothing but what
        // AddCurrentLogTime itself relies on.
        auto w = TTextWriter::CreateOwnedStream();
        // The two flags vary by thread and by call, so different variants run side by side and
        // must all give the same shape.
        w->AddCurrentLogTime(t % 2 == 0, i % 3 != 0);
        RawUTF8 s = w->Text();
        if (s.size() != 17 || !std::regex_match(s, pattern)) bad++;
      }
    });
  // The threads use bad and pattern by reference, so they have to end before the count is read and
  // before those locals go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, 0);
}

TEST(TextWriterValues, TextHelpers) {
  EXPECT_EQ(Write([](TTextWriter& w) { w.AddQuotedStr("it's", '\''); }), "'it''s'");
  // The limit of 6 covers the text and its dots but not the quotes: three characters plus three
  // dots. In the last check of this group the cut at three bytes would fall inside the two-byte
  // letter, so it moves back to "ab".
  EXPECT_EQ(Write([](TTextWriter& w) { w.AddQuotedStr("abcdefghij", '"', 6); }), "\"abc...\"");
  EXPECT_EQ(Write([](TTextWriter& w) { w.AddQuotedStr("abc", '"', 6); }), "\"abc\"");
  // the cut never splits a UTF-8 sequence
  EXPECT_EQ(Write([](TTextWriter& w) { w.AddQuotedStr("ab\xC3\xA9xyz", '"', 6); }), "\"ab...\"");
  // The lowercase prefix is dropped up to the first other character. A name with no such character
  // is kept whole, since nothing would be left of it.
  EXPECT_EQ(Write([](TTextWriter& w) { w.AddTrimLeftLowerCase("sllInfo"); }), "Info");
  EXPECT_EQ(Write([](TTextWriter& w) { w.AddTrimLeftLowerCase("abc"); }), "abc");
  EXPECT_EQ(Write([](TTextWriter& w) { w.AddPropName("a"); }), "\"a\":");
  // The extended option removes the quotes from AddPropName but not from AddFieldName.
  EXPECT_EQ(Write([](TTextWriter& w) {
              w.SetCustomOptions(twoForceJSONExtended);
              w.AddPropName("a");
              w.AddFieldName("b");
            }),
            "a:\"b\":");
  // When both options are set the standard one wins and the name keeps its quotes.
  EXPECT_EQ(Write([](TTextWriter& w) {
              w.SetCustomOptions(twoForceJSONExtended | twoForceJSONStandard);
              w.AddPropName("a");
            }),
            "\"a\":");
  EXPECT_EQ(Write([](TTextWriter& w) { w.AddChars('x', 0); }), "");
  // A run longer than the buffer is left out entirely, not shortened to what fits.
  EXPECT_EQ(Write([](TTextWriter& w) { w.AddChars('x', 300); }, 256), "");
  EXPECT_EQ(Write([](TTextWriter& w) { w.AddChars('x', 3); }), "xxx");
  EXPECT_EQ(Write([](TTextWriter& w) { w.AddPointer(reinterpret_cast<void*>(0xABCDEF)); }),
            "0000000000ABCDEF");
  const uint8_t bytes[] = {0x01, 0xAB};
  EXPECT_EQ(Write([&](TTextWriter& w) { w.AddBinToHex(bytes, 2); }), "01AB");
  // The display form writes the last byte first, which shows a little-endian number in reading
  // order. AddBinToHex above keeps the order in memory.
  EXPECT_EQ(Write([&](TTextWriter& w) { w.AddBinToHexDisplay(bytes, 2); }), "AB01");
  EXPECT_EQ(Write([](TTextWriter& w) { w.AddByteToHex(0x5F); }), "5F");
}

TEST(TextWriterValues, Base64) {
  struct {
    std::string in;
    // With magic set, the text is quoted and starts with the marker U+FFF0, the bytes EF BF B0,
    // and an empty blob becomes null. Without it just the bare Base64 is written.
    bool magic;
    std::string expected;
  } cases[] = {
      {"", true, "null"},
      {"", false, ""},
      {"a", false, "YQ=="},
      {"ab", false, "YWI="},
      {"abc", true, "\"\xEF\xBF\xB0YWJj\""},
  };
  for (auto& c : cases)
    EXPECT_EQ(Write([&](TTextWriter& w) { w.WrBase64(c.in.data(), c.in.size(), c.magic); }),
              c.expected);
  // a blob far larger than the buffer, in pieces that stay 3-byte aligned
  std::string blob(10000, '\0');
  // Since 7 is odd, the multiples run through all 256 byte values before they repeat.
  for (size_t i = 0; i < blob.size(); i++) blob[i] = char(i * 7);
  // The blob has to be encoded in pieces here. A piece whose length is not a multiple of 3 would
  // put padding in the middle of the text, and the result would differ from the one made with the
  // large buffer.
  RawUTF8 small = Write([&](TTextWriter& w) { w.WrBase64(blob.data(), blob.size(), false); }, 256);
  RawUTF8 large =
      Write([&](TTextWriter& w) { w.WrBase64(blob.data(), blob.size(), false); }, 65536);
  // 10000 bytes are 3333 groups of three and one byte over, so 3334 groups of four characters.
  EXPECT_EQ(small.size(), 13336u);
  EXPECT_EQ(small, large);
}

TEST(TextWriterValues, Variants) {
  Variant empty = Variant();
  Variant null_ = Variant::Null();
  Variant neg = Variant(int64_t(-5));
  Variant dbl = Variant(0.1);
  Variant cur = Variant(Currency::FromRaw(125000));
  Variant date = Variant(TDateTime(42429.75));
  Variant flag = Variant(true);
  Variant wide = Variant(KavUnicode(u"\u00E9\n"));
  Variant u64(uint64_t(18446744073709551615ull));
  Variant text("a\"b");
  Variant byRef = Variant::ByRef(text);
  // The record is filled by hand to fix the exact type code. 65535 has all 16 bits set and would
  // print as -1 if it were read as signed.
  TVarData word{};
  word.VType = varWord;
  word.VWord = 65535;
  int32_t referenced = -7;
  // An integer by reference: the record holds just the address of the local above, which must
  // outlive the calls below.
  TVarData intRef{};
  intRef.VType = varInteger | varByRef;
  intRef.VPointer = &referenced;
  struct {
    // The table points into the variants above instead of copying them, so they have to stay alive
    // until the loop is done.
    const TVarData* value;
    TTextWriterKind kind;
    const char* expected;
  } cases[] = {
      {&empty.Data(), twJSONEscape, "null"},
      {&null_.Data(), twJSONEscape, "null"},
      {&u64.Data(), twJSONEscape, "18446744073709551615"},  // never "-1"
      {&neg.Data(), twJSONEscape, "-5"},
      {&word, twJSONEscape, "65535"},
      {&intRef, twJSONEscape, "-7"},
      {&dbl.Data(), twJSONEscape, "0.1"},
      {&cur.Data(), twJSONEscape, "12.5"},
      {&date.Data(), twJSONEscape, "\"2016-02-29T18:00:00\""},
      {&flag.Data(), twNone, "true"},
      {&text.Data(), twJSONEscape, "\"a\\\"b\""},
      {&text.Data(), twNone, "a\"b"},
      {&byRef.Data(), twJSONEscape, "\"a\\\"b\""},
      {&wide.Data(), twJSONEscape, "\"\xC3\xA9\\n\""},
      {&wide.Data(), twOnSameLine, "\xC3\xA9 "},
  };
  for (auto& c : cases)
    EXPECT_EQ(Write([&](TTextWriter& w) { w.AddVariant(*c.value, c.kind); }), c.expected);
  TVarData unknown{};
  unknown.VType = varDispatch;
  try {
    // The exception leaves from f on the first of the two writers, so Write does not reach its
    // comparison.
    Write([&](TTextWriter& w) { w.AddVariant(unknown); });
    FAIL() << "no exception";
  } catch (const EKavException& e) {
    // The message carries the type code of the value, here 9 for varDispatch.
    EXPECT_STREQ(e.what(), "TTextWriter.AddVariant(VType=9)");
  }
}

TEST(TextWriterValues, TypedArgumentsAndMiniFormat) {
  const std::string s = "x\"y";
  struct {
    TVarRec arg;
    // The two columns differ by more than quotes: true is 1 as text but true in JSON, and a null
    // pointer is sixteen zeros as text but null in JSON.
    const char* asText;
    const char* asJson;
  } cases[] = {
      {TVarRec(12), "12", "12"},
      {TVarRec(uint64_t(18446744073709551615ull)), "18446744073709551615", "18446744073709551615"},
      {TVarRec(true), "1", "true"},
      {TVarRec(2.5), "2.5", "2.5"},
      {TVarRec(Currency::FromRaw(120000)), "12", "12"},
      {TVarRec(s), "x\"y", "\"x\\\"y\""},
      {TVarRec('c'), "c", "\"c\""},
      {TVarRec(u"\u00E9"), "\xC3\xA9", "\"\xC3\xA9\""},
      {TVarRec(nullptr), "0000000000000000", "null"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(Write([&](TTextWriter& w) { w.Add(c.arg, twNone); }), c.asText);
    EXPECT_EQ(Write([&](TTextWriter& w) { w.AddJSONEscape(c.arg); }), c.asJson);
  }
  EXPECT_EQ(Write([&](TTextWriter& w) {
              // Each percent sign takes the next argument: 1, then s with its quote escaped. The
              // third finds none and writes nothing, and the CR in the format becomes a CR LF
              // pair.
              w.Add("a%b%c\r%", {1, s}, twJSONEscape);
            }),
            "a1bx\\\"yc\r\n");
  EXPECT_EQ(Write([&](TTextWriter& w) { w.Add("%", {s}, twOnSameLine); }), "x\"y");
  EXPECT_EQ(Write([&](TTextWriter& w) { w.Add("%/%", {1}); }), "1/");
}

TEST(TextWriterValues, BasicObjects) {
  EKavException error("bad \"thing\"");
  TRawUTF8List list;
  list.Add("a");
  list.Add("b\"");
  TRawUTF8List emptyList;
  // The qualified name calls the TTextWriter version directly, without virtual dispatch, so an
  // override in a derived writer would not change this check.
  EXPECT_EQ(Write([&](TTextWriter& w) { w.TTextWriter::WriteObject(&error); }),
            "{\"EKavException\":\"bad \\\"thing\\\"\"}");
  EXPECT_EQ(Write([&](TTextWriter& w) { w.TTextWriter::WriteObject(&list); }), "[\"a\",\"b\\\"\"]");
  EXPECT_EQ(Write([&](TTextWriter& w) { w.TTextWriter::WriteObject(&emptyList); }), "[]");
  EXPECT_EQ(Write([&](TTextWriter& w) { w.TTextWriter::WriteObject(nullptr); }), "null");
  RawUTF8 name = Write([&](TTextWriter& w) { w.AddInstanceName(&list, ':'); });
  // The address differs from run to run, so a pattern is checked instead of a fixed text. It is
  // the same for both writers in Write, because list is one object.
  EXPECT_TRUE(std::regex_match(name, std::regex("\"TRawUTF8List\\([0-9A-F]{16}\\)\":"))) << name;
  EXPECT_EQ(Write([&](TTextWriter& w) { w.AddInstanceName(nullptr, 0); }),
            "\"void(0000000000000000)\"");
}

TEST(TextWriterValues, DefaultJSONClass) {
  // A static needs no capture, so the lambda below can set it and still be a plain function.
  static bool made = false;
  TTextWriter::SetDefaultJSONClass([](size_t size) {
    made = true;
    return TTextWriter::CreateOwnedStream(size);
  });
  auto w = TTextWriter::CreateJSONWriter();
  EXPECT_TRUE(made);
  // The default class is shared by the whole process. Leaving the lambda in place would make
  // writers created later go through it.
  TTextWriter::SetDefaultJSONClass(nullptr);
  made = false;
  auto again = TTextWriter::CreateJSONWriter();
  EXPECT_FALSE(made);
}

TEST(TextWriterBuffer, LongTextsAndGrowth) {
  TRawByteStringStream stream;
  // These bytes come before the writer exists. They stay in the stream but count neither in
  // GetTextLength nor in Text.
  stream.Write("pre", 3);
  {
    TTextWriter w(&stream, 256);
    EXPECT_EQ(w.BufferSize(), 256u);
    std::string big(100000, 'z');
    big[99999] = '!';
    w.AddString(big);
    w.Add(',');
    // The length covers what has already gone to the stream and what still waits in the buffer.
    EXPECT_EQ(w.GetTextLength(), 100001);
    // the last byte stays cancellable after an automatic flush
    w.CancelLastComma();
    EXPECT_EQ(w.LastChar(), '!');
    EXPECT_EQ(w.BufferSize(), 256u);  // not yet 256 KB
    for (int i = 0; i < 3; i++) w.AddString(big);
    // The total passed 256 KB (262144 bytes) on the way to 400000, and from there the writer uses
    // the larger buffer.
    EXPECT_EQ(w.BufferSize(), 65536u);
    EXPECT_EQ(w.Text().size(), 400000u);  // since the initial position only
  }
  // Asking for Text() above had already moved the pending bytes to the stream, so the 400000 bytes
  // follow the three that were there first.
  EXPECT_EQ(stream.DataString().size(), 400003u);
  EXPECT_EQ(stream.DataString().substr(0, 4), "prez");

  auto w = TTextWriter::CreateOwnedStream(256);
  // With this option the buffer keeps its 256 bytes, although 300000 bytes are past the size at
  // which it grew above.
  w->SetCustomOptions(twoFlushToStreamNoAutoResize);
  w->AddString(std::string(300000, 'a'));
  w->Add('x');
  EXPECT_EQ(w->BufferSize(), 256u);
}

TEST(TextWriterBuffer, OwnedFileStream) {
  std::string path = std::string(TABRIX_BINARY_DIR) + "/textwriter_test.txt";
  FileFromString("old content that is longer", path);
  {
    // The inner scope frees the writer, and with it the file it owns, before the content is read
    // back below.
    auto w = TTextWriter::CreateOwnedFileStream(path, 256);
    w->AddString(std::string(1000, 'f'));
    w->AddShort("end");
    EXPECT_EQ(w->Text(), std::string(1000, 'f') + "end");  // read back from the file
    // Reading the text back must not disturb the writing position, or this character would land
    // over earlier bytes instead of at the end.
    w->AddShort("+");
    w->FlushFinal();  // freeing a writer does not flush it
  }
  EXPECT_EQ(StringFromFile(path), std::string(1000, 'f') + "end+");
  remove(path.c_str());
}

TEST(TextWriterBuffer, CancelAllLeavesNoStaleBytesOnEveryStream) {
  std::string path = std::string(TABRIX_BINARY_DIR) + "/textwriter_cancel.txt";
  // Reads the whole stream from the start, whatever its position was, and leaves the position at
  // the end.
  auto content = [](TStream& s) {
    std::string data(size_t(s.Size()), '\0');
    s.SetPosition(0);
    s.ReadBuffer(data.data(), data.size());
    return data;
  };
  std::unique_ptr<TStream> streams[] = {std::make_unique<TRawByteStringStream>(),
                                        std::make_unique<TMemoryStream>(),
                                        std::make_unique<TFileStream>(path, TFileMode::fmCreate)};
  for (auto& stream : streams) {
    // Written before the writer is created, so the writer's own text starts at offset 4 and
    // CancelAll may not go back beyond it.
    stream->WriteText("keep");
    TTextWriter w(stream.get(), 256);
    w.AddString(std::string(1000, 'x'));  // flushed to the stream
    // Most of the 1000 bytes are already in the stream. Moving back without cutting the stream
    // would leave them behind the new text, as "keepnewxxx".
    w.CancelAll();
    w.AddShort("new");
    EXPECT_EQ(w.Text(), "new");
    EXPECT_EQ(content(*stream), "keepnew");
    stream->SetPosition(stream->Size());
    // The second cancel has to take the stream from 7 bytes back to 4, this time after "new" was
    // moved there by Text().
    w.CancelAll();
    EXPECT_EQ(w.Text(), "");
    EXPECT_EQ(w.GetTextLength(), 0);
    EXPECT_EQ(content(*stream), "keep");
  }
  remove(path.c_str());
}

TEST(TextWriterBuffer, CancelAndLastChar) {
  auto w = TTextWriter::CreateOwnedStream();
  EXPECT_EQ(w->LastChar(), 0);
  w->CancelLastChar();  // nothing to cancel
  w->AddShort("a,b");
  // With an argument the last character goes only if it matches. Here it is b, so nothing changes
  // and the result is false.
  EXPECT_FALSE(w->CancelLastChar(','));
  w->Add(',');
  EXPECT_EQ(w->PendingBytes(), 4u);
  w->CancelLastComma();
  // Without an argument the last character goes whatever it is: the b, once the line above has
  // taken the comma.
  w->CancelLastChar();
  EXPECT_EQ(w->Text(), "a,");
}

TEST(TextWriterLines, EndOfLineAndIndent) {
  EXPECT_EQ(Write([](TTextWriter& w) { w.AddEndOfLine(); }), "\n");
  EXPECT_EQ(Write([](TTextWriter& w) {
              w.SetCustomOptions(twoEndOfLineCRLF);
              w.AddEndOfLine();
            }),
            "\r\n");
  EXPECT_EQ(Write([](TTextWriter& w) {
              // Level 2 gives two tabs after the line break. The second call below finds a tab as
              // the last character and adds nothing, so nested calls do not pile up blank lines.
              w.SetHumanReadableLevel(2);
              w.AddCRAndIndent();
              w.AddCRAndIndent();  // sees the trailing tab
            }),
            "\r\n\t\t");
  EXPECT_EQ(Write([](TTextWriter& w) {
              // At level 0 no tab is written, so the second call cannot tell that a line was just
              // begun and both breaks appear.
              w.AddCRAndIndent();
              w.AddCRAndIndent();
            }),
            "\r\n\r\n");
}

TEST(TextWriterLines, EchoOrderRemovalAndCapture) {
  TRawByteStringStream stream;
  std::unique_ptr<TTextWriter> writers[] = {TTextWriter::CreateOwnedStream(256),
                                            std::make_unique<TTextWriter>(&stream, 256)};
  for (auto& w : writers) {
    std::vector<std::string> calls;
    // The callbacks hold references to calls, which lasts for one pass of the loop, while the
    // writers live longer. EchoReset below has to drop them before the pass ends.
    w->EchoAdd([&](TTextWriter&, int level, std::string_view text) {
      calls.push_back("first:" + std::to_string(level) + ":" + std::string(text));
    });
    size_t raising = w->EchoAdd([&](TTextWriter&, int, std::string_view) {
      calls.push_back("raising");
      throw std::runtime_error("boom");
    });
    size_t last = w->EchoAdd([&](TTextWriter&, int, std::string_view text) {
      calls.push_back("last:" + std::string(text));
    });
    w->AddShort("hello");
    w->AddEndOfLine(3);
    // Callbacks run from the last added to the first. An exception removes the one that threw, but
    // the others before it in the list still get the line.
    EXPECT_EQ(calls, (std::vector<std::string>{"last:hello", "raising", "first:3:hello"}));
    EXPECT_EQ(w->EchoCount(), 2u);  // the raising one is gone
    EXPECT_NE(raising, last);

    // a line longer than the buffer: the echoed text includes what was flushed
    calls.clear();
    w->EchoRemove(last);
    std::string line(1000, 'q');
    line += "end";
    // The halves of 500 and 503 bytes each exceed the 256-byte buffer, so the start of the line
    // has left it long before the line ends.
    w->AddString(line.substr(0, 500));
    w->AddString(line.substr(500));
    w->AddEndOfLine(1);
    ASSERT_EQ(calls.size(), 1u);
    // The echoed line starts after the previous line break, so "hello" is not repeated, and it
    // comes without its own line break.
    EXPECT_EQ(calls[0], "first:1:" + line);
    EXPECT_EQ(w->Text(), "hello\n" + line + "\n");

    w->EchoReset();
    w->AddShort("x");
    w->AddEndOfLine();
    // The count is still the 1 from the long line, so nothing was called after the reset.
    EXPECT_EQ(calls.size(), 1u);
  }
}

TEST(TextWriterReformat, Layouts) {
  // The input mixes uneven spaces, empty containers, an escaped quote and a bare name. A name with
  // a space, like "b c", has to keep its quotes in every layout.
  const char* json = " { \"a\" : [1, 2 ,\"x\\\"y\"] , \"b c\":{}, \"d\":[ ], e : true } ";
  struct {
    TTextWriterJSONFormat fmt;
    const char* expected;
  } cases[] = {
      {jsonCompact, "{\"a\":[1,2,\"x\\\"y\"],\"b c\":{},\"d\":[],\"e\":true}"},
      {jsonUnquotedPropNameCompact, "{a:[1,2,\"x\\\"y\"],\"b c\":{},d:[],e:true}"},
      {jsonHumanReadable,
       "{\r\n\t\"a\": [\r\n\t\t1,\r\n\t\t2,\r\n\t\t\"x\\\"y\"\r\n\t],\r\n\t\"b c\": {},"
       "\r\n\t\"d\": [],\r\n\t\"e\": true\r\n}"},
      {jsonUnquotedPropName,
       "{\r\n\ta: [\r\n\t\t1,\r\n\t\t2,\r\n\t\t\"x\\\"y\"\r\n\t],\r\n\t\"b c\": {},"
       "\r\n\td: [],\r\n\te: true\r\n}"},
  };
  for (auto& c : cases)
    EXPECT_EQ(Write([&](TTextWriter& w) { w.AddJSONReformat(json, c.fmt); }), c.expected);
  // names are re-escaped; bad values become null; the result stays JSON
  EXPECT_EQ(Write([](TTextWriter& w) {
              w.AddJSONReformat("{\"\\u0041\\n\":xyz,\"b\":-1.5e3}", jsonCompact);
            }),
            "{\"A\\n\":null,\"b\":-1.5e3}");
  std::string text = "[1,2] tail";
  const char* after = nullptr;
  RawUTF8 out = Write([&](TTextWriter& w) {
    // The result points just behind the value that was read, offset 5 after "[1,2]", so a caller
    // can go on with the rest of the text.
    after = w.AddJSONReformat(text.data(), text.data() + text.size(), jsonCompact);
  });
  EXPECT_EQ(out, "[1,2]");
  EXPECT_EQ(after, text.data() + 5);
}

TEST(TextWriterValues, EmptyTextsNearTheEndOfTheBuffer) {
  // An empty text from a null pointer, written when fewer than 16 bytes are
  // free, copies nothing (memcpy never sees the null pointer).
  for (size_t fill = 8170; fill <= 8192; fill++) {
    // The fill leaves from 22 down to 0 of the 8192 bytes free, so the sizes run across the
    // 16-byte limit and end at a full buffer.
    std::unique_ptr<TTextWriter> w = TTextWriter::CreateOwnedStream(8192);
    w->AddShort(std::string(fill, 'x'));
    w->AddNoJSONEscape(nullptr, 0);
    w->AddShort(std::string_view());
    EXPECT_EQ(w->Text().size(), fill);
  }
}

TEST(TextWriterReformat, UnquotedNamesStayReadable) {
  // "$" may start a bare name, never continue one: such names are quoted.
  const char* json = R"({"$a":1,"d$":2,"_x1":3,"9z":4})";
  EXPECT_EQ(Write([&](TTextWriter& w) { w.AddJSONReformat(json, jsonUnquotedPropNameCompact); }),
            R"({$a:1,"d$":2,_x1:3,"9z":4})");
}

TEST(TextWriterReformat, SlicesEndingInsideAValueAreNotReadPast) {
  // Each text sits in a block of exactly its size: no terminating zero.
  struct {
    const char* text;
    // Cut input is closed, not refused: open containers get their brackets, a trailing comma goes,
    // a value missing after its colon becomes null, and a name without a colon is dropped. A blank
    // text counts as null.
    const char* expected;
  } cases[] = {
      {"{q:, ", "{\"q\":null}"},
      {"{q:1, ", "{\"q\":1}"},
      {"[1, ", "[1]"},
      {"{", "{}"},
      {"[", "[]"},
      {"{\"a\"", "{}"},
      {" ", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const size_t n = std::strlen(c.text);
    // A heap block of exactly n bytes lets a memory checker such as AddressSanitizer notice a read
    // of even one byte beyond the text.
    std::unique_ptr<char[]> slice(new char[n]);
    std::memcpy(slice.get(), c.text, n);
    const char* after = nullptr;
    EXPECT_EQ(Write([&](TTextWriter& w) {
                after = w.AddJSONReformat(slice.get(), slice.get() + n, jsonCompact);
              }),
              c.expected);
    // The returned position must stay within the slice too, or a caller that goes on from there
    // would leave its text.
    EXPECT_LE(after, slice.get() + n);
  }
}

TEST(TextWriterReformat, DeepNestingIsBounded) {
  std::string deep(200000, '[');
  deep += std::string(200000, ']');
  RawUTF8 out = Write([&](TTextWriter& w) { w.AddJSONReformat(deep, jsonCompact); });
  size_t depth = TTextWriter::JSON_REFORMAT_MAXDEPTH;
  // The levels up to the limit are kept as they are. What is nested deeper is replaced by null,
  // and the equal bracket counts below show that the kept levels are closed again.
  EXPECT_EQ(out.substr(0, depth), std::string(depth, '['));
  EXPECT_NE(out.find("null"), std::string::npos);
  EXPECT_EQ(std::count(out.begin(), out.end(), '['), std::count(out.begin(), out.end(), ']'));
  // truncated input does not read past its end
  std::string cut = "{\"a\":[1,\"unterminated";
  // The unterminated string becomes null as a whole, and the array and object around it are still
  // closed.
  EXPECT_EQ(Write([&](TTextWriter& w) { w.AddJSONReformat(cut, jsonCompact); }),
            "{\"a\":[1,null]}");
}

}  // namespace
}  // namespace kav
