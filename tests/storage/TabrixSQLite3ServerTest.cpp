// The SQLite-backed REST server's main engine: records, SQL, the JSON cache
// and InternalState, field updates, blobs, indexes, transactions and the
// client SQL rule, with hostile names and values where a client sends them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>

#include "TempFolder.h"
#include "core/KavCrc.h"
#include "storage/TabrixSQLite3.h"

namespace kav {
namespace {

// Two tables, as a record model would name them.
class TestModel : public ISQLRestServerModel {
 public:
  std::string_view Root() const override { return "root"; }
  int GetTableIndex(std::string_view Name) const override {
    for (int i = 0; i < TablesCount(); i++)
      if (SameIdentifier(Name, TableName(i))) return i;
    return -1;
  }
  int TablesCount() const override { return 2; }
  std::string_view TableName(int Index) const override {
    return Index == 0 ? "SampleRecord" : "AuthUser";
  }
  const TClassInfo* TableClass(int) const override { return nullptr; }
};

// The engine operations, reached the way the REST dispatch reaches them.
class SQLiteServer : public testing::Test {
 protected:
  void SetUp() override {
    fServer = std::make_unique<TSQLRestServerDB>(&fModel, fDir.File("test.db3"));
    fServer->DB().ExecuteAll(
        "CREATE TABLE SampleRecord(ID INTEGER PRIMARY KEY, TimeD INTEGER, Name TEXT, "
        "Question TEXT, Data BLOB);"
        "CREATE TABLE AuthUser(ID INTEGER PRIMARY KEY, LogonName TEXT, PasswordHashHexa TEXT);"
        "INSERT INTO AuthUser VALUES(1,'Admin','67aeea294e1cb515236fd7829c55ec820ef888e8e221');");
  }
  TSQLRestServerDB& S() { return *fServer; }
  int64_t Count(const char* sql) { return S().DB().ExecuteNoExceptionInt64(sql); }

