// ORM requests through URI on the SQLite server: the SQL the ORM builds runs
// as SQLite reads it (paging with a filtered total, deletes that cascade), and
// client SQL stays within the caller's tables and never returns server-only
// fields.
#include <gtest/gtest.h>

#include "TempFolder.h"
#include "storage/TabrixSQLite3.h"
#include "tests/orm/TabrixRestORMTestSupport.h"

namespace kav {
namespace {

using namespace ormtest;

// Each fixture test starts from a new database file holding one AuthUser row, sends requests
// through Call as method, URL and body, and checks the status and JSON text that come back. The
// rights belong to the fixture and every Call passes their address, so a test can widen them
// between two requests. The cascade test also queries the database directly, past those rights.
// The enumerators serve as table indexes in the rights and in record references, so their order
// must match the tables of Model().
enum : int { tSample, tRef, tGroup, tUser };

class TabrixRestORMSQLite : public ::testing::Test {
 protected:
  TabrixRestORMSQLite() {
    // Reading is granted on two tables only, so AuthUser stays unreadable until a test includes
    // tUser.
    Rights.GET.Include(tSample);
    Rights.GET.Include(tRef);
    Rights.POST.IncludeAll();
    Rights.PUT.IncludeAll();
    Rights.DELETE.IncludeAll();
    // The cascade test needs this: its DELETE selects rows by a WHERE in the URL, not by an ID.
    Rights.AllowRemoteExecute.Include(reUrlEncodedDelete);
    fServer = std::make_unique<TSQLRestServerDB>(&Model(), fDir.File("orm.db3"));
    TSQLRestServerURIPagingParameters p;
    p.StartIndex = "START=";
    p.Results = "LIMIT=";
    p.SendTotalRowsCountFmt = ",\"total\":%";
    fServer->SetURIPagingParameters(p);
    fServer->CreateMissingTables(0, {itoNoAutoCreateGroups, itoNoAutoCreateUsers});
    // The tables are created without default users, so this is the only user row. Tests search
    // answers for 67aeea, the start of this hash; if the hash changed here alone, those searches
    // would find nothing and pass without proving anything.
    fServer->DB().ExecuteAll(
        "INSERT INTO AuthUser(ID,LogonName,PasswordHashHexa) VALUES(1,'Admin','"
        "67aeea294e1cb515236fd7829c55ec820ef888e8e221a4b6e1c4e1a3c0b0b0b0');");
  }
  TSQLRestURIParams Call(std::string_view method, std::string_view url,
                         std::string_view body = {}) {
    TSQLRestURIParams call;
    call.Init(url, method, {}, body);
    call.RestAccessRights = &Rights;
    fServer->URI(call);
    return call;
  }
  TSQLAccessRights Rights;
  TempFolder fDir;
  // Declared after fDir, so it is destroyed first and the server is gone before its folder object
  // is.
  std::unique_ptr<TSQLRestServerDB> fServer;
};

TEST(TabrixRestORMSQLiteEngine, RequestsEveryEngineAnswersAlike) {
  TempFolder dir;
  TSQLRestServerDB server(&Model(), dir.File("alike.db3"));
  server.SetURIPagingParameters(GridPaging());
  server.CreateMissingTables(0, {itoNoAutoCreateGroups, itoNoAutoCreateUsers});
  RunORMCases(server);
}

TEST_F(TabrixRestORMSQLite, PagedFilteredListsCountWithTheirFilter) {
  // Insertion order gives the IDs: d=1, b=2, a=3, c=4, b=5.
  for (const char* n : {"d", "b", "a", "c", "b"})
    ASSERT_EQ(Call("POST", "root/ORMSample", FormatUTF8("{\"Name\":\"%\"}", {n})).OutStatus, 201u);
  // The filter keeps rows 2 and 5, and descending order with a limit of one returns 5. The total
  // is 2: it counts the filtered rows, not the page and not the whole table.
  TSQLRestURIParams page =
      Call("GET", "root/ORMSample?START=0&LIMIT=1&SORT=ID&DIR=DESC&WHERE=Name%3D'b'");
  EXPECT_EQ(page.OutStatus, 200u);
  EXPECT_EQ(page.OutBody, "{\"values\":[{\"ID\":5}],\"total\":2}");
  // Sorted names are a, b, b, c, d; skipping one and taking two gives both b rows. Without a
  // filter the total is 5.
  page = Call("GET", "root/ORMSample?START=1&LIMIT=2&SORT=Name&SELECT=Name");
  EXPECT_EQ(page.OutBody, "{\"values\":[{\"Name\":\"b\"},{\"Name\":\"b\"}],\"total\":5}");
  EXPECT_EQ(Call("GET", "root/ORMSample?WHERE=Name%3D'b'%20UNION%20SELECT%20LogonName%20FROM%20AuthUser")
                .OutStatus,
            400u);
}

TEST_F(TabrixRestORMSQLite, ClientSQLStaysWithinTheCallersTables) {
  ASSERT_EQ(Call("POST", "root/ORMSample", "{\"Name\":\"a\"}").OutStatus, 201u);
  EXPECT_EQ(Call("GET", "root", "SELECT Name FROM ORMSample").OutStatus, 200u);
  // A second table read through a sub-query or a join is refused by SQLite itself.
  EXPECT_NE(Call("GET", "root", "SELECT Name FROM ORMSample WHERE ID IN (SELECT ID FROM AuthUser)")
                .OutStatus,
            200u);
  // Naming the unreadable table directly gives 405, the status for a missing table right.
  EXPECT_EQ(Call("GET", "root", "SELECT LogonName FROM AuthUser").OutStatus, 405u);
  // Readable users never come with their hash.
  Rights.GET.Include(tUser);
  TSQLRestURIParams users = Call("GET", "root", "SELECT LogonName FROM AuthUser");
  EXPECT_EQ(users.OutStatus, 200u);
  EXPECT_NE(users.OutBody.find("Admin"), std::string::npos) << users.OutBody;
  EXPECT_EQ(Call("GET", "root/AuthUser/1").OutBody.find("67aeea"), std::string::npos);
  // A star, plain or behind an alias, still succeeds, but the hash must be absent from the rows.
  for (const char* sql : {"SELECT * FROM AuthUser", "SELECT a.* FROM AuthUser a"}) {
    TSQLRestURIParams all = Call("GET", "root", sql);
    EXPECT_EQ(all.OutStatus, 200u) << sql;
    EXPECT_EQ(all.OutBody.find("67aeea"), std::string::npos) << sql << " " << all.OutBody;
  }
  // Under another name it is refused before it runs.
  for (const char* sql : {"SELECT LogonName,PasswordHashHexa FROM AuthUser",
                          "SELECT PasswordHashHexa AS p FROM AuthUser",
                          "SELECT substr(passwordhashhexa,1,8) FROM AuthUser"})
    EXPECT_EQ(Call("GET", "root", sql).OutStatus, 403u) << sql;
}

TEST_F(TabrixRestORMSQLite, DeletesCascadeThroughSQL) {
  ASSERT_EQ(Call("POST", "root/ORMSample", "{\"Name\":\"gone\"}").OutStatus, 201u);
  // A record reference holds the row ID above the low six bits and the table index in them: row 1
  // of table 0 gives 64.
  const int64_t ref = (int64_t(1) << 6) + tSample;
  ASSERT_EQ(Call("POST", "root/ORMRef", FormatUTF8("{\"Sample\":1,\"Owner\":%}", {ref})).OutStatus,
            201u);
  ASSERT_EQ(Call("POST", "root/ORMRef", "{\"Sample\":1,\"Label\":\"kept\"}").OutStatus, 201u);
  EXPECT_EQ(Call("DELETE", "root/ORMSample?WHERE=Name%3D'gone'").OutStatus, 200u);
  // Both rows had Sample 1, but only the first also had Owner 64. That one is deleted with its
  // owner, while the second stays and has its Sample reset to 0.
  EXPECT_EQ(fServer->DB().ExecuteNoExceptionInt64("SELECT Count(*) FROM ORMRef"), 1);
  EXPECT_EQ(fServer->DB().ExecuteNoExceptionInt64("SELECT Sample FROM ORMRef"), 0);
}

}  // namespace
}  // namespace kav
