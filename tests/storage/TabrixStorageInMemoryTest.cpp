// In-memory tables: IDs and their look-up, unique fields, the SELECT subset,
// field updates, blobs, events of the lock, and the JSON and binary forms
// with their files (including damaged and foreign content).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "TempFolder.h"
#include "compress/KavLZStream.h"
#include "core/KavFileBuffer.h"
#include "core/KavResources.h"
#include "storage/TabrixSQLite3.h"

namespace kav {

class TSQLMemSample : public TSQLRecord {
  KAV_CLASS(TSQLMemSample, TSQLRecord, "Tests")
 public:
  RawUTF8 Name;
  int32_t Age = 0;
  TSQLRawBlob Data;
  static void Publish(TClassPublisher<TSQLMemSample>& p) {
    p.Field("Name", &Self::Name).Unique();
    p.Field("Age", &Self::Age);
    p.Field("Data", &Self::Data);
  }
};

class TSQLMemPlain : public TSQLRecord {
  KAV_CLASS(TSQLMemPlain, TSQLRecord, "Tests")
 public:
  RawUTF8 Text;
  int64_t Count = 0;
  static void Publish(TClassPublisher<TSQLMemPlain>& p) {
    p.Field("Text", &Self::Text);
    p.Field("Count", &Self::Count);
  }
};

class TSQLMemFTS : public TSQLRecordFTS4 {
  KAV_CLASS(TSQLMemFTS, TSQLRecordFTS4, "Tests")
 public:
  RawUTF8 Body;
  static void Publish(TClassPublisher<TSQLMemFTS>& p) { p.Field("Body", &Self::Body); }
};

namespace {

using Storage = TSQLRestStorageInMemory;

std::unique_ptr<Storage> NewSample(const std::string& file = {}, bool binary = false) {
  return std::make_unique<Storage>(TSQLMemSample::StaticClassInfo(), nullptr, file, binary);
}

TID Add(Storage& s, std::string_view json) { return s.EngineAdd(0, json); }

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), std::streamsize(data.size()));
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

TEST(InMemoryStorage, IDsAreAssignedForcedAndLookedUp) {
  auto s = NewSample();
  EXPECT_EQ(Add(*s, "{\"Name\":\"a\"}").Value, 1);
  EXPECT_EQ(Add(*s, "{\"ID\":10,\"Name\":\"b\"}").Value, 10);
  EXPECT_EQ(Add(*s, "{\"Name\":\"c\"}").Value, 11);
  // A forced ID already present raises in AddOne; through the engine it is a failed add.
  auto again = TSQLRecord::CreateInstanceOf(TSQLMemSample::StaticClassInfo());
  again->SetID(TID(10));
  EXPECT_THROW(s->AddOne(std::move(again), true, {}), EORMException);
  EXPECT_EQ(Add(*s, "{\"ID\":10,\"Name\":\"z\"}").Value, 0);
  auto zero = TSQLRecord::CreateInstanceOf(TSQLMemSample::StaticClassInfo());
  EXPECT_THROW(s->AddOne(std::move(zero), true, {}), EORMException);
  // A forced ID below the last one is sorted in.
  EXPECT_EQ(Add(*s, "{\"ID\":5,\"Name\":\"d\"}").Value, 5);
  std::vector<int64_t> ids;
  s->ForEach(false, [&](TSQLRecord& r, int) { ids.push_back(r.ID().Value); });
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 5, 10, 11}));
  EXPECT_EQ(s->Count(), 4);
  EXPECT_THROW(s->Items(4), EORMException);
  EXPECT_THROW(s->Items(-1), EORMException);
  EXPECT_EQ(s->Items(3).ID().Value, 11);
  // A table index that is not the storage's fails every operation.
  EXPECT_EQ(s->EngineAdd(1, "{\"Name\":\"x\"}").Value, 0);
  EXPECT_EQ(s->EngineFetch(1, TID(1)), "");
  EXPECT_FALSE(s->EngineDelete(1, TID(1)));
}

