// Batches through URI on both engines (the SQLite server, whose additions
// are grouped into multi-row INSERTs, and the full-memory server, whose
// tables are static storages): the answers, the malformed bodies, the rights
// and hooks each command passes, automatic transactions and what a failing
// batch leaves behind.
#include <gtest/gtest.h>

#include <thread>

#include "TempFolder.h"
#include "storage/TabrixFullMemoryServer.h"
#include "storage/TabrixSQLite3.h"
#include "tests/orm/TabrixRestORMTestSupport.h"

namespace kav {
namespace {

using namespace ormtest;

enum : int { tSample, tRef, tGroup, tUser };

TSQLAccessRights AllRights() {
  TSQLAccessRights r;
  r.GET.IncludeAll();
  r.POST.IncludeAll();
  r.PUT.IncludeAll();
  r.DELETE.IncludeAll();
  return r;
}

// A server whose update veto the test sets.
template <class TServer>
class TVetoServer : public TServer {
 public:
  using TServer::TServer;
  std::function<bool(int, TID, TSQLEvent)> Veto;
  bool RecordCanBeUpdated(int TableIndex, TID ID, TSQLEvent Action, RawUTF8* ErrorMsg) override {
    if (Veto && Veto(TableIndex, ID, Action)) {
      if (ErrorMsg) *ErrorMsg = "vetoed";
      return false;
    }
    return true;
  }
};

enum class TEngine { SQLite, Memory };

class RestBatch : public ::testing::TestWithParam<TEngine> {
 protected:
  RestBatch() {
    Rights = AllRights();
    if (GetParam() == TEngine::SQLite) {
      auto s = std::make_unique<TVetoServer<TSQLRestServerDB>>(&Model(), fDir.File("batch.db3"));
      s->CreateMissingTables(0, {itoNoAutoCreateGroups, itoNoAutoCreateUsers});
      fVeto = &s->Veto;
      fServer = std::move(s);
    } else {
      auto s = std::make_unique<TVetoServer<TSQLRestServerFullMemory>>(&Model());
      fVeto = &s->Veto;
      fServer = std::move(s);
    }
  }
  TSQLRestURIParams Call(std::string_view method, std::string_view url, std::string_view body,
                         const TSQLAccessRights* rights = nullptr) {
    TSQLRestURIParams call;
    call.Init(url, method, {}, body);
    call.RestAccessRights = rights ? rights : &Rights;
    fServer->URI(call);
    return call;
  }
  RawUTF8 Fetch(int64_t id) { return fServer->EngineFetch(tSample, TID(id)); }
  int64_t Rows() { return fServer->TableRowCount(tSample); }
  TSQLRestServer& S() { return *fServer; }

