// Dates and times: TTimeLog packing, date-time values and ISO 8601 text.
//
// A TDateTime counts days since 1899-12-30, its fraction being the time of
// day (25569 is 1970-01-01). A TTimeLog packs second (bits 0-5), minute (6-11),
// hour (12-16), day-1 (17-21), month-1 (22-25) and year (26 and up) so that
// numeric order is time order; 0 means no date. Conversions from a date-time
// round to the millisecond before dropping the sub-second part, so a value a
// hair below a whole second is that second. ISO 8601 forms are
// "YYYY-MM-DDThh:mm:ss" and "YYYYMMDDThhmmss"; milliseconds and time zones are
// neither written nor read. Every function is reentrant; FromUTCTime shares
// one cached value between threads through atomics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/KavClock.h"
#include "core/KavTypes.h"

namespace kav {

// Room needed by the ISO 8601 writers below.
inline constexpr size_t MaxIso8601Chars = 19;

struct TTimeLogBits {
  TTimeLog Value;

  int Year() const { return int(Value.Value >> 26); }
  int Month() const { return int((Value.Value >> 22) & 15) + 1; }
  int Day() const { return int((Value.Value >> 17) & 31) + 1; }
  int Hour() const { return int((Value.Value >> 12) & 31); }
  int Minute() const { return int((Value.Value >> 6) & 63); }
  int Second() const { return int(Value.Value & 63); }
  bool HasDate() const { return (Value.Value >> 17) != 0; }
  bool HasTime() const { return (Value.Value & 0x1FFFF) != 0; }

  // Fields into a system time (day of week and milliseconds 0).
  void Expand(TSystemTime& st) const;
  // Packs a date-time; with DateOnly the time bits stay 0.
  void From(TDateTime dateTime, bool DateOnly = false);
  void From(int year, int month, int day, int hour, int minute, int second);
  // A 32-bit DOS file date and time.
  void FromFileDate(uint32_t fileDate);
  // ISO 8601 text, as ParseIso8601TimeLog.
  void From(const char* text, size_t length);
  void From(std::string_view text) { From(text.data(), text.size()); }
  void FromUnixTime(int64_t UnixTime);
  void FromUnixMSTime(int64_t UnixMSTime);
  void FromNow();
  // Current UTC time; re-read from the clock at most every 256 ms.
  void FromUTCTime();

  // Date part (0 when absent or invalid), time part, both.
  TDateTime ToDate() const;
  TDateTime ToTime() const;
  TDateTime ToDateTime() const;
  int64_t ToUnixTime() const;
  int64_t ToUnixMSTime() const;

  // ISO 8601: empty for 0, the date alone without time bits, the time alone
  // (after FirstTimeChar) without date bits. FirstTimeChar 0 writes none.
  RawUTF8 Text(bool Expanded, char FirstTimeChar = 'T') const;
  // Same into dest (MaxIso8601Chars bytes); returns the length.
  size_t Text(char* dest, bool Expanded, char FirstTimeChar = 'T') const;
  // Text for display: the installed hook, else Text(true, ' ').
  RawUTF8 i18nText() const;
};

// Replaceable display hook of TTimeLogBits::i18nText (null restores the default).
using TTimeLogI18nText = RawUTF8 (*)(TTimeLog value);
void SetTimeLogI18nHook(TTimeLogI18nText hook);

TTimeLog TimeLogFromDateTime(TDateTime dateTime);
TDateTime TimeLogToDateTime(TTimeLog value);
TTimeLog TimeLogNow();
TTimeLog TimeLogNowUTC();

// False unless 1 <= month <= 12, 1 <= year <= 9999 and 1 <= day <= days of
// that month; value is then the days since 1899-12-30.
bool EncodeDateChecked(int year, int month, int day, TDateTime& value);
// Time of day as a fraction of a day; false for fields out of range.
bool EncodeTimeChecked(int hour, int minute, int second, int milliseconds, TDateTime& value);
// Fields of a date-time, rounded to the millisecond.
void DecodeDateTime(TDateTime dateTime, TSystemTime& st);
bool IsLeapYear(int year);
int DaysInMonth(int year, int month);

// Current UTC date-time with milliseconds (local time: Now() of KavClock.h).
TDateTime UtcNowDateTime();

// Empty for 0, "YYYY-MM-DD" without fraction, "Thh:mm:ss" without integer
// part, else "YYYY-MM-DDThh:mm:ss". The value is first rounded to the
// millisecond (a time that rounds up to midnight is the next day's 00:00),
// then cut to the second. The integer part is the date and the fraction the
// time of day whatever the sign (-1.25 is 1899-12-29T06:00:00), the way
// ParseIso8601DateTime builds it. NaN, infinite values and dates outside the
// years 1-9999 give the empty text.
RawUTF8 DateTimeToIsoText(TDateTime dateTime);
// The same text into dest (MaxIso8601Chars bytes), with FirstTimeChar before
// the time (0 for none); returns the length. The one calendar of every
// date-time text writer (TTextWriter::AddDateTime included).
size_t DateTimeToIso8601(char* dest, TDateTime dateTime, char FirstTimeChar = 'T');
// Always date and time: 19 bytes expanded, 15 compact (one less without
// FirstTimeChar). The buffer form needs MaxIso8601Chars bytes.
RawUTF8 WriteIso8601DateTime(TDateTime dateTime, bool Expanded, char FirstTimeChar = 'T');
size_t WriteIso8601DateTime(char* dest, TDateTime dateTime, bool Expanded,
                            char FirstTimeChar = 'T');

// Date-time of an ISO 8601 text, 0 when invalid. Length 0 reads up to the zero byte.
TDateTime ParseIso8601DateTime(const char* text, size_t length = 0);
inline TDateTime ParseIso8601DateTime(std::string_view text) {
  return text.empty() ? TDateTime(0) : ParseIso8601DateTime(text.data(), text.size());
}
// TTimeLog of an ISO 8601 text, 0 when invalid; `noTime` (when given) is set
// when the text was too short to hold a time.
TTimeLog ParseIso8601TimeLog(const char* text, size_t length = 0, bool* noTime = nullptr);
inline TTimeLog ParseIso8601TimeLog(std::string_view text, bool* noTime = nullptr) {
  return text.empty() ? TTimeLog(0) : ParseIso8601TimeLog(text.data(), text.size(), noTime);
}

}  // namespace kav
