// Clock and date helpers of the logging layer.
//
// Wall-clock dates for file names and headers, and the monotonic clocks
// used for durations and rotation. Thread-safe.
#pragma once

#include <cstdint>

namespace kav {

// Broken-down date and time.
struct TKavLogDateTime {
  int Year, Month, Day, Hour, Minute, Second, MilliSecond;
};

// Current wall-clock time, in UTC or local time.
TKavLogDateTime KavLogNow(bool localTime);
TKavLogDateTime KavLogFromUnixMs(int64_t unixMs, bool localTime);
int64_t KavLogUnixMs();
// Nanoseconds of the monotonic high-resolution counter.
int64_t KavLogHighResNs();
// Milliseconds since boot, suspend included: the clock of daily rotation.
int64_t KavLogBootMs();
// Milliseconds from localNow to the next time the clock shows hour:00
// (today when still to come, else tomorrow); always in (0, 86400000].
int64_t KavLogMsUntilDailyHour(const TKavLogDateTime& localNow, int hour);
// Two and four digit writers.
char* KavLogAdd2(char* p, int v);
char* KavLogAdd4(char* p, int v);

}  // namespace kav
