// The ORM requests on the full-memory server answer as on any other engine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "TempFolder.h"
#include "storage/TabrixFullMemoryServer.h"
#include "tests/orm/TabrixRestORMTestSupport.h"

namespace kav {
namespace {

using namespace ormtest;

TEST(TabrixRestORMFullMemory, RequestsEveryEngineAnswersAlike) {
  TSQLRestServerFullMemory server(&Model());
  server.SetURIPagingParameters(GridPaging());
  RunORMCases(server);
}

// An in-memory table attached as a virtual table writes its file when a
// transaction ends; a write that fails answers 500 and keeps the rows
// marked modified, so that the next END writes them.
TEST(TabrixRestORMFullMemory, EndWritesTheFileOfAnInMemoryVirtualTable) {
  TempFolder folder;
  TSQLRestServer server(&Model());
  auto owned = std::make_unique<TSQLRestStorageInMemory>(TSQLORMSample::StaticClassInfo(), &server,
                                                         folder.File("Sample.json"));
  TSQLRestStorageInMemory& table = *owned;
  server.SetTableStorage(0, std::move(owned), sVirtualTable);
  TSQLAccessRights all;
  all.GET.IncludeAll();
  all.POST.IncludeAll();
  auto call = [&](const char* method, const char* body = "") {
    TSQLRestURIParams c;
    c.Init("root/ORMSample", method, {}, body);
    c.RestAccessRights = &all;
    server.URI(c);
    return c.OutStatus;
  };
  auto read = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };

  EXPECT_EQ(call("BEGIN"), 200u);
  EXPECT_EQ(call("POST", "{\"Name\":\"a\"}"), 201u);
  EXPECT_EQ(call("END"), 200u);
  EXPECT_NE(read(folder.File("Sample.json")).find("\"Name\":\"a\""), std::string::npos);
  EXPECT_FALSE(table.Modified());

  const std::string missing = folder.File("later/Sample.json");
  table.SetFileName(missing);
  EXPECT_EQ(call("BEGIN"), 200u);
  EXPECT_EQ(call("POST", "{\"Name\":\"b\"}"), 201u);
  EXPECT_EQ(call("END"), 500u);
  EXPECT_TRUE(table.Modified());

  // The failed END closed the transaction: a new one can begin, and its END
  // writes what the failed one could not.
  ASSERT_EQ(mkdir(folder.File("later").c_str(), 0700), 0);
  EXPECT_EQ(call("BEGIN"), 200u);
  EXPECT_EQ(call("END"), 200u);
  const std::string written = read(missing);
  EXPECT_NE(written.find("\"Name\":\"a\""), std::string::npos) << written;
  EXPECT_NE(written.find("\"Name\":\"b\""), std::string::npos) << written;
  EXPECT_FALSE(table.Modified());
}

}  // namespace
}  // namespace kav
