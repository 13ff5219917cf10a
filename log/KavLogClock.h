// Clock and date helpers of the logging layer.
//
// Wall-clock texts for log lines and file names, and the monotonic clocks
// used for durations and rotation. The line timestamp cache is only touched
// under the log write lock; everything else is thread-safe.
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
// Writes 'YYYYMMDD hhmmssCC' (17 bytes, CC = milliseconds / 16) into dest.
// The system time is re-read only when the coarse clock has moved: callers
// hold the log write lock, which also guards the cache.
void KavLogCurrentTimeText(char* dest, bool localTime);
// Nanoseconds of the monotonic high-resolution counter.
int64_t KavLogHighResNs();
// Milliseconds since boot, suspend included: the clock of daily rotation.
int64_t KavLogBootMs();
// Two and four digit writers.
char* KavLogAdd2(char* p, int v);
char* KavLogAdd4(char* p, int v);

} // namespace kav
