// Numbers as text and back: integers, floating-point values and currency.
//
// Every form is locale-independent: ASCII digits, "-" for negative values, "."
// as the decimal separator, no grouping and no "+". The *Chars functions write
// into a caller buffer (no allocation: the JSON writer uses them for every
// number); the *Text functions return a RawUTF8.
// Parsers read zero-terminated UTF-8: they skip leading bytes 1-32, accept an
// optional "-" or "+" followed by optional spaces, then the digits. The checked
// forms report where the text stopped being a number, overflow included.
// Every function is reentrant and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/KavTypes.h"

namespace kav {

// Room needed by the *Chars writers below (no terminating zero is written).
inline constexpr size_t MaxInt64Chars = 20;     // "-9223372036854775808"
inline constexpr size_t MaxDoubleChars = 32;    // "-1.23456789012345E-308"
inline constexpr size_t MaxCurrencyChars = 21;  // "-922337203685477.5808"

// Significant digits of DoubleToText for double and single-precision values.
inline constexpr int DoublePrecision = 15;
inline constexpr int SinglePrecision = 8;

// Decimal digits of a value into dest; returns the number of bytes written.
size_t Int32ToChars(char* dest, int32_t value);
size_t UInt32ToChars(char* dest, uint32_t value);
size_t Int64ToChars(char* dest, int64_t value);
size_t UInt64ToChars(char* dest, uint64_t value);

RawUTF8 Int32ToText(int32_t value);
RawUTF8 UInt32ToText(uint32_t value);
RawUTF8 Int64ToText(int64_t value);
RawUTF8 UInt64ToText(uint64_t value);

// A floating-point value rounded to `digits` significant digits (1..17) with
// trailing zeros dropped. Plain form while the decimal exponent E of
// 0.d1d2... * 10^E lies in -3..digits, else "d.dddE-x" ("1E15", "1.5E-10").
// Zero and NaN give "0", infinities "INF" and "-INF".
size_t DoubleToChars(char* dest, double value, int digits = DoublePrecision);
RawUTF8 DoubleToText(double value, int digits = DoublePrecision);

// A currency (value * 10000) as text: the four decimals are dropped when all
// zero ("12"), the last two when they are "00" ("12.50"), else kept ("12.3456").
size_t Currency64ToChars(char* dest, int64_t value);
RawUTF8 Currency64ToText(int64_t value);
inline RawUTF8 CurrencyToText(Currency value) { return Currency64ToText(value.Raw); }
// The JSON form: every trailing zero decimal dropped, and the "." when nothing
// remains ("12", "12.5", "12.345").
size_t Currency64ToJSONChars(char* dest, int64_t value);
RawUTF8 Currency64ToJSONText(int64_t value);

// Reads digits up to the first non-digit, which ends the number silently.
// No digit gives 0; no overflow check (the value wraps).
int32_t TextToInt32(const char* text);
int64_t TextToInt64(const char* text);
// Unsigned, no sign accepted.
uint32_t TextToUInt32(const char* text);
uint64_t TextToUInt64(const char* text);
// `def` unless a digit follows the leading blanks.
uint32_t TextToUInt32Def(const char* text, uint32_t def);

// Checked forms: `error` is 0 on success, otherwise the 1-based position of the
// offending byte: no digit, a byte after the digits, or the digit at which the
// value leaves the range of the type. The value is then 0.
int32_t TextToInt32Checked(const char* text, int& error);
int64_t TextToInt64Checked(const char* text, int& error);
uint32_t TextToUInt32Checked(const char* text, int& error);

// Optional spaces, sign, digits, optional "." and digits, optional "e"/"E"
// with optional sign and digits; any other byte is an error. Correctly rounded.
// The unchecked form returns 0 on error; the checked form reports the 1-based
// position of the offending byte in `error` (0 on success).
double TextToDouble(const char* text);
double TextToDoubleChecked(const char* text, int& error);

// Decimal text with up to four fractional digits (further ones are ignored),
// scaled by 10000; stops silently at the first byte that does not fit.
int64_t TextToCurrency64(const char* text);
inline Currency TextToCurrency(const char* text) {
  return Currency::FromRaw(TextToCurrency64(text));
}

}  // namespace kav
