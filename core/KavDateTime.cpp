/*
 * Converts between day-count doubles (day 0 is 1899-12-30), packed bit-field integers, Unix times
 * and ISO 8601 text. Doubles are split by SplitDateTime into days and milliseconds, turned into a
 * calendar date by CivilFromDays, then packed or written as digits. Text goes through
 * ParseIsoFields into a field record, from which one caller counts days and the other packs bits.
 * Zero doubles as "no value" in both numeric forms. The only shared mutable state is the text hook
 * and the cached UTC value, all held in atomics.
 */
#include "core/KavDateTime.h"

#include <time.h>

#include <atomic>
#include <cmath>
#include <cstring>

#include "core/KavEncoding.h"

namespace kav {
namespace {

constexpr int64_t UnixDelta = 25569;  // 1970-01-01 as a date-time
constexpr int64_t MsPerDay = 86400000;

// Days since 1970-01-01 of a proleptic Gregorian date; a day beyond the end
// of its month rolls into the next one.
constexpr int64_t DaysFromCivil(int64_t y, int m, int d) {
  // January and February count as the last months of the previous year, which puts the leap day at
  // the very end of a year.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted to get a floor: year -1 belongs
  // to era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: 31 for
  // April, 61 for May.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01.
  return era * 146097 + doe - 719468;
}

struct TCivil {
  int64_t year;
  int month, day;
};

// Inverse of DaysFromCivil, using the same eras and March-based years.
constexpr TCivil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The corrections take out leap days so that the last day of a cycle stays in its year: day
  // 146096 gives 399, where omitting the final term would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = int(doy - (153 * mp + 2) / 5 + 1);
  const int m = int(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted in the preceding March-based year, so one is added back.
  return {yoe + era * 400 + (m <= 2), m, d};
}

static_assert(DaysFromCivil(1899, 12, 30) == -UnixDelta);
static_assert(CivilFromDays(-UnixDelta).year == 1899);

// Whole days (as the integer part counts them) and milliseconds of the day,
// rounded to the millisecond first so that 23:59:59.9996 is the next second.
// False for values that are no date (NaN, infinite, beyond year 9999).
bool SplitDateTime(double dt, int64_t& days, int64_t& msOfDay) {
  // The limit lies a little past year 9999 (day 2958465), so callers still check the year they
  // get.
  if (!std::isfinite(dt) || std::fabs(dt) > 3e6) return false;
  const double whole = std::trunc(dt);
  days = int64_t(whole);
  // The absolute value makes a negative fraction run forward from its day: -1.25 gives day -1 and
  // 21600000 ms, which is 06:00.
  msOfDay = std::llround(std::fabs(dt - whole) * double(MsPerDay));
  if (msOfDay >= MsPerDay) {
    msOfDay -= MsPerDay;
    ++days;  // civil time runs forward from the integer part, also before 1899
  }
  return true;
}

// Seconds start at bit 0, minutes at 6, hours at 12, days at 17, months at 22 and the year at 26,
// so in-range values compare in time order. Month and day are stored less one; year 0 with month 1
// and day 1 therefore leaves the date bits zero, which is how a time alone is kept.
int64_t PackTimeLog(int64_t year, int month, int day, int hour, int minute, int second) {
  return second + minute * 64 + hour * 4096 +
         ((year * 16384 + (month - 1) * 1024 + (day - 1) * 32) << 12);
}

void Write2(char* p, int v) {
  p[0] = char('0' + v / 10);
  p[1] = char('0' + v % 10);
}

void Write4(char* p, int v) {
  Write2(p, v / 100 % 100);
  Write2(p + 2, v % 100);
}

// Returns the characters written, without adding a terminator; the same holds for WriteTime.
size_t WriteDate(char* p, int year, int month, int day, bool expanded) {
  Write4(p, year);
  if (expanded) {
    p[4] = '-';
    Write2(p + 5, month);
    p[7] = '-';
    Write2(p + 8, day);
    return 10;
  }
  Write2(p + 4, month);
  Write2(p + 6, day);
  return 8;
}

size_t WriteTime(char* p, int hour, int minute, int second, bool expanded, char firstTimeChar) {
  char* start = p;
  if (firstTimeChar != 0) *p++ = firstTimeChar;
  Write2(p, hour);
  if (expanded) {
    p[2] = ':';
    Write2(p + 3, minute);
    p[5] = ':';
    Write2(p + 6, second);
    p += 8;
  } else {
    Write2(p + 2, minute);
    Write2(p + 4, second);
    p += 6;
  }
  return size_t(p - start);
}

int64_t MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t RealtimeMs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::atomic<TTimeLogI18nText> TimeLogI18nHook{nullptr};

// Cache of FromUTCTime: the value is stored before its tick (release), so a
// reader that sees the tick also sees a value at least that recent.
std::atomic<int64_t> UtcCacheTick{-1};
std::atomic<int64_t> UtcCacheValue{0};

// ---- ISO 8601 parsing -------------------------------------------------------

inline bool TwoDigits(const char*& p, const char* end, int& value) {
  if (end - p < 2) return false;
  const uint8_t hi = HexValueTable[uint8_t(p[0])], lo = HexValueTable[uint8_t(p[1])];
  // The table also knows hexadecimal letters, so values above 9 are refused. The cursor moves only
  // on success.
  if (hi > 9 || lo > 9) return false;
  value = hi * 10 + lo;
  p += 2;
  return true;
}

// Colons are optional but seconds are not: "102030" and "10:20:30" pass, "10:20" fails. Text after
// the seconds, such as a fraction or a zone, is ignored.
bool ParseTime(const char* p, const char* end, int& hour, int& minute, int& second) {
  if (!TwoDigits(p, end, hour) || hour > 23) return false;
  if (p < end && *p == ':') ++p;
  if (!TwoDigits(p, end, minute) || minute > 59) return false;
  if (p < end && *p == ':') ++p;
  return TwoDigits(p, end, second) && second <= 59;
}

// Month and day default to 1, so "2015" alone reads as 2015-01-01.
struct TIsoFields {
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  bool hasDate = false;
  bool hasTime = false;
  bool noTime = true;  // the text was too short to hold a time
};

// False when the date part is invalid. `leapYearDays` checks the day against
// the month's length in a leap year, else only against 1-31.
bool ParseIsoFields(const char* text, size_t length, bool leapYearDays, TIsoFields& f) {
  if (text == nullptr) return false;
  // A length of 0 means zero-terminated text.
  if (length == 0) length = std::strlen(text);
  if (length < 4) return false;
  const char* p = text;
  const char* const end = text + length;
  if (*p == 'T') {
    f.noTime = false;
    f.hasTime = ParseTime(p + 1, end, f.hour, f.minute, f.second);
    return f.hasTime;
  }
  int hi, lo;
  if (!TwoDigits(p, end, hi) || !TwoDigits(p, end, lo)) return false;
  f.year = hi * 100 + lo;
  // Counting without date separators lets one set of thresholds serve both layouts: "2015-02-03"
  // and "20150203" both count 8 and so include a day.
  size_t counted = length;  // separators are not counted
  if (p < end && (*p == '-' || *p == '/')) {
    ++p;
    --counted;
  }
  if (counted >= 6) {
    if (!TwoDigits(p, end, f.month) || f.month < 1 || f.month > 12) return false;
    if (p < end && (*p == '-' || *p == '/')) {
      ++p;
      --counted;
    }
  }
  if (counted >= 8) {
    if (!TwoDigits(p, end, f.day) || f.day < 1) return false;
    if (p < end && *p != ' ' && *p != 'T') return false;
    // Year 2000 stands in as a leap year, so February 29 passes for any year while February 30
    // does not.
    if (f.day > (leapYearDays ? DaysInMonth(2000, f.month) : 31)) return false;
  }
  f.hasDate = true;
  // Eight date digits, a separator and six time digits make 15. "2015-02-03T10:20" counts 14 and
  // yields the date alone.
  if (counted < 15 || p >= end) return true;
  f.noTime = false;
  // An unreadable time leaves hasTime false but keeps the date, so the result is still true.
  f.hasTime = ParseTime(p + 1, end, f.hour, f.minute, f.second);
  return true;
}

double TimeFraction(int hour, int minute, int second) {
  return double(hour * 3600000 + minute * 60000 + second * 1000) / double(MsPerDay);
}

// A date (whole days) and a time of day as one date-time. The integer part is
// the date and the fraction, whatever the sign, the time of day: before
// 1899-12-30 the time is subtracted (-1.25 is 1899-12-29 06:00), as
// SplitDateTime reads it back.
double CombineDateAndTime(double date, double time) { return date < 0 ? date - time : date + time; }

}  // namespace

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

bool EncodeDateChecked(int year, int month, int day, TDateTime& value) {
  // On failure value is left untouched, so callers must test the result or preset it.
  if (month < 1 || month > 12 || year < 1 || year > 9999 || day < 1 ||
      day > DaysInMonth(year, month))
    return false;
  value = double(DaysFromCivil(year, month, day) + UnixDelta);
  return true;
}

bool EncodeTimeChecked(int hour, int minute, int second, int milliseconds, TDateTime& value) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
      milliseconds < 0 || milliseconds > 999)
    return false;
  value = double(hour * 3600000 + minute * 60000 + second * 1000 + milliseconds) / double(MsPerDay);
  return true;
}

