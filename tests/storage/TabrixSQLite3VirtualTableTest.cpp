// Tables served by an in-memory storage, reached from SQL on the SQLite
// server through its virtual-table module: joins and look-ups see the
// storage's rows as they are now, SQL writes go through the storage, and a
// connection that outlives its server refuses instead of crashing.
#include <gtest/gtest.h>

#include "TempFolder.h"
#include "orm/TabrixModel.h"
#include "storage/TabrixSQLite3.h"
#include "storage/TabrixStorageInMemory.h"

namespace kav {
namespace {

class TSQLVTOwner : public TSQLRecord {
  KAV_CLASS(TSQLVTOwner, TSQLRecord, "StorageTest")
 public:
  RawUTF8 Name;
  static void Publish(TClassPublisher<TSQLVTOwner>& p) { p.Field("Name", &Self::Name); }
};

class TSQLVTNote : public TSQLRecord {
  KAV_CLASS(TSQLVTNote, TSQLRecord, "StorageTest")
 public:
  RawUTF8 Text;
  int64_t Owner = 0;
  double Weight = 0;
  TSQLRawBlob Data;
  static void Publish(TClassPublisher<TSQLVTNote>& p) {
    p.Field("Text", &Self::Text)
        .Field("Owner", &Self::Owner)
        .Field("Weight", &Self::Weight)
        .Field("Data", &Self::Data);
  }
};

enum : int { tOwner, tNote };

class SQLiteVirtualTable : public ::testing::Test {
 protected:
  SQLiteVirtualTable() : fModel({&TSQLVTOwner::StaticClassInfo(), &TSQLVTNote::StaticClassInfo()}) {}
  std::unique_ptr<TSQLRestServerDB> Open(TSQLDatabase* db, bool forcedID = false) {
    auto server = std::make_unique<TSQLRestServerDB>(&fModel, db, false, false);
    auto notes = std::make_unique<TSQLRestStorageInMemory>(TSQLVTNote::StaticClassInfo(),
                                                           server.get());
    fNotes = notes.get();
    server->VirtualTableRegister(tNote, std::move(notes), forcedID);
    server->CreateMissingTables();
    return server;
  }
  RawUTF8 Select(TSQLRestServerDB& s, std::string_view sql) {
    RawUTF8 json = s.EngineSelect(sql, true);
    std::erase(json, '\n');
    return json;
  }
  TempFolder fDir;
  TSQLModel fModel;
  TSQLRestStorageInMemory* fNotes = nullptr;
};

TEST_F(SQLiteVirtualTable, SQLReadsAndWritesTheStoragesRows) {
  TSQLDatabase db(fDir.File("vt.db3"));
  auto s = Open(&db);
  EXPECT_EQ(db.ExecuteNoExceptionUTF8("SELECT sql FROM sqlite_master WHERE name='VTNote'"),
            "CREATE VIRTUAL TABLE VTNote USING Storage");
  ASSERT_EQ(s->EngineAdd(tOwner, "{\"Name\":\"ann\"}").Value, 1);
  ASSERT_EQ(s->EngineAdd(tOwner, "{\"Name\":\"bob\"}").Value, 2);
  // Rows added through the ORM land in the storage, not in SQLite.
  ASSERT_EQ(s->EngineAdd(tNote, "{\"Text\":\"a1\",\"Owner\":1,\"Weight\":1.5}").Value, 1);
  ASSERT_EQ(s->EngineAdd(tNote, "{\"Text\":\"b1\",\"Owner\":2}").Value, 2);
  ASSERT_EQ(s->EngineAdd(tNote, "{\"Text\":\"a2\",\"Owner\":1}").Value, 3);
  ASSERT_TRUE(s->EngineStoreBlob(tNote, TID(3), "Data", std::string_view("\0\1\2", 3)));
  EXPECT_EQ(fNotes->Count(), 3);

  const char* join =
      "SELECT VTOwner.Name,VTNote.Text FROM VTOwner JOIN VTNote ON VTNote.Owner=VTOwner.ID "
      "WHERE VTOwner.Name='ann' ORDER BY VTNote.Text";
  EXPECT_EQ(Select(*s, join), "[{\"Name\":\"ann\",\"Text\":\"a1\"},{\"Name\":\"ann\",\"Text\":\"a2\"}]");
  // A change made in the storage is seen at once: answers that read it are
  // never kept in the result cache.
  ASSERT_TRUE(s->EngineModify(tNote, TID(3), "{\"Text\":\"a0\"}"));
  EXPECT_EQ(Select(*s, join), "[{\"Name\":\"ann\",\"Text\":\"a0\"},{\"Name\":\"ann\",\"Text\":\"a1\"}]");

  struct {
    const char* sql;
    const char* answer;
  } reads[] = {
      {"SELECT Text FROM VTNote WHERE RowID=2", "b1"},
      {"SELECT count(*) FROM VTNote WHERE RowID=99", "0"},
      {"SELECT count(*) FROM VTNote WHERE RowID='2'", "1"},
      {"SELECT typeof(Owner)||typeof(Weight)||typeof(Text) FROM VTNote WHERE RowID=1",
       "integerrealtext"},
      {"SELECT Weight FROM VTNote WHERE RowID=1", "1.5"},
      {"SELECT hex(Data) FROM VTNote WHERE RowID=3", "000102"},
      {"SELECT count(*) FROM VTNote WHERE Data IS NULL", "2"},
      {"SELECT group_concat(RowID) FROM VTNote WHERE Owner IN (SELECT ID FROM VTOwner)", "1,2,3"},
  };
  for (const auto& r : reads) EXPECT_EQ(db.ExecuteNoExceptionUTF8(r.sql), r.answer) << r.sql;

  // SQL writes go through the storage.
  EXPECT_TRUE(s->EngineExec("INSERT INTO VTNote(Text,Owner) VALUES('sql',2)"));
  EXPECT_EQ(fNotes->Count(), 4);
  EXPECT_NE(s->EngineFetch(tNote, TID(4)).find("\"Text\":\"sql\""), RawUTF8::npos);
  EXPECT_TRUE(s->EngineExec("UPDATE VTNote SET Text=upper(Text) WHERE Owner=2"));
  EXPECT_NE(s->EngineFetch(tNote, TID(2)).find("\"Text\":\"B1\""), RawUTF8::npos);
  RawByteString blob;
  ASSERT_TRUE(s->EngineFetchBlob(tNote, TID(3), "Data", blob));
  EXPECT_EQ(blob, std::string_view("\0\1\2", 3));  // kept by an update that did not set it
  EXPECT_TRUE(s->EngineExec("UPDATE VTNote SET Data=x'ff' WHERE RowID=1"));
  ASSERT_TRUE(s->EngineFetchBlob(tNote, TID(1), "Data", blob));
  EXPECT_EQ(blob, "\xff");
  EXPECT_FALSE(s->EngineExec("UPDATE VTNote SET RowID=9 WHERE RowID=1"));
  EXPECT_TRUE(s->EngineExec("DELETE FROM VTNote WHERE Owner=1"));
  EXPECT_EQ(fNotes->Count(), 2);
  EXPECT_EQ(s->EngineFetch(tNote, TID(1)), "");
  // VACUUM is not run while a storage serves a table.
  EXPECT_TRUE(s->EngineExec("VACUUM"));
}

TEST_F(SQLiteVirtualTable, ForcedIDsAndAConnectionOutlivingItsServer) {
  TSQLDatabase db(fDir.File("forced.db3"));
  {
    auto s = Open(&db, true);
    EXPECT_EQ(fModel.TableProps(tNote)->Kind, rCustomForcedID);
    EXPECT_FALSE(s->EngineExec("INSERT INTO VTNote(Text) VALUES('no id')"));
    EXPECT_TRUE(s->EngineExec("INSERT INTO VTNote(RowID,Text) VALUES(7,'seven')"));
    EXPECT_NE(s->EngineFetch(tNote, TID(7)).find("seven"), RawUTF8::npos);
    EXPECT_EQ(db.ExecuteNoExceptionUTF8("SELECT Text FROM VTNote WHERE RowID=7"), "seven");
    // A second registration for the table is refused.
    EXPECT_THROW(s->VirtualTableRegister(tNote, std::make_unique<TSQLRestStorageInMemory>(
                                                    TSQLVTNote::StaticClassInfo(), s.get())),
                 EORMException);
  }
  // The server is gone, its storage with it: the table answers an error.
  EXPECT_THROW(db.Execute("SELECT Text FROM VTNote"), ESQLite3Exception);
  // A new server on the file serves it again.
  TSQLDatabase reopened(fDir.File("forced.db3"));
  auto again = Open(&reopened, true);
  EXPECT_TRUE(again->EngineExec("INSERT INTO VTNote(RowID,Text) VALUES(8,'eight')"));
  EXPECT_EQ(reopened.ExecuteNoExceptionUTF8("SELECT group_concat(Text) FROM VTNote"), "eight");
}

}  // namespace
}  // namespace kav
