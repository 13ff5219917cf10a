/*
 * Checks the conversions between three forms of a moment: the bit-packed time log, the day-count
 * double whose day 0 is 1899-12-30, and ISO 8601 text. Expected values come from two small
 * builders, one packing calendar fields and one encoding a date, so the parsing, writing and
 * conversion tests rest on the layout test that pins the packing with plain arithmetic.
 * Table-driven cases cover the text forms, and later tests convert there and back to show that
 * rounding, negative dates and Unix times agree. The last test reads the clock from several
 * threads at once.
 */
#include "core/KavDateTime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace kav {
namespace {

// Fields left out mean midnight. The fields go in unchecked against the month's length, which lets
// a test pack 2016-02-30.
TTimeLog Pack(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  TTimeLogBits b;
  b.From(y, mo, d, h, mi, s);
  return b.Value;
}

// A refused date is reported as a test failure, but the caller still goes on with whatever v
// holds.
double Date(int y, int m, int d) {
  TDateTime v;
  EXPECT_TRUE(EncodeDateChecked(y, m, d, v));
  return v.Value;
}

TEST(KavDateTime, TimeLogLayoutAndText) {
  const TTimeLogBits b{Pack(2016, 2, 29, 23, 59, 58)};
  // Month and day are stored less one, so February the 29th enters as 1 and 28. After the shift by
  // 12, hours start at bit 12, days at 17, months at 22 and years at 26, leaving six bits each for
  // seconds and minutes.
  EXPECT_EQ(b.Value.Value,
            58 + 59 * 64 + 23 * 4096 + ((2016LL * 16384 + 1 * 1024 + 28 * 32) << 12));
  EXPECT_EQ(b.Year(), 2016);
  EXPECT_EQ(b.Month(), 2);
  EXPECT_EQ(b.Day(), 29);
  EXPECT_EQ(b.Second(), 58);
  struct Case {
    TTimeLog value;
    bool expanded;
    char first;
    const char* text;
  } cases[] = {
      {Pack(2016, 2, 29, 23, 59, 58), true, 'T', "2016-02-29T23:59:58"},
      {Pack(2016, 2, 29, 23, 59, 58), false, 'T', "20160229T235958"},
      {Pack(2016, 2, 29, 23, 59, 58), true, 0, "2016-02-2923:59:58"},
      {Pack(2016, 2, 29), true, 'T', "2016-02-29"},
      {Pack(2016, 2, 29), false, 'T', "20160229"},
      {Pack(0, 1, 1, 10, 20, 30), true, 'T', "T10:20:30"},
      {Pack(0, 1, 1, 10, 20, 30), false, 0, "102030"},
      {Pack(33, 1, 2, 0, 0, 1), true, 'T', "0033-01-02T00:00:01"},
      {TTimeLog(0), true, 'T', ""},
  };
  // A midnight time is left out, and so is the date when it is year 0, January 1. The separator
  // character belongs to the time, so it vanishes with it, and a value of 0 gives an empty text.
  for (const Case& c : cases) EXPECT_EQ(TTimeLogBits{c.value}.Text(c.expanded, c.first), c.text);
  EXPECT_EQ(TTimeLogBits{Pack(2016, 2, 29, 1, 2, 3)}.i18nText(), "2016-02-29 01:02:03");
  // The hook applies to every time log, not to one object, so it is set back to nullptr before the
  // test ends. Otherwise "custom" would leak into later tests.
  SetTimeLogI18nHook([](TTimeLog) { return RawUTF8("custom"); });
  EXPECT_EQ(TTimeLogBits{Pack(2016, 2, 29)}.i18nText(), "custom");
  SetTimeLogI18nHook(nullptr);
  // Numeric order is time order.
  EXPECT_LT(Pack(2016, 2, 29, 23, 59, 59), Pack(2016, 3, 1));
  // Works because the year sits in the highest bits, so a larger year outweighs whatever the lower
  // fields hold.
  EXPECT_LT(Pack(2015, 12, 31, 23, 59, 59), Pack(2016, 1, 1));
}

TEST(KavDateTime, ParseIso8601TimeLog) {
  struct Case {
    const char* text;
    TTimeLog value;
    bool noTime;
  } cases[] = {
      {"2016-02-29T23:59:59", Pack(2016, 2, 29, 23, 59, 59), false},
      {"20160229T235959", Pack(2016, 2, 29, 23, 59, 59), false},
      {"2016/02/29 23:59:59", Pack(2016, 2, 29, 23, 59, 59), false},
      {"2016-02-29T23:59:59.123Z", Pack(2016, 2, 29, 23, 59, 59), false},
      {"T10:20:30", Pack(0, 1, 1, 10, 20, 30), false},
      {"2016-02-29", Pack(2016, 2, 29), true},
      {"2016-02-29T23:59", Pack(2016, 2, 29), true},      // too short to hold a time
      {"2016-02-29T25:00:00", Pack(2016, 2, 29), false},  // bad time: date alone
      {"2016-02", Pack(2016, 2, 1), true},
      {"2016", Pack(2016, 1, 1), true},
      {"2016-02-31", Pack(2016, 2, 31), true},  // day only checked against 31
      {"2016-13-01", TTimeLog(0), true},
      {"2016-02-32", TTimeLog(0), true},
      {"2016-02-00", TTimeLog(0), true},
      {"20160229X", TTimeLog(0), true},
      {"201", TTimeLog(0), true},
      {"abcd", TTimeLog(0), true},
      {"T25:00:00", TTimeLog(0), false},
      {"T10:2", TTimeLog(0), false},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected flag, so a parser that leaves it unset fails the next
    // check.
    bool noTime = !c.noTime;
    EXPECT_EQ(ParseIso8601TimeLog(c.text, 0, &noTime), c.value) << c.text;
    EXPECT_EQ(noTime, c.noTime) << c.text;
  }
  // An explicit length bounds the read.
  EXPECT_EQ(ParseIso8601TimeLog("2016-02-29T23:59:59", 10), Pack(2016, 2, 29));
  TTimeLogBits b;
  b.From(std::string_view("20160229T235959"));
  EXPECT_EQ(b.Value, Pack(2016, 2, 29, 23, 59, 59));
}

TEST(KavDateTime, ParseIso8601DateTime) {
  // Unlike the packed form, this one needs a real day number. February accepts 29 in any year and
  // the extra day carries over, so 2015-02-29 becomes March 1, while February 30 gives 0. An hour
  // of 24 is refused and the date is kept alone.
  struct Case {
    const char* text;
    double value;
  } cases[] = {
      {"2016-02-29T12:00:00", Date(2016, 2, 29) + 0.5},
      {"20160229T060000", Date(2016, 2, 29) + 0.25},
      {"2015-02-29", Date(2015, 3, 1)},  // checked against a leap-year February
      {"2016-02-30", 0},
      {"2016-04-31", 0},
      {"0000-01-01", 0},
      {"T18:00:00", 0.75},
      {"2016-02-29T24:00:00", Date(2016, 2, 29)},
      {"1899-12-30", 0},
      {"1899-12-31", 1},
      {"1970-01-01", 25569},
      {"ab", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseIso8601DateTime(c.text).Value, c.value) << c.text;
}

TEST(KavDateTime, SecondsSurviveDateTimeRoundingForEveryWholeSecond) {
  // floor(fraction * 86400) would give the previous second for about half of
  // these values; rounding to the millisecond first gives each second back.
  const double day = Date(2016, 3, 10);
  // Three days of seconds also cover the carry into the next day: s = 86400 must give day 11 at
  // 00:00:00. The asserts stop at the first failure instead of reporting up to 259200 of them.
  for (int s = 0; s < 3 * 86400; ++s) {
    const double dt = day + s / 86400.0;
    const TTimeLogBits b{TimeLogFromDateTime(dt)};
    const int sod = s % 86400;
    ASSERT_EQ(b.Hour() * 3600 + b.Minute() * 60 + b.Second(), sod) << s;
    ASSERT_EQ(b.Day(), 10 + s / 86400) << s;
    ASSERT_EQ(TTimeLogBits{b.Value}.ToUnixTime(), int64_t(std::llround((dt - 25569) * 86400)));
  }
  // 23:59:59.9996 is the next day at midnight.
  const double almost = Date(2016, 2, 29) + (86400 - 0.0004) / 86400.0;
  // The value lies 0.4 ms before midnight, so rounding to the millisecond gives a full day and
  // must carry through the date, here from February 29 to March 1.
  EXPECT_EQ(TimeLogFromDateTime(almost), Pack(2016, 3, 1));
  EXPECT_EQ(DateTimeToIsoText(almost), "2016-03-01");
  EXPECT_EQ(WriteIso8601DateTime(Date(2016, 2, 29) + 43199.9996 / 86400.0, true),
            "2016-02-29T12:00:00");
}

TEST(KavDateTime, DateTimeText) {
  const double d = Date(2016, 2, 29);
  // This writer drops a zero date and a zero time, whereas WriteIso8601DateTime below writes both
  // parts, even "000000" for midnight.
  EXPECT_EQ(DateTimeToIsoText(0), "");
  EXPECT_EQ(DateTimeToIsoText(d), "2016-02-29");
  EXPECT_EQ(DateTimeToIsoText(0.5), "T12:00:00");
  EXPECT_EQ(DateTimeToIsoText(d + 0.75), "2016-02-29T18:00:00");
  EXPECT_EQ(DateTimeToIsoText(std::nan("")), "");
  EXPECT_EQ(WriteIso8601DateTime(d + 0.75, true, 'T'), "2016-02-29T18:00:00");
  EXPECT_EQ(WriteIso8601DateTime(d + 0.75, true, 0), "2016-02-2918:00:00");
  EXPECT_EQ(WriteIso8601DateTime(d + 0.75, false, 'T'), "20160229T180000");
  EXPECT_EQ(WriteIso8601DateTime(d, false, 0), "20160229000000");
  EXPECT_EQ(ParseIso8601DateTime(DateTimeToIsoText(d + 0.75)).Value, d + 0.75);
}

TEST(KavDateTime, DatesBefore1899KeepTheirTimeOfDayBothWays) {
  // The integer part is the date and the fraction the time of day, whatever
  // the sign: the parser and the writers split a value the same way.
  struct {
    const char* text;
    // Before day 0 the time is subtracted from the date: -1.25 is day -1 plus a quarter of a day,
    // so 06:00 on December 29, not 18:00 on December 28.
    double value;
  } cases[] = {
      {"1899-12-29T06:00:00", -1.25},
      {"1899-12-29T18:00:00", -1.75},
      {"1899-12-30T06:00:00", 0.25},
      {"1011-03-15T12:00:00", Date(1011, 3, 15) - 0.5},
      {"0001-01-01T23:59:59", Date(1, 1, 1) - 86399.0 / 86400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_DOUBLE_EQ(ParseIso8601DateTime(c.text).Value, c.value);
    // 0.25 has day number 0, so the short writer gives the time alone.
    const std::string expected = c.value == 0.25 ? "T06:00:00" : c.text;
    EXPECT_EQ(DateTimeToIsoText(ParseIso8601DateTime(c.text)), expected);
    EXPECT_EQ(WriteIso8601DateTime(ParseIso8601DateTime(c.text), true), c.text);
  }
  TTimeLogBits b;
  b.From(1011, 3, 15, 12, 0, 0);
  EXPECT_DOUBLE_EQ(b.ToDateTime().Value, Date(1011, 3, 15) - 0.5);
  EXPECT_EQ(TimeLogFromDateTime(b.ToDateTime()), b.Value);
}

TEST(KavDateTime, EncodeDateChecked) {
  struct Case {
    int y, m, d;
    bool ok;
  } cases[] = {{2016, 2, 29, true},  {2015, 2, 29, false}, {2000, 2, 29, true},
               {1900, 2, 29, false}, {2016, 13, 1, false}, {2016, 0, 1, false},
               {0, 1, 1, false},     {9999, 12, 31, true}, {10000, 1, 1, false},
               {2016, 4, 31, false}, {1, 1, 1, true}};
  for (const Case& c : cases) {
    TDateTime v = -1;
    EXPECT_EQ(EncodeDateChecked(c.y, c.m, c.d, v), c.ok) << c.y << "-" << c.m << "-" << c.d;
  }
  TDateTime v;
  ASSERT_TRUE(EncodeDateChecked(1970, 1, 1, v));
  EXPECT_EQ(v.Value, 25569);
  TSystemTime st;
  DecodeDateTime(v + 0.5, st);
  EXPECT_EQ(st.Year, 1970);
  EXPECT_EQ(st.DayOfWeek, 4);  // a Thursday
  EXPECT_EQ(st.Hour, 12);
}

TEST(KavDateTime, UnixTimeAndFileDate) {
  TTimeLogBits b;
  b.FromUnixTime(1456790399);  // 2016-02-29T23:59:59Z
  EXPECT_EQ(b.Value, Pack(2016, 2, 29, 23, 59, 59));
  EXPECT_EQ(b.ToUnixTime(), 1456790399);
  EXPECT_EQ(b.ToUnixMSTime(), 1456790399000);
  // Division must round down: truncating -1 ms to 0 seconds would give 1970-01-01 instead of the
  // last second of 1969.
  b.FromUnixMSTime(-1);  // one millisecond before 1970
  EXPECT_EQ(b.Value, Pack(1969, 12, 31, 23, 59, 59));
  b.FromUnixTime(0);
  EXPECT_EQ(b.Value, Pack(1970, 1, 1));
  EXPECT_EQ(b.ToDate().Value, 25569);
  EXPECT_EQ(TTimeLogBits{Pack(0, 1, 1, 6, 0, 0)}.ToTime().Value, 0.25);
  EXPECT_EQ(TTimeLogBits{Pack(2016, 2, 30)}.ToDate().Value, 0);  // invalid date part
  // DOS date: 2016-02-29 23:59:58.
  const uint32_t dos = (36u << 25) | (2u << 21) | (29u << 16) | (23u << 11) | (59u << 5) | 29u;
  // DOS years count from 1980 and seconds in steps of two, so 36 means 2016 and 29 means 58
  // seconds.
  b.FromFileDate(dos);
  EXPECT_EQ(b.Value, Pack(2016, 2, 29, 23, 59, 58));
  TSystemTime st;
  b.Expand(st);
  EXPECT_EQ(st.Year, 2016);
  EXPECT_EQ(st.Second, 58);
}

TEST(KavDateTime, CurrentTimeFromManyThreads) {
  TTimeLogBits now;
  now.FromNow();
  EXPECT_GE(now.Year(), 2024);
  const double utc = UtcNowDateTime();
  std::vector<std::thread> threads;
  std::vector<int64_t> seen(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&seen, t] {
      // Each thread writes its own element of a vector sized beforehand, and the values are read
      // after the joins, so the test itself has no data race.
      for (int i = 0; i < 2000; ++i) seen[t] = TimeLogNowUTC();
    });
  for (auto& th : threads) th.join();
  for (int64_t v : seen) {
    const double dt = TimeLogToDateTime(v);
    EXPECT_LT(std::fabs(dt - utc) * 86400, 5) << v;
  }
  EXPECT_LT(std::fabs(Now() - TimeLogToDateTime(TimeLogNow())) * 86400, 5);
}

}  // namespace
}  // namespace kav
