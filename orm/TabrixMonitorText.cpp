/*
 * Turns microseconds or bytes into short text, picking the unit by range and using integer
 * division only, so durations are cut, not rounded: 1239 microseconds read 1.23ms.
 */
#include "orm/TabrixMonitorText.h"

#include <string>

namespace kav {

namespace {

// v hundredths as text: "123" -> "1.23", "45" -> "0.45", "7" -> "0.07".
void AppendHundredths(RawUTF8& s, uint64_t v) {
  std::string digits = std::to_string(v);
  if (digits.size() == 1)
    digits.insert(0, "0.0");
  else if (digits.size() == 2)
    digits.insert(0, "0.");
  else
    digits.insert(digits.size() - 2, ".");
  s += digits;
}

}  // namespace

RawUTF8 MicroSecText(uint64_t MicroSec) {
  RawUTF8 s;
  if (MicroSec < 1000) {
    s = std::to_string(MicroSec);
    s += "us";
  } else if (MicroSec <= 999999) {
    AppendHundredths(s, MicroSec / 10);
    s += "ms";
  } else {
    AppendHundredths(s, MicroSec / 10000);
    s += 's';
  }
  return s;
}

RawUTF8 ByteSizeText(uint64_t Bytes) {
  if (Bytes < 9208) return std::to_string(Bytes) + " B";
  if (Bytes < 1048576) return std::to_string(Bytes >> 10) + " KB";
  uint64_t v = Bytes;
  const char* unit = " MB";
  // The shift leaves v counted in units 2^20 times smaller than the one shown, so v >> 20 below
  // gives the whole part in every case.
  if (Bytes >= uint64_t(1) << 40) {
    v = Bytes >> 20;
    unit = " TB";
  } else if (Bytes >= uint64_t(1) << 30) {
    v = Bytes >> 10;
    unit = " GB";
  }
  uint64_t whole = v >> 20;
  // A remainder of 1044480 or more gives 10, which carries into the whole part; 524288 gives 5.
  uint64_t tenth = (v & ((1u << 20) - 1)) / 104448;
  if (tenth == 10) {
    tenth = 0;
    ++whole;
  }
  RawUTF8 s = std::to_string(whole);
  if (tenth) {
    s += '.';
    s += char('0' + tenth);
  }
  s += unit;
  return s;
}

}  // namespace kav
