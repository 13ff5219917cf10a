// The same ORM operations on both engines, the SQLite server and the
// full-memory server, answer alike: one table of cases run on each, their
// answers compared (the in-memory engine names the ID "RowID" in records).
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "orm/TabrixModel.h"
#include "storage/TabrixFullMemoryServer.h"
#include "storage/TabrixSQLite3.h"

namespace kav {
namespace {

// The record both engines store. Its fields take different paths: Name and Score travel in the
// JSON of add, modify and fetch, while Data goes through the blob calls and does not show in a
// fetched record.
class TSQLAlike : public TSQLRecord {
  KAV_CLASS(TSQLAlike, TSQLRecord, "StorageTest")
 public:
  RawUTF8 Name;
  int64_t Score = 0;
  TSQLRawBlob Data;
  static void Publish(TClassPublisher<TSQLAlike>& p) {
    p.Field("Name", &Self::Name).Field("Score", &Self::Score).Field("Data", &Self::Data);
  }
};

// Turns a yes/no result into text, because the case table compares nothing but text.
RawUTF8 Answer(bool ok) { return ok ? "true" : "false"; }

// The cases of one engine share its data and run in array order, so a case relies on the rows left
// by those before it. Inserting, removing or moving one changes the answers expected further down.
struct Case {
  const char* What;
  // Receives the engine as the common base class, so the same lambda runs unchanged on both.
  std::function<RawUTF8(TSQLRestServer&)> Run;
  const char* Expected;
};

TEST(EnginesAlike, OneTableOfCasesOnBothEngines) {
  const Case cases[] = {
      {"add",
       [](TSQLRestServer& s) {
         return Int64ToText(s.EngineAdd(0, "{\"Name\":\"a\",\"Score\":1}").Value);
       },
       "1"},
      {"add 2",
       [](TSQLRestServer& s) {
         return Int64ToText(s.EngineAdd(0, "{\"Name\":\"b\",\"Score\":2}").Value);
       },
       "2"},
      {"add with ID",
       [](TSQLRestServer& s) {
         // An ID given in the JSON is used as it stands, so the IDs jump from 2 to 10.
         return Int64ToText(s.EngineAdd(0, "{\"ID\":10,\"Name\":\"c\"}").Value);
       },
       "10"},
      {"add unknown field",
       [](TSQLRestServer& s) { return Int64ToText(s.EngineAdd(0, "{\"Nope\":1}").Value); }, "0"},
      {"add unknown field after known ones",
       [](TSQLRestServer& s) {
         // The known fields come first, so an engine that stored them before meeting the unknown
         // one would leave a partial row. The next case fetches ID 11, the one after 10, to see
         // that no such row exists.
         return Int64ToText(s.EngineAdd(0, "{\"Name\":\"z\",\"Score\":3,\"Nope\":1}").Value);
       },
       "0"},
      {"add nothing added", [](TSQLRestServer& s) { return s.EngineFetch(0, TID(11)); }, ""},
      {"add malformed",
       [](TSQLRestServer& s) { return Int64ToText(s.EngineAdd(0, "{\"Name\":").Value); }, "0"},
      {"fetch", [](TSQLRestServer& s) { return s.EngineFetch(0, TID(1)); },
       "{\"ID\":1,\"Name\":\"a\",\"Score\":1}"},
      {"fetch unknown", [](TSQLRestServer& s) { return s.EngineFetch(0, TID(99)); }, ""},
      {"fetch negative", [](TSQLRestServer& s) { return s.EngineFetch(0, TID(-1)); }, ""},
      {"modify",
       [](TSQLRestServer& s) { return Answer(s.EngineModify(0, TID(1), "{\"Name\":\"a2\"}")); },
       "true"},
      {"modify read", [](TSQLRestServer& s) { return s.EngineFetch(0, TID(1)); },
       "{\"ID\":1,\"Name\":\"a2\",\"Score\":1}"},
      {"modify unknown",
       [](TSQLRestServer& s) { return Answer(s.EngineModify(0, TID(99), "{\"Name\":\"x\"}")); },
       "false"},
      {"modify unknown field",
       [](TSQLRestServer& s) { return Answer(s.EngineModify(0, TID(1), "{\"Nope\":1}")); },
       "false"},
      {"modify unknown field after a known one",
       [](TSQLRestServer& s) {
         // Score 7 precedes the unknown field. The read that follows still expects Score 1, so a
         // refused change must leave the row wholly untouched.
         return Answer(s.EngineModify(0, TID(1), "{\"Score\":7,\"Nope\":1}"));
       },
       "false"},
      {"modify refused read", [](TSQLRestServer& s) { return s.EngineFetch(0, TID(1)); },
       "{\"ID\":1,\"Name\":\"a2\",\"Score\":1}"},
      {"field by ID",
       [](TSQLRestServer& s) { return Answer(s.EngineUpdateField(0, "Score", "5", "ID", "2")); },
       "true"},
      {"field by ID read", [](TSQLRestServer& s) { return s.EngineFetch(0, TID(2)); },
       "{\"ID\":2,\"Name\":\"b\",\"Score\":5}"},
      {"field by ID 0",
       [](TSQLRestServer& s) { return Answer(s.EngineUpdateField(0, "Score", "5", "RowID", "0")); },
       "false"},
      {"field unknown",
       [](TSQLRestServer& s) { return Answer(s.EngineUpdateField(0, "Nope", "5", "ID", "2")); },
       "false"},
      {"increment",
       [](TSQLRestServer& s) {
         // The earlier update by ID left Score at 5 in this row, so adding 3 gives the 8 read
         // next.
         return Answer(s.EngineUpdateFieldIncrement(0, TID(2), "Score", 3));
       },
       "true"},
      {"increment read", [](TSQLRestServer& s) { return s.EngineFetch(0, TID(2)); },
       "{\"ID\":2,\"Name\":\"b\",\"Score\":8}"},
      {"increment unknown",
       [](TSQLRestServer& s) {
         return Answer(s.EngineUpdateFieldIncrement(0, TID(99), "Score", 1));
       },
       "false"},
      {"blob store",
       [](TSQLRestServer& s) {
         // The explicit length of 2 is needed because the data starts with a zero byte: built from
         // the literal alone, the string would be empty.
         return Answer(s.EngineStoreBlob(0, TID(1), "Data", std::string("\0\1", 2)));
       },
       "true"},
      {"blob read",
       [](TSQLRestServer& s) {
         RawByteString b;
         s.EngineFetchBlob(0, TID(1), "Data", b);
         // The size stands for the content, since the zero byte would cut short a comparison with
         // a C string.
         return RawUTF8(std::to_string(b.size()));
       },
       "2"},
      {"blob not a blob",
       [](TSQLRestServer& s) {
         RawByteString b;
         // Row 1 exists, so the refusal comes from the field: Name is text and not a blob.
         return Answer(s.EngineFetchBlob(0, TID(1), "Name", b));
       },
       "false"},
      {"blob unknown ID",
       [](TSQLRestServer& s) { return Answer(s.EngineStoreBlob(0, TID(99), "Data", "x")); },
       "false"},
      {"delete", [](TSQLRestServer& s) { return Answer(s.EngineDelete(0, TID(10))); }, "true"},
      {"delete again", [](TSQLRestServer& s) { return Answer(s.EngineDelete(0, TID(10))); },
       "false"},
      {"delete many",
       [](TSQLRestServer& s) { return Answer(s.EngineDeleteMany(0, "ID=2", {TID(2)})); }, "true"},
      {"deleted", [](TSQLRestServer& s) { return s.EngineFetch(0, TID(2)); }, ""},
  };
  // Both servers receive the address of this model. It is declared before them, so it is destroyed
  // after them.
  TSQLModel model({&TSQLAlike::StaticClassInfo()});
  std::unique_ptr<TSQLRestServer> engines[2];
  // Held by its own type until the tables exist, then moved into the array of base pointers. The
  // in-memory server below is used without this step.
  auto sqlite = std::make_unique<TSQLRestServerDB>(&model);
  sqlite->CreateMissingTables();
  engines[0] = std::move(sqlite);
  engines[1] = std::make_unique<TSQLRestServerFullMemory>(&model);
  // An engine runs the whole table before the next one starts, which keeps the order of the cases
  // intact within it.
  for (int e = 0; e < 2; e++)
    for (const Case& c : cases) {
      RawUTF8 got = c.Run(*engines[e]);
      // Replaces the 8 characters of the quoted name and its colon. The shorter text put in cannot
      // match the search again, so the loop ends.
      for (size_t p; (p = got.find("\"RowID\":")) != RawUTF8::npos;) got.replace(p, 8, "\"ID\":");
      EXPECT_EQ(got, c.Expected) << (e ? "in memory: " : "SQLite: ") << c.What;
    }
}

}  // namespace
}  // namespace kav