  TSQLAccessRights Rights;
  std::function<bool(int, TID, TSQLEvent)>* fVeto = nullptr;
  TempFolder fDir;
  std::unique_ptr<TSQLRestServer> fServer;
};

TEST_P(RestBatch, AnswersOfEveryShape) {
  struct TCase {
    const char* url;
    const char* body;
    uint32_t status;
    const char* answer;  // the body, or a text the error answer holds
  } cases[] = {
      {"root/Batch", R"(["POST@ORMSample",{"Name":"a"},"POST@ORMSample",{"Name":"b"}])", 200,
       "[1,2]"},
      {"root/Batch", R"(["DELETE@ORMSample",5])", 200, "[304]"},
      {"root/Batch", R"(["PUT@ORMSample",{"ID":1,"Name":"x"}])", 200, "[\"OK\"]"},
      {"root/Batch", R"(["put@ormsample",{"RowID":2,"Name":"y"},"DELETE@ORMSample",9])", 200,
       "[200,304]"},
      // An add whose new ID is 200 is answered as such, never as ["OK"].
      {"root/Batch", R"(["PUT@ORMSample",{"ID":1,"Name":"z"},"POST@ORMSample",{"ID":200}])", 200,
       "[200,200]"},
      {"root/Batch", R"(["POST@ORMSample",{"ID":199,"Name":"c"}])", 200, "[199]"},
      // The object form on a table URI, and the leading pairs.
      {"root/ORMSample/Batch",
       R"( {"ormsample" : ["AUTOMATICTRANSACTIONPERROW",10,"OPTIONS",0,"POST",{"Name":"d"},"DELETE",199]} )",
       200, "[201,200]"},
      {"root/ORMSample/Batch", R"({"ORMSample":["SIMPLE",[1234,"s","q"]]})", 200,
       "[202]"},
      // Malformed bodies and unknown names.
      {"root/Batch", "", 500, "EngineBatchSend(,\\\"\\\")"},
      {"root/Batch", R"({"ORMSample":[]})", 500, "Missing ["},
      {"root/Batch", R"(["POST",{"Name":"a"}])", 500, "\\\"..@Table\\\" expected"},
      {"root/Batch", R"(["POST@Nope",{"Name":"a"}])", 500, "EngineBatchSend: Unknown Nope"},
      {"root/Batch", R"(["GET@ORMSample",1])", 500, "Unknown \\\"GET\\\" method"},
      {"root/Batch", R"(["POST@ORMSample",[1]])", 500, "Wrong POST"},
      {"root/Batch", R"(["PUT@ORMSample",{"Name":"a"}])", 500, "Wrong PUT"},
      {"root/Batch", R"(["PUT@ORMSample",{"ID":0,"Name":"a"}])", 500, "Wrong PUT"},
      {"root/Batch", R"(["DELETE@ORMSample","1"])", 500, "Wrong DELETE"},
      {"root/Batch", R"(["DELETE@ORMSample",-1])", 500, "Wrong DELETE"},
      {"root/Batch", R"(["SIMPLE@ORMSample",["a"]])", 500, "Wrong SIMPLE"},
      {"root/Batch", R"(["POST@ORMSample",{"Nope":1}])", 500, "POST impossible: Unknown field"},
      {"root/Batch", R"(["POST@ORMSample",{"Name":"a"})", 500, "Wrong POST"},
      {"root/Batch", R"(["POST@ORMSample"])", 500, "Missing CMD"},
      {"root/ORMSample/Batch", R"(["POST",{"Name":"a"}])", 500, "Missing {"},
      {"root/ORMSample/Batch", R"({"Other":["POST",{"Name":"a"}]})", 500,
       "Wrong \\\"Table\\\":\\\"Other\\\""},
      {"root/ORMSample/Batch", R"({"ORMSample":["DELETE",1])", 500, "ORMSample Truncated"},
      {"root/ORMSample/Batch", R"({"ORMSample":["DELETE",1]])", 500, "Missing }"},
  };
  for (const TCase& c : cases) {
    TSQLRestURIParams r = Call("POST", c.url, c.body);
    EXPECT_EQ(r.OutStatus, c.status) << c.body << " " << r.OutBody;
    if (c.status == 200)
      EXPECT_EQ(r.OutBody, c.answer) << c.body;
    else
      EXPECT_NE(r.OutBody.find(c.answer), RawUTF8::npos) << c.body << " " << r.OutBody;
  }
  EXPECT_NE(Call("POST", "root/Batch", R"(["POST@Nope",{}])").OutBody.find("did break  BATCH"),
            RawUTF8::npos);
  EXPECT_NE(Call("POST", "root/ORMSample/Batch", "[").OutBody.find("did break TSQLORMSample"),
            RawUTF8::npos);
  TSQLRestURIParams get = Call("GET", "root/Batch", {});
  EXPECT_EQ(get.OutStatus, 400u);
  EXPECT_NE(get.OutBody.find("PUT/POST only"), RawUTF8::npos);
  EXPECT_EQ(Call("PUT", "root/Batch", R"(["DELETE@ORMSample",2])").OutBody, "[\"OK\"]");
  // What the batches above left.
  EXPECT_NE(Fetch(1).find("\"Name\":\"z\""), RawUTF8::npos) << Fetch(1);
  EXPECT_EQ(Fetch(2), "");
  EXPECT_NE(Fetch(200).find("ID\":200,"), RawUTF8::npos);
  EXPECT_NE(Fetch(202).find("\"Name\":\"s\""), RawUTF8::npos);
}

TEST_P(RestBatch, TheBodyIsASliceReadToItsEnd) {
  // The batch text is given by length: what follows it in memory is not read.
  const std::string buffer = R"(["DELETE@ORMSample",1]["POST@ORMSample",{"Name":"x"}])";
  std::vector<int64_t> results;
  EXPECT_EQ(S().EngineBatchSend(-1, std::string_view(buffer).substr(0, 22), results), 200u);
  EXPECT_EQ(results, std::vector<int64_t>{304});
  EXPECT_THROW(S().EngineBatchSend(-1, std::string_view(buffer).substr(0, 21), results),
               EORMException);
  EXPECT_EQ(Rows(), 0);
}

TEST_P(RestBatch, EachCommandPassesTheChecksOfItsSingleWrite) {
  ASSERT_EQ(Call("POST", "root/Batch", R"(["POST@ORMSample",{"Name":"a"},"POST@ORMSample",{"Name":"b"}])")
                .OutBody,
            "[1,2]");
  TSQLAccessRights postOnly;
  postOnly.POST.Include(tSample);
  struct TCase {
    const char* body;
    const char* error;
  } refused[] = {
      {R"(["PUT@ORMSample",{"ID":1,"Name":"x"}])", "PUT/Update not allowed on ORMSample"},
      {R"(["DELETE@ORMSample",1])", "DELETE not allowed on ORMSample"},
      {R"(["POST@ORMRef",{"Label":"x"}])", "POST/Add not allowed on ORMRef"},
      // Replacing rows is an update: the POST right alone does not allow it.
      {R"(["OPTIONS",2,"POST@ORMSample",{"ID":1,"Name":"replaced"}])",
       "POST/Add not allowed on ORMSample"},
      {R"(["OPTIONS",2,"SIMPLE@ORMSample",[null,"replaced","q"]])",
       "SIMPLE/Add not allowed on ORMSample"},
  };
  for (const TCase& c : refused) {
    TSQLRestURIParams r = Call("POST", "root/Batch", c.body, &postOnly);
    EXPECT_EQ(r.OutStatus, 500u) << c.body;
    EXPECT_NE(r.OutBody.find(c.error), RawUTF8::npos) << c.body << " " << r.OutBody;
  }
  EXPECT_EQ(Call("POST", "root/Batch", R"(["POST@ORMSample",{"Name":"c"}])", &postOnly).OutBody,
            "[3]");
  // The update veto holds for batch updates as for single ones, and for
  // replacing adds.
  *fVeto = [](int, TID id, TSQLEvent e) { return e == seUpdate && id.Value == 1; };
  struct TVeto {
    const char* body;
    const char* error;
  } vetoed[] = {
      {R"(["PUT@ORMSample",{"ID":1,"Name":"x"}])", "PUT impossible: vetoed"},
      {R"(["OPTIONS",2,"POST@ORMSample",{"ID":1,"Name":"x"}])", "POST impossible: vetoed"},
  };
  for (const TVeto& c : vetoed) {
    TSQLRestURIParams r = Call("POST", "root/Batch", c.body);
    EXPECT_EQ(r.OutStatus, 500u) << c.body;
    EXPECT_NE(r.OutBody.find(c.error), RawUTF8::npos) << c.body << " " << r.OutBody;
  }
  EXPECT_NE(Fetch(1).find("\"Name\":\"a\""), RawUTF8::npos);
  *fVeto = [](int, TID, TSQLEvent e) { return e == seDelete; };
  TSQLRestURIParams r = Call("POST", "root/Batch", R"(["DELETE@ORMSample",2])");
  EXPECT_NE(r.OutBody.find("DELETE impossible: \\\"vetoed\\\""), RawUTF8::npos) << r.OutBody;
  *fVeto = [](int, TID, TSQLEvent e) { return e == seAdd; };
  r = Call("POST", "root/Batch", R"(["SIMPLE@ORMSample",[null,"n","q"]])");
  EXPECT_NE(r.OutBody.find("SIMPLE/Add impossible: vetoed"), RawUTF8::npos) << r.OutBody;
  *fVeto = nullptr;
  EXPECT_EQ(Rows(), 3);
  // With the PUT right, replacing is allowed.
  EXPECT_EQ(Call("POST", "root/Batch", R"(["OPTIONS",2,"POST@ORMSample",{"ID":1,"Name":"r"}])")
                .OutStatus,
            200u);
}

TEST_P(RestBatch, AutomaticTransactionsCommitEveryNRowsAndRollBackTheLast) {
  // Five adds, two per transaction: the fifth fails (its ID exists), so
  // rows 3 and 4 ... stay committed while row 5's transaction goes.
  ASSERT_EQ(Call("POST", "root/Batch", R"(["POST@ORMSample",{"ID":50,"Name":"old"}])").OutBody,
            "[50]");
  const char* body = R"(["AUTOMATICTRANSACTIONPERROW",2,
    "POST@ORMSample",{"ID":1,"Name":"r1"},"POST@ORMSample",{"ID":2,"Name":"r2"},
    "POST@ORMSample",{"ID":3,"Name":"r3"},"POST@ORMSample",{"ID":4,"Name":"r4"},
    "POST@ORMSample",{"ID":50,"Name":"dup"},"DELETE@ORMSample",4,"POST@ORMSample",{"ID":6}])";
  TSQLRestURIParams r = Call("POST", "root/Batch", body);
  if (GetParam() == TEngine::SQLite) {
    EXPECT_EQ(r.OutStatus, 500u) << r.OutBody;
    // rows 1..4 committed in two transactions; the third (the duplicate,
    // the delete of 4 and row 6) rolled back whole
    EXPECT_EQ(Rows(), 5);
    EXPECT_NE(Fetch(4), "");
    EXPECT_EQ(Fetch(6), "");
    EXPECT_NE(Fetch(50).find("old"), RawUTF8::npos);
  } else {
    // The in-memory engine refuses the duplicate as a failed add (ID 0).
    EXPECT_EQ(r.OutStatus, 200u);
    EXPECT_EQ(r.OutBody, "[1,2,3,4,0,200,6]");
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, RestBatch, ::testing::Values(TEngine::SQLite, TEngine::Memory));

// -- the SQLite engine's deferred additions ------------------------------------

class SQLiteBatch : public ::testing::Test {
 protected:
  SQLiteBatch() {
    fServer = std::make_unique<TSQLRestServerDB>(&Model(), fDir.File("batch.db3"));
    fServer->CreateMissingTables(0, {itoNoAutoCreateGroups, itoNoAutoCreateUsers});
  }
  TSQLRestServerDB& S() { return *fServer; }
  int64_t Count(const char* sql) { return S().DB().ExecuteNoExceptionInt64(sql); }
  std::vector<int64_t> Batch(const RawUTF8& body) {
    std::vector<int64_t> results;
    S().EngineBatchSend(-1, body, results);
    return results;
  }
  // A batch of n adds to ORMSample with the three simple fields.
  static RawUTF8 Adds(int n, const char* name = "n") {
    RawUTF8 body = "[";
    for (int i = 0; i < n; ++i)
      body += FormatUTF8("\"POST@ORMSample\",{\"TimeD\":%,\"Name\":\"%\",\"Question\":\"q\"},",
                         {int64_t(i), name});
    body.back() = ']';
    return body;
  }
  TempFolder fDir;
  std::unique_ptr<TSQLRestServerDB> fServer;
};

TEST_F(SQLiteBatch, AdditionsGetTheirIDsBeforeAnythingIsWritten) {
  ASSERT_TRUE(S().StartDeferredBatch(mPOST, {}));
  EXPECT_THROW(S().StartDeferredBatch(mPOST, {}), EORMException);
  EXPECT_FALSE(S().StartDeferredBatch(mPUT, {}));
  EXPECT_EQ(S().EngineAdd(tSample, "{\"Name\":\"a\"}").Value, 1);
  EXPECT_EQ(S().EngineAdd(tSample, "{\"ID\":10,\"Name\":\"b\"}").Value, 10);
  EXPECT_EQ(S().EngineAdd(tSample, "{\"Question\":\"c\"}").Value, 11);
  EXPECT_EQ(S().EngineAdd(tSample, " ").Value, 0);
  EXPECT_EQ(S().EngineAdd(tRef, "{\"Label\":\"other table\"}").Value, 0);
  // Another thread's addition is not taken into the run.
  int64_t other = 0;
  std::thread([&] { other = S().EngineAdd(tRef, "{\"Label\":\"t\"}").Value; }).join();
  EXPECT_EQ(other, 1);
  EXPECT_EQ(Count("SELECT count(*) FROM ORMSample"), 0);
  S().InternalBatchStop();
  EXPECT_EQ(Count("SELECT count(*) FROM ORMSample"), 3);
  EXPECT_NE(S().EngineFetch(tSample, TID(11)).find("\"Question\":\"c\""), RawUTF8::npos);
  EXPECT_THROW(S().InternalBatchStop(), EORMException);
  // The base engine groups nothing.
  TSQLRest base;
  EXPECT_FALSE(base.StartDeferredBatch(mPOST, {}));
  EXPECT_THROW(base.InternalBatchStop(), EORMException);
}

TEST_F(SQLiteBatch, GroupsAtTheBoundValueLimit) {
  // RowID and three fields: 125 rows fill the 500 values of one statement,
  // 126 need a second one; field sets that change start new groups.
  for (int n : {124, 125, 126, 251}) {
    S().DB().Execute("DELETE FROM ORMSample");
    const std::vector<int64_t> ids = Batch(Adds(n));
    ASSERT_EQ(ids.size(), size_t(n));
    EXPECT_EQ(ids.back() - ids.front(), n - 1);
    EXPECT_EQ(Count("SELECT count(*) FROM ORMSample"), n);
    EXPECT_EQ(Count("SELECT count(*) FROM ORMSample WHERE TimeD=RowID-(SELECT min(RowID) FROM "
                    "ORMSample)"),
              n);
  }
  const std::vector<int64_t> ids = Batch(
      R"(["POST@ORMSample",{"Name":"a"},"POST@ORMSample",{"Name":"b","Question":"q"},
          "POST@ORMSample",{"name":"c"},"POST@ORMSample",{"Name":"d"}])");
  ASSERT_EQ(ids.size(), 4u);
  std::vector<RawUTF8> names;
  S().DB().Execute(FormatUTF8("SELECT Name FROM ORMSample WHERE RowID>=% ORDER BY RowID", {ids[0]}),
                   names);
  EXPECT_EQ(names, (std::vector<RawUTF8>{"a", "b", "c", "d"}));
}