TEST(InMemoryStorage, IDToIndexScansUpToEightRowsAndSearchesAbove) {
  for (int rows : {8, 9, 100}) {
    auto s = NewSample();
    for (int i = 0; i < rows; i++)
      Add(*s, "{\"ID\":" + std::to_string(i * 3 + 2) + ",\"Name\":\"n" + std::to_string(i) + "\"}");
    for (int i = 0; i < rows; i++) {
      EXPECT_EQ(s->IDToIndex(TID(i * 3 + 2)), i) << rows;
      EXPECT_EQ(s->IDToIndex(TID(i * 3 + 3)), -1) << rows;
    }
    EXPECT_EQ(s->IDToIndex(TID(0)), -1);
    EXPECT_EQ(s->IDToIndex(TID(1)), -1);
  }
  // The search range narrowed from both ends: tables without gaps, with a
  // few, with one huge gap, each ID found at its row and every other missed.
  struct TLayout {
    const char* what;
    std::vector<int64_t> ids;
  };
  std::vector<TLayout> layouts = {{"no gap", {}}, {"holes", {}}, {"huge gap", {}}};
  for (int64_t i = 1; i <= 40; i++) {
    layouts[0].ids.push_back(i);
    if (i % 7 && i != 2) layouts[1].ids.push_back(i);
    layouts[2].ids.push_back(i <= 20 ? i : (int64_t(1) << 40) + i);
  }
  for (const TLayout& l : layouts) {
    auto s = NewSample();
    for (int64_t id : l.ids)
      Add(*s, "{\"ID\":" + std::to_string(id) + ",\"Name\":\"n" + std::to_string(id) + "\"}");
    auto expected = [&](int64_t id) {
      auto at = std::find(l.ids.begin(), l.ids.end(), id);
      return at == l.ids.end() ? -1 : int(at - l.ids.begin());
    };
    for (int64_t id : l.ids)
      for (int64_t probe : {id - 1, id, id + 1, id + 20})
        EXPECT_EQ(s->IDToIndex(TID(probe)), expected(probe)) << l.what << " " << probe;
    EXPECT_EQ(s->IDToIndex(TID((int64_t(1) << 40) + 20)), -1) << l.what;
  }
}

TEST(InMemoryStorage, UniqueFieldsRefuseDuplicatesInAnyCase) {
  auto s = NewSample();
  EXPECT_EQ(Add(*s, "{\"Name\":\"Alice\",\"Age\":1}").Value, 1);
  EXPECT_EQ(Add(*s, "{\"Name\":\"ALICE\"}").Value, 0);
  EXPECT_EQ(Add(*s, "{\"ID\":20,\"Name\":\"alice\"}").Value, 0);
  EXPECT_EQ(s->Count(), 1);
  EXPECT_EQ(Add(*s, "{\"Name\":\"Bob\"}").Value, 2);
  // A forced ID below the last checks the values too.
  EXPECT_EQ(Add(*s, "{\"ID\":1,\"Name\":\"bob\"}").Value, 0);
  // An update to another row's value fails and keeps the row whole.
  EXPECT_FALSE(s->EngineModify(0, TID(2), "{\"Name\":\"alice\",\"Age\":7}"));
  EXPECT_EQ(s->EngineFetch(0, TID(2)), "{\"RowID\":2,\"Name\":\"Bob\",\"Age\":0}");
  // Its own value (another case) is no duplicate.
  EXPECT_TRUE(s->EngineModify(0, TID(2), "{\"Name\":\"BOB\",\"Age\":7}"));
  EXPECT_EQ(s->SearchIndex("Name", "bob"), 1);
  EXPECT_EQ(s->SearchIndex("Name", "Bob2"), -1);
  // The old value is free again after an update, and after a delete.
  EXPECT_TRUE(s->EngineModify(0, TID(1), "{\"Name\":\"Carol\"}"));
  EXPECT_EQ(Add(*s, "{\"Name\":\"alice\"}").Value, 3);
  EXPECT_TRUE(s->EngineDelete(0, TID(3)));
  EXPECT_EQ(Add(*s, "{\"Name\":\"Alice\"}").Value, 3);
  for (int i = 0; i < 200; i++)  // the index grows past its first size
    ASSERT_GT(Add(*s, "{\"Name\":\"u" + std::to_string(i) + "\"}").Value, 0);
  EXPECT_EQ(Add(*s, "{\"Name\":\"U150\"}").Value, 0);
  EXPECT_EQ(s->SearchCount("Name", "u199"), 1);
}

