// The SQLite server on a real record model: the blobs of whole records, the
// R-Tree overlap function on a real R-Tree table, and the servers that
// build their own model or open the file of a connection definition.
#include <gtest/gtest.h>

#include "TempFolder.h"
#include "orm/TabrixModel.h"
#include "storage/TabrixSQLite3.h"

namespace kav {
namespace {

// The table is called BlobPeople in SQL, without the class prefix. It has two blob fields so that
// one can be written with bytes while the other stays empty in the same update.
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
    // The order of these calls matters: an R-Tree takes its columns as min/max pairs, one pair per
    // dimension, and the positional INSERT into MapBox further down gives its values in this same
    // order after the ID.
    p.Field("MinX", &Self::MinX)
        .Field("MaxX", &Self::MaxX)
        .Field("MinY", &Self::MinY)
        .Field("MaxY", &Self::MaxY);
  }
};

// Field positions count here: Data is published third, so its index is 2 and its bit in a
// TSQLFieldBits is 1 << 2 = 4, the number the blob event test expects. Inserting a field before
// Data changes that number.
class TSQLVersioned : public TSQLRecord {
  KAV_CLASS(TSQLVersioned, TSQLRecord, "StorageTest")
 public:
  RawUTF8 Name;
  int64_t Count = 0;
  TSQLRawBlob Data;
  // The tests leave this field out of the JSON they send and read it back with SQL, so the values
  // they compare are those the server assigned.
  TRecordVersion Version;
  static void Publish(TClassPublisher<TSQLVersioned>& p) {
    p.Field("Name", &Self::Name)
        .Field("Count", &Self::Count)
        .Field("Data", &Self::Data)
        .Field("Version", &Self::Version);
  }
};

// Refuses every write of row 3 once asked to, and records what it is told.
class TGuardedServer : public TSQLRestServerDB {
 public:
  TGuardedServer(const ISQLRestServerModel* aModel, const RawUTF8& aFile)
      : TSQLRestServerDB(aModel, aFile) {
    SetOnUpdateEvent(
        [this](TSQLRestServer&, TSQLEvent e, const TClassInfo*, TID id, std::string_view sent) {
          // One entry is event:id:JSON, so setting Count to 7 on row 2 gives 1:2:{"Count":7}. A
          // delete sends no text and its entry ends with the colon, as in 2:4:.
          Told.push_back(std::to_string(int(e)) + ":" + std::to_string(id.Value) + ":" +
                         std::string(sent));
          return true;
        });
    SetOnBlobUpdateEvent(
        [this](TSQLRestServer&, TSQLEvent e, const TClassInfo*, TID id, const TSQLFieldBits& bits) {
          // The prefix keeps blob writes apart from record writes in the same list. The last part
          // is the whole bit set as a decimal number, not a field index.
          Told.push_back("blob" + std::to_string(int(e)) + ":" + std::to_string(id.Value) + ":" +
                         std::to_string(bits.Bits));
          return true;
        });
  }
  bool RecordCanBeUpdated(int, TID ID, TSQLEvent, RawUTF8*) override {
    return !Refuse3 || ID.Value != 3;
  }
  bool Refuse3 = false;
  // Entries pile up in the order of the events, so a test has to clear the list before each group
  // of writes it wants to compare exactly.
  std::vector<std::string> Told;
};

// Builds the argument that the overlap function expects: the bounds of both dimensions packed in
// one blob. Unlike the table's columns, the parameters are named per axis, but they follow the
// same order.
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
  // The explicit length is needed because the first byte is zero: built from the bare literal, the
  // string would be empty and the test would store no photo at all.
  ann.Photo = std::string("\0\x01\xff", 3);
  // One call writes both blob fields of the row with ann's ID. Voice was left empty, which is what
  // the NULL check below relies on.
  ASSERT_TRUE(server->UpdateBlobFields(ann));
  RawByteString bytes;
  EXPECT_TRUE(server->EngineFetchBlob(0, TID(1), "Photo", bytes));
  EXPECT_EQ(bytes, std::string("\0\x01\xff", 3));
  // No bytes is NULL.
  EXPECT_EQ(server->DB().ExecuteNoExceptionInt64("SELECT Voice IS NULL FROM BlobPeople"), 1);

  TSQLBlobPeople read;
  read.SetID(TID(1));
  // A value that is not in the database shows that reading a NULL column empties the field instead
  // of leaving its old content.
  read.Voice = "stale";
  ASSERT_TRUE(server->RetrieveBlobFields(read));
  EXPECT_EQ(read.Photo, std::string("\0\x01\xff", 3));
  EXPECT_TRUE(read.Voice.empty());
  // No row, no ID, a class without blobs, a class outside the model.
  for (int64_t id : {0, 2}) {
    // ID 0 stands for a record that was not stored, and 2 for a row that does not exist, since Ann
    // is the sole row.
    read.SetID(TID(id));
    EXPECT_FALSE(server->RetrieveBlobFields(read)) << id;
    EXPECT_FALSE(server->UpdateBlobFields(read)) << id;
  }
  TSQLRecordMapBox box;
  box.SetID(TID(1));
  EXPECT_FALSE(server->RetrieveBlobFields(box));
  // With no blob field there is nothing to write, so the update succeeds even though MapBox has no
  // row 1, while the read above reports failure. Callers cannot take true as proof that the row
  // exists.
  EXPECT_TRUE(server->UpdateBlobFields(box));
  TSQLRecord plain;
  plain.SetID(TID(1));
  // The two calls differ for a class outside the model: the update throws, the read just returns
  // false.
  EXPECT_THROW(server->UpdateBlobFields(plain), EModelException);
  EXPECT_FALSE(server->RetrieveBlobFields(plain));
}

