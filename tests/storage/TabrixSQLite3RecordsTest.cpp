// The SQLite server on a real record model: the blobs of whole records, the
// R-Tree overlap function on a real R-Tree table, and the servers that
// build their own model or open the file of a connection definition.
#include <gtest/gtest.h>

#include "TempFolder.h"
#include "orm/TabrixModel.h"
#include "storage/TabrixSQLite3.h"

namespace kav {
namespace {

class TSQLBlobPeople : public TSQLRecord {
  KAV_CLASS(TSQLBlobPeople, TSQLRecord, "StorageTest")
 public:
  RawUTF8 Name;
  TSQLRawBlob Photo;
  TSQLRawBlob Voice;
  static void Publish(TClassPublisher<TSQLBlobPeople>& p) {
    p.Field("Name", &Self::Name).Field("Photo", &Self::Photo).Field("Voice", &Self::Voice);
  }
};

class TSQLRecordMapBox : public TSQLRecordRTree {
  KAV_CLASS(TSQLRecordMapBox, TSQLRecordRTree, "StorageTest")
 public:
  double MinX = 0, MaxX = 0, MinY = 0, MaxY = 0;
  static void Publish(TClassPublisher<TSQLRecordMapBox>& p) {
    p.Field("MinX", &Self::MinX).Field("MaxX", &Self::MaxX).Field("MinY", &Self::MinY).Field(
        "MaxY", &Self::MaxY);
  }
};

RawByteString Box(double minX, double maxX, double minY, double maxY) {
  TSQLRTreeBox b;
  b.Dimensions = 2;
  b.Min[0] = minX;
  b.Max[0] = maxX;
  b.Min[1] = minY;
  b.Max[1] = maxY;
  return RTreeBoxToBlob(b);
}

TEST(SQLiteRecords, BlobsOfWholeRecords) {
  auto server = TSQLRestServerDB::CreateWithOwnModel(
      {&TSQLBlobPeople::StaticClassInfo(), &TSQLRecordMapBox::StaticClassInfo()});
  server->CreateMissingTables();
  ASSERT_EQ(server->EngineAdd(0, "{\"Name\":\"Ann\"}").Value, 1);
  TSQLBlobPeople ann;
  ann.SetID(TID(1));
  ann.Photo = std::string("\0\x01\xff", 3);
  ASSERT_TRUE(server->UpdateBlobFields(ann));
  RawByteString bytes;
  EXPECT_TRUE(server->EngineFetchBlob(0, TID(1), "Photo", bytes));
  EXPECT_EQ(bytes, std::string("\0\x01\xff", 3));
  // No bytes is NULL.
  EXPECT_EQ(server->DB().ExecuteNoExceptionInt64("SELECT Voice IS NULL FROM BlobPeople"), 1);

  TSQLBlobPeople read;
  read.SetID(TID(1));
  read.Voice = "stale";
  ASSERT_TRUE(server->RetrieveBlobFields(read));
  EXPECT_EQ(read.Photo, std::string("\0\x01\xff", 3));
  EXPECT_TRUE(read.Voice.empty());
  // No row, no ID, a class without blobs, a class outside the model.
  for (int64_t id : {0, 2}) {
    read.SetID(TID(id));
    EXPECT_FALSE(server->RetrieveBlobFields(read)) << id;
    EXPECT_FALSE(server->UpdateBlobFields(read)) << id;
  }
  TSQLRecordMapBox box;
  box.SetID(TID(1));
  EXPECT_FALSE(server->RetrieveBlobFields(box));
  EXPECT_TRUE(server->UpdateBlobFields(box));
  TSQLRecord plain;
  plain.SetID(TID(1));
  EXPECT_THROW(server->UpdateBlobFields(plain), EModelException);
  EXPECT_FALSE(server->RetrieveBlobFields(plain));
}

TEST(SQLiteRecords, RTreeOverlapFunction) {
  auto server = TSQLRestServerDB::CreateWithOwnModel({&TSQLRecordMapBox::StaticClassInfo()});
  server->CreateMissingTables();
  EXPECT_EQ(RTreeSQLFunctionName("MapBox"), "MapBox_in");
  auto call = [&](std::string_view sql, const RawByteString& a, const RawByteString& b) {
    TSQLRequest r;
    r.Prepare(server->DB().DB(), sql);
    r.BindBlob(1, a);
    if (r.ParamCount() > 1) r.BindBlob(2, b);
    r.Step();
    return r.FieldInt(0);
  };
  const RawByteString first = Box(0, 10, 0, 10);
  struct Case {
    RawByteString Other;
    int64_t Expected;
  } cases[] = {
      {Box(5, 6, 5, 6), 1},      // inside
      {Box(10, 20, 10, 20), 1},  // touching at the corner
      {Box(-5, 0, 3, 4), 1},     // touching on the left edge
      {Box(11, 19, 0, 40), 0},   // beside it on X only
      {Box(-5, 100, 11, 40), 0}, // above it on Y only
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("SELECT MapBox_in(?,?)", first, c.Other), c.Expected);
    EXPECT_EQ(call("SELECT MapBox_in(?,?)", c.Other, first), c.Expected);
  }
  // Misuse: another argument count, a value that is no box of the table.
  const RawByteString oneDim = first.substr(0, 16);
  const RawByteString longer = first + oneDim;
  struct Misuse {
    const char* SQL;
    RawByteString Arg;
    const char* Error;
  } misuses[] = {
      {"SELECT MapBox_in(?)", first, "wrong number of arguments"},
      {"SELECT MapBox_in(?,?,3)", first, "wrong number of arguments"},
      {"SELECT MapBox_in(?,?)", oneDim, "invalid call"},
      {"SELECT MapBox_in(?,?)", longer, "invalid call"},
      {"SELECT MapBox_in(?,?)", "", "invalid call"},
  };
  for (const Misuse& m : misuses) {
    try {
      call(m.SQL, m.Arg, first);
      ADD_FAILURE() << m.SQL;
    } catch (const ESQLite3Exception& e) {
      EXPECT_NE(std::string(e.what()).find(m.Error), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(call("SELECT MapBox_in('text',?)", first, first), ESQLite3Exception);
  // Against the table's rows, through a client SELECT.
  ASSERT_TRUE(server->EngineExec("INSERT INTO MapBox VALUES(1,0,10,0,10),(2,20,30,20,30)"));
  EXPECT_EQ(server->DB().ExecuteNoExceptionInt64("SELECT count(*) FROM MapBox"), 2);
}

TEST(SQLiteRecords, ServersFromADefinitionOrWithTheirOwnModel) {
  TempFolder dir;
  TKavConnectionDefinition definition;
  definition.ServerName = dir.File("defined.db3");
  {
    auto server = TSQLRestServerDB::CreateWithOwnModel({&TSQLBlobPeople::StaticClassInfo()},
                                                       definition.ServerName, false, "api/");
    EXPECT_EQ(server->Model().Root(), "api");
    server->CreateMissingTables();
    EXPECT_EQ(server->EngineAdd(0, "{\"Name\":\"Ann\"}").Value, 1);
    TKavConnectionDefinition back;
    server->DefinitionTo(back);
    EXPECT_EQ(back.ServerName, definition.ServerName);
    EXPECT_TRUE(back.Password.empty());
  }
  TSQLModel model({&TSQLBlobPeople::StaticClassInfo()});
  TSQLRestServerDB server(&model, definition);
  EXPECT_EQ(server.EngineFetch(0, TID(1)), "{\"ID\":1,\"Name\":\"Ann\"}");
  // A password the library cannot apply is refused, not ignored.
  definition.Password = "secret";
  EXPECT_THROW(TSQLRestServerDB(&model, definition), ESQLite3Exception);
}

}  // namespace
}  // namespace kav
