// Prepared statements, their JSON layouts, the statement cache and errors.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "storage/KavSQLite3.h"

namespace kav {
namespace {

class SQLiteRequest : public testing::Test {
 protected:
  void SetUp() override {
    fDB.Execute("CREATE TABLE T(ID INTEGER PRIMARY KEY, Name TEXT, Value REAL, Data BLOB);");
    fDB.Execute("INSERT INTO T VALUES(1,'a\"b',1.5,x'0102'),(2,NULL,2,x'');");
  }
  TSQLDatabase fDB{":memory:"};
};

TEST_F(SQLiteRequest, JSONLayouts) {
  struct Case {
    const char* SQL;
    bool Expand;
    const char* JSON;
    int64_t Rows;
  } cases[] = {
      {"SELECT ID,Name,Value,Data FROM T ORDER BY ID", true,
       "[{\"ID\":1,\"Name\":\"a\\\"b\",\"Value\":1.5,\"Data\":\"\xEF\xBF\xB0"
       "AQI=\"},"
       "{\"ID\":2,\"Name\":null,\"Value\":2,\"Data\":null}]\n",
       2},
      {"SELECT ID,Name FROM T ORDER BY ID", false,
       "{\"fieldCount\":2,\"values\":[\"ID\",\"Name\",1,\"a\\\"b\",2,null],\"rowCount\":2}\n", 2},
      // No row, asked expanded: the non-expanded layout with the names.
      {"SELECT ID FROM T WHERE ID<0", true,
       "{\"fieldCount\":1,\"values\":[\"ID\"],\"rowCount\":0}\n", 0},
      {"SELECT ID FROM T WHERE ID<0", false,
       "{\"fieldCount\":1,\"values\":[\"ID\"],\"rowCount\":0}\n", 0},
      // No column at all.
      {"UPDATE T SET Value=3 WHERE ID=99", true, "[]\n", 0},
      {"UPDATE T SET Value=3 WHERE ID=99", false, "{\"FieldCount\":0}", 0},
  };
  for (const Case& c : cases) {
    int64_t rows = -1;
    TSQLRequest r;
    EXPECT_EQ(r.ExecuteJSON(fDB.DB(), c.SQL, c.Expand, &rows), c.JSON) << c.SQL;
    EXPECT_EQ(rows, c.Rows) << c.SQL;
  }
  // A failing statement gives an empty text.
  TSQLRequest r;
  EXPECT_EQ(r.ExecuteJSON(fDB.DB(), "SELECT nope FROM T", true), "");
}

TEST_F(SQLiteRequest, SlicesBindingsAndColumns) {
  // A slice whose following bytes would make another statement.
  std::string text = "SELECT Name FROM T WHERE ID=?garbage";
  TSQLRequest r;
  ASSERT_NE(r.Prepare(fDB.DB(), std::string_view(text).substr(0, 29)), nullptr);
  EXPECT_EQ(r.ParamCount(), 1);
  r.Bind(1, int64_t(1));
  ASSERT_EQ(r.Step(), SQLITE_ROW);
  EXPECT_EQ(r.FieldUTF8(0), "a\"b");
  EXPECT_EQ(r.FieldName(0), "Name");
  EXPECT_EQ(r.FieldIndex("name"), 0);
  EXPECT_EQ(r.FieldIndex("none"), -1);
  EXPECT_EQ(r.FieldValue(0), "\"a\\\"b\"");
  EXPECT_EQ(r.Step(), SQLITE_DONE);
  // A column past the last one, and operations without a statement: misuse.
  EXPECT_THROW(r.FieldInt(1), ESQLite3Exception);
  r.Close();
  try {
    r.Reset();
    FAIL();
  } catch (const ESQLite3Exception& e) {
    EXPECT_STREQ(e.what(), "TSQLRequest.Reset called with no previous Request");
  }
  try {
    r.Step();
    FAIL();
  } catch (const ESQLite3Exception& e) {
    EXPECT_EQ(e.ErrorCode(), SQLITE_MISUSE);
  }
  // An empty text is bound as '', not NULL.
  fDB.Execute("CREATE TABLE E(V TEXT);");
  r.Prepare(fDB.DB(), "INSERT INTO E VALUES(?)");
  r.BindText(1, std::string_view());
  r.Execute();
  r.Close();
  EXPECT_EQ(fDB.ExecuteNoExceptionInt64("SELECT count(*) FROM E WHERE V=''"), 1);
}

TEST_F(SQLiteRequest, ExecuteAllWalksEveryStatement) {
  fDB.ExecuteAll("INSERT INTO T(ID) VALUES(10); -- a comment\n INSERT INTO T(ID) VALUES(11);;  ");
  std::vector<int64_t> ids;
  fDB.Execute("SELECT ID FROM T WHERE ID>=10 ORDER BY ID", ids);
  EXPECT_EQ(ids, (std::vector<int64_t>{10, 11}));
}

TEST_F(SQLiteRequest, ErrorMessageNamesCodeVersionAndLibraryText) {
  try {
    fDB.Execute("SELECT * FROM Missing");
    FAIL();
  } catch (const ESQLite3Exception& e) {
    EXPECT_EQ(e.ErrorCode(), SQLITE_ERROR);
    const std::string expected = std::string("Error SQLITE_ERROR (1) [SELECT * FROM Missing] using ") +
                                 sqlite3_libversion() +
                                 " - no such table: Missing, extended_errcode=1";
    EXPECT_EQ(e.Message(), expected);
  }
  EXPECT_EQ(SQLite3ErrorMessage(nullptr, 5, "Step"),
            std::string("Error SQLITE_BUSY (5) [Step] using ") + sqlite3_libversion() +
                " with aDB=nil");
  EXPECT_EQ(SQLite3ErrorName(SQLITE_IOERR_READ), "SQLITE_IOERR");
  EXPECT_EQ(SQLite3ErrorName(200), "unknown SQLITE_*");
  EXPECT_EQ(SQLite3ErrorCodeOf(SQLITE_DONE), secDONE);
  EXPECT_EQ(SQLite3ErrorCodeOf(SQLITE_NOTADB), secNOTADB);
}

TEST_F(SQLiteRequest, StatementCacheReusesResetsAndEvicts) {
  TSQLStatementCached cache;
  cache.Init(fDB.DB(), 2);
  bool prepared = false;
  TKavMonitor* timer = nullptr;
  TSQLRequest& a = cache.Prepare("SELECT Name FROM T WHERE ID=?", &prepared, &timer);
  EXPECT_TRUE(prepared);
  EXPECT_NE(timer, nullptr);
  a.Bind(1, int64_t(1));
  ASSERT_EQ(a.Step(), SQLITE_ROW);  // left mid-step on purpose
  TSQLRequest& again = cache.Prepare("SELECT Name FROM T WHERE ID=?", &prepared);
  EXPECT_FALSE(prepared);
  EXPECT_EQ(&again, &a);
  // Reset and bindings cleared: the parameter reads as NULL, so no row.
  EXPECT_EQ(again.Step(), SQLITE_DONE);
  // The exact text is the key.
  cache.Prepare("select Name FROM T WHERE ID=?", &prepared);
  EXPECT_TRUE(prepared);
  EXPECT_EQ(cache.Count(), 2u);
  // At the limit, one more text evicts the least recently used one.
  cache.Prepare("SELECT ID FROM T", &prepared);
  EXPECT_EQ(cache.Count(), 2u);
  cache.Prepare("SELECT Name FROM T WHERE ID=?", &prepared);
  EXPECT_TRUE(prepared);
  // A text that does not prepare is not cached.
  EXPECT_THROW(cache.Prepare("SELECT nope FROM"), ESQLite3Exception);
  EXPECT_EQ(cache.Count(), 2u);
  // The statistics order is a copy: the cache still finds each text.
  auto sorted = cache.SortCacheByTotalTime();
  EXPECT_EQ(sorted.size(), 2u);
  cache.Prepare("SELECT ID FROM T", &prepared);
  EXPECT_FALSE(prepared);
  cache.ReleaseAllDBStatements();
  EXPECT_EQ(cache.Count(), 0u);
}

}  // namespace
}  // namespace kav