TEST_F(SQLiteBatch, IDsNeverComeBackAfterTheHighestRowsWentAndFailuresGiveNone) {
  EXPECT_EQ(Batch(Adds(3)), (std::vector<int64_t>{1, 2, 3}));
  S().DB().Execute("DELETE FROM ORMSample WHERE RowID=3");
  // AUTOINCREMENT: the counter, not the largest row, seeds the next IDs.
  EXPECT_EQ(Batch(Adds(2)), (std::vector<int64_t>{4, 5}));
  EXPECT_EQ(S().EngineAdd(tSample, "{\"Name\":\"single\"}").Value, 6);
  // A table that cannot be read: no ID handed out, nothing overwritten.
  S().DB().Execute("ALTER TABLE ORMRef RENAME TO Gone");
  EXPECT_EQ(S().TableMaxID(tRef).Value, -1);
  EXPECT_EQ(S().TableMaxID(7).Value, 0);
  EXPECT_EQ(Batch(R"(["POST@ORMRef",{"Label":"a"},"POST@ORMRef",{"Label":"b"}])"),
            (std::vector<int64_t>{0, 0}));
}

TEST_F(SQLiteBatch, AFailingGroupLeavesNoneOfTheRunAndIsReported) {
  EXPECT_EQ(Batch(Adds(2)), (std::vector<int64_t>{1, 2}));
  // 300 rows make three groups, the last row collides: no row of the run stays.
  RawUTF8 body = Adds(300);
  body.back() = ',';
  body += "\"POST@ORMSample\",{\"ID\":2,\"Name\":\"dup\"}]";
  EXPECT_THROW(Batch(body), EKavException);
  EXPECT_EQ(Count("SELECT count(*) FROM ORMSample"), 2);
  // A group of one value that fails is raised too, not answered with its ID.
  EXPECT_THROW(Batch(R"(["POST@ORMSample",{"ID":1},"POST@ORMRef",{"Label":"x"}])"), EKavException);
  EXPECT_EQ(Count("SELECT count(*) FROM ORMRef"), 0);
  // After the failures the engine serves the next batch.
  EXPECT_EQ(Batch(Adds(2)).size(), 2u);
  EXPECT_EQ(Count("SELECT count(*) FROM ORMSample"), 4);
}