TEST(SQLiteRecords, RTreeOverlapFunction) {
  auto server = TSQLRestServerDB::CreateWithOwnModel({&TSQLRecordMapBox::StaticClassInfo()});
  server->CreateMissingTables();
  EXPECT_EQ(RTreeSQLFunctionName("MapBox"), "MapBox_in");
  // Runs one SELECT with the boxes as parameters and returns its first column. A bad call surfaces
  // as an exception from one of these steps, which the misuse cases below catch.
  auto call = [&](std::string_view sql, const RawByteString& a, const RawByteString& b) {
    TSQLRequest r;
    r.Prepare(server->DB().DB(), sql);
    r.BindBlob(1, a);
    // The one-argument misuse case has a single parameter. Binding a second one would fail with a
    // range error of its own and hide the message under test.
    if (r.ParamCount() > 1) r.BindBlob(2, b);
    r.Step();
    return r.FieldInt(0);
  };
  const RawByteString first = Box(0, 10, 0, 10);
  struct Case {
    RawByteString Other;
    int64_t Expected;
  } cases[] = {
      {Box(5, 6, 5, 6), 1},       // inside
      {Box(10, 20, 10, 20), 1},   // touching at the corner
      {Box(-5, 0, 3, 4), 1},      // touching on the left edge
      {Box(11, 19, 0, 40), 0},    // beside it on X only
      {Box(-5, 100, 11, 40), 0},  // above it on Y only
  };
  // Overlap does not depend on which box comes first, so each case runs both ways. Bounds are
  // inclusive: 10 against 10 overlaps, while 11 against 10 does not, and one separated axis is
  // enough to answer 0.
  for (const Case& c : cases) {
    EXPECT_EQ(call("SELECT MapBox_in(?,?)", first, c.Other), c.Expected);
    EXPECT_EQ(call("SELECT MapBox_in(?,?)", c.Other, first), c.Expected);
  }
  // Misuse: another argument count, a value that is no box of the table.
  const RawByteString oneDim = first.substr(0, 16);
  // Sixteen bytes are two doubles, the bounds of one dimension. One value is therefore too short
  // for this table and the other too long, so the length must match exactly and extra bytes are
  // not ignored.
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
      // Reached when the call did not throw. It records the failure without ending the test, so
      // the remaining cases still run.
      ADD_FAILURE() << m.SQL;
    } catch (const ESQLite3Exception& e) {
      EXPECT_NE(std::string(e.what()).find(m.Error), std::string::npos) << e.what();
    }
  }
  // The placeholder receives a valid box here, which leaves the text literal as the reason for the
  // error.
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
    // The root was given as "api/", so the trailing slash is dropped.
    EXPECT_EQ(server->Model().Root(), "api");
    server->CreateMissingTables();
    EXPECT_EQ(server->EngineAdd(0, "{\"Name\":\"Ann\"}").Value, 1);
    TKavConnectionDefinition back;
    server->DefinitionTo(back);
    EXPECT_EQ(back.ServerName, definition.ServerName);
    EXPECT_TRUE(back.Password.empty());
  }
  TSQLModel model({&TSQLBlobPeople::StaticClassInfo()});
  // Opens the file the first server wrote, after the inner block has closed it. No tables are
  // created this time, so finding Ann proves that the definition's ServerName led to the same
  // database.
  TSQLRestServerDB server(&model, definition);
  EXPECT_EQ(server.EngineFetch(0, TID(1)), "{\"ID\":1,\"Name\":\"Ann\"}");
  // A password the library cannot apply is refused, not ignored.
  definition.Password = "secret";
  // The same definition opened without trouble just above, so the password is the one thing that
  // can cause this exception.
  EXPECT_THROW(TSQLRestServerDB(&model, definition), ESQLite3Exception);
}

