// Batches over HTTP on the SQLite server: curl sends the two body forms and
// a broken batch, and the client-side batch builds, sends and reads a batch
// of every command kind through a real connection.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "net/TabrixHttpServer.h"
#include "orm/TabrixModel.h"
#include "orm/TabrixRestBatchClient.h"
#include "storage/TabrixSQLite3Server.h"
#include "tests/storage/TempFolder.h"
#include "tests/support/LoopbackHttpClient.h"

namespace kav {

class TSQLHttpBatchRow : public TSQLRecord {
  KAV_CLASS(TSQLHttpBatchRow, TSQLRecord, "Tests")
 public:
  RawUTF8 Name;
  int64_t Rank = 0;
  KAV_PUBLISH(Name, Rank)
};

namespace {

class BatchOverHttp : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fTemp.Path().empty());
    fDir = fTemp.Path();
    fServer = std::make_unique<TSQLRestServerDB>(&fModel, fDir + "/batch.db3");
    fServer->CreateMissingTables();
    fHttp = std::make_unique<TSQLHttpServer>(
        "127.0.0.1:0", std::vector<TSQLRestServer*>{fServer.get()}, "+", useHttpSocket, 2);
    fPort = std::stoi(fHttp->BoundPort());
  }
  void TearDown() override {
    fHttp.reset();
    fServer.reset();
  }
  // curl's status code followed by a space and the body.
  std::string Curl(const std::string& path, const std::string& body) {
    const std::string in = fDir + "/in";
    FILE* f = std::fopen(in.c_str(), "wb");
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
    return RunCommand("curl -s -o " + fDir + "/out -w '%{http_code} ' -X POST --data-binary @" + in +
                 " 'http://127.0.0.1:" + std::to_string(fPort) + path + "'; cat " + fDir + "/out");
  }

  TempFolder fTemp;
  std::string fDir;
  TSQLModel fModel{{&TSQLHttpBatchRow::StaticClassInfo()}};
  std::unique_ptr<TSQLRestServerDB> fServer;
  std::unique_ptr<TSQLHttpServer> fHttp;
  int fPort = 0;
};

TEST_F(BatchOverHttp, CurlSendsBothFormsAndABrokenBatch) {
  EXPECT_EQ(Curl("/root/Batch",
                 R"(["POST@HttpBatchRow",{"Name":"a","Rank":1},"POST@HttpBatchRow",{"Name":"b"}])"),
            "200 [1,2]");
  EXPECT_EQ(Curl("/root/HttpBatchRow/Batch",
                 R"({"HttpBatchRow":["AUTOMATICTRANSACTIONPERROW",1,"PUT",{"ID":1,"Rank":5},)"
                 R"("DELETE",2,"SIMPLE",["c",3]]})"),
            "200 [200,200,3]");
  const std::string broken = Curl("/root/Batch", R"(["POST@HttpBatchRow",{"Name":"d"},"POST@Nope",{}])");
  EXPECT_EQ(broken.substr(0, 4), "500 ") << broken;
  EXPECT_NE(broken.find("did break  BATCH process"), std::string::npos) << broken;
  EXPECT_EQ(RunCommand("curl -s -o /dev/null -w '%{http_code}' 'http://127.0.0.1:" +
                  std::to_string(fPort) + "/root/Batch'"),
            "400");
  std::vector<int64_t> ids;
  fServer->DB().Execute("SELECT ID FROM HttpBatchRow ORDER BY ID", ids);
  // Without a transaction a batch is applied up to its error: the add before
  // the unknown table stays, as on an engine that writes each add at once.
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 3, 4}));
}

TEST_F(BatchOverHttp, TheClientBatchOverARealConnection) {
  auto transport = [&](std::string_view uri, std::string_view body, RawUTF8& answer) {
    testkit::THttpAnswer a =
        testkit::SendHttp(fPort, "POST", "/root/" + std::string(uri), "", std::string(body));
    answer = a.Body;
    return a.Status;
  };
  TSQLRestBatch batch(fModel, &TSQLHttpBatchRow::StaticClassInfo(), 1000);
  TSQLHttpBatchRow row;
  for (int i = 0; i < 300; ++i) {
    row.Name = "n" + std::to_string(i);
    row.Rank = i;
    ASSERT_EQ(batch.Add(row), i);
  }
  std::vector<int64_t> results;
  ASSERT_EQ(batch.Send(transport, results), 200);
  ASSERT_EQ(results.size(), 300u);
  EXPECT_EQ(results.front(), 1);
  EXPECT_EQ(results.back(), 300);
  row.SetID(TID(200));
  row.Name = "updated";
  batch.Update(row);
  batch.Delete(TSQLHttpBatchRow::StaticClassInfo(), TID(1));
  batch.Delete(TSQLHttpBatchRow::StaticClassInfo(), TID(1000));
  ASSERT_EQ(batch.Send(transport, results), 200);
  EXPECT_EQ(results, (std::vector<int64_t>{200, 200, 304}));
  EXPECT_EQ(fServer->DB().ExecuteNoExceptionInt64("SELECT count(*) FROM HttpBatchRow"), 299);
  EXPECT_NE(fServer->EngineFetch(0, TID(200)).find("\"updated\""), RawUTF8::npos);
}

}  // namespace
}  // namespace kav