TEST(InMemoryStorage, ModifyDeleteAndDeleteMany) {
  auto s = NewSample();
  for (int i = 1; i <= 5; i++) Add(*s, "{\"Name\":\"n" + std::to_string(i) + "\",\"Age\":" + std::to_string(i) + "}");
  EXPECT_FALSE(s->EngineModify(0, TID(-1), "{\"Age\":1}"));
  EXPECT_FALSE(s->EngineModify(0, TID(99), "{\"Age\":1}"));
  EXPECT_TRUE(s->EngineModify(0, TID(1), ""));
  EXPECT_FALSE(s->EngineModify(0, TID(1), "{\"Age\":"));  // malformed: nothing changes
  // An ID in the body does not move the row.
  EXPECT_TRUE(s->EngineModify(0, TID(1), "{\"ID\":77,\"Age\":42}"));
  EXPECT_EQ(s->EngineFetch(0, TID(1)), "{\"RowID\":1,\"Name\":\"n1\",\"Age\":42}");
  EXPECT_EQ(s->EngineFetch(0, TID(77)), "");
  EXPECT_FALSE(s->EngineDelete(0, TID(0)));
  EXPECT_FALSE(s->EngineDelete(0, TID(9)));
  // All or nothing, in any order of IDs.
  EXPECT_FALSE(s->EngineDeleteMany(0, "", {TID(2), TID(9)}));
  EXPECT_EQ(s->Count(), 5);
  EXPECT_TRUE(s->EngineDeleteMany(0, "", {TID(4), TID(2), TID(5)}));
  std::vector<int64_t> ids;
  s->ForEach(false, [&](TSQLRecord& r, int) { ids.push_back(r.ID().Value); });
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(Add(*s, "{\"Name\":\"n2\"}").Value, 4);  // the unique index was rebuilt
}

TEST(InMemoryStorage, FieldUpdatesIncrementsAndBlobs) {
  auto s = NewSample();
  Add(*s, "{\"Name\":\"a\",\"Age\":1}");
  Add(*s, "{\"Name\":\"b\",\"Age\":1}");
  Add(*s, "{\"Name\":\"c\",\"Age\":2}");
  // Every row of the WHERE value, set as given (quoted or raw).
  EXPECT_TRUE(s->EngineUpdateField(0, "Age", "5", "Age", "1"));
  EXPECT_EQ(s->SearchCount("Age", "5"), 2);
  EXPECT_TRUE(s->EngineUpdateField(0, "Name", "\"C\\u00e9\"", "ID", "3"));
  EXPECT_EQ(s->EngineFetch(0, TID(3)), "{\"RowID\":3,\"Name\":\"C\xc3\xa9\",\"Age\":2}");
  // A unique field is set on one row only, and never to another row's value.
  EXPECT_FALSE(s->EngineUpdateField(0, "Name", "\"x\"", "Age", "5"));
  EXPECT_FALSE(s->EngineUpdateField(0, "Name", "\"B\"", "RowID", "1"));
  EXPECT_TRUE(s->EngineUpdateField(0, "Name", "\"a2\"", "Name", "\"A\""));
  for (auto [set, where] : {std::pair{"Nope", "ID"}, {"Age", "Nope"}, {"ID", "ID"}})
    EXPECT_FALSE(s->EngineUpdateField(0, set, "1", where, "1")) << set << where;
  EXPECT_FALSE(s->EngineUpdateField(0, "Age", "1", "Age", "123"));  // no match
  EXPECT_FALSE(s->EngineUpdateField(0, "Age", "\"unterminated", "ID", "1"));
  // Increments: integers only, without overflow.
  EXPECT_TRUE(s->EngineUpdateFieldIncrement(0, TID(1), "Age", 10));
  EXPECT_EQ(s->SearchCount("Age", "15"), 1);
  EXPECT_FALSE(s->EngineUpdateFieldIncrement(0, TID(1), "Name", 1));
  EXPECT_FALSE(s->EngineUpdateFieldIncrement(0, TID(9), "Age", 1));
  EXPECT_TRUE(s->EngineUpdateFieldIncrement(0, TID(1), "Age", INT32_MAX - 15));
  // Blobs: only blob fields, known IDs.
  RawByteString blob;
  EXPECT_TRUE(s->EngineStoreBlob(0, TID(2), "Data", std::string_view("\0\x01\xff", 3)));
  EXPECT_TRUE(s->EngineFetchBlob(0, TID(2), "Data", blob));
  EXPECT_EQ(blob, std::string("\0\x01\xff", 3));
  EXPECT_FALSE(s->EngineFetchBlob(0, TID(9), "Data", blob));
  EXPECT_FALSE(s->EngineFetchBlob(0, TID(2), "Name", blob));
  EXPECT_FALSE(s->EngineStoreBlob(0, TID(9), "Data", "x"));
}

