// Tables and columns created from the model at start-up, read back with
// Debian's sqlite3 command.
#include <gtest/gtest.h>

#include "TempFolder.h"
#include "orm/TabrixModel.h"
#include "storage/TabrixSQLite3.h"

namespace kav {
namespace {

class TSQLSchemaPeople : public TSQLRecord {
  KAV_CLASS(TSQLSchemaPeople, TSQLRecord, "StorageTest")
 public:
  RawUTF8 Name;
  int64_t Age = 0;
  static void Publish(TClassPublisher<TSQLSchemaPeople>& p) {
    p.Field("Name", &Self::Name).Unique().Field("Age", &Self::Age);
  }
};

std::string Sqlite3(const std::string& file, const std::string& sql) {
  return RunCommand("sqlite3 -batch '" + file + "' \"" + sql + "\" 2>&1");
}

TEST(SQLiteSchema, CreatedOnceInOneTransaction) {
  TempFolder dir;
  const std::string file = dir.File("schema.db3");
  TSQLModel model({&TSQLSchemaPeople::StaticClassInfo()});
  {
    TSQLRestServerDB server(&model, file);
    server.CreateMissingTables(5);
    EXPECT_EQ(server.EngineAdd(0, "{\"Name\":\"Ann\",\"Age\":30}").Value, 1);
    // The unique field got its unique index.
    EXPECT_EQ(server.EngineAdd(0, "{\"Name\":\"Ann\",\"Age\":31}").Value, 0);
    EXPECT_EQ(server.EngineFetch(0, TID(1)), "{\"ID\":1,\"Name\":\"Ann\",\"Age\":30}");
    // Not inside a transaction.
    ASSERT_TRUE(server.TransactionBegin(0, 1));
    EXPECT_THROW(server.CreateMissingTables(), EBusinessLayerException);
    server.RollBack(1);
  }
  EXPECT_EQ(Sqlite3(file, "PRAGMA user_version"), "5\n");
  EXPECT_EQ(Sqlite3(file, "SELECT name FROM pragma_table_info('SchemaPeople')"), "ID\nName\nAge\n");
  EXPECT_EQ(Sqlite3(file, "SELECT Name FROM SchemaPeople"), "Ann\n");
  EXPECT_NE(Sqlite3(file, "SELECT sql FROM sqlite_master WHERE type='index'").find("UNIQUE"),
            std::string::npos);
  {
    // Run again on the same file: nothing to do, user_version not written.
    TSQLRestServerDB server(&model, file);
    server.CreateMissingTables(7);
  }
  EXPECT_EQ(Sqlite3(file, "PRAGMA user_version"), "5\n");
}

TEST(SQLiteSchema, MissingUniqueFieldIsAddedToAnExistingTable) {
  TempFolder dir;
  const std::string file = dir.File("old.db3");
  {
    TSQLDatabase db(file);
    db.ExecuteAll(
        "CREATE TABLE SchemaPeople(ID INTEGER PRIMARY KEY, age INTEGER);"
        "INSERT INTO SchemaPeople VALUES(1,10),(2,20);");
  }
  TSQLModel model({&TSQLSchemaPeople::StaticClassInfo()});
  // SQLite cannot add a UNIQUE column: the column is added plainly and the
  // unique index made after it, so start-up does not fail.
  TSQLRestServerDB server(&model, file);
  ASSERT_NO_THROW(server.CreateMissingTables());
  EXPECT_EQ(server.TableColumns(0), (std::vector<RawUTF8>{"age", "Name"}));
  EXPECT_TRUE(server.EngineModify(0, TID(1), "{\"Name\":\"Bob\"}"));
  EXPECT_FALSE(server.EngineModify(0, TID(2), "{\"Name\":\"Bob\"}"));
  EXPECT_EQ(Sqlite3(file, "SELECT count(*) FROM SchemaPeople WHERE Name IS NULL"), "1\n");
}

}  // namespace
}  // namespace kav