TEST_F(SQLiteBatch, OptionsIgnoreOrReplaceCollidingRows) {
  EXPECT_EQ(Batch(Adds(2, "old")), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(Batch(R"(["OPTIONS",1,"POST@ORMSample",{"ID":1,"Name":"new"},
                      "POST@ORMSample",{"ID":3,"Name":"new"}])"),
            (std::vector<int64_t>{1, 3}));
  EXPECT_NE(S().EngineFetch(tSample, TID(1)).find("old"), RawUTF8::npos);
  EXPECT_EQ(Batch(R"(["OPTIONS",2,"POST@ORMSample",{"ID":1,"Name":"new"},
                      "POST@ORMSample",{"ID":4,"Name":"new"}])"),
            (std::vector<int64_t>{1, 4}));
  EXPECT_NE(S().EngineFetch(tSample, TID(1)).find("new"), RawUTF8::npos);
}

TEST_F(SQLiteBatch, EventsComeAfterTheStatementAndMayWriteThroughTheServer) {
  std::vector<int64_t> seen;
  TSQLRestServerDB& s = S();
  s.SetOnUpdateEvent([&](TSQLRestServer& sender, TSQLEvent e, const TClassInfo* table, TID id,
                         std::string_view sent) {
    if (e == seAdd && table == &TSQLORMSample::StaticClassInfo()) {
      seen.push_back(id.Value);
      EXPECT_NE(sent.find("\"Name\""), std::string_view::npos);
      // A listener writing through the same server, inside the batch's run.
      EXPECT_GT(sender.EngineAdd(tRef, "{\"Label\":\"log\"}").Value, 0);
    }
    return true;
  });
  EXPECT_EQ(Batch(Adds(7)).size(), 7u);
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(Count("SELECT count(*) FROM ORMRef"), 7);
}

}  // namespace
}  // namespace kav
