// Monotonic ticks and wall-clock time over clock_gettime.
#include "core/KavClock.h"

#include <time.h>

#include <cmath>

namespace kav {

namespace {
timespec ClockNow(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return ts;
}

// A tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 becomes year 2024,
// month 1.
TSystemTime FromTm(const tm& t, long nanoseconds) {
  TSystemTime s;
  s.Year = uint16_t(t.tm_year + 1900);
  s.Month = uint16_t(t.tm_mon + 1);
  s.DayOfWeek = uint16_t(t.tm_wday);
  s.Day = uint16_t(t.tm_mday);
  s.Hour = uint16_t(t.tm_hour);
  s.Minute = uint16_t(t.tm_min);
  s.Second = uint16_t(t.tm_sec > 59 ? 59 : t.tm_sec);  // leap second folded into :59
  s.MilliSecond = uint16_t(nanoseconds / 1000000);
  return s;
}
}  // namespace

int64_t GetTickCount64() {
  timespec ts = ClockNow(CLOCK_MONOTONIC);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t GetTickCountUs() {
  timespec ts = ClockNow(CLOCK_MONOTONIC);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

uint32_t GetTickCount() {
  timespec ts = ClockNow(CLOCK_MONOTONIC_COARSE);
  // The sum is made in 64 bits and cut afterwards, so the tick wraps modulo 2^32 and an unsigned
  // 32-bit difference stays right across one wrap.
  return uint32_t(uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000);
}

TSystemTime GetSystemTimeUTC() {
  timespec ts = ClockNow(CLOCK_REALTIME);
  tm t;
  // gmtime_r fills the local tm, where gmtime would share one static buffer between threads.
  gmtime_r(&ts.tv_sec, &t);
  return FromTm(t, ts.tv_nsec);
}

TSystemTime GetSystemTimeLocal() {
  timespec ts = ClockNow(CLOCK_REALTIME);
  tm t;
  localtime_r(&ts.tv_sec, &t);
  return FromTm(t, ts.tv_nsec);
}

int64_t UnixTimeUTC() { return int64_t(ClockNow(CLOCK_REALTIME).tv_sec); }

int64_t UnixMSTimeUTC() {
  timespec ts = ClockNow(CLOCK_REALTIME);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int32_t LocalTimeOffsetMinutes() {
  time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  // tm_gmtoff is in seconds east of UTC, daylight saving included: 19800 gives 330.
  return int32_t(local.tm_gmtoff / 60);
}

TDateTime UnixMSTimeToDateTime(int64_t unixMS) {
  // Noon on 1970-01-01 is 43200000 ms, which gives 0.5 + 25569 = 25569.5.
  return TDateTime(double(unixMS) / 86400000.0 + UNIX_DATETIME_DELTA);
}

int64_t DateTimeToUnixMSTime(TDateTime dt) {
  // Most day fractions are inexact in binary, so truncating instead of rounding could lose a
  // millisecond on the way back.
  return int64_t(std::llround((dt.Value - UNIX_DATETIME_DELTA) * 86400000.0));
}

TDateTime NowUTC() { return UnixMSTimeToDateTime(UnixMSTimeUTC()); }

TDateTime Now() {
  timespec ts = ClockNow(CLOCK_REALTIME);
  tm local;
  localtime_r(&ts.tv_sec, &local);
  // The offset is added before converting, so the result reads as local time; ms is no longer a
  // true Unix time.
  int64_t ms = (int64_t(ts.tv_sec) + local.tm_gmtoff) * 1000 + ts.tv_nsec / 1000000;
  return UnixMSTimeToDateTime(ms);
}

}  // namespace kav
