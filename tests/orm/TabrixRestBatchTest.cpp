// Batches on engines that group: a storage that collects the deletes of a
// run still gets the references to its rows made coherent once the run is
// written; and the client-side batch text and results.
#include <gtest/gtest.h>

#include "tests/orm/TabrixRestORMTestSupport.h"

namespace kav {
namespace {

using namespace ormtest;

// Runs batches from both ends: a JSON array of verbs and rows executed by a server over storages
// the test owns a view of, and the client object that builds such text, sends it through a
// function and parses the answer. The grouping storage holds deletes back until the batch stops,
// so the first test can check results, references and remaining rows after the run. The last test
// joins both halves through an in-process transport. The enumerators serve as table indexes, so
// their order has to match the tables of Model().
enum : int { tSample, tRef, tGroup, tUser };

// Collects the deletes of a batch run, and deletes them when it stops.
class TGroupingStorage : public TMapStorage {
 public:
  using TMapStorage::TMapStorage;
  int Stops = 0;
  bool StartDeferredBatch(TSQLURIMethod Method, TSQLRestBatchOptions) override {
    // Only a DELETE run is grouped; for other verbs the false answer leaves the rows to the plain
    // TMapStorage path.
    fGrouping = Method == mDELETE;
    return fGrouping;
  }
  bool EngineDelete(int TableIndex, TID ID) override {
    if (!fGrouping) return TMapStorage::EngineDelete(TableIndex, ID);
    // A missing row has to be refused here, since a queued ID is already answered with true. This
    // is how ID 9 gets 304 while 1 and 2 get 200.
    if (!Row(ID.Value)) return false;
    fPending.push_back(ID);
    return true;
  }
  void InternalBatchStop() override {
    ++Stops;
    fGrouping = false;
    // The qualified call bypasses the override, so fPending does not grow while it is walked.
    // Clearing it afterwards keeps a later batch from deleting the same IDs again.
    for (TID id : fPending) TMapStorage::EngineDelete(tSample, id);
    fPending.clear();
  }

 private:
  bool fGrouping = false;
  std::vector<TID> fPending;
};

TEST(RestBatchGrouping, GroupedDeletesKeepReferencesCoherent) {
  TSQLRestServer server(&Model());
  auto sample = std::make_unique<TGroupingStorage>(tSample);
  // The raw pointer is taken before the move because the server then owns the storage.
  TGroupingStorage* samples = sample.get();
  server.SetTableStorage(tSample, std::move(sample));
  auto ref = std::make_unique<TMapStorage>(tRef);
  TMapStorage* refs = ref.get();
  server.SetTableStorage(tRef, std::move(ref));
  std::vector<int64_t> results;
  server.EngineBatchSend(-1, R"(["POST@ORMSample",{"Name":"a"},"POST@ORMSample",{"Name":"b"},
      "POST@ORMSample",{"Name":"c"},
      "POST@ORMRef",{"Sample":1,"Label":"by id"},"POST@ORMRef",{"Owner":128,"Label":"owned"},
      "POST@ORMRef",{"Sample":3,"Label":"kept"}])",
                         results);
  ASSERT_EQ(results, (std::vector<int64_t>{1, 2, 3, 1, 2, 3}));
  // The three deletes are one group (Owner 128 is (2 << 6) + 0: row 2 of
  // ORMSample); a missing row answers 304.
  server.EngineBatchSend(-1, R"(["DELETE@ORMSample",1,"DELETE@ORMSample",2,"DELETE@ORMSample",9])",
                         results);
  EXPECT_EQ(results, (std::vector<int64_t>{200, 200, 304}));
  // The earlier POST batch did not count: its start returned false, so no stop followed.
  EXPECT_EQ(samples->Stops, 1);
  EXPECT_EQ(samples->Rows.size(), 1u);
  ASSERT_EQ(refs->Rows.size(), 2u);  // the owned row went with its owner
  // Ref row 1 pointed at sample 1 through Sample, so it survives with the field reset to 0; row 3
  // still points at the remaining sample.
  EXPECT_EQ(refs->Rows[1]->GetFieldValue("Sample"), "0");
  EXPECT_EQ(refs->Rows[3]->GetFieldValue("Sample"), "3");
}