void DecodeDateTime(TDateTime dateTime, TSystemTime& st) {
  // Cleared first, so a value that cannot be decoded leaves every field zero, including Month.
  st = TSystemTime{};
  int64_t days, ms;
  if (!SplitDateTime(dateTime, days, ms)) return;
  const int64_t unixDays = days - UnixDelta;
  const TCivil c = CivilFromDays(unixDays);
  if (c.year < 0 || c.year > 9999) return;
  st.Year = uint16_t(c.year);
  st.Month = uint16_t(c.month);
  st.Day = uint16_t(c.day);
  // The remainder can be negative before 1970; adding 11 (7 + 4) makes it positive and puts
  // Thursday at 4, Sunday at 0. Day -1 gives 10 % 7 = 3, a Wednesday.
  st.DayOfWeek = uint16_t(((unixDays % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  st.Hour = uint16_t(ms / 3600000);
  st.Minute = uint16_t(ms / 60000 % 60);
  st.Second = uint16_t(ms / 1000 % 60);
  st.MilliSecond = uint16_t(ms % 1000);
}

// ---- TTimeLogBits -----------------------------------------------------------

void TTimeLogBits::Expand(TSystemTime& st) const {
  st = TSystemTime{};
  st.Year = uint16_t(Year());
  st.Month = uint16_t(Month());
  st.Day = uint16_t(Day());
  st.Hour = uint16_t(Hour());
  st.Minute = uint16_t(Minute());
  st.Second = uint16_t(Second());
}

void TTimeLogBits::From(TDateTime dateTime, bool DateOnly) {
  Value = 0;
  int64_t days, ms;
  if (dateTime.Value == 0 || !SplitDateTime(dateTime, days, ms)) return;
  const TCivil c = CivilFromDays(days - UnixDelta);
  if (c.year < 0 || c.year > 9999) return;
  // Done after the split, so a time that rounds up to midnight still moves the date to the next
  // day.
  if (DateOnly) ms = 0;
  const int seconds = int(ms / 1000);  // sub-second part dropped after rounding
  Value = PackTimeLog(c.year, c.month, c.day, seconds / 3600, seconds / 60 % 60, seconds % 60);
}

void TTimeLogBits::From(int year, int month, int day, int hour, int minute, int second) {
  // Fields are not range-checked here; an excess carries into the next field, so second 64 adds a
  // minute.
  Value = PackTimeLog(year, month, day, hour, minute, second);
}

// Unpacks the DOS layout: years from 1980, and seconds in steps of two, so a stored 10 means 20.
void TTimeLogBits::FromFileDate(uint32_t fileDate) {
  Value =
      PackTimeLog((fileDate >> 25) + 1980, int((fileDate >> 21) & 15), int((fileDate >> 16) & 31),
                  int((fileDate >> 11) & 31), int((fileDate >> 5) & 63), int(fileDate & 31) * 2);
}

void TTimeLogBits::From(const char* text, size_t length) {
  Value = ParseIso8601TimeLog(text, length, nullptr);
}

void TTimeLogBits::FromUnixTime(int64_t UnixTime) {
  Value = 0;
  // Floor division keeps times before 1970 on the right day.
  int64_t days = UnixTime / 86400, secs = UnixTime % 86400;
  // For -1 the division gives day 0 and -1 second, corrected to day -1 and 86399: 1969-12-31
  // 23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const TCivil c = CivilFromDays(days);
  if (c.year < 0 || c.year > 9999) return;
  Value =
      PackTimeLog(c.year, c.month, c.day, int(secs / 3600), int(secs / 60 % 60), int(secs % 60));
}

void TTimeLogBits::FromUnixMSTime(int64_t UnixMSTime) {
  int64_t secs = UnixMSTime / 1000;
  // Rounds down as well: -1500 ms becomes second -2, not -1.
  if (UnixMSTime % 1000 < 0) --secs;
  FromUnixTime(secs);
}

void TTimeLogBits::FromNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local;
  const time_t t = ts.tv_sec;
  localtime_r(&t, &local);
  // Local time; tm_year counts from 1900 and tm_mon from 0.
  Value = PackTimeLog(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                      local.tm_min, local.tm_sec);
}

void TTimeLogBits::FromUTCTime() {
  // The cache key is a 256 ms slot of the monotonic clock, so calls within one slot share a
  // conversion and the result can trail the real clock by up to that long.
  const int64_t tick = MonotonicMs() >> 8;
  if (UtcCacheTick.load(std::memory_order_acquire) == tick) {
    Value = UtcCacheValue.load(std::memory_order_relaxed);
    return;
  }
  FromUnixTime(RealtimeMs() / 1000);
  UtcCacheValue.store(Value.Value, std::memory_order_relaxed);
  UtcCacheTick.store(tick, std::memory_order_release);
}

TDateTime TTimeLogBits::ToDate() const {
  TDateTime d = 0;
  // Packed bits can hold impossible dates such as February 31; these give 0.
  if (HasDate() && !EncodeDateChecked(Year(), Month(), Day(), d)) d = 0;
  return d;
}

TDateTime TTimeLogBits::ToTime() const {
  return HasTime() ? TimeFraction(Hour(), Minute(), Second()) : 0.0;
}

TDateTime TTimeLogBits::ToDateTime() const { return CombineDateAndTime(ToDate(), ToTime()); }

int64_t TTimeLogBits::ToUnixTime() const {
  // Exact integer form of (ToDateTime - 25569) * 86400, rounded.
  const double date = ToDate();
  // Without a valid date ToDate gives 0, so a time alone is counted from 1899-12-30 and the result
  // is negative.
  const int64_t days = int64_t(date) - UnixDelta;
  const int64_t secs = HasTime() ? Hour() * 3600 + Minute() * 60 + Second() : 0;
  return days * 86400 + secs;
}

int64_t TTimeLogBits::ToUnixMSTime() const { return ToUnixTime() * 1000; }

size_t TTimeLogBits::Text(char* dest, bool Expanded, char FirstTimeChar) const {
  if (Value.Value == 0) return 0;
  size_t n = 0;
  if (HasDate()) n = WriteDate(dest, Year(), Month(), Day(), Expanded);
  // A date at midnight is written without its time, while a value lacking a date gets the time
  // part alone.
  if (HasTime() || !HasDate())
    n += WriteTime(dest + n, Hour(), Minute(), Second(), Expanded, FirstTimeChar);
  return n;
}

RawUTF8 TTimeLogBits::Text(bool Expanded, char FirstTimeChar) const {
  char buf[MaxIso8601Chars];
  return RawUTF8(buf, Text(buf, Expanded, FirstTimeChar));
}

RawUTF8 TTimeLogBits::i18nText() const {
  // The hook is read once into a local, so a concurrent change cannot swap it between the test and
  // the call.
  if (const TTimeLogI18nText hook = TimeLogI18nHook.load(std::memory_order_acquire))
    return hook(Value);
  return Text(true, ' ');
}

void SetTimeLogI18nHook(TTimeLogI18nText hook) {
  TimeLogI18nHook.store(hook, std::memory_order_release);
}

TTimeLog TimeLogFromDateTime(TDateTime dateTime) {
  TTimeLogBits b;
  b.From(dateTime);
  return b.Value;
}

TDateTime TimeLogToDateTime(TTimeLog value) { return TTimeLogBits{value}.ToDateTime(); }

TTimeLog TimeLogNow() {
  TTimeLogBits b;
  b.FromNow();
  return b.Value;
}

TTimeLog TimeLogNowUTC() {
  TTimeLogBits b;
  b.FromUTCTime();
  return b.Value;
}

// ---- Current time -----------------------------------------------------------

TDateTime UtcNowDateTime() { return double(UnixDelta) + double(RealtimeMs()) / double(MsPerDay); }

// ---- ISO 8601 text ------------------------------------------------------------

size_t WriteIso8601DateTime(char* dest, TDateTime dateTime, bool Expanded, char FirstTimeChar) {
  TSystemTime st;
  // An undecodable value leaves zero fields, which are still written, as "0000-00-00" and a zero
  // time; DateTimeToIso8601 writes nothing instead.
  DecodeDateTime(dateTime, st);
  const size_t n = WriteDate(dest, st.Year, st.Month, st.Day, Expanded);
  return n + WriteTime(dest + n, st.Hour, st.Minute, st.Second, Expanded, FirstTimeChar);
}

RawUTF8 WriteIso8601DateTime(TDateTime dateTime, bool Expanded, char FirstTimeChar) {
  char buf[MaxIso8601Chars];
  return RawUTF8(buf, WriteIso8601DateTime(buf, dateTime, Expanded, FirstTimeChar));
}

size_t DateTimeToIso8601(char* dest, TDateTime dateTime, char FirstTimeChar) {
  int64_t days, ms;
  if (dateTime.Value == 0 || !SplitDateTime(dateTime, days, ms)) return 0;
  TSystemTime st;
  DecodeDateTime(dateTime, st);
  if (st.Year < 1) return 0;  // beyond the years 1-9999 the text forms can hold
  size_t n = 0;
  // Day 0 means a time alone: 0.5 gives "T12:00:00" when FirstTimeChar is 'T', and 45000 gives
  // just "2023-03-15".
  if (days != 0) n = WriteDate(dest, st.Year, st.Month, st.Day, true);
  if (ms != 0 || days == 0) n += WriteTime(dest + n, st.Hour, st.Minute, st.Second, true, FirstTimeChar);
  return n;
}

RawUTF8 DateTimeToIsoText(TDateTime dateTime) {
  char buf[MaxIso8601Chars];
  return RawUTF8(buf, DateTimeToIso8601(buf, dateTime, 'T'));
}

TDateTime ParseIso8601DateTime(const char* text, size_t length) {
  TIsoFields f;
  // Invalid text returns 0, the same value as 1899-12-30 at midnight.
  if (!ParseIsoFields(text, length, true, f)) return 0;
  if (!f.hasDate) return TimeFraction(f.hour, f.minute, f.second);
  if (f.year < 1) return 0;
  // Days are counted rather than validated, so 2015-02-29 is 2015-03-01.
  double value = double(DaysFromCivil(f.year, f.month, f.day) + UnixDelta);
  if (f.hasTime) value = CombineDateAndTime(value, TimeFraction(f.hour, f.minute, f.second));
  return value;
}

TTimeLog ParseIso8601TimeLog(const char* text, size_t length, bool* noTime) {
  TIsoFields f;
  // Days are checked only against 31, so "2015-02-31" is packed as it stands, unlike in
  // ParseIso8601DateTime.
  const bool ok = ParseIsoFields(text, length, false, f);
  // Set even when parsing fails, so it must be read together with the returned value.
  if (noTime) *noTime = f.noTime;
  if (!ok) return 0;
  if (!f.hasDate) return PackTimeLog(0, 1, 1, f.hour, f.minute, f.second);
  if (!f.hasTime) return PackTimeLog(f.year, f.month, f.day, 0, 0, 0);
  return PackTimeLog(f.year, f.month, f.day, f.hour, f.minute, f.second);
}

}  // namespace kav
