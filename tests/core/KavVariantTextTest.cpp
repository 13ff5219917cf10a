/*
 * Checks how variants are written as plain text and as JSON, with one table row for each kind of
 * value and its two expected forms. VariantToText also returns whether the value is textual, which
 * in this table agrees with whether its JSON is quoted. A second test follows references,
 * including one that points nowhere.
 */
#include "core/KavVariant.h"
#include "core/KavVariantText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kav {
namespace {

TEST(KavVariantText, TextAndJsonOfEachKind) {
  TVarData word{};
  word.VType = varWord;
  word.VWord = 65535;
  TVarData single{};
  single.VType = varSingle;
  single.VSingle = 3.14159274f;
  TVarData boolean{};
  boolean.VType = varBoolean;
  boolean.VBoolean = 0xFFFF;
  // Rows worth noting: 125000 ten-thousandths is written with two decimals as 12.50, and the .75
  // in the date is three quarters of a day, 18:00. Infinity has a text form but becomes null in
  // JSON, which has no number for it.
  struct Case {
    Variant value;
    const char* text;
    bool wasString;
    const char* json;
  } cases[] = {
      {Variant(), "null", false, "null"},
      {Variant::Null(), "null", false, "null"},
      {Variant(int32_t(-5)), "-5", false, "-5"},
      {Variant(int64_t(std::numeric_limits<int64_t>::min())), "-9223372036854775808", false,
       "-9223372036854775808"},
      {Variant(std::numeric_limits<uint64_t>::max()), "18446744073709551615", false,
       "18446744073709551615"},
      {Variant::Adopt(word), "65535", false, "65535"},
      {Variant::Adopt(single), "3.1415927", false, "3.1415927"},
      {Variant(0.1), "0.1", false, "0.1"},
      {Variant(std::numeric_limits<double>::infinity()), "INF", false, "null"},
      {Variant(Currency::FromRaw(125000)), "12.50", false, "12.50"},
      {Variant::Adopt(boolean), "1", false, "true"},
      {Variant(false), "0", false, "false"},
      {Variant(TDateTime(42429.75)), "2016-02-29T18:00:00", true, "\"2016-02-29T18:00:00\""},
      {Variant("a\"b"), "a\"b", true, "\"a\\\"b\""},
      {Variant(KavUnicode(u"\u00E9")), "\xC3\xA9", true, "\"\xC3\xA9\""},
  };
  for (const Case& c : cases) {
    RawUTF8 text;
    EXPECT_EQ(VariantToText(c.value.Data(), text), c.wasString) << c.text;
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(VariantToJSON(c.value), c.json);
  }
}

TEST(KavVariantText, ReferencesAreFollowed) {
  Variant target("abc");
  Variant ref = Variant::ByRef(target);
  EXPECT_EQ(VariantToText(ref), "abc");
  int32_t n = 77;
  TVarData byRef{};
  byRef.VType = varInteger | varByRef;
  byRef.VPointer = &n;
  RawUTF8 text;
  // The result describes the target, an integer, so it is false.
  EXPECT_FALSE(VariantToText(byRef, text));
  EXPECT_EQ(text, "77");
  // A reference to nothing must read as null and not be followed.
  byRef.VPointer = nullptr;
  EXPECT_FALSE(VariantToText(byRef, text));
  EXPECT_EQ(text, "null");
  EXPECT_TRUE(VariantIsEmptyOrNull(byRef));
  EXPECT_TRUE(VariantIsEmptyOrNull(Variant::Null().Data()));
  EXPECT_FALSE(VariantIsEmptyOrNull(target.Data()));
}

}  // namespace
}  // namespace kav
