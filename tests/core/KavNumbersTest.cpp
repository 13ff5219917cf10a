/*
 * Converts integers, doubles and four-decimal currency amounts to text and back, and compares the
 * results with tables of edge cases. Where a table is not enough, values from generators with
 * fixed seeds are checked against the standard library, so a failure can be repeated. The checked
 * parsers report through err, which is 0 for valid text and otherwise the 1-based position where
 * reading failed. The unchecked ones have no error to report and fall back to a value, which
 * differs between the integer, double and currency parsers.
 */
#include "core/KavNumbers.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace kav {
namespace {

TEST(KavNumbers, IntegersAsText) {
  EXPECT_EQ(Int64ToText(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Int64ToText(std::numeric_limits<int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(UInt64ToText(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  // This value and the next sit on both sides of the step from 19 to 20 digits, which lies above
  // the int64_t range.
  EXPECT_EQ(UInt64ToText(10000000000000000000ull), "10000000000000000000");
  EXPECT_EQ(UInt64ToText(9999999999999999999ull), "9999999999999999999");
  EXPECT_EQ(Int32ToText(std::numeric_limits<int32_t>::min()), "-2147483648");
  EXPECT_EQ(UInt32ToText(4294967295u), "4294967295");
  EXPECT_EQ(Int64ToText(0), "0");
  EXPECT_EQ(Int64ToText(-7), "-7");
  // Every digit count and both sides of each power of ten agree with to_chars.
  for (int digits = 0; digits < 19; ++digits) {
    // p is 10 to the power of digits. The loop stops at 18 because 10 to the 19th does not fit in
    // int64_t.
    int64_t p = 1;
    for (int k = 0; k < digits; ++k) p *= 10;
    for (int64_t v : {p - 1, p, p + 1, -p, -(p - 1)}) {
      char ref[32];
      auto r = std::to_chars(ref, ref + sizeof ref, v);
      EXPECT_EQ(Int64ToText(v), std::string(ref, r.ptr)) << v;
    }
  }
}

// Exponent form is used when the decimal exponent is below -4 or reaches the digit count: at 15
// digits 1e15 (exponent 15) becomes "1E15", while 123456789012345 (exponent 14) stays plain. NaN
// and negative zero both give "0".
TEST(KavNumbers, DoubleAsText) {
  struct Case {
    double value;
    // Number of significant digits kept: 15 for doubles, 8 for the values that come from a float.
    int digits;
    const char* text;
  } cases[] = {
      {0.1, 15, "0.1"},
      {1e15, 15, "1E15"},
      {123456789012345.0, 15, "123456789012345"},
      {0.0001, 15, "0.0001"},
      {0.00001, 15, "1E-5"},
      {0.001, 15, "0.001"},
      {0.0001234, 15, "0.0001234"},
      {std::nan(""), 15, "0"},
      {std::numeric_limits<double>::infinity(), 15, "INF"},
      {-std::numeric_limits<double>::infinity(), 15, "-INF"},
      {0.0, 15, "0"},
      {-0.0, 15, "0"},
      {123.45, 15, "123.45"},
      {1000, 15, "1000"},
      {-2.25e20, 15, "-2.25E20"},
      {1.5e-10, 15, "1.5E-10"},
      // The exponent is taken after rounding to 15 digits.
      {999999999999999.9, 15, "1E15"},
      {99999999999999.99, 15, "100000000000000"},
      {0.1 + 0.2, 15, "0.3"},
      {1.0 / 3.0, 15, "0.333333333333333"},
      {2.0 / 3.0, 15, "0.666666666666667"},
      {double(3.14159274f), 8, "3.1415927"},
      {double(0.1f), 8, "0.1"},
      {123456789.0, 8, "1.2345679E8"},
      {12345678.0, 8, "12345678"},
      {5e-324, 15, "4.94065645841247E-324"},
      {1.7976931348623157e308, 15, "1.79769313486232E308"},
  };
  for (const Case& c : cases) EXPECT_EQ(DoubleToText(c.value, c.digits), c.text) << c.value;
}

TEST(KavNumbers, DoubleTextReadsBackWithinItsPrecision) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  std::uniform_int_distribution<int> exponent(-30, 30);
  for (int i = 0; i < 20000; ++i) {
    // The mantissa is at least 1, so v is not zero and can be divided by below; odd rounds are
    // negative.
    const double v = mantissa(rng) * std::pow(10.0, exponent(rng)) * (i % 2 ? -1 : 1);
    const RawUTF8 text = DoubleToText(v);
    int err;
    const double back = TextToDoubleChecked(text.c_str(), err);
    ASSERT_EQ(err, 0) << text;
    // Rounding to 15 digits moves the value by at most 5e-15 of itself, which leaves room under
    // the 1e-14 limit.
    EXPECT_NEAR(back / v, 1.0, 1e-14) << text;
    // Reference: %.15g reparsed gives exactly the same value.
    char ref[64];
    std::snprintf(ref, sizeof ref, "%.15g", v);
    EXPECT_EQ(back, std::strtod(ref, nullptr)) << text << " vs " << ref;
  }
}

// Raw counts ten-thousandths, so 125000 is 12.5. The plain text shows no decimals, two or four
// ("12", "12.50", "12.3450"), while the JSON text drops trailing zeros ("12.345").
TEST(KavNumbers, CurrencyAsText) {
  struct Case {
    int64_t raw;
    const char* text;
    const char* json;
  } cases[] = {
      {125000, "12.50", "12.5"},
      {120000, "12", "12"},
      {123456, "12.3456", "12.3456"},
      {123450, "12.3450", "12.345"},
      {-5, "-0.0005", "-0.0005"},
      {5, "0.0005", "0.0005"},
      {0, "0", "0"},
      {std::numeric_limits<int64_t>::min(), "-922337203685477.5808", "-922337203685477.5808"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Currency64ToText(c.raw), c.text) << c.raw;
    EXPECT_EQ(Currency64ToJSONText(c.raw), c.json) << c.raw;
  }
}

TEST(KavNumbers, CheckedIntegerParsers) {
  struct Case {
    const char* text;
    int64_t value;
    // On overflow the position is that of the digit that no longer fits: "99999999999" fails for
    // int32 at its tenth digit, and a leading minus shifts this by one, as in the 11 for the int64
    // minimum.
    int error32;  // 0 when valid for int32
    int error64;
  } cases[] = {
      {"123", 123, 0, 0},
      {"  \t-42", -42, 0, 0},
      {"+ 7", 7, 0, 0},
      {"- 7", -7, 0, 0},
      {"2147483647", 2147483647, 0, 0},
      {"-2147483648", -2147483648LL, 0, 0},
      {"2147483648", 2147483648LL, 10, 0},
      {"99999999999", 99999999999LL, 10, 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), 10, 0},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), 11, 0},
      {"9223372036854775808", 0, 10, 19},
      {"12a", 0, 3, 3},
      {"12 ", 0, 3, 3},
      {"", 0, 1, 1},
      {"-", 0, 2, 2},
      {"abc", 0, 1, 1},
  };
  for (const Case& c : cases) {
    int err = -1;
    const int32_t v32 = TextToInt32Checked(c.text, err);
    EXPECT_EQ(err, c.error32) << c.text;
    // A failed int32 parse must return 0, not the part read so far.
    EXPECT_EQ(v32, c.error32 == 0 ? c.value : 0) << c.text;
    const int64_t v64 = TextToInt64Checked(c.text, err);
    EXPECT_EQ(err, c.error64) << c.text;
    if (c.error64 == 0) {
      EXPECT_EQ(v64, c.value) << c.text;
    }
  }
  int err;
  EXPECT_EQ(TextToUInt32Checked("4294967295", err), 4294967295u);
  EXPECT_EQ(err, 0);
  TextToUInt32Checked("4294967296", err);
  EXPECT_EQ(err, 10);
  TextToUInt32Checked("-1", err);
  // The unsigned parser refuses the minus sign itself, hence position 1.
  EXPECT_EQ(err, 1);
  TextToInt32Checked(nullptr, err);
  EXPECT_NE(err, 0);
}

// Reading stops at the first character that is no digit and keeps what came before it. The default
// of TextToUInt32Def is for text without a number: " x" gives 99, but " 0" is a real 0.
TEST(KavNumbers, UncheckedIntegerParsers) {
  EXPECT_EQ(TextToInt32("  -12abc"), -12);
  EXPECT_EQ(TextToInt32("x"), 0);
  EXPECT_EQ(TextToInt32(nullptr), 0);
  EXPECT_EQ(TextToInt64("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(TextToUInt32("-5"), 0u);
  EXPECT_EQ(TextToUInt32(" 17,"), 17u);
  EXPECT_EQ(TextToUInt32Def(" x", 99), 99u);
  EXPECT_EQ(TextToUInt32Def(" 0", 99), 0u);
  EXPECT_EQ(TextToUInt32Def(nullptr, 3), 3u);
}

// Values out of range are no errors: 1e400 becomes infinity and 1e-400 becomes 0. Text that ends
// too early is reported one past its end, so "1e" gives 3.
TEST(KavNumbers, DoubleParser) {
  struct Case {
    const char* text;
    double value;
    int error;
  } cases[] = {
      {"1.5", 1.5, 0},     {" -2.5e3", -2500, 0},
      {"+ 1E-2", 0.01, 0}, {"3.", 3, 0},
      {".5", 0.5, 0},      {"12e+2", 1200, 0},
      {"0.1", 0.1, 0},     {"1e400", std::numeric_limits<double>::infinity(), 0},
      {"1e-400", 0, 0},    {"1.5x", 0, 4},
      {"1e", 0, 3},        {"", 0, 1},
      {".", 0, 2},         {"inf", 0, 1},
      {"1,5", 0, 2},
  };
  for (const Case& c : cases) {
    int err = -1;
    const double v = TextToDoubleChecked(c.text, err);
    EXPECT_EQ(err, c.error) << c.text;
    if (c.error == 0) {
      EXPECT_EQ(v, c.value) << c.text;
      EXPECT_EQ(TextToDouble(c.text), c.value) << c.text;
    } else {
      // A bad tail voids the whole number here: "1.5x" gives 0, whereas TextToInt32 keeps the -12
      // of "-12abc".
      EXPECT_EQ(TextToDouble(c.text), 0) << c.text;
    }
  }
}

// Up to 19 significant digits take the wide-multiplication path: it must give
// the correctly rounded double for every exponent, the rounding boundaries
// (half-way cases, carries into a new bit, the edges of the normal range)
// included. std::from_chars is the reference.
TEST(KavNumbers, DoubleParserRoundsEveryDecimalCorrectly) {
  auto expectSame = [](const std::string& text) {
    double expected = 0;
    const bool negative = text[0] == '-';
    const auto r = std::from_chars(text.data() + negative, text.data() + text.size(), expected);
    ASSERT_EQ(r.ec, std::errc()) << text;
    if (negative) expected = -expected;
    int err = -1;
    const double v = TextToDoubleChecked(text.c_str(), err);
    ASSERT_EQ(err, 0) << text;
    // The bits are compared because == would accept 0.0 for -0.0.
    EXPECT_EQ(std::memcmp(&v, &expected, sizeof v), 0) << text << ": " << v << " vs " << expected;
  };
  // 9007199254740993 is 2^53 + 1, half-way between two doubles, and must round to the even one,
  // 9007199254740992.
  for (const char* text :
       {"9007199254740993", "9007199254740995", "7.3177701707893310e+15", "7.2057594037927933e+16",
        "2.2250738585072011e-308", "2.2250738585072014e-308", "1.7976931348623157e308",
        "4.9406564584124654e-324", "2.4703282292062328e-324", "1e23", "-8.98846567431158e307",
        "0.30000000000000004", "1.0000000000000002", "9999999999999999999e-342",
        "1000000000000000000e290", "-123456.78901234567"})
    expectSame(text);
  std::mt19937_64 rng(3);
  char buffer[64];
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns written shortest and with 19 digits, and random
    // 19-digit mantissas over the whole exponent range.
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Random bits can also form an infinity or a NaN, which have no decimal digits to parse.
    if (std::isfinite(d)) {
      expectSame(std::string(buffer, std::to_chars(buffer, buffer + 64, d).ptr));
      // 18 digits after the point plus the one before it make 19.
      expectSame(std::string(
          buffer, std::to_chars(buffer, buffer + 64, d, std::chars_format::scientific, 18).ptr));
    }
    // The exponent runs from -320 to 279. With at most 19 digits in front, values stay below
    // 1e299, and nonzero ones stay at 1e-320 or above, so from_chars reports no range error.
    const int exponent = int(rng() % 600) - 320;
    expectSame(std::to_string(rng() % 10000000000000000000u) + "e" + std::to_string(exponent));
  }
}

TEST(KavNumbers, CurrencyParser) {
  EXPECT_EQ(TextToCurrency64("12.5"), 125000);
  EXPECT_EQ(TextToCurrency64("-0.0005"), -5);
  EXPECT_EQ(TextToCurrency64("3"), 30000);
  // Decimals after the fourth are cut, not rounded: 1.23456 gives 12345, not 12346.
  EXPECT_EQ(TextToCurrency64("1.23456"), 12345);
  // Unlike TextToDouble, the currency parser keeps the number in front of a bad tail.
  EXPECT_EQ(TextToCurrency64(" 7.1x"), 71000);
  EXPECT_EQ(TextToCurrency(nullptr).Raw, 0);
}

}  // namespace
}  // namespace kav
