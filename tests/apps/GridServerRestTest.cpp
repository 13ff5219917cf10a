// The grid server's table over HTTP, with curl and a plain client: paging
// with START=, LIMIT= and the total, the un-paged list, writes that survive
// a stop, and client SQL that may read but never write.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "ProgramProcess.h"
#include "tests/storage/TempFolder.h"
#include "tests/support/LoopbackHttpClient.h"

namespace kav {
namespace {

using testkit::SendHttp;
using testkit::TProgramProcess;

std::string Sqlite3(const std::string& file, const std::string& sql) {
  return RunCommand("sqlite3 -batch '" + file + "' \"" + sql + "\" 2>&1");
}

class GridServerRest : public ::testing::Test {
 protected:
  void SetUp() override {
    fPath = testkit::CopyProgram("GridServer", fDir.Path(), "GridServer", {"SampleRecordInit.json"});
    Start();
  }
  void Start() {
    fProcess = std::make_unique<TProgramProcess>();
    ASSERT_TRUE(fProcess->Start(fPath, {"--console", "--port", "0", "--bind", "127.0.0.1"},
                                fDir.Path(), {"DISPLAY="}));
    fPort = fProcess->PortAfter("Grid page: http://localhost:");
    ASSERT_GT(fPort, 0) << fProcess->Output();
  }
  int Stop(int Sig = 0) {
    if (Sig)
      fProcess->Signal(Sig);
    else
      fProcess->Send("\n");
    return fProcess->Wait();
  }
  std::string Curl(const std::string& args) {
    return RunCommand("curl -s --max-time 10 -w '\\n%{http_code}' " + args + " 2>&1");
  }
  std::string Url(const std::string& path) const {
    return "'http://127.0.0.1:" + std::to_string(fPort) + path + "'";
  }
  std::string Database() const { return fDir.File("GridServer.db3"); }

