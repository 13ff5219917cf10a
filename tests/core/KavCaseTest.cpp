/*
 * Checks case folding byte by byte, then the identifier, prefix and ordering functions. Two kinds
 * of folding must be kept apart: the WinAnsi tables also turn accented letters into plain ones,
 * while UpperCase and LowerCase change ASCII letters only and leave bytes such as 0xE9 alone.
 */
#include "core/KavCase.h"

#include <gtest/gtest.h>

namespace kav {
namespace {

TEST(KavCase, WinAnsiFolding) {
  // Letters without a plain ASCII form, such as 0xE6, go to their capital 0xC6 in both tables, so
  // either table can serve for comparing.
  struct Case {
    uint8_t byte, upper, lower;
  } cases[] = {
      {'a', 'A', 'a'},    {'Z', 'Z', 'z'},    {'0', '0', '0'},    {0x8A, 'S', 's'},
      {0x9C, 0x8C, 0x8C}, {0xE9, 'E', 'e'},   {0xC9, 'E', 'e'},   {0xE6, 0xC6, 0xC6},
      {0xFF, 'Y', 'y'},   {0xDF, 0xDF, 0xDF}, {0xD7, 0xD7, 0xD7}, {0xF7, 0xF7, 0xF7},
      {0x8B, 0x8B, 0x8B}, {0xA0, 0xA0, 0xA0}, {0xFE, 0xDE, 0xDE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UpperWinAnsiTable[c.byte], c.upper) << int(c.byte);
    EXPECT_EQ(LowerWinAnsiTable[c.byte], c.lower) << int(c.byte);
  }
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(UpperAnsi7Table[i], i >= 'a' && i <= 'z' ? i - 32 : i);
  }
  char out[4];
  // The result points just past the last byte written, so the difference is the length.
  EXPECT_EQ(UpperCopyWinAnsi(out, "\xE9t\xE9") - out, 3);
  EXPECT_EQ(std::string(out, 3), "ETE");
}

TEST(KavCase, SameIdentifier) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"ID", "id", true},
      {"ID", "ID2", false},
      {"", "", true},
      {"RowID", "ROWID", true},
      {"my_field_name_is_long", "MY_FIELD_NAME_IS_LONG", true},
      {"my_field_name_is_long", "MY_FIELD_NAME_IS_LONX", false},
      {"abcdefgh1", "ABCDEFGH2", false},  // differs after the 8-byte block
      {"abcdE", "abcdF", false},          // in the 4-byte tail
      {"a", "b", false},
  };
  // Each pair is tested both ways round, since the result must not depend on the order.
  for (const Case& c : cases) {
    EXPECT_EQ(SameIdentifier(c.a, c.b), c.same) << c.a << " " << c.b;
    EXPECT_EQ(SameIdentifier(c.b, c.a), c.same) << c.a << " " << c.b;
  }
  // Only bit 0x20 is ignored.
  EXPECT_FALSE(SameIdentifier("A", "Q"));
  EXPECT_TRUE(SameIdentifier(std::string_view("abc\0", 4).data(), "ABC", 3));
}

TEST(KavCase, PrefixesAndOrdering) {
  EXPECT_TRUE(StartsWithUpper("start=10", "START="));
  EXPECT_TRUE(StartsWithUpper("x", ""));
  EXPECT_FALSE(StartsWithUpper("sta", "START="));
  // A null text has no prefix, not even the empty one that "x" accepts above. The cast selects the
  // pointer overload.
  EXPECT_FALSE(StartsWithUpper(static_cast<const char*>(nullptr), ""));
  EXPECT_FALSE(StartsWithUpper(std::string_view("sta"), "START"));
  EXPECT_TRUE(StartsWithUpper(std::string_view("Limit=5"), "LIMIT="));
  EXPECT_EQ(CompareIgnoreCase("abc", "ABC"), 0);
  EXPECT_LT(CompareIgnoreCase("abc", "ABD"), 0);
  EXPECT_GT(CompareIgnoreCase("abcd", "ABC"), 0);
  // Null sorts before any text that is not empty.
  EXPECT_LT(CompareIgnoreCase(nullptr, "a"), 0);
  EXPECT_EQ(CompareIgnoreCase(std::string_view("Hello"), std::string_view("hELLO")), 0);
  EXPECT_LT(CompareIgnoreCase(std::string_view("ab"), std::string_view("ABC")), 0);
  EXPECT_EQ(UpperCase("aZ\xE9"), "AZ\xE9");
  EXPECT_EQ(LowerCase("aZ\xC9"), "az\xC9");
}

}  // namespace
}  // namespace kav
