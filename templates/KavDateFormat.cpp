// Date and time text from a pattern.
#include "templates/KavDateFormat.h"

#include <cmath>

#include "core/KavClock.h"
#include "core/KavDateTime.h"

namespace kav {

namespace {

const char* const MonthNames[12] = {"January",   "February", "March",    "April",
                                    "May",       "June",     "July",     "August",
                                    "September", "October",  "November", "December"};
const char* const DayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};

// Fills buf from the last digit to the first, pads with zeros and then copies buf backwards: 7
// with digits 2 gives "07". digits is a minimum, so longer values are never cut.
void AddNumber(RawUTF8& out, unsigned value, int digits) {
  char buf[12];
  int n = 0;
  do {
    buf[n++] = char('0' + value % 10);
    value /= 10;
  } while (value);
  for (int i = n; i < digits; i++) out += '0';
  while (n) out += buf[--n];
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

}  // namespace

RawUTF8 FormatDateTimePattern(TDateTime dateTime, std::string_view pattern) {
  TSystemTime st;
  DecodeDateTime(dateTime, st);
  // 1899-12-30, day 0, was a Saturday.
  int64_t days = int64_t(std::floor(dateTime.Value + 0.5 / 86400000.0));
  // Day 0 gives 6, Saturday, in a week starting with Sunday as 0. Adding 7 keeps earlier days from
  // leaving a negative remainder: day -1 gives (-1 + 7 + 6) % 7 = 5, Friday.
  int dayOfWeek = int(((days % 7) + 7 + 6) % 7);
  RawUTF8 out;
  out.reserve(pattern.size() + 16);
  for (size_t i = 0; i < pattern.size();) {
    char c = pattern[i];
    if (c == '\'' || c == '"') {
      size_t close = pattern.find(c, i + 1);
      // A quote left open runs to the end of the pattern.
      if (close == std::string_view::npos) close = pattern.size();
      out.append(pattern.substr(i + 1, close - i - 1));
      i = close + 1;
      continue;
    }
    char l = Lower(c);
    // One run of the same letter, in either case, gives one field: "yyyyMMdd" has three.
    size_t run = 1;
    while (i + run < pattern.size() && Lower(pattern[i + run]) == l) run++;
    switch (l) {
      case 'y':
        if (run >= 4)
          AddNumber(out, st.Year, 4);
        else
          AddNumber(out, st.Year % 100, 2);
        break;
      case 'm':
        // Month + 11 modulo 12 turns 1 to 12 into the indexes 0 to 11: January is 12 % 12 = 0.
        if (run >= 4)
          out += MonthNames[(st.Month + 11) % 12];
        else if (run == 3)
          out.append(MonthNames[(st.Month + 11) % 12], 3);
        else
          AddNumber(out, st.Month, int(run));
        break;
      case 'd':
        if (run >= 4)
          out += DayNames[dayOfWeek];
        else if (run == 3)
          out.append(DayNames[dayOfWeek], 3);
        else
          AddNumber(out, st.Day, int(run));
        break;
      case 'h':
        AddNumber(out, st.Hour, run >= 2 ? 2 : 1);
        break;
      case 'n':
        AddNumber(out, st.Minute, run >= 2 ? 2 : 1);
        break;
      case 's':
        AddNumber(out, st.Second, run >= 2 ? 2 : 1);
        break;
      case 'z':
        // "zz" is written like "z", without leading zeros.
        AddNumber(out, st.MilliSecond, run >= 3 ? 3 : 1);
        break;
      default:
        out.append(pattern.substr(i, run));
        break;
    }
    i += run;
  }
  return out;
}

}  // namespace kav
