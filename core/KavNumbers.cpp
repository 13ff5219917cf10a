#include "core/KavNumbers.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

namespace kav {
namespace {

// "00".."99": integers are written two digits at a time.
constexpr std::array<char, 200> MakeDigitPairs() {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[i * 2] = char('0' + i / 10);
    t[i * 2 + 1] = char('0' + i % 10);
  }
  return t;
}
constexpr std::array<char, 200> DigitPairs = MakeDigitPairs();

// Writes the digits of v backwards, ending just before `end`; returns the first one.
inline char* WriteDigitsBackwards(char* end, uint64_t v) {
  while (v >= 100) {
    const uint64_t q = v / 100;
    const unsigned r = unsigned(v - q * 100);
    end -= 2;
    std::memcpy(end, &DigitPairs[r * 2], 2);
    v = q;
  }
  if (v >= 10) {
    end -= 2;
    std::memcpy(end, &DigitPairs[v * 2], 2);
  } else {
    *--end = char('0' + v);
  }
  return end;
}

constexpr uint64_t Pow10U64[20] = {1ull,
                                   10ull,
                                   100ull,
                                   1000ull,
                                   10000ull,
                                   100000ull,
                                   1000000ull,
                                   10000000ull,
                                   100000000ull,
                                   1000000000ull,
                                   10000000000ull,
                                   100000000000ull,
                                   1000000000000ull,
                                   10000000000000ull,
                                   100000000000000ull,
                                   1000000000000000ull,
                                   10000000000000000ull,
                                   100000000000000000ull,
                                   1000000000000000000ull,
                                   10000000000000000000ull};

// Decimal digits of v (1..20): the bit length times log10(2) (1233/4096)
// gives the count or one more, settled by one comparison.
inline int DigitCount(uint64_t v) {
  if (v < 10) return 1;
  const int t = ((64 - __builtin_clzll(v | 1)) * 1233) >> 12;
  return t - (v < Pow10U64[t]) + 1;
}

// The digits are written in place, backwards from their known end.
inline size_t WriteUnsigned(char* dest, uint64_t v, bool negative) {
  if (negative) *dest++ = '-';
  const int n = DigitCount(v);
  WriteDigitsBackwards(dest + n, v);
  return size_t(n) + negative;
}

inline uint64_t Magnitude(int64_t v) {
  // Negating in unsigned arithmetic keeps the most negative value exact.
  return v < 0 ? 0 - uint64_t(v) : uint64_t(v);
}

RawUTF8 CharsToText(const char* buf, size_t n) { return RawUTF8(buf, n); }

// Decimal digits and exponent of a value in the scientific form of to_chars.
struct Decimal {
  char digits[24];
  int count = 0;     // significant digits, trailing zeros removed
  int exponent = 0;  // E such that value = 0.d1d2... * 10^E
};

bool ScientificDigits(double magnitude, int precision, Decimal& d) {
  char buf[48];
  std::to_chars_result r =
      precision < 0 ? std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific)
                    : std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific,
                                    precision);
  if (r.ec != std::errc()) return false;
  const char* p = buf;
  d.count = 0;
  while (p < r.ptr && *p != 'e') {
    if (*p != '.') {
      if (d.count >= int(sizeof d.digits)) return false;
      d.digits[d.count++] = *p;
    }
    ++p;
  }
  if (p == r.ptr) return false;
  ++p;  // 'e'
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  int x = 0;
  while (p < r.ptr) x = x * 10 + (*p++ - '0');
  d.exponent = (negative ? -x : x) + 1;
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  return true;
}

// Powers of ten exactly representable in an 80-bit long double (5^27 < 2^64).
constexpr long double ExactPow10[28] = {1e0L,  1e1L,  1e2L,  1e3L,  1e4L,  1e5L,  1e6L,
                                        1e7L,  1e8L,  1e9L,  1e10L, 1e11L, 1e12L, 1e13L,
                                        1e14L, 1e15L, 1e16L, 1e17L, 1e18L, 1e19L, 1e20L,
                                        1e21L, 1e22L, 1e23L, 1e24L, 1e25L, 1e26L, 1e27L};