TEST(SQLiteRecords, EventsVersionsAndHistoryFollowTheWritesThatHappened) {
  TempFolder dir;
  const RawUTF8 file = dir.File("events.db3");
  TSQLModel model({&TSQLVersioned::StaticClassInfo()});
  // Declared outside the block because it is compared again after the first server is gone.
  int64_t lastVersion = 0;
  {
    TGuardedServer s(&model, file);
    s.CreateMissingTables();
    // Tracking starts before the first insert, which is why the history checked at the end begins
    // with 0:1.
    s.TrackChanges({0});
    auto version = [&](int64_t id) {
      return s.DB().ExecuteNoExceptionInt64(
          ("SELECT Version FROM Versioned WHERE ID=" + std::to_string(id)).c_str());
    };
    // The name "b" is used twice on purpose: rows 2 and 3 then match one field condition, and row
    // 3 is the one the hook can refuse.
    for (const char* name : {"a", "b", "b", "c"})
      ASSERT_GT(s.EngineAdd(0, std::string("{\"Name\":\"") + name + "\"}").Value, 0);
    EXPECT_EQ(s.Told.front(), "0:1:{\"Name\":\"a\"}");
    // Each write gives a new, higher version.
    EXPECT_LT(version(1), version(4));
    s.Told.clear();

    const int64_t before = version(1);
    EXPECT_TRUE(s.EngineModify(0, TID(1), "{\"Name\":\"a2\"}"));
    EXPECT_GT(version(1), before);
    // Writes that do not happen tell nothing.
    EXPECT_FALSE(s.EngineModify(0, TID(99), "{\"Name\":\"x\"}"));
    EXPECT_FALSE(s.EngineDelete(0, TID(99)));
    // A condition that matches no row is still a success, unlike an unknown ID, but it raises no
    // event either.
    EXPECT_TRUE(s.EngineUpdateField(0, "Name", "'z'", "Name", "'nobody'"));
    EXPECT_EQ(s.Told, std::vector<std::string>{"1:1:{\"Name\":\"a2\"}"});
    s.Told.clear();

    // A field condition: every matching row, each told once with its own ID.
    EXPECT_TRUE(s.EngineUpdateField(0, "Count", "7", "Name", "\"b\""));
    EXPECT_EQ(s.Told, (std::vector<std::string>{"1:2:{\"Count\":7}", "1:3:{\"Count\":7}"}));
    EXPECT_EQ(s.EngineFetch(0, TID(2)).find("\"Count\":7") != RawUTF8::npos, true);
    s.Told.clear();
    // The hook is asked for every row, also without an ID: row 3 is refused.
    s.Refuse3 = true;
    // Rows 2 and 3 both match and the hook would allow row 2, yet the whole update is refused: the
    // count of 8s below stays 0 and nothing is told.
    EXPECT_FALSE(s.EngineUpdateField(0, "Count", "8", "Name", "'b'"));
    EXPECT_FALSE(s.EngineUpdateField(0, "Count", "8", "ID", "3"));
    EXPECT_FALSE(s.EngineUpdateFieldIncrement(0, TID(3), "Count", 1));
    EXPECT_EQ(s.DB().ExecuteNoExceptionInt64("SELECT count(*) FROM Versioned WHERE Count=8"), 0);
    EXPECT_TRUE(s.Told.empty());
    // An increment goes through the field update: told, versioned.
    const int64_t v2 = version(2);
    // Row 2 holds 7 from the field update, so adding 5 makes 12. The event carries the new total
    // rather than the increment. Refuse3 is still on but does not concern row 2.
    EXPECT_TRUE(s.EngineUpdateFieldIncrement(0, TID(2), "Count", 5));
    EXPECT_EQ(s.Told, std::vector<std::string>{"1:2:{\"Count\":12}"});
    EXPECT_GT(version(2), v2);
    s.Told.clear();

    // A blob write reaches the blob event rather than the update event, and leaves no entry in the
    // history: the two 1:2 entries there come from the field update and the increment.
    EXPECT_TRUE(s.EngineStoreBlob(0, TID(2), "Data", "xyz"));
    EXPECT_EQ(s.Told, std::vector<std::string>{"blob1:2:4"});  // seUpdate, the Data field
    s.Told.clear();
    EXPECT_TRUE(s.EngineDelete(0, TID(4)));
    EXPECT_EQ(s.Told, std::vector<std::string>{"2:4:"});
    // The deleted row can no longer hold a version, so the deletion's own number is read from the
    // separate table that keeps it.
    lastVersion = s.DB().ExecuteNoExceptionInt64(
        "SELECT Deleted FROM RecordVersionDeleted WHERE TableName='Versioned' AND DeletedID=4");
    EXPECT_GT(lastVersion, version(2));
    // The history of the tracked table, in order.
    EXPECT_EQ(s.DB().ExecuteNoExceptionUTF8(
                  "SELECT group_concat(Event||':'||ModifiedID, ' ') FROM History"),
              "0:1 0:2 0:3 0:4 1:1 1:2 1:3 1:2 2:4");
  }
  // Versions keep increasing after a restart, above the deletion's.
  TSQLRestServerDB again(&model, file);
  EXPECT_GT(again.EngineAdd(0, "{\"Name\":\"d\"}").Value, 0);
  // The deletion took a higher number than the surviving row 2 has. A restart that looked just at
  // the versions left in the table could hand out a number already used.
  EXPECT_GT(again.DB().ExecuteNoExceptionInt64("SELECT max(Version) FROM Versioned"), lastVersion);
}