TEST(InMemoryStorage, SelectSubset) {
  auto s = NewSample();
  Add(*s, "{\"Name\":\"Ann\",\"Age\":30}");
  Add(*s, "{\"Name\":\"bob\",\"Age\":20}");
  Add(*s, "{\"Name\":\"Cid\",\"Age\":30}");
  Add(*s, "{\"Name\":\"Dan\",\"Age\":40}");
  s->EngineStoreBlob(0, TID(2), "Data", "xyz");
  struct Case {
    const char* SQL;
    const char* Expected;
    int64_t Rows;
  } cases[] = {
      {"SELECT COUNT(*) FROM MemSample", "[{\"Count(*)\":4}]\n", 1},
      {"select count(*) from memsample;", "[{\"Count(*)\":4}]\n", 1},
      {"SELECT RowID FROM MemSample LIMIT 1", "[{\"RowID\":1}]\n", 1},
      {"SELECT Count(*) FROM MemSample WHERE Name='BOB'", "[{\"Count(*)\":1}]\n", 1},
      {"SELECT Count(*) FROM MemSample WHERE Age=30", "[{\"Count(*)\":2}]\n", 1},
      {"SELECT Count(*) FROM MemSample WHERE Age<>30", "[{\"Count(*)\":2}]\n", 1},
      {"SELECT Count(*) FROM MemSample WHERE Age>30", "", 0},
      {"SELECT Max(Age) FROM MemSample", "[{\"Max()\":40}]\n", 1},
      {"SELECT Max(ID) FROM MemSample", "[{\"Max()\":4}]\n", 1},
      {"SELECT Min(Age) FROM MemSample", "", 0},
      {"SELECT Max(Age) FROM MemSample LIMIT 2", "", 0},
      {"SELECT ID,Name FROM MemSample LIMIT 2 OFFSET 1",
       "[\r\n{\"RowID\":2,\"Name\":\"bob\"},\r\n{\"RowID\":3,\"Name\":\"Cid\"}]\n", 2},
      {"SELECT Name FROM MemSample WHERE Age=30",
       "[\r\n{\"Name\":\"Ann\"},\r\n{\"Name\":\"Cid\"}]\n", 2},
      {"SELECT Name FROM MemSample WHERE Age=:(30): LIMIT 1 OFFSET 1",
       "[\r\n{\"Name\":\"Cid\"}]\n", 1},
      {"SELECT * FROM MemSample WHERE ID=3", "[\r\n{\"RowID\":3,\"Name\":\"Cid\",\"Age\":30}]\n",
       1},
      {"SELECT Name FROM MemSample WHERE ID IN (4,9,1) LIMIT 5",
       "[\r\n{\"Name\":\"Dan\"},\r\n{\"Name\":\"Ann\"}]\n", 2},
      {"SELECT Name FROM MemSample WHERE Data IS NOT NULL", "[\r\n{\"Name\":\"bob\"}]\n", 1},
      {"SELECT ID FROM MemSample WHERE Data IS NULL LIMIT 2",
       "[\r\n{\"RowID\":1},\r\n{\"RowID\":3}]\n", 2},
      {"SELECT Name FROM MemSample ORDER BY ID LIMIT 1", "[\r\n{\"Name\":\"Ann\"}]\n", 1},
      // No row: always the non-expanded layout with the column names.
      {"SELECT Name,Age FROM MemSample WHERE Name='nobody'",
       "{\"fieldCount\":2,\"values\":[\"Name\",\"Age\"],\"rowCount\":0}\n", 0},
      {"SELECT Name FROM MemSample LIMIT 0", "{\"fieldCount\":1,\"values\":[\"Name\"],\"rowCount\":0}\n",
       0},
      // Not handled here: empty.
      {"SELECT Name FROM MemSample WHERE Name LIKE 'A%'", "", 0},
      {"SELECT Name FROM MemSample WHERE Age=30 AND Name='Ann'", "", 0},
      {"SELECT Name FROM MemSample WHERE Age>30", "", 0},
      // One sort field, either direction, case-insensitive on text.
      {"SELECT Name FROM MemSample ORDER BY Name DESC LIMIT 2 OFFSET 1",
       "[\r\n{\"Name\":\"Cid\"},\r\n{\"Name\":\"bob\"}]\n", 2},
      {"SELECT Name FROM MemSample WHERE Age=30 ORDER BY Name DESC",
       "[\r\n{\"Name\":\"Cid\"},\r\n{\"Name\":\"Ann\"}]\n", 2},
      {"SELECT ID FROM MemSample ORDER BY RowID DESC LIMIT 1", "[\r\n{\"RowID\":4}]\n", 1},
      {"SELECT Name FROM MemSample ORDER BY Age,Name", "", 0},
      {"SELECT Name FROM Other", "", 0},
      {"SELECT Nope FROM MemSample", "", 0},
      {"SELECT Name FROM MemSample WHERE ID IN (1) OFFSET 1", "", 0},
      {"DELETE FROM MemSample", "", 0},
      {"SELECT Name FROM MemSample; DROP TABLE x", "", 0},
  };
  for (const Case& c : cases) {
    int64_t rows = -1;
    EXPECT_EQ(s->EngineSelect(c.SQL, true, &rows), c.Expected) << c.SQL;
    EXPECT_EQ(rows, c.Rows) << c.SQL;
  }
  // The statement is a slice: no terminating zero needed.
  std::string padded = "SELECT Count(*) FROM MemSampleXYZ";
  EXPECT_EQ(s->EngineSelect(std::string_view(padded).substr(0, padded.size() - 3), true),
            "[{\"Count(*)\":4}]\n");
  auto empty = NewSample();
  EXPECT_EQ(empty->EngineSelect("SELECT RowID FROM MemSample LIMIT 1", true),
            "{\"fieldCount\":1,\"values\":[\"RowID\"]}\n");
}