TEST(RestBatchClient, TextAndResults) {
  TSQLORMSample a;
  a.Name = "a\"q";
  TSQLORMSample b;
  b.SetID(TID(7));
  b.Name = "b";
  TSQLORMRef other;
  TSQLRestBatch any(Model(), nullptr, 100, {boInsertOrIgnore});
  // Accepted calls return the row's position in the batch; refused ones return -1 and leave no
  // trace in the body checked below.
  EXPECT_EQ(any.Add(a), 0);
  EXPECT_EQ(any.Update(b), 1);
  EXPECT_EQ(any.Delete(TSQLORMSample::StaticClassInfo(), TID(5)), 2);
  EXPECT_EQ(any.Delete(TSQLORMSample::StaticClassInfo(), TID(0)), -1);
  EXPECT_EQ(any.Update(a), -1);  // no ID
  EXPECT_EQ(any.URI(), "Batch");
  EXPECT_EQ(any.Body(),
            R"(["AUTOMATICTRANSACTIONPERROW",100,"OPTIONS",1,"POST@ORMSample",{"TimeD":0,"Name":"a\"q","Question":""},)"
            R"("PUT@ORMSample",{"RowID":7,"TimeD":0,"Name":"b","Question":""},"DELETE@ORMSample",5])");
  // With a class given, the table name appears once as the object key and verbs stand alone,
  // instead of "POST@ORMSample" per row.
  TSQLRestBatch one(Model(), &TSQLORMSample::StaticClassInfo());
  EXPECT_EQ(one.Add(b, true), 0);
  EXPECT_EQ(one.Add(other), -1);  // another table
  EXPECT_EQ(one.URI(), "ORMSample/Batch");
  EXPECT_EQ(one.Body(), R"({"ORMSample":["POST",{"RowID":7,"TimeD":0,"Name":"b","Question":""}]})");

  struct TCase {
    const char* answer;
    size_t count;
    bool ok;
    // "OK" stands for one 200 per sent row, so a count of 2 gives {200, 200}. A number list must
    // hold exactly as many entries as were sent.
    std::vector<int64_t> results;
  } cases[] = {
      {"[\"OK\"]", 2, true, {200, 200}},
      {" [12, 200,304] ", 3, true, {12, 200, 304}},
      {"[12,200]", 3, false, {}},
      {"[12,]", 2, false, {}},
      {"[1x]", 1, false, {}},
      {"[]", 0, true, {}},
      {"{\"errorCode\":500}", 1, false, {}},
  };
  for (const TCase& c : cases) {
    std::vector<int64_t> results;
    // A slice of a longer buffer: nothing after it is read.
    const std::string buffer = std::string(c.answer) + "9]";
    EXPECT_EQ(TSQLRestBatch::ParseResults(std::string_view(buffer).substr(0, strlen(c.answer)),
                                          c.count, results),
              c.ok)
        << c.answer;
    if (c.ok) EXPECT_EQ(results, c.results) << c.answer;
  }
}

TEST(RestBatchClient, SentToTheServerInProcess) {
  TSQLRestServer server(&Model());
  for (int t : {tSample, tRef}) server.SetTableStorage(t, std::make_unique<TMapStorage>(t));
  TSQLAccessRights rights;
  rights.POST.IncludeAll();
  rights.PUT.IncludeAll();
  rights.DELETE.IncludeAll();
  auto transport = [&](std::string_view uri, std::string_view body, RawUTF8& answer) {
    TSQLRestURIParams call;
    // The batch URI is relative to the model root, so "Batch" becomes "root/Batch".
    call.Init("root/" + RawUTF8(uri), "POST", {}, body);
    call.RestAccessRights = &rights;
    server.URI(call);
    answer = call.OutBody;
    return int(call.OutStatus);
  };
  TSQLRestBatch batch(Model());
  TSQLORMSample s;
  s.Name = "x";
  batch.Add(s);
  batch.Add(s);
  std::vector<int64_t> results;
  EXPECT_EQ(batch.Send(transport, results), 200);
  EXPECT_EQ(results, (std::vector<int64_t>{1, 2}));
  // Send empties the batch, which lets the same object be refilled for the next run.
  EXPECT_EQ(batch.Count(), 0);
  s.SetID(TID(1));
  batch.Update(s);
  batch.Delete(TSQLORMSample::StaticClassInfo(), TID(2));
  EXPECT_EQ(batch.Send(transport, results), 200);
  EXPECT_EQ(results, (std::vector<int64_t>{200, 200}));
  batch.Delete(TSQLORMSample::StaticClassInfo(), TID(2));
  EXPECT_EQ(batch.Send(transport, results), 200);
  EXPECT_EQ(results, (std::vector<int64_t>{304}));
  // The transport captured the rights by reference, so this applies to the next send: the request
  // fails as a whole and the earlier {304} is cleared from results.
  rights.DELETE = {};
  batch.Delete(TSQLORMSample::StaticClassInfo(), TID(1));
  EXPECT_EQ(batch.Send(transport, results), 500);
  EXPECT_TRUE(results.empty());
}

}  // namespace
}  // namespace kav