// Common case without the general algorithms: scales the value by an exact
// power of ten in extended precision (one rounding, relative error 2^-64) and
// rounds to `digits` digits. Gives up (false) outside the range where the
// scale is exact, and when the value lies so close to a rounding tie that the
// extended product cannot tell the side: the caller then takes an exact path.
bool FastDigits(double magnitude, int digits, Decimal& d) {
  if (std::numeric_limits<long double>::digits < 64 || digits > 15 ||
      !(magnitude >= 1e-12 && magnitude < 1e18))
    return false;
  // Decimal exponent estimated from the binary one (78913 / 2^18 ~ log10(2)):
  // at most one too small, which the loop below corrects.
  uint64_t bits;
  std::memcpy(&bits, &magnitude, 8);
  const int binary = int((bits >> 52) & 0x7FF) - 1023;  // 2^binary <= value < 2^(binary+1)
  int e = ((binary * 78913) >> 18) + 1;
  long double m = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int k = digits - e;
    if (k < -27 || k > 27) return false;
    m = k >= 0 ? (long double)magnitude * ExactPow10[k] : (long double)magnitude / ExactPow10[-k];
    if (m < ExactPow10[digits - 1]) {
      --e;
    } else if (m >= ExactPow10[digits]) {
      ++e;
    } else {
      break;
    }
  }
  if (m < ExactPow10[digits - 1] || m >= ExactPow10[digits]) return false;
  const long double whole = std::floor(m);
  const long double fraction = m - whole;
  if (std::fabs(fraction - 0.5L) < 1e-3L) return false;
  uint64_t n = uint64_t(whole) + (fraction > 0.5L ? 1 : 0);
  if (n == uint64_t(ExactPow10[digits])) {  // 9.99...96 rounded up to 10.0
    n /= 10;
    ++e;
  }
  char* end = d.digits + digits;
  char* first = WriteDigitsBackwards(end, n);
  if (first != d.digits) return false;
  d.count = digits;
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  d.exponent = e;
  return true;
}

}  // namespace

size_t Int32ToChars(char* dest, int32_t value) { return Int64ToChars(dest, value); }

size_t UInt32ToChars(char* dest, uint32_t value) { return WriteUnsigned(dest, value, false); }

size_t Int64ToChars(char* dest, int64_t value) {
  return WriteUnsigned(dest, Magnitude(value), value < 0);
}

size_t UInt64ToChars(char* dest, uint64_t value) { return WriteUnsigned(dest, value, false); }

RawUTF8 Int32ToText(int32_t value) {
  char buf[MaxInt64Chars];
  return CharsToText(buf, Int32ToChars(buf, value));
}

RawUTF8 UInt32ToText(uint32_t value) {
  char buf[MaxInt64Chars];
  return CharsToText(buf, UInt32ToChars(buf, value));
}

RawUTF8 Int64ToText(int64_t value) {
  char buf[MaxInt64Chars];
  return CharsToText(buf, Int64ToChars(buf, value));
}

RawUTF8 UInt64ToText(uint64_t value) {
  char buf[MaxInt64Chars];
  return CharsToText(buf, UInt64ToChars(buf, value));
}

size_t DoubleToChars(char* dest, double value, int digits) {
  if (value == 0 || std::isnan(value)) {
    dest[0] = '0';
    return 1;
  }
  char* p = dest;
  if (std::signbit(value)) {
    *p++ = '-';
    value = -value;
  }
  if (std::isinf(value)) {
    std::memcpy(p, "INF", 3);
    return size_t(p - dest) + 3;
  }
  if (digits < 1) digits = 1;
  if (digits > 17) digits = 17;
  Decimal d;
  // Exact paths: the shortest round-trip digits equal the value rounded to
  // `digits` places whenever there are no more than `digits` of them and
  // `digits` <= 15 (half a unit in the 15th place is wider than half a binary
  // ulp of a normal value); otherwise to_chars rounds explicitly. Either way
  // the exponent is taken after rounding (999999999999999.9 gives 1E15).
  if (!FastDigits(value, digits, d) && (digits > 15 || value < std::numeric_limits<double>::min() ||
                                        !ScientificDigits(value, -1, d) || d.count > digits)) {
    if (!ScientificDigits(value, digits - 1, d)) {
      dest[0] = '0';
      return 1;
    }
  }
  const int e = d.exponent;
  if (e > digits || e < -3) {
    *p++ = d.digits[0];
    if (d.count > 1) {
      *p++ = '.';
      std::memcpy(p, d.digits + 1, size_t(d.count - 1));
      p += d.count - 1;
    }
    *p++ = 'E';
    p += Int32ToChars(p, e - 1);
  } else if (e >= 1) {
    if (d.count <= e) {
      std::memcpy(p, d.digits, size_t(d.count));
      p += d.count;
      std::memset(p, '0', size_t(e - d.count));
      p += e - d.count;
    } else {
      std::memcpy(p, d.digits, size_t(e));
      p += e;
      *p++ = '.';
      std::memcpy(p, d.digits + e, size_t(d.count - e));
      p += d.count - e;
    }
  } else {
    *p++ = '0';
    *p++ = '.';
    std::memset(p, '0', size_t(-e));
    p += -e;
    std::memcpy(p, d.digits, size_t(d.count));
    p += d.count;
  }
  return size_t(p - dest);
}