TEST(InMemoryStorage, VirtualTablesAndLockMisuseAreRefused) {
  EXPECT_THROW(Storage(TSQLMemFTS::StaticClassInfo(), nullptr), EModelException);
  auto s = NewSample();
  EXPECT_THROW(s->StorageUnLock(), EORMException);
  s->StorageLock(false);
  s->StorageLock(true);
  EXPECT_EQ(s->StorageLockDepth(), 2);
  std::thread other([&] { EXPECT_THROW(s->StorageUnLock(), EORMException); });
  other.join();
  s->StorageUnLock();
  s->StorageUnLock();
  EXPECT_THROW(s->StorageUnLock(), EORMException);
}

TEST(InMemoryStorage, JSONFormAndFile) {
  TempFolder dir;
  const std::string file = dir.File("sample.json");
  {
    auto s = NewSample(file);
    EXPECT_FALSE(s->Modified());
    Add(*s, "{\"Name\":\"a\",\"Age\":1}");
    Add(*s, "{\"Name\":\"b\\\"q\",\"Age\":2}");
    EXPECT_TRUE(s->Modified());
    EXPECT_EQ(s->SaveToJSON(true),
              "[\r\n{\"RowID\":1,\"Name\":\"a\",\"Age\":1,\"Data\":null},\r\n"
              "{\"RowID\":2,\"Name\":\"b\\\"q\",\"Age\":2,\"Data\":null}]\n");
    EXPECT_TRUE(s->UpdateFile());
    EXPECT_FALSE(s->Modified());
  }
  {
    auto s = NewSample(file);
    EXPECT_EQ(s->Count(), 2);
    EXPECT_EQ(s->EngineFetch(0, TID(2)), "{\"RowID\":2,\"Name\":\"b\\\"q\",\"Age\":2}");
    EXPECT_FALSE(s->Modified());
    // Out of order rows load sorted; a repeated ID loads nothing.
    EXPECT_TRUE(s->LoadFromJSON("[{\"RowID\":9,\"Name\":\"x\"},{\"RowID\":3,\"Name\":\"y\"}]"));
    EXPECT_EQ(s->Items(0).ID().Value, 3);
    EXPECT_FALSE(s->LoadFromJSON("[{\"RowID\":3,\"Name\":\"x\"},{\"RowID\":3,\"Name\":\"y\"}]"));
    EXPECT_FALSE(s->LoadFromJSON("[{\"Name\":\"no id\"}]"));
    EXPECT_FALSE(s->LoadFromJSON("[{\"RowID\":1,"));
    EXPECT_EQ(s->Count(), 2);
    EXPECT_TRUE(s->LoadFromJSON("[]"));
    EXPECT_EQ(s->Count(), 0);
    // An empty table deletes its file.
    s->SetFileName(file + ".x");
    s->SetFileName(file);
    EXPECT_TRUE(s->Modified());
    EXPECT_TRUE(s->UpdateFile());
    EXPECT_FALSE(Exists(file));
  }
  // A file that does not load is never taken for an empty table.
  WriteFile(file, "[{\"RowID\":1,\"Name\":\"cut");
  EXPECT_THROW(NewSample(file), EORMException);
  EXPECT_EQ(ReadFile(file), "[{\"RowID\":1,\"Name\":\"cut");
  // A failed write keeps the table modified.
  auto s = NewSample(dir.File("missing/sample.json"));
  Add(*s, "{\"Name\":\"a\"}");
  EXPECT_FALSE(s->UpdateFile());
  EXPECT_TRUE(s->Modified());
}

