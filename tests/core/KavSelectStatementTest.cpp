// The SELECT subset parser: what it accepts, what it decodes, what it
// refuses, on slices without a terminating zero.
#include "core/KavSelectStatement.h"

#include <gtest/gtest.h>

#include <string>

namespace kav {
namespace {

// ID aliases are 0, "Name" 1, "Age" 2; anything else is unknown.
int Fields(std::string_view n) {
  // The parser calls this to turn a column name into an index; -1 makes it refuse the statement.
  if (n == "ID" || n == "RowID") return 0;
  if (n == "Name") return 1;
  if (n == "Age") return 2;
  return -1;
}

bool Parse(TSelectStatement& s, const std::string& sql) {
  // A copy with trailing bytes the parser must not read.
  std::string padded = sql + "XYZ'";
  // The view ends where sql ends. The added quote would close an open literal such as 'open if the
  // parser read on, and a refusal would turn into a success. As padded is destroyed on return, the
  // results must be copies of the text.
  return s.Parse(std::string_view(padded).substr(0, sql.size()), Fields);
}

TEST(SelectStatement, DecodesTheSubset) {
  TSelectStatement s;
  ASSERT_TRUE(Parse(s, "select ID, Name as N, Count(*), Max(Age) from T where Name = 'it''s' "
                       "and Age>=:(12): or ID in (1, 'x', :(3):) order by Age desc, ID limit 5 "
                       "offset 7;"));
  EXPECT_EQ(s.TableName, "T");
  ASSERT_EQ(s.Select.size(), 4u);
  EXPECT_EQ(s.Select[1].Field, 1);
  EXPECT_EQ(s.Select[1].Alias, "N");
  EXPECT_TRUE(s.Select[2].FunctionStar);
  EXPECT_EQ(s.Select[3].FunctionName, "Max");
  EXPECT_EQ(s.Select[3].Field, 2);
  ASSERT_EQ(s.Where.size(), 3u);
  // A doubled quote inside a literal stands for one.
  EXPECT_EQ(s.Where[0].Value, "it's");
  EXPECT_TRUE(s.Where[0].ValueIsString);
  EXPECT_EQ(s.Where[1].Operator, ssoGreaterThanOrEqualTo);
  // The :( and ): marks around an inline value are removed, so 12 remains.
  EXPECT_EQ(s.Where[1].Value, "12");
  EXPECT_FALSE(s.Where[1].ValueIsString);
  // The flag sits on the condition that follows the OR, not on the one before it.
  EXPECT_TRUE(s.Where[2].JoinedOR);
  // The values of an IN list are kept as text in Values, whether they were quoted, bare or marked.
  EXPECT_EQ(s.Where[2].Values, (std::vector<RawUTF8>{"1", "x", "3"}));
  ASSERT_EQ(s.OrderBy.size(), 2u);
  EXPECT_TRUE(s.OrderBy[0].Desc);
  EXPECT_EQ(s.Limit, 5);
  EXPECT_EQ(s.Offset, 7);
  struct {
    const char* sql;
    TSelectStatementOperator op;
    const char* value;
  } ops[] = {{"SELECT * FROM T WHERE Age<>-1.5e3", ssoNotEqualTo, "-1.5e3"},
             {"SELECT * FROM T WHERE Age!=2", ssoNotEqualTo, "2"},
             {"SELECT * FROM T WHERE Age<2", ssoLessThan, "2"},
             {"SELECT * FROM T WHERE Age<=2", ssoLessThanOrEqualTo, "2"},
             {"SELECT * FROM T WHERE Age>2", ssoGreaterThan, "2"},
             {"SELECT * FROM T WHERE Name IS NULL", ssoIsNull, ""},
             {"SELECT * FROM T WHERE Name is not null", ssoIsNotNull, ""},
             {"SELECT * FROM T WHERE Name LIKE \"a%\"", ssoLike, "a%"}};
  for (const auto& c : ops) {
    // The same statement object is parsed into again and again, so Parse must clear earlier
    // results: Where[0] has to be the new condition.
    ASSERT_TRUE(Parse(s, c.sql)) << c.sql;
    EXPECT_TRUE(s.SelectStar);
    EXPECT_EQ(s.Where[0].Operator, c.op) << c.sql;
    EXPECT_EQ(s.Where[0].Value, c.value) << c.sql;
  }
}

TEST(SelectStatement, RefusesAnythingElse) {
  TSelectStatement s;
  // Besides unknown fields and cut-off clauses, these cover a number running into letters, an
  // inline value without its last colon, and text after the final semicolon. Supporting one of
  // these forms later means moving it to the accepted list.
  for (const char* sql :
       {"", "SELECT", "SELECT * FROM", "SELECT Nope FROM T", "SELECT * FROM T WHERE Nope=1",
        "SELECT * FROM T WHERE Name='open", "SELECT * FROM T WHERE Name=?",
        "SELECT * FROM T WHERE (Age=1)", "SELECT * FROM T, U", "SELECT * FROM T GROUP BY Age",
        "SELECT * FROM T LIMIT -1", "SELECT * FROM T LIMIT 1x", "SELECT * FROM T; DROP TABLE T",
        "SELECT * FROM T WHERE Age=1 LIMIT 2 OFFSET", "SELECT * FROM T WHERE ID IN (1,",
        "SELECT * FROM T WHERE Age=:(1)", "SELECT Max( FROM T", "DELETE FROM T",
        "SELECT * FROM T WHERE Age=12abc"})
    EXPECT_FALSE(Parse(s, sql)) << sql;
}

}  // namespace
}  // namespace kav
