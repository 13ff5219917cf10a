/*
 * Reads the system clocks and turns Unix milliseconds into calendar fields by integer arithmetic,
 * or through localtime_r when local time is asked. The UTC path makes no library call, which lets
 * the fault handler use it from a signal. The digit writers fill a caller's buffer, add no
 * terminator and return the next free position.
 */
#include "log/KavLogClock.h"

#include <ctime>

namespace kav {

namespace {

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  // Shifts the origin to 0000-03-01, so that a leap day ends its year. Day 0 becomes 719468: era
  // 4, yoe 369, doy 306, mp 10, giving 1970-01-01.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = int(doy - (153 * mp + 2) / 5 + 1);
  m = int(mp < 10 ? mp + 3 : mp - 9);
  y = int(yoe + era * 400 + (m <= 2));
}

}  // namespace

char* KavLogAdd2(char* p, int v) {
  p[0] = char('0' + v / 10 % 10);
  p[1] = char('0' + v % 10);
  return p + 2;
}

char* KavLogAdd4(char* p, int v) {
  p = KavLogAdd2(p, v / 100);
  return KavLogAdd2(p, v % 100);
}

int64_t KavLogUnixMs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

TKavLogDateTime KavLogFromUnixMs(int64_t unixMs, bool localTime) {
  TKavLogDateTime r{};
  // Rounds down before 1970 too, so that milliseconds stay in 0..999: -1 gives second -1 and 999
  // ms.
  int64_t secs = unixMs >= 0 ? unixMs / 1000 : (unixMs - 999) / 1000;
  r.MilliSecond = int(unixMs - secs * 1000);
  if (localTime) {
    time_t t = time_t(secs);
    tm parts;
    localtime_r(&t, &parts);
    r.Year = parts.tm_year + 1900;
    r.Month = parts.tm_mon + 1;
    r.Day = parts.tm_mday;
    r.Hour = parts.tm_hour;
    r.Minute = parts.tm_min;
    r.Second = parts.tm_sec;
    return r;
  }
  int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  int64_t rest = secs - days * 86400;
  CivilFromDays(days, r.Year, r.Month, r.Day);
  r.Hour = int(rest / 3600);
  r.Minute = int(rest / 60 % 60);
  r.Second = int(rest % 60);
  return r;
}

TKavLogDateTime KavLogNow(bool localTime) { return KavLogFromUnixMs(KavLogUnixMs(), localTime); }

int64_t KavLogMsUntilDailyHour(const TKavLogDateTime& t, int hour) {
  const int64_t sinceMidnight =
      ((int64_t(t.Hour) * 60 + t.Minute) * 60 + t.Second) * 1000 + t.MilliSecond;
  int64_t wait = int64_t(hour) * 3600000 - sinceMidnight;
  // An hour striking right now counts as tomorrow, so the wait is never zero.
  if (wait <= 0) wait += 86400000;
  return wait;
}

int64_t KavLogHighResNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t KavLogBootMs() {
  timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace kav