  TempFolder fDir;
  std::string fPath;
  std::unique_ptr<TProgramProcess> fProcess;
  int fPort = 0;
};

TEST_F(GridServerRest, PagesCarryTheTotalOfTheWholeSelection) {
  struct Case {
    const char* query;
    const char* has;  // part of the body
    int status;
  } cases[] = {
      {"?START=0&LIMIT=2&SELECT=ID,Name", "\"total\":12", 200},
      {"?START=0&LIMIT=2&SELECT=ID,Name", "Boris", 200},
      {"?START=10&LIMIT=5&SELECT=Name", "Lucia", 200},
      {"?START=20&LIMIT=10&SORT=Name&DIR=DESC&SELECT=*", "\"total\":12", 404},
      {"?START=0&LIMIT=3&SORT=Name&DIR=DESC&SELECT=Name", "Lucia", 200},
      {"?START=0&LIMIT=5&SELECT=Name&WHERE=Name%3D%27Greta%27", "\"total\":1", 200},
      // Sort and select names are the table's own.
      {"?START=0&LIMIT=2&SORT=Name%3BDROP", "", 400},
      {"?START=0&LIMIT=2&SELECT=Name,sqlite_version()", "", 400},
      {"?START=0&LIMIT=2&DIR=SIDEWAYS&SORT=Name", "", 400},
  };
  for (const Case& c : cases) {
    const std::string out = Curl(Url(std::string("/root/SampleRecord") + c.query));
    EXPECT_EQ(out.substr(out.rfind('\n') + 1), std::to_string(c.status)) << c.query << "\n" << out;
    if (c.status == 200) {
      EXPECT_NE(out.find(c.has), std::string::npos) << c.query << "\n" << out;
    }
  }
  // The two first rows only.
  const std::string page = Curl(Url("/root/SampleRecord?START=0&LIMIT=2&SELECT=Name"));
  EXPECT_EQ(page.find("Chiara"), std::string::npos) << page;
  // Without paging: every row (not an empty list with a total of 0).
  const std::string all = Curl(Url("/root/SampleRecord?SELECT=Name"));
  EXPECT_NE(all.find("Ada"), std::string::npos) << all;
  EXPECT_NE(all.find("Lucia"), std::string::npos) << all;
  EXPECT_EQ(Stop(), 0);
}

TEST_F(GridServerRest, ClientSQLReadsButNeverWrites) {
  const std::string before = Sqlite3(Database(), "SELECT group_concat(Name) FROM SampleRecord");
  const std::string read = Curl(Url("/root?SQL=SELECT%20Name%20FROM%20SampleRecord%20WHERE%20ID%3D3"));
  EXPECT_NE(read.find("Chiara"), std::string::npos) << read;
  const char* refused[] = {
      "UPDATE%20SampleRecord%20SET%20Name%3D%27x%27",
      "SELECT%20*%20FROM%20SampleRecord%3B%20DELETE%20FROM%20SampleRecord",
      "ATTACH%20DATABASE%20%27other.db3%27%20AS%20other",
      "DELETE%20FROM%20SampleRecord",
      "DROP%20TABLE%20SampleRecord",
  };
  for (const char* sql : refused) {
    const std::string out = Curl(Url(std::string("/root?SQL=") + sql));
    const std::string status = out.substr(out.rfind('\n') + 1);
    EXPECT_NE(status, "200") << sql << "\n" << out;
  }
  // A WHERE that tries the same.
  const std::string where = Curl(Url("/root/SampleRecord?SELECT=Name&WHERE=1%3D1%3BDELETE%20FROM%20SampleRecord"));
  EXPECT_NE(where.substr(where.rfind('\n') + 1), "200") << where;
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(Sqlite3(Database(), "SELECT group_concat(Name) FROM SampleRecord"), before);
  EXPECT_FALSE(std::filesystem::exists(fDir.File("other.db3")));
}

TEST_F(GridServerRest, AcknowledgedWritesSurviveAStop) {
  // Eight clients add rows at once, then the server is stopped by SIGTERM:
  // every row it acknowledged is in the database. On a loaded machine a
  // write may wait longer than the server's write lock allows: it is then
  // refused with 408 and not written.
  std::atomic<int> acknowledged{0};
  std::mutex lock;
  std::string refused;  // the first answer that was not an acknowledgement
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; t++)
    clients.emplace_back([&, t] {
      for (int i = 0; i < 25; i++) {
        auto a = SendHttp(fPort, "POST", "/root/SampleRecord", "Content-Type: application/json\r\n",
                          "{\"Name\":\"client" + std::to_string(t) + "\",\"Question\":\"row " +
                              std::to_string(i) + "\"}");
        if (a.Status == 201 || a.Status == 200) {
          acknowledged++;
        } else if (a.Status != 408) {
          std::lock_guard guard(lock);
          if (refused.empty()) refused = std::to_string(a.Status) + " " + a.Head + a.Body;
        }
      }
    });
  for (auto& c : clients) c.join();
  EXPECT_TRUE(refused.empty()) << refused;
  EXPECT_GT(acknowledged.load(), 100);
  auto put = SendHttp(fPort, "PUT", "/root/SampleRecord/1", "", "{\"Name\":\"Ada L.\"}");
  EXPECT_EQ(put.Status, 200) << put.Body;
  auto del = SendHttp(fPort, "DELETE", "/root/SampleRecord/2");
  EXPECT_EQ(del.Status, 200) << del.Body;
  EXPECT_EQ(Stop(SIGTERM), 0);
  EXPECT_EQ(Sqlite3(Database(), "SELECT count(*) FROM SampleRecord WHERE Name LIKE 'client%'"),
            std::to_string(acknowledged.load()) + "\n");
  EXPECT_EQ(Sqlite3(Database(), "SELECT Name FROM SampleRecord WHERE ID IN (1,2)"), "Ada L.\n");
  // And the next start serves them.
  Start();
  auto one = SendHttp(fPort, "GET", "/root/SampleRecord/1");
  EXPECT_NE(one.Body.find("Ada L."), std::string::npos) << one.Body;
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace kav
