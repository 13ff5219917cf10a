/*
 * Compares the tick counters with each other, and the wall clock with the C library and known day
 * numbers. Bounds are loose where scheduling can delay the test and exact where only arithmetic is
 * involved.
 */
#include "core/KavClock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace kav_test {
using namespace kav;

TEST(KavClock, TicksAreMonotonicAndAgreeWithEachOther) {
  int64_t ms = GetTickCount64();
  int64_t us = GetTickCountUs();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int64_t ms2 = GetTickCount64();
  int64_t us2 = GetTickCountUs();
  // sleep_for never wakes early, so the lower bound is firm; the upper one below leaves room for a
  // busy machine.
  EXPECT_GE(ms2 - ms, 20);
  EXPECT_GE(us2 - us, 20000);
  EXPECT_LT(ms2 - ms, 5000);
  EXPECT_LE(std::abs((us2 / 1000) - ms2), 50);  // read one after the other
  // The coarse tick is the monotonic one within its resolution (32-bit).
  uint32_t coarse = GetTickCount();
  // Both sides are cut to 32 bits, because the coarse tick wraps after about 49.7 days.
  EXPECT_LE(std::abs(int64_t(coarse) - int64_t(uint32_t(GetTickCount64()))), 200);
  TStopwatch w;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(w.ElapsedUs(), 5000);
}

TEST(KavClock, WallClockAndConversions) {
  int64_t unixMs = UnixMSTimeUTC();
  // The two reads may fall on either side of a full second.
  EXPECT_LE(std::abs(unixMs / 1000 - UnixTimeUTC()), 1);
  EXPECT_GT(UnixTimeUTC(), 1700000000);  // after 2023
  TSystemTime utc = GetSystemTimeUTC();
  time_t now = time(nullptr);
  tm expected;
  gmtime_r(&now, &expected);
  EXPECT_EQ(utc.Year, expected.tm_year + 1900);
  EXPECT_GE(utc.Month, 1);
  EXPECT_LE(utc.Month, 12);
  EXPECT_LT(utc.MilliSecond, 1000);
  // 1970-01-01 is day 25569; noon adds half a day.
  EXPECT_DOUBLE_EQ(UnixMSTimeToDateTime(0).Value, 25569.0);
  EXPECT_DOUBLE_EQ(UnixMSTimeToDateTime(43200000).Value, 25569.5);
  EXPECT_EQ(DateTimeToUnixMSTime(TDateTime(25569.5)), 43200000);
  EXPECT_EQ(DateTimeToUnixMSTime(UnixMSTimeToDateTime(unixMs)), unixMs);
  double diffDays = Now().Value - NowUTC().Value;
  // A day has 1440 minutes.
  EXPECT_NEAR(diffDays * 1440.0, LocalTimeOffsetMinutes(), 1.0);
}

}  // namespace kav_test
