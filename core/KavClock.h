// Clocks: monotonic ticks for durations and time-outs, wall-clock time for dates.
//
// Ticks come from CLOCK_MONOTONIC (never jumps backwards); the coarse tick
// from CLOCK_MONOTONIC_COARSE (cheap, a few ms of resolution) for caches and
// time-outs that do not need precision. Dates come from CLOCK_REALTIME.
// Every function is thread-safe.
#pragma once

#include <cstdint>

#include "core/KavTypes.h"

namespace kav {

// Monotonic milliseconds since an arbitrary start.
int64_t GetTickCount64();
// Monotonic microseconds since an arbitrary start.
int64_t GetTickCountUs();
// Coarse monotonic milliseconds, truncated to 32 bits (wraps after 49 days).
uint32_t GetTickCount();

// Calendar time of one instant.
struct TSystemTime {
  uint16_t Year = 0;
  uint16_t Month = 0;      // 1..12
  uint16_t DayOfWeek = 0;  // 0 = Sunday
  uint16_t Day = 0;        // 1..31
  uint16_t Hour = 0;
  uint16_t Minute = 0;
  uint16_t Second = 0;
  uint16_t MilliSecond = 0;
};

// Current UTC / local calendar time.
TSystemTime GetSystemTimeUTC();
TSystemTime GetSystemTimeLocal();
// Current time as TDateTime (days since 1899-12-30), UTC / local.
TDateTime NowUTC();
TDateTime Now();
// Seconds / milliseconds since 1970-01-01 UTC.
int64_t UnixTimeUTC();
int64_t UnixMSTimeUTC();
// Local time minus UTC, in minutes, now.
int32_t LocalTimeOffsetMinutes();

// Conversions between Unix times and TDateTime.
inline constexpr double UNIX_DATETIME_DELTA = 25569.0;  // 1970-01-01 as TDateTime
TDateTime UnixMSTimeToDateTime(int64_t unixMS);
int64_t DateTimeToUnixMSTime(TDateTime dt);

// Measures elapsed time from a monotonic start point.
class TStopwatch {
 public:
  TStopwatch() : fStart(GetTickCountUs()) {}
  void Restart() { fStart = GetTickCountUs(); }
  int64_t ElapsedUs() const { return GetTickCountUs() - fStart; }
  int64_t ElapsedMs() const { return ElapsedUs() / 1000; }

 private:
  int64_t fStart;
};

}  // namespace kav