TEST(SQLiteRecords, RecordVersionSubscribersHearEachVersionWritten) {
  TempFolder dir;
  TSQLModel model({&TSQLVersioned::StaticClassInfo()});
  TSQLRestServerDB s(&model, dir.File("versions.db3"));
  s.CreateMissingTables();
  ASSERT_GT(s.EngineAdd(0, "{\"Name\":\"before\"}").Value, 0);  // no one listens yet
  std::vector<std::string> heard;
  s.ServiceContainer().RecordVersionSubscribe(
      [&](TSQLOccasion o, int table, TID id, const TJSONObjectDecoder& fields) {
        // Entries read occasion:table:id:JSON. The occasion numbers differ from the event numbers
        // of the guarded server: here an insert is 1 and an update is 2.
        heard.push_back(std::to_string(int(o)) + ":" + std::to_string(table) + ":" +
                        std::to_string(id.Value) + ":" + fields.EncodeAsJSON());
      });
  auto stored = [&](int64_t id) {
    return std::to_string(s.DB().ExecuteNoExceptionInt64(
        ("SELECT Version FROM Versioned WHERE ID=" + std::to_string(id)).c_str()));
  };
  ASSERT_EQ(s.EngineAdd(0, "{\"Name\":\"b\"}").Value, 2);
  ASSERT_EQ(s.EngineAdd(0, "{\"Name\":\"b\",\"Count\":1}").Value, 3);
  EXPECT_TRUE(s.EngineModify(0, TID(2), "{\"Count\":9}"));
  // Writes that did not happen are not heard of.
  EXPECT_FALSE(s.EngineModify(0, TID(99), "{\"Name\":\"x\"}"));
  // An unknown field makes the insert return 0, and the next successful insert further down still
  // gets ID 4.
  EXPECT_FALSE(s.EngineAdd(0, "{\"Nope\":1}").Value);
  // Row 2 was written last, by the update, so v is the third version since the subscription. The
  // two inserts before it took v - 2 and v - 1, and row 2's first version is no longer in the
  // table.
  const int64_t v = s.DB().ExecuteNoExceptionInt64("SELECT Version FROM Versioned WHERE ID=2");
  // Also supplies the closing brace, which is why the expected strings below are left open.
  auto version = [](int64_t n) { return ",\"Version\":" + std::to_string(n) + "}"; };
  EXPECT_EQ(heard, (std::vector<std::string>{"1:0:2:{\"Name\":\"b\"" + version(v - 2),
                                             "1:0:3:{\"Name\":\"b\",\"Count\":1" + version(v - 1),
                                             "2:0:2:{\"RowID\":2,\"Count\":9" + version(v)}));
  heard.clear();
  // A field update: each row it touched, with the one version they share.
  EXPECT_TRUE(s.EngineUpdateField(0, "Count", "5", "Name", "'b'"));
  EXPECT_TRUE(s.EngineUpdateFieldIncrement(0, TID(3), "Count", 2));
  // Read from row 2 because row 3 has already moved on: the field update gave both rows w, then
  // the increment took row 3 to w + 1 and its Count from 5 to 7.
  const int64_t w = s.DB().ExecuteNoExceptionInt64("SELECT Version FROM Versioned WHERE ID=2");
  EXPECT_GT(w, v);
  EXPECT_EQ(heard, (std::vector<std::string>{"2:0:2:{\"RowID\":2,\"Count\":5" + version(w),
                                             "2:0:3:{\"RowID\":3,\"Count\":5" + version(w),
                                             "2:0:3:{\"RowID\":3,\"Count\":7" + version(w + 1)}));
  // A listener that fails does not undo the write, nor silence the others.
  s.ServiceContainer().RecordVersionSubscribe(
      [](TSQLOccasion, int, TID, const TJSONObjectDecoder&) { throw EORMException("down"); });
  heard.clear();
  EXPECT_EQ(s.EngineAdd(0, "{\"Name\":\"c\"}").Value, 4);
  // The first listener is still called once although the other one throws, and the count below
  // shows that the row was kept.
  EXPECT_EQ(heard.size(), 1u);
  EXPECT_EQ(s.DB().ExecuteNoExceptionInt64("SELECT count(*) FROM Versioned"), 4);
}

}  // namespace
}  // namespace kav