TEST(InMemoryStorage, BinaryDumpLayoutsAndDamage) {
  TempFolder dir;
  auto s = NewSample();
  for (int64_t id : {1, 2, 3}) Add(*s, "{\"ID\":" + std::to_string(id) + ",\"Name\":\"n" + std::to_string(id) + "\",\"Age\":5}");
  s->EngineStoreBlob(0, TID(2), "Data", "blob");
  // The IDs after the header: the 32-bit sorted layout.
  auto layoutOf = [](const RawByteString& dump, size_t headerSize) {
    RawByteString content;
    EXPECT_TRUE(KavLZStreamRead(dump, KAVLZ_MAGIC_MEMSTORAGE, content));
    return uint8_t(content[headerSize + 1]);  // after the count byte
  };
  TMemoryStream headerStream;
  {
    TFileBufferWriter w(headerStream);
    w.Write(std::string_view{});
    TSQLRecord::RecordPropsOf<TSQLMemSample>().SaveBinaryHeader(w);
    w.Flush();
  }
  const size_t header = size_t(headerStream.Size());
  RawByteString small = s->SaveToBinary();
  EXPECT_EQ(layoutOf(small, header), wkSorted);
  // The sorted layout holds signed 32-bit IDs: a larger last ID takes the
  // 64-bit layout, and every dump loads back the same rows.
  struct TLast {
    int64_t id;
    uint8_t layout;
  } lasts[] = {{INT32_MAX, wkSorted},
               {int64_t(INT32_MAX) + 1, wkFakeMarker},
               {UINT32_MAX, wkFakeMarker},
               {(int64_t(1) << 32) + 1, wkFakeMarker}};
  for (const TLast& last : lasts) {
    auto big = NewSample();
    for (int64_t id : {int64_t(1), int64_t(2), last.id})
      Add(*big, "{\"ID\":" + std::to_string(id) + ",\"Name\":\"n" + std::to_string(id) + "\"}");
    RawByteString large = big->SaveToBinary();
    EXPECT_EQ(layoutOf(large, header), last.layout) << last.id;
    auto back = NewSample();
    ASSERT_TRUE(back->LoadFromBinary(large)) << last.id;
    EXPECT_EQ(back->SaveToJSON(true), big->SaveToJSON(true)) << last.id;
    EXPECT_FALSE(back->Modified());
  }
  {
    auto back = NewSample();
    ASSERT_TRUE(back->LoadFromBinary(small));
    EXPECT_EQ(back->SaveToJSON(true), s->SaveToJSON(true));
    EXPECT_FALSE(back->Modified());
  }
  // A dump of another class, and every truncation of a dump, load nothing.
  auto plain = std::make_unique<Storage>(TSQLMemPlain::StaticClassInfo(), nullptr);
  EXPECT_FALSE(plain->LoadFromBinary(small));
  auto target = NewSample();
  Add(*target, "{\"Name\":\"kept\"}");
  // (The trailer only repeats the size: the content is whole without it.)
  for (size_t n = 0; n < small.size() - KAVLZ_STREAM_TRAILER_SIZE; n++)
    ASSERT_FALSE(target->LoadFromBinary(std::string_view(small).substr(0, n))) << n;
  EXPECT_EQ(target->Count(), 1);
  RawByteString flipped = small;
  flipped[flipped.size() / 2] ^= 0x20;
  EXPECT_FALSE(target->LoadFromBinary(flipped));
  EXPECT_EQ(target->Count(), 1);
  // The binary file round trip.
  const std::string file = dir.File("sample.data");
  {
    auto f = NewSample(file, true);
    for (int i = 0; i < 1000; i++) Add(*f, "{\"Name\":\"name" + std::to_string(i) + "\",\"Age\":7}");
    EXPECT_TRUE(f->UpdateFile());
  }
  auto f = NewSample(file, true);
  EXPECT_EQ(f->Count(), 1000);
  EXPECT_EQ(f->SearchIndex("Name", "NAME999"), 999);
  WriteFile(file, "not a dump");
  EXPECT_THROW(NewSample(file, true), EORMException);
}

TEST(InMemoryStorage, ResourcesAreFoundByName) {
  static const char json[] = "[{\"RowID\":4,\"Name\":\"embedded\",\"Age\":3}]";
  RegisterResource("TSQLMemSample", json);
  auto s = NewSample();
  s->LoadFromResource();
  EXPECT_EQ(s->EngineFetch(0, TID(4)), "{\"RowID\":4,\"Name\":\"embedded\",\"Age\":3}");
  static std::string dump = s->SaveToBinary();
  RegisterResource("SampleDump", dump);
  auto b = NewSample();
  b->LoadFromResource("sampledump");
  EXPECT_EQ(b->Count(), 1);
  EXPECT_THROW(b->LoadFromResource("NoSuchBlob"), EORMException);
  // A file compiled in by the build (tabrix_embed_resource).
  b->LoadFromResource("MemSampleFile");
  EXPECT_EQ(b->EngineFetch(0, TID(7)), "{\"RowID\":7,\"Name\":\"from a file\",\"Age\":70}");
  RegisterResource("Broken", "[{");
  EXPECT_THROW(b->LoadFromResource("Broken"), EORMException);
}

}  // namespace
}  // namespace kav