RawUTF8 DoubleToText(double value, int digits) {
  char buf[MaxDoubleChars];
  return CharsToText(buf, DoubleToChars(buf, value, digits));
}

namespace {

// Writes the integer part, "." and the four decimals; returns the length and
// the position of the "." so callers can trim the decimals.
size_t CurrencyFull(char* dest, int64_t value, size_t& dot) {
  const bool negative = value < 0;
  const uint64_t m = Magnitude(value);
  char* p = dest;
  if (negative) *p++ = '-';
  p += UInt64ToChars(p, m / 10000);
  dot = size_t(p - dest);
  *p++ = '.';
  const unsigned frac = unsigned(m % 10000);
  std::memcpy(p, &DigitPairs[(frac / 100) * 2], 2);
  std::memcpy(p + 2, &DigitPairs[(frac % 100) * 2], 2);
  return dot + 5;
}

}  // namespace

size_t Currency64ToChars(char* dest, int64_t value) {
  size_t dot;
  const size_t n = CurrencyFull(dest, value, dot);
  const char* f = dest + dot + 1;
  if (std::memcmp(f, "0000", 4) == 0) return dot;
  if (f[2] == '0' && f[3] == '0') return n - 2;
  return n;
}

RawUTF8 Currency64ToText(int64_t value) {
  char buf[MaxCurrencyChars + 1];
  return CharsToText(buf, Currency64ToChars(buf, value));
}

size_t Currency64ToJSONChars(char* dest, int64_t value) {
  size_t dot;
  size_t n = CurrencyFull(dest, value, dot);
  while (n > dot + 1 && dest[n - 1] == '0') --n;
  if (n == dot + 1) n = dot;
  return n;
}

RawUTF8 Currency64ToJSONText(int64_t value) {
  char buf[MaxCurrencyChars + 1];
  return CharsToText(buf, Currency64ToJSONChars(buf, value));
}

namespace {

inline bool IsDigit(char c) { return unsigned(c - '0') < 10; }

inline const char* SkipBlanks(const char* p) {
  while (*p > 0 && *p <= ' ') ++p;
  return p;
}

inline const char* SkipSpaces(const char* p) {
  while (*p == ' ') ++p;
  return p;
}

// Sign, spaces and digits; `limit` is the largest magnitude accepted for the
// sign read. Sets `error` as the checked parsers define it.
struct ParsedInteger {
  uint64_t magnitude = 0;
  bool negative = false;
};

ParsedInteger ParseChecked(const char* text, bool allowSign, uint64_t positiveLimit,
                           uint64_t negativeLimit, int& error) {
  ParsedInteger r;
  error = 0;
  if (text == nullptr) {
    error = 1;
    return r;
  }
  const char* p = SkipBlanks(text);
  if (allowSign && (*p == '-' || *p == '+')) {
    r.negative = *p++ == '-';
    p = SkipSpaces(p);
  }
  if (!IsDigit(*p)) {
    error = int(p - text) + 1;
    return ParsedInteger{};
  }
  const uint64_t limit = r.negative ? negativeLimit : positiveLimit;
  uint64_t v = 0;
  while (IsDigit(*p)) {
    const unsigned digit = unsigned(*p - '0');
    if (v > (limit - digit) / 10) {
      error = int(p - text) + 1;
      return ParsedInteger{};
    }
    v = v * 10 + digit;
    ++p;
  }
  if (*p != 0) {
    error = int(p - text) + 1;
    return ParsedInteger{};
  }
  r.magnitude = v;
  return r;
}

// Unchecked: wraps silently, stops at the first non-digit.
uint64_t ParseWrapping(const char* text, bool allowSign, bool& negative) {
  negative = false;
  if (text == nullptr) return 0;
  const char* p = SkipBlanks(text);
  if (allowSign && (*p == '-' || *p == '+')) {
    negative = *p++ == '-';
    p = SkipSpaces(p);
  }
  uint64_t v = 0;
  while (IsDigit(*p)) v = v * 10 + unsigned(*p++ - '0');
  return v;
}

}  // namespace