  TempFolder fDir;
  TestModel fModel;
  std::unique_ptr<TSQLRestServerDB> fServer;
};

TEST_F(SQLiteServer, RecordsAddFetchModifyDelete) {
  // Empty body: a row of default values.
  EXPECT_EQ(S().EngineAdd(0, "").Value, 1);
  EXPECT_EQ(S().EngineAdd(0, "{\"Name\":\"a\",\"Question\":\"b\"}").Value, 2);
  // An ID first in the body is the row's ID; inserting it twice fails with 0.
  EXPECT_EQ(S().EngineAdd(0, "{\"ID\":100,\"Name\":\"c\"}").Value, 100);
  EXPECT_EQ(S().EngineAdd(0, "{\"ID\":100,\"Name\":\"c\"}").Value, 0);
  EXPECT_EQ(S().EngineFetch(0, TID(2)),
            "{\"ID\":2,\"TimeD\":null,\"Name\":\"a\",\"Question\":\"b\"}");
  for (int64_t id : {0, -1, 999}) EXPECT_EQ(S().EngineFetch(0, TID(id)), "") << id;
  EXPECT_EQ(S().EngineFetch(-1, TID(2)), "");
  EXPECT_EQ(S().EngineFetch(2, TID(2)), "");

  EXPECT_TRUE(S().EngineModify(0, TID(2), "{\"ID\":55,\"Name\":\"a2\",\"TimeD\":12}"));
  EXPECT_EQ(S().EngineFetch(0, TID(2)),
            "{\"ID\":2,\"TimeD\":12,\"Name\":\"a2\",\"Question\":\"b\"}");
  EXPECT_TRUE(S().EngineModify(0, TID(2), ""));
  // An unknown ID is a failure, for updates and deletes alike.
  EXPECT_FALSE(S().EngineModify(0, TID(999), "{\"Name\":\"x\"}"));
  EXPECT_FALSE(S().EngineDelete(0, TID(999)));
  EXPECT_FALSE(S().EngineDelete(0, TID(0)));
  EXPECT_TRUE(S().EngineDelete(0, TID(1)));
  EXPECT_FALSE(S().EngineDelete(0, TID(1)));
  EXPECT_EQ(Count("SELECT count(*) FROM SampleRecord"), 2);
  // A generated statement is prepared once for every value.
  S().EngineAdd(0, "{\"Name\":\"first\"}");
  const size_t cached = S().StatementCacheCount();
  for (int i = 0; i < 50; i++) S().EngineAdd(0, "{\"Name\":\"n" + std::to_string(i) + "\"}");
  EXPECT_EQ(S().StatementCacheCount(), cached);
  // The file is a plain database for Debian's own tool.
  EXPECT_EQ(RunCommand("sqlite3 -batch '" + fDir.File("test.db3") +
                       "' \"SELECT Name FROM SampleRecord WHERE ID=100\""),
            "c\n");
}

TEST_F(SQLiteServer, NamesAndValuesFromClientsNeverBecomeSQL) {
  ASSERT_EQ(S().EngineAdd(0, "{\"Name\":\"a\"}").Value, 1);
  const char* hostileBodies[] = {
      // A member name carrying SQL.
      "{\"Question=(SELECT PasswordHashHexa FROM AuthUser LIMIT 1),Name\":\"x\"}",
      "{\"Unknown\":1}",
      // Not one object, or content after it.
      "{\"Name\":\"x\"} {\"Name\":\"y\"}",
      "[\"Name\"]",
      "{\"Name\":",
  };
  for (const char* body : hostileBodies) {
    EXPECT_FALSE(S().EngineModify(0, TID(1), body)) << body;
    EXPECT_EQ(S().EngineAdd(0, body).Value, 0) << body;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM SampleRecord WHERE Question IS NOT NULL"), 0);
  // A text value is bound: quotes and SQL in it are just text.
  EXPECT_TRUE(S().EngineModify(0, TID(1), "{\"Name\":\"x'); DROP TABLE AuthUser; --\"}"));
  EXPECT_EQ(Count("SELECT count(*) FROM AuthUser"), 1);
  // Field updates: each value is exactly one scalar.
  ASSERT_EQ(S().EngineAdd(0, "{\"Name\":\"b\"}").Value, 2);
  EXPECT_FALSE(S().EngineUpdateField(0, "Question", "'q'", "Name", "1): OR 1=1 OR Name=:(2"));
  EXPECT_FALSE(S().EngineUpdateField(0, "Question", "'q' OR 1=1", "RowID", "1"));
  EXPECT_FALSE(S().EngineUpdateField(0, "Question=Name,Name", "'q'", "RowID", "1"));
  EXPECT_FALSE(S().EngineUpdateField(0, "Question", "'q'", "Name=Name OR 1", "'a'"));
  EXPECT_EQ(Count("SELECT count(*) FROM SampleRecord WHERE Question IS NOT NULL"), 0);
  struct Case {
    const char* Set;
    const char* WhereField;
    const char* Where;
    bool Result;
  } cases[] = {
      {"'it''s'", "RowID", "1", true},
      {"\"say \\\"hi\\\"\"", "ID", "2", true},
      {"12.5", "Name", "'nobody'", true},  // no row matches: still a success
      {"null", "RowID", "0", false},
      {"null", "RowID", "-3", false},
      {"null", "RowID", "999", false},
      {"null", "RowID", "'one'", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(S().EngineUpdateField(0, "Question", c.Set, c.WhereField, c.Where), c.Result)
        << c.Set << " " << c.Where;
  std::vector<RawUTF8> questions;
  S().DB().Execute("SELECT Question FROM SampleRecord ORDER BY ID", questions);
  EXPECT_EQ(questions, (std::vector<RawUTF8>{"it's", "say \"hi\""}));
  EXPECT_TRUE(S().EngineUpdateField(0, "TimeD", "0", "ID", "1"));
  EXPECT_TRUE(S().EngineUpdateFieldIncrement(0, TID(1), "TimeD", 5));
  EXPECT_TRUE(S().EngineUpdateFieldIncrement(0, TID(1), "timed", 5));
  EXPECT_FALSE(S().EngineUpdateFieldIncrement(0, TID(999), "TimeD", 5));
  EXPECT_FALSE(S().EngineUpdateFieldIncrement(0, TID(1), "TimeD+1", 5));
  EXPECT_EQ(Count("SELECT TimeD FROM SampleRecord WHERE ID=1"), 10);
}

TEST_F(SQLiteServer, JSONCacheAndInternalState) {
  S().EngineAdd(0, "{\"Name\":\"a\"}");
  const RawUTF8 sql = "SELECT ID,Name FROM SampleRecord";
  const uint32_t before = S().InternalState;
  const RawUTF8 first = S().EngineSelect(sql, false);
  EXPECT_EQ(first, "[{\"ID\":1,\"Name\":\"a\"}]\n");
  // Written behind the server's back: the cache still answers.
  sqlite3_exec(S().DB().DB(), "INSERT INTO SampleRecord(Name) VALUES('z')", nullptr, nullptr,
               nullptr);
  EXPECT_EQ(S().EngineSelect(sql, false), first);
  EXPECT_EQ(S().InternalState, before);
  // A write through the server flushes it and moves InternalState.
  EXPECT_TRUE(S().EngineDelete(0, TID(2)));
  EXPECT_GT(S().InternalState, before);
  S().EngineAdd(0, "{\"Name\":\"b\"}");
  int64_t rows = 0;
  EXPECT_EQ(S().EngineSelect(sql, false, &rows),
            "[{\"ID\":1,\"Name\":\"a\"},{\"ID\":2,\"Name\":\"b\"}]\n");
  EXPECT_EQ(rows, 2);
  // The layout switch empties the cache; the same SQL then answers in the
  // other layout, and a fetch is never answered with a non-expanded text.
  S().SetNoAJAXJSON(true);
  EXPECT_EQ(S().EngineSelect(sql, false),
            "{\"fieldCount\":2,\"values\":[\"ID\",\"Name\",1,\"a\",2,\"b\"],\"rowCount\":2}\n");
  S().EngineSelect("SELECT ID,TimeD,Name,Question FROM SampleRecord WHERE RowID=:(1):;", false);
  EXPECT_EQ(S().EngineFetch(0, TID(1)),
            "{\"ID\":1,\"TimeD\":null,\"Name\":\"a\",\"Question\":null}");
  // Errors answer empty; a second statement or a write is refused.
  EXPECT_EQ(S().EngineSelect("SELECT nope FROM SampleRecord", true), "");
  EXPECT_EQ(S().EngineSelect("SELECT 1; DELETE FROM SampleRecord", true), "");
  EXPECT_EQ(S().EngineSelect("DELETE FROM SampleRecord RETURNING ID", true), "");
  EXPECT_EQ(Count("SELECT count(*) FROM SampleRecord"), 2);
  EXPECT_NE(S().StatementLastException().find("ESQLite3Exception"), RawUTF8::npos);
}

TEST_F(SQLiteServer, ClientSQLReadsOnlyWhatItMay) {
  S().EngineAdd(0, "{\"Name\":\"a\"}");
  TSQLClientSQLRights rights;
  rights.CanReadTable = [](std::string_view t) { return SameIdentifier(t, "SampleRecord"); };
  // Cached by an internal read first: a client must not reuse it.
  const RawUTF8 secret = "SELECT PasswordHashHexa FROM AuthUser WHERE ID=:(1):";
  EXPECT_NE(S().EngineSelect(secret, true), "");
  {
    TSQLRestServerDB::TClientSQLScope scope(rights);
    EXPECT_EQ(S().EngineSelect("SELECT Name FROM SampleRecord", true), "[{\"Name\":\"a\"}]\n");
    // Nothing of an unreadable table: no column, and not even its row count.
    for (const char* sql :
         {secret.c_str(), "SELECT Name FROM SampleRecord UNION SELECT LogonName FROM AuthUser",
          "SELECT count(*) FROM AuthUser", "SELECT 1 FROM AuthUser",
          "SELECT exists(SELECT 1 FROM AuthUser)",
          "SELECT count(*) FROM SampleRecord, AuthUser"})
      EXPECT_EQ(S().EngineSelect(sql, true), "") << sql;
    EXPECT_FALSE(S().EngineExec("DELETE FROM SampleRecord"));
    TSQLClientSQLRights writer = rights;
    writer.AllowWrite = true;
    TSQLRestServerDB::TClientSQLScope inner(writer);
    EXPECT_FALSE(S().EngineExec("DELETE FROM SampleRecord; DELETE FROM AuthUser"));
    EXPECT_TRUE(S().EngineExec("UPDATE SampleRecord SET Question='q'"));
  }
  EXPECT_EQ(Count("SELECT count(*) FROM AuthUser"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM SampleRecord WHERE Question='q'"), 1);
  // Rights of a call: GET tables readable, writes only with reSQL.
  TSQLAccessRights callRights;
  callRights.GET.Include(0);
  {
    TSQLRestServerDB::TClientSQLScope scope(S().ClientSQLRights(callRights));
    EXPECT_NE(S().EngineSelect("SELECT Name FROM SampleRecord", true), "");
    EXPECT_EQ(S().EngineSelect("SELECT LogonName FROM AuthUser", true), "");
    EXPECT_FALSE(S().EngineExec("UPDATE SampleRecord SET Question='r'"));
  }
  callRights.AllowRemoteExecute.Include(reSQL);
  {
    TSQLRestServerDB::TClientSQLScope scope(S().ClientSQLRights(callRights));
    EXPECT_TRUE(S().EngineExec("UPDATE SampleRecord SET Question='q'"));
  }
  // A statement past its time is interrupted and the connection stays usable.
  rights.TimeOutMS = 100;
  const char* endless =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) "
      "SELECT max(x) FROM c, SampleRecord";
  {
    TSQLRestServerDB::TClientSQLScope scope(rights);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(S().EngineSelect(endless, true), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  EXPECT_EQ(S().EngineFetch(0, TID(1)),
            "{\"ID\":1,\"TimeD\":null,\"Name\":\"a\",\"Question\":\"q\"}");
}

TEST_F(SQLiteServer, DeleteManyDeletesTheCollectedIDs) {
  for (int i = 0; i < 5; i++) S().EngineAdd(0, "{\"Name\":\"n\"}");
  EXPECT_FALSE(S().EngineDeleteMany(0, "", {TID(1), TID(3)}));
  EXPECT_FALSE(S().EngineDeleteMany(0, "Name='n'", {}));
  // The condition would match every row: only the collected ones go.
  EXPECT_TRUE(S().EngineDeleteMany(0, "Name='n'", {TID(2), TID(4)}));
  std::vector<int64_t> ids;
  S().DB().Execute("SELECT ID FROM SampleRecord ORDER BY ID", ids);
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 3, 5}));
  EXPECT_EQ(S().TableMaxID(0).Value, 5);
  EXPECT_EQ(S().TableMaxID(1).Value, 1);
  EXPECT_EQ(S().TableMaxID(7).Value, 0);
}

TEST_F(SQLiteServer, Blobs) {
  S().EngineAdd(0, "{\"Name\":\"a\",\"Data\":\"\xEF\xBF\xB0" "AQID\"}");
  RawByteString data;
  EXPECT_TRUE(S().EngineFetchBlob(0, TID(1), "Data", data));
  EXPECT_EQ(data, std::string("\x01\x02\x03"));
  EXPECT_TRUE(S().EngineStoreBlob(0, TID(1), "data", std::string("\0\xff", 2)));
  EXPECT_TRUE(S().EngineFetchBlob(0, TID(1), "Data", data));
  EXPECT_EQ(data, std::string("\0\xff", 2));
  // Only blob columns, only existing rows.
  EXPECT_FALSE(S().EngineFetchBlob(0, TID(1), "Name", data));
  EXPECT_FALSE(S().EngineStoreBlob(0, TID(999), "Data", "x"));
  EXPECT_FALSE(S().EngineFetchBlob(0, TID(999), "Data", data));
  EXPECT_TRUE(data.empty());
  // Blobs stay out of the record's JSON.
  EXPECT_EQ(S().EngineFetch(0, TID(1)),
            "{\"ID\":1,\"TimeD\":null,\"Name\":\"a\",\"Question\":null}");
  // A blob marker with bad Base64 is refused.
  EXPECT_EQ(S().EngineAdd(0, "{\"Data\":\"\xEF\xBF\xB0!!!\"}").Value, 0);
}

TEST_F(SQLiteServer, Indexes) {
  EXPECT_TRUE(S().CreateSQLIndex(0, "ID", true));
  EXPECT_TRUE(S().CreateSQLIndex(0, "Name", true));
  EXPECT_EQ(Count("SELECT count(*) FROM sqlite_master WHERE name='IndexSampleRecordName'"), 1);
  EXPECT_FALSE(S().CreateSQLIndex(0, "Nope", false));
  EXPECT_FALSE(S().CreateSQLMultiIndex(0, {}, false));
  EXPECT_TRUE(S().CreateSQLMultiIndex(0, {"Name", "Question"}, false, "ByNameQuestion"));
  EXPECT_EQ(Count("SELECT count(*) FROM sqlite_master WHERE name='IndexByNameQuestion'"), 1);
  EXPECT_FALSE(S().CreateSQLMultiIndex(0, {"Name"}, false, "x; DROP TABLE AuthUser"));
  EXPECT_THROW(S().CreateSQLIndex(9, "Name", false), EModelException);
  // Table name plus field names up to 64 characters name the index; one
  // past it gives the CRC-based name.
  const std::string at(56, 'a'), past(57, 'b');  // "AuthUser" has 8
  // Schema changes through the engine make it read the columns again.
  ASSERT_TRUE(S().EngineExec("ALTER TABLE AuthUser ADD COLUMN " + at + " TEXT"));
  ASSERT_TRUE(S().EngineExec("ALTER TABLE AuthUser ADD COLUMN " + past + " TEXT"));
  EXPECT_TRUE(S().CreateSQLIndex(1, at, false));
  EXPECT_EQ(Count(("SELECT count(*) FROM sqlite_master WHERE name='IndexAuthUser" + at + "'").c_str()),
            1);
  EXPECT_TRUE(S().CreateSQLIndex(1, past, false));
  char crc[32];
  snprintf(crc, sizeof crc, "Index%08X%08X", Crc32c(0, std::string_view("AuthUser")),
           Crc32c(0, std::string_view(past)));
  EXPECT_EQ(Count((std::string("SELECT count(*) FROM sqlite_master WHERE name='") + crc + "'").c_str()),
            1);
}

TEST_F(SQLiteServer, TransactionsBelongToOneSession) {
  EXPECT_TRUE(S().TransactionBegin(0, 7));
  EXPECT_FALSE(S().TransactionBegin(0, 8));
  S().EngineAdd(0, "{\"Name\":\"in tx\"}");
  S().Commit(8);  // not the owner: nothing happens
  EXPECT_TRUE(S().DB().TransactionActive());
  S().RollBack(7);
  EXPECT_FALSE(S().DB().TransactionActive());
  EXPECT_EQ(Count("SELECT count(*) FROM SampleRecord"), 0);
  EXPECT_TRUE(S().TransactionBegin(0, 8));
  S().EngineAdd(0, "{\"Name\":\"kept\"}");
  S().Commit(8, true);
  EXPECT_EQ(Count("SELECT count(*) FROM SampleRecord"), 1);
  EXPECT_EQ(S().TransactionActiveSession(), 0u);
  // A backup is refused while a session's transaction is open.
  EXPECT_TRUE(S().TransactionBegin(0, 9));
  EXPECT_FALSE(S().DB().Backup(fDir.File("b.db3")));
  S().Commit(9);
  EXPECT_TRUE(S().DB().Backup(fDir.File("b.db3")));
}

TEST_F(SQLiteServer, StoredProcAndVacuum) {
  for (int i = 0; i < 3; i++) S().EngineAdd(0, "{\"Name\":\"n\"}");
  int rows = 0;
  EXPECT_TRUE(S().StoredProcExecute("SELECT ID FROM SampleRecord", [&](TSQLRequest& r) {
    rows++;
    EXPECT_GT(r.FieldInt(0), 0);
  }));
  EXPECT_EQ(rows, 3);
  EXPECT_FALSE(S().StoredProcExecute("SELECT nope", [](TSQLRequest&) {}));
  EXPECT_TRUE(S().EngineExec("VACUUM"));
  EXPECT_EQ(S().StatementCacheCount(), 0u);
  EXPECT_EQ(S().EngineAdd(0, "{\"Name\":\"after\"}").Value, 4);
}

}  // namespace
}  // namespace kav
