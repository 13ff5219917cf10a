/*
 * Checks at compile time that the text and number types stay distinct, and at run time that they
 * still act as their base.
 */
#include "core/KavCommons.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace kav {
namespace {

TEST(KavTypes, TextKindsAreDistinctTypesThatActAsStrings) {
  static_assert(!std::is_same_v<RawByteString, RawJSON>);
  static_assert(!std::is_same_v<RawUTF8, WinAnsiString>);
  RawJSON json = "{\"a\":1}";
  std::string& asString = json;
  EXPECT_EQ(asString.size(), 7u);
  // The length is explicit because the text begins with a zero byte.
  RawByteString bytes(std::string("\0\1", 2));
  EXPECT_EQ(bytes.size(), 2u);
}

TEST(KavTypes, StrongValuesConvertToTheirBaseButNotToEachOther) {
  static_assert(!std::is_convertible_v<TID, TTimeLog>);
  static_assert(std::is_convertible_v<TID, int64_t>);
  TID id = 42;
  int64_t raw = id;
  EXPECT_EQ(raw, 42);
  EXPECT_LT(TID(1), TID(2));
  // Raw counts ten-thousandths, so 3 is held as 30000.
  EXPECT_EQ(Currency::FromInt(3).Raw, 30000);
}

}  // namespace
}  // namespace kav