int32_t TextToInt32(const char* text) {
  bool negative;
  const uint32_t v = uint32_t(ParseWrapping(text, true, negative));
  return int32_t(negative ? 0u - v : v);
}

int64_t TextToInt64(const char* text) {
  bool negative;
  const uint64_t v = ParseWrapping(text, true, negative);
  return int64_t(negative ? 0 - v : v);
}

uint32_t TextToUInt32(const char* text) {
  bool negative;
  return uint32_t(ParseWrapping(text, false, negative));
}

uint64_t TextToUInt64(const char* text) {
  bool negative;
  return ParseWrapping(text, false, negative);
}

uint32_t TextToUInt32Def(const char* text, uint32_t def) {
  if (text == nullptr || !IsDigit(*SkipBlanks(text))) return def;
  return TextToUInt32(text);
}

int32_t TextToInt32Checked(const char* text, int& error) {
  const ParsedInteger r = ParseChecked(text, true, uint64_t(std::numeric_limits<int32_t>::max()),
                                       uint64_t(std::numeric_limits<int32_t>::max()) + 1, error);
  return int32_t(r.negative ? 0u - uint32_t(r.magnitude) : uint32_t(r.magnitude));
}

int64_t TextToInt64Checked(const char* text, int& error) {
  const ParsedInteger r = ParseChecked(text, true, uint64_t(std::numeric_limits<int64_t>::max()),
                                       uint64_t(std::numeric_limits<int64_t>::max()) + 1, error);
  return int64_t(r.negative ? 0 - r.magnitude : r.magnitude);
}

uint32_t TextToUInt32Checked(const char* text, int& error) {
  const ParsedInteger r = ParseChecked(text, false, std::numeric_limits<uint32_t>::max(), 0, error);
  return uint32_t(r.magnitude);
}

namespace {

// Adds up to room digits at p to mantissa, two at a time where it can (the
// byte after a digit always exists: at worst the terminating zero).
inline const char* GatherDigits(const char* p, ptrdiff_t room, uint64_t& mantissa) {
  for (;;) {
    const unsigned d1 = unsigned(p[0] - '0');
    if (d1 >= 10 || room <= 0) return p;
    const unsigned d2 = unsigned(p[1] - '0');
    if (d2 >= 10 || room == 1) {
      mantissa = mantissa * 10 + d1;
      return p + 1;
    }
    mantissa = mantissa * 100 + (d1 * 10 + d2);
    p += 2;
    room -= 2;
  }
}

struct TPowerOfFive {
  uint64_t High, Low;
};
constexpr int SmallestPowerOfFive = -342;
constexpr int LargestPowerOfFive = 308;
constexpr TPowerOfFive PowersOfFive[] = {
#include "core/KavPowersOfFive.inc"
};
static_assert(std::size(PowersOfFive) == LargestPowerOfFive - SmallestPowerOfFive + 1);

// The double nearest to w * 10^q (w non-zero, exact), from the 128-bit
// product of w by the leading bits of 5^q: the 54 leading bits of the
// product are exact unless its low bits sit at a rounding boundary, and then
// the 64 further bits of 5^q decide. False (the caller takes the general
// path) when even those leave the rounding open, or when the result would be
// subnormal or beyond the range of a double.
bool DecimalToDouble(uint64_t w, int q, bool negative, double& result) {
  if (q < SmallestPowerOfFive || q > LargestPowerOfFive) return false;
  const TPowerOfFive& power = PowersOfFive[q - SmallestPowerOfFive];
  int leadingZeros = std::countl_zero(w);
  w <<= leadingZeros;
  unsigned __int128 product = static_cast<unsigned __int128>(w) * power.High;
  uint64_t upper = uint64_t(product >> 64), lower = uint64_t(product);
  if ((upper & 0x1FF) == 0x1FF && lower + w < lower) {
    // The truncated bits of 5^q may carry into the leading ones.
    const unsigned __int128 next = static_cast<unsigned __int128>(w) * power.Low;
    const uint64_t nextLow = uint64_t(next), nextHigh = uint64_t(next >> 64);
    const uint64_t middle = lower + nextHigh;
    if (middle < lower) ++upper;
    if (middle + 1 == 0 && (upper & 0x1FF) == 0x1FF && nextLow + w < nextLow) return false;
    lower = middle;
  }
  const uint64_t upperBit = upper >> 63;
  uint64_t mantissa = upper >> (upperBit + 9);
  leadingZeros += int(1 ^ upperBit);
  // Exactly half-way between two doubles: ties-to-even needs the exact value.
  if (lower == 0 && (upper & 0x1FF) == 0 && (mantissa & 3) == 1) return false;
  mantissa += mantissa & 1;
  mantissa >>= 1;
  if (mantissa >= (uint64_t(1) << 53)) {  // rounding carried into a new bit
    mantissa = uint64_t(1) << 52;
    --leadingZeros;
  }
  mantissa &= ~(uint64_t(1) << 52);
  // floor(q * log2(10)) + the bias and the 63 bits of the product.
  const int64_t exponent = ((int64_t(152170 + 65536) * q) >> 16) + 1024 + 63 - leadingZeros;
  if (exponent < 1 || exponent > 2046) return false;
  const uint64_t bits = mantissa | uint64_t(exponent) << 52 | uint64_t(negative) << 63;
  std::memcpy(&result, &bits, sizeof(result));
  return true;
}

}  // namespace

