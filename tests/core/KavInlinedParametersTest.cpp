/*
 * Checks SplitInlinedParameters, which takes SQL text with values written inline as ":(value):"
 * and separates it into a generic statement with '?' marks, the values, their types and a mask of
 * nulls. It is the reverse of the SQL form that FormatUTF8 writes, and the last test joins the
 * two. Splitting is all or nothing: one malformed value leaves the whole text as it was.
 */
#include "core/KavEncoding.h"
#include "core/KavFormat.h"
#include "core/KavInlinedParameters.h"

#include <gtest/gtest.h>

namespace kav {
namespace {

struct Param {
  TSQLParamType type;
  std::string value;
};

TEST(KavInlinedParameters, SplitsEachForm) {
  const std::string blob = Base64MagicEncode(std::string("\x00\x01\xFF", 3));
  const std::string date = std::string(DateTimeMarker) + "2016-02-29T10:00:00";
  struct Case {
    std::string sql;
    std::string generic;
    std::vector<Param> params;
    // Bit i is set when parameter i is null. In the case with 'a', null and NULL the second and
    // third are null, which gives 0b110; their type is sptUnknown and their value is empty.
    uint64_t nulls;
  } cases[] = {
      {"select * from t", "select * from t", {}, 0},
      {"a=:(12): and b=:('it''s'):", "a=? and b=?", {{sptInteger, "12"}, {sptText, "it's"}}, 0},
      {"x=:( -1.5e3 ):", "x=?", {{sptFloat, "-1.5e3"}}, 0},
      {"x=:(+7):,:(2.5):,:(3E2):",
       "x=?,?,?",
       {{sptInteger, "+7"}, {sptFloat, "2.5"}, {sptFloat, "3E2"}},
       0},
      {"x=:(\"q\"\"):\"):", "x=?", {{sptText, "q\"):"}}, 0},  // quoted text holding "):"
      {"x=:('a'):,:(null):,:(NULL):",
       "x=?,?,?",
       {{sptText, "a"}, {sptUnknown, ""}, {sptUnknown, ""}},
       0b110},
      {"b=:('" + blob + "'):", "b=?", {{sptBlob, std::string("\x00\x01\xFF", 3)}}, 0},
      {"d=:('" + date + "'):", "d=?", {{sptDateTime, "2016-02-29T10:00:00"}}, 0},
      {"d=:('" + std::string(DateTimeMarker) + "nodate'):",
       "d=?",
       {{sptText, std::string(DateTimeMarker) + "nodate"}},
       0},
      {"t=':(' || x", "t=':(' || x", {}, 0},  // no "):" after it
  };
  for (const Case& c : cases) {
    std::vector<TSQLParamType> types;
    std::vector<RawUTF8> values;
    RawUTF8 generic;
    // Starts at a value that no case expects, so the function must set the mask itself, even for a
    // statement without parameters.
    uint64_t nulls = 99;
    const int n = SplitInlinedParameters(c.sql, types, values, generic, nulls);
    EXPECT_EQ(generic, c.generic) << c.sql;
    // This stops the test when the count is wrong, because the loop below indexes types and values
    // by the expected size.
    ASSERT_EQ(n, int(c.params.size())) << c.sql;
    for (size_t i = 0; i < c.params.size(); ++i) {
      EXPECT_EQ(types[i], c.params[i].type) << c.sql << " #" << i;
      EXPECT_EQ(values[i], c.params[i].value) << c.sql << " #" << i;
    }
    EXPECT_EQ(nulls, c.nulls) << c.sql;
  }
}

TEST(KavInlinedParameters, AnySyntaxErrorFallsBackToTheWholeText) {
  // In the first text "a=:(12):" is valid on its own, but "12 x" after it is not, so the first
  // parameter is given up too. The others include an unclosed quote, a sign without digits, an
  // exponent without digits and a prefixed value whose Base64 is invalid.
  for (const std::string sql : {"a=:(12): and b=:(12 x):", "a=:(abc):", "a=:('open):", "a=:(-):",
                                "a=:(1e):", "a=:(1):b=:('\xEF\xBF\xB0QQ#='):", "a=:(5) :"}) {
    std::vector<TSQLParamType> types;
    std::vector<RawUTF8> values;
    RawUTF8 generic;
    uint64_t nulls = 0;
    EXPECT_EQ(SplitInlinedParameters(sql, types, values, generic, nulls), 0) << sql;
    EXPECT_EQ(generic, sql);
    EXPECT_TRUE(types.empty());
    EXPECT_TRUE(values.empty());
  }
}

TEST(KavInlinedParameters, ReadsWhatFormatUTF8Writes) {
  const std::string sql =
      FormatUTF8("insert into t values(?,?,?,?)", {}, {"O'Neil", 42, 2.5, "):('"}, false);
  std::vector<TSQLParamType> types;
  std::vector<RawUTF8> values;
  RawUTF8 generic;
  uint64_t nulls;
  ASSERT_EQ(SplitInlinedParameters(sql, types, values, generic, nulls), 4);
  EXPECT_EQ(generic, "insert into t values(?,?,?,?)");
  // The values come back without quotes and with doubled quotes reduced, so O''Neil in the SQL
  // text is O'Neil again.
  EXPECT_EQ(values, (std::vector<RawUTF8>{"O'Neil", "42", "2.5", "):('"}));
  EXPECT_EQ(types, (std::vector<TSQLParamType>{sptText, sptInteger, sptFloat, sptText}));
}

}  // namespace
}  // namespace kav
