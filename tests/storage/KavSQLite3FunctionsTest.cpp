// The collations and SQL functions registered on every connection, fed
// from SQL as a client would, including malformed blobs.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>

#include "core/KavDateTime.h"
#include "core/KavDynArray.h"
#include "storage/KavSQLite3.h"

namespace kav {
namespace {

class SQLiteFunctions : public testing::Test {
 protected:
  // The first column of the first row as text, or "error: message".
  RawUTF8 Eval(const std::string& sql, std::string_view blob = {}, bool bindBlob = false) {
    TSQLRequest r;
    try {
      r.Prepare(fDB.DB(), sql);
      if (bindBlob) r.BindBlob(1, blob);
      if (r.Step() != SQLITE_ROW) return "no row";
      return r.FieldNull(0) ? RawUTF8("null") : r.FieldUTF8(0);
    } catch (const ESQLite3Exception&) {
      return RawUTF8("error: ") + sqlite3_errmsg(fDB.DB());
    }
  }
  std::vector<RawUTF8> Column(const std::string& sql) {
    std::vector<RawUTF8> values;
    fDB.Execute(sql, values);
    return values;
  }
  TSQLDatabase fDB{":memory:"};
};

TEST_F(SQLiteFunctions, ScalarsAndArgumentCounts) {
  TTimeLogBits t{};
  t.From(2024, 1, 2, 3, 4, 5);
  struct Case {
    std::string SQL;
    const char* Result;
  } cases[] = {
      {"SELECT MOD(7,3)", "1"},
      {"SELECT MOD(7,0)", "null"},
      {"SELECT MOD(-9223372036854775808,-1)", "0"},
      {"SELECT MOD(7)", "error: wrong number of arguments: expected 2, got 1"},
      {"SELECT TIMELOG(" + std::to_string(t.Value.Value) + ")", "2024-01-02T03:04:05"},
      {"SELECT TIMELOG(1,2)", "error: wrong number of arguments: expected 1, got 2"},
      {"SELECT SOUNDEX('Robert')=SOUNDEX('Rupert')", "1"},
      {"SELECT SOUNDEX('Robert')=SOUNDEX('Rubin')", "0"},
      {"SELECT typeof(SOUNDEX('Robert'))", "integer"},
      {"SELECT SOUNDEX('')", "0"},
      // The same word codes differently in each language's letter table.
      {"SELECT SOUNDEX('Gijon')<>SOUNDEXFR('Gijon')", "1"},
      {"SELECT SOUNDEXFR('Fava')<>SOUNDEXES('Fava')", "1"},
      {"SELECT SOUNDEXFR('Dupont')=SOUNDEXFR('Dupond')", "1"},
      {"SELECT SOUNDEXES('Vaca')=SOUNDEXES('Baca')", "1"},
      {"SELECT CONCAT(v, ',') FROM (SELECT 'a' v UNION ALL SELECT 'b' UNION ALL SELECT 'c')",
       "a,b,c"},
      {"SELECT CONCAT(v, ',') FROM (SELECT 'a' v WHERE 0)", ""},
      {"SELECT CONCAT(v) FROM (SELECT 'a' v)", "error: wrong number of arguments: expected 2, got 1"},
      {"SELECT JSONGET('{\"a\":{\"b\":[1,2]},\"c\":\"x\"}','a.b')", "[1,2]"},
      {"SELECT JSONGET('[10,20,30]',1)", "20"},
      {"SELECT JSONGET('[10,20,30]',3)", "null"},
      {"SELECT JSONGET('{\"a\":1,\"b\":{\"c\":2},\"d\":3}','a,b.c')", "{\"a\":1,\"b.c\":2}"},
      {"SELECT JSONGET(12,'a')", "null"},
      {"SELECT JSONGET('{\"a\":1}',1.5)", "null"},
      {"SELECT JSONGET('{\"a\":1','a')", "null"},
      {"SELECT JSONHAS('{\"a\":{\"b\":1}}','a.b')", "1"},
      {"SELECT JSONHAS('{\"a\":{\"b\":1}}','a.c')", "0"},
      {"SELECT JSONSET('{\"a\":{\"b\":1},\"c\":2}','a.b','[5]')", "{\"a\":{\"b\":[5]},\"c\":2}"},
      {"SELECT JSONSET('{\"a\":1}','a','text')", "{\"a\":\"text\"}"},
      {"SELECT JSONSET('{\"a\":1}','z','2')", "{\"a\":1}"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(c.SQL), c.Result) << c.SQL;
}

TEST_F(SQLiteFunctions, RankOverMatchInfo) {
  // p=1 phrase, c=2 columns: (hits here, hits everywhere, rows with hits).
  const uint32_t info[] = {1, 2, 2, 4, 1, 0, 3, 1};
  std::string blob(reinterpret_cast<const char*>(info), sizeof info);
  EXPECT_EQ(Eval("SELECT RANK(?,1.0,2.0)", blob, true), "0.5");
  EXPECT_EQ(Eval("SELECT RANK(?,1.0)", blob, true),
            "error: wrong number of arguments: expected 3, got 2");
  // One byte short of the layout, or lying about its counts.
  EXPECT_EQ(Eval("SELECT RANK(?,1.0,2.0)", blob.substr(0, blob.size() - 1), true),
            "error: Invalid BLOB content");
  uint32_t lying[] = {1000000, 2, 0, 0};
  EXPECT_EQ(Eval("SELECT RANK(?,1.0,2.0)", std::string(reinterpret_cast<char*>(lying), 16), true),
            "error: Invalid BLOB content");
  EXPECT_EQ(Eval("SELECT RANK(NULL,1.0)"), "0.0");
  // A real full-text table.
  fDB.ExecuteAll(
      "CREATE VIRTUAL TABLE F USING fts4(a,b);"
      "INSERT INTO F VALUES('red fox','blue');INSERT INTO F VALUES('red red','fox');");
  EXPECT_EQ(Column("SELECT a FROM F WHERE F MATCH 'red' ORDER BY RANK(matchinfo(F,'pcx'),1.0,1.0) "
                   "DESC"),
            (std::vector<RawUTF8>{"red red", "red fox"}));
}

TEST_F(SQLiteFunctions, DynArrayContains) {
  std::vector<int32_t> ints{1, 5, 9};
  const RawByteString intBlob = TDynArray::Of(ints).SaveTo();
  std::vector<int64_t> int64s{-1, int64_t(1) << 40};
  const RawByteString int64Blob = TDynArray::Of(int64s).SaveTo();
  std::vector<uint8_t> bytes{7, 200};
  const RawByteString byteBlob = TDynArray::Of(bytes).SaveTo();
  std::vector<RawUTF8> texts{"Alpha", "beta"};
  const RawByteString textBlob = TDynArray::Of(texts).SaveTo();
  std::vector<Currency> money{Currency{12345}};
  const RawByteString moneyBlob = TDynArray::Of(money).SaveTo();
  struct Case {
    const char* SQL;
    const RawByteString* Blob;
    const char* Result;
  } cases[] = {
      {"SELECT INTEGERDYNARRAYCONTAINS(?,5)", &intBlob, "1"},
      {"SELECT INTEGERDYNARRAYCONTAINS(?,6)", &intBlob, "0"},
      {"SELECT INT64DYNARRAYCONTAINS(?,1099511627776)", &int64Blob, "1"},
      {"SELECT BYTEDYNARRAYCONTAINS(?,200)", &byteBlob, "1"},
      {"SELECT RAWUTF8DYNARRAYCONTAINSCASE(?,'alpha')", &textBlob, "0"},
      {"SELECT RAWUTF8DYNARRAYCONTAINSNOCASE(?,'alpha')", &textBlob, "1"},
      {"SELECT CURRENCYDYNARRAYCONTAINS(?,1.2345)", &moneyBlob, "1"},
      // An array of another element size is malformed for this function.
      {"SELECT INTEGERDYNARRAYCONTAINS(?,5)", &int64Blob, "error: Invalid BLOB content"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(c.SQL, *c.Blob, true), c.Result) << c.SQL;
  // Cut at every length: never a read past the value, always a clear answer.
  for (size_t n = 1; n < intBlob.size(); n++) {
    RawUTF8 r = Eval("SELECT INTEGERDYNARRAYCONTAINS(?,5)", intBlob.substr(0, n), true);
    EXPECT_TRUE(r == "error: Invalid BLOB content" || r == "0") << n << " " << r;
  }
  // A damaged element breaks the checksum.
  RawByteString damaged = intBlob;
  damaged.back() ^= 1;
  EXPECT_EQ(Eval("SELECT INTEGERDYNARRAYCONTAINS(?,5)", damaged, true),
            "error: Invalid BLOB content");
  // Arrays the application registers: the element is given in binary form.
  fDB.RegisterSQLFunction(TypeInfo<std::vector<int32_t>>(), "MYINTCONTAINS");
  std::string five("\x05\x00\x00\x00", 4);
  TSQLRequest r;
  r.Prepare(fDB.DB(), "SELECT MYINTCONTAINS(?,?)");
  r.BindBlob(1, intBlob);
  r.BindBlob(2, five);
  ASSERT_EQ(r.Step(), SQLITE_ROW);
  EXPECT_EQ(r.FieldInt(0), 1);
}

TEST_F(SQLiteFunctions, Collations) {
  fDB.ExecuteAll(
      "CREATE TABLE D(T TEXT);"
      "INSERT INTO D VALUES('2024-01-02'),('2023-12-31T23:59:59'),('2024-01-01T10:00:00'),"
      "('2024-01-01'),('not a date');");
  // Chronological across different lengths of ISO text; what does not parse
  // compares as text.
  EXPECT_EQ(Column("SELECT T FROM D ORDER BY T COLLATE ISO8601"),
            (std::vector<RawUTF8>{"2023-12-31T23:59:59", "2024-01-01", "2024-01-01T10:00:00",
                                  "2024-01-02", "not a date"}));
  fDB.ExecuteAll(
      "CREATE TABLE N(T TEXT);"
      "INSERT INTO N VALUES('b'),('A'),(''),('\xC3\xA9t\xC3\xA9'),('ETE'),('a');");
  EXPECT_EQ(Column("SELECT T FROM N ORDER BY T COLLATE SYSTEMNOCASE, T"),
            (std::vector<RawUTF8>{"", "A", "a", "b", "ETE", "\xC3\xA9t\xC3\xA9"}));
  EXPECT_EQ(Eval("SELECT 'ETE'='\xC3\xA9t\xC3\xA9' COLLATE SYSTEMNOCASE"), "1");
  // Unicode collation: lower case first when case counts; accents count in
  // both.
  EXPECT_EQ(Eval("SELECT 'a' < 'A' COLLATE WIN32CASE"), "1");
  EXPECT_EQ(Eval("SELECT 'A' < 'b' COLLATE WIN32CASE"), "1");
  EXPECT_EQ(Eval("SELECT 'a' = 'A' COLLATE WIN32NOCASE"), "1");
  EXPECT_EQ(Eval("SELECT 'e' = '\xC3\xA9' COLLATE WIN32NOCASE"), "0");
  EXPECT_EQ(Eval("SELECT '\xC3\xA9' < 'f' COLLATE WIN32NOCASE"), "1");
}

TEST(SQLiteComparisons, SlicesAndPhoneticCodes) {
  // Slices without a terminating zero: the bytes after them never count.
  const char text[] = "abcXYZ";
  EXPECT_EQ(Utf8CompareNoCase(text, 3, "ABC", 3), 0);
  EXPECT_LT(Utf8CompareNoCase(text, 2, "ABC", 3), 0);
  EXPECT_LT(Utf8CompareNoCase("", 0, "a", 1), 0);
  // A truncated multi-byte sequence is compared byte by byte, never read past.
  EXPECT_NE(Utf8CompareNoCase("\xC3", 1, "\xC3\xA9", 2), 0);
  EXPECT_EQ(Iso8601Compare("2024-01-02xx", 10, "2024-01-02T00:00:00", 19), 0);
  EXPECT_EQ(SoundExCode("Tymczak", sndxEnglish), SoundExCode("TYMCZAK", sndxEnglish));
  EXPECT_EQ(SoundExCode("1234", sndxEnglish), 0u);
}

}  // namespace
}  // namespace kav