double TextToDoubleChecked(const char* text, int& error) {
  error = 0;
  if (text == nullptr) {
    error = 1;
    return 0;
  }
  auto fail = [&](const char* at) {
    error = int(at - text) + 1;
    return 0.0;
  };
  const char* p = SkipBlanks(text);
  bool negative = false;
  if (*p == '-' || *p == '+') {
    negative = *p++ == '-';
    p = SkipSpaces(p);
  }
  const char* start = p;
  // The first 19 significant digits are gathered into a 64-bit mantissa
  // while the grammar is checked; the counts come from the positions.
  // `digits` counts the significant ones (leading zeros excluded).
  uint64_t mantissa = 0;
  while (*p == '0') ++p;
  const char* significant = p;
  p = GatherDigits(p, 19, mantissa);
  while (IsDigit(*p)) ++p;
  int digits = int(p - significant), fracDigits = 0;
  const int intDigits = digits;
  const bool anyIntDigit = p > start;
  if (*p == '.') {
    const char* fraction = ++p;
    if (digits == 0)
      while (*p == '0') ++p;  // not significant before the first other digit
    const char* first = p;
    p = GatherDigits(p, digits < 19 ? 19 - digits : 0, mantissa);
    while (IsDigit(*p)) ++p;
    digits += int(p - first);
    fracDigits = int(p - fraction);
  }
  if (!anyIntDigit && fracDigits == 0) return fail(p);
  int exponent = 0;
  if (*p == 'e' || *p == 'E') {
    ++p;
    bool expNegative = false;
    if (*p == '-' || *p == '+') expNegative = *p++ == '-';
    if (!IsDigit(*p)) return fail(p);
    while (IsDigit(*p)) {
      if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
      ++p;
    }
    if (expNegative) exponent = -exponent;
  }
  if (*p != 0) return fail(p);
  // Exact when the mantissa and the power of ten are both exact doubles: one
  // correctly rounded multiplication or division.
  static constexpr double Pow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const int scale = exponent - fracDigits;
  double v = 0;
  if (digits <= 19 && mantissa <= (uint64_t(1) << 53) && scale >= -22 && scale <= 22) {
    v = scale >= 0 ? double(mantissa) * Pow10[scale] : double(mantissa) / Pow10[-scale];
    return negative ? -v : v;
  }
  // All the significant digits are in the mantissa: one wide multiplication.
  if (digits <= 19 && mantissa != 0 && DecimalToDouble(mantissa, scale, negative, v)) return v;
  const std::from_chars_result r = std::from_chars(start, p, v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: saturate as strtod does.
    v = intDigits + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != p) {
    return fail(r.ec != std::errc() ? start : r.ptr);
  }
  return negative ? -v : v;
}

double TextToDouble(const char* text) {
  int error;
  const double v = TextToDoubleChecked(text, error);
  return error == 0 ? v : 0;
}

int64_t TextToCurrency64(const char* text) {
  if (text == nullptr) return 0;
  const char* p = SkipBlanks(text);
  bool negative = false;
  if (*p == '-' || *p == '+') {
    negative = *p++ == '-';
    p = SkipSpaces(p);
  }
  uint64_t v = 0;
  while (IsDigit(*p)) v = v * 10 + unsigned(*p++ - '0');
  int decimals = 0;
  if (*p == '.') {
    ++p;
    while (IsDigit(*p) && decimals < 4) {
      v = v * 10 + unsigned(*p++ - '0');
      ++decimals;
    }
  }
  for (; decimals < 4; ++decimals) v *= 10;
  return int64_t(negative ? 0 - v : v);
}

}  // namespace kav
