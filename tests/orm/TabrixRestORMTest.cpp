// ORM requests through TSQLRestServer::URI: reads, lists with paging and
// totals, writes, field updates, deletes with reference coherency, locks,
// transactions, statistics, the record cache, and what a client may not
// send or read (field names checked, server-only fields kept back).
#include <gtest/gtest.h>

#include "tests/orm/TabrixRestORMTestSupport.h"

namespace kav {
namespace {

using namespace ormtest;

// These numbers index Stores and name the tables in SetTableStorage, and they form the low bits of
// the record references built below, so they must follow the table order of the model.
enum : int { tSample, tRef, tGroup, tUser };

// Every table may be read and written, but of the remote execution rights only deletes by WHERE
// are granted. SQL that writes, sent as a request body, therefore stays refused.
TSQLAccessRights AllRights() {
  TSQLAccessRights r;
  r.GET.IncludeAll();
  r.POST.IncludeAll();
  r.PUT.IncludeAll();
  r.DELETE.IncludeAll();
  r.AllowRemoteExecute.Include(reUrlEncodedDelete);
  return r;
}

// Fixture that sends requests straight into TSQLRestServer::URI, with no network between, and lets
// tests look into the storages behind the server.
class TabrixRestORM : public ::testing::Test {
 protected:
  TabrixRestORM() { Rights = AllRights(); }
  // The server, created on first use so that tests may configure it first.
  TSQLRestServer& S() {
    // Configure has to be set before the first S(), Call or Add, since it runs once, when the
    // server is made; setting it later has no effect.
    if (!fServer) {
      fServer = std::make_unique<TSQLRestServer>(&Model());
      for (int i = 0; i < 4; ++i) {
        auto s = std::make_unique<TMapStorage>(i);
        // The server takes ownership in the next step, so the plain pointer is saved before the
        // move and is valid only as long as the server.
        Stores[i] = s.get();
        fServer->SetTableStorage(i, std::move(s));
      }
      if (Configure) Configure(*fServer);
    }
    return *fServer;
  }
  TSQLRestURIParams Call(std::string_view method, std::string_view url,
                         std::string_view body = {}, std::string_view head = {},
                         const TSQLAccessRights* rights = nullptr) {
    TSQLRestURIParams call;
    call.Init(url, method, head, body);
    // Without rights of its own a call uses the fixture's Rights by pointer, so a change a test
    // makes to them applies to its next calls.
    call.RestAccessRights = rights ? rights : &Rights;
    S().URI(call);
    return call;
  }
  // The new ID is read from the Location header, after its last slash: "Location: ORMSample/1"
  // gives 1. Name and question go into the JSON unescaped, so they must not hold quotes or
  // backslashes.
  TID Add(std::string_view name, std::string_view question = "q") {
    TSQLRestURIParams c = Call("POST", "root/ORMSample",
                               "{\"Name\":\"" + RawUTF8(name) + "\",\"Question\":\"" +
                                   RawUTF8(question) + "\"}");
    EXPECT_EQ(c.OutStatus, 201u) << c.OutBody;
    return TID(int64_t(std::stoll(c.OutHead.substr(c.OutHead.rfind('/') + 1))));
  }
  std::function<void(TSQLRestServer&)> Configure;
  TSQLAccessRights Rights;
  // Null until S() has run once; a test that fills a storage directly must call S() first.
  TMapStorage* Stores[4] = {};

 private:
  std::unique_ptr<TSQLRestServer> fServer;
};

TEST_F(TabrixRestORM, RequestsEveryEngineAnswersAlike) {
  Configure = [](TSQLRestServer& s) { s.SetURIPagingParameters(GridPaging()); };
  RunORMCases(S());
}

TEST_F(TabrixRestORM, RightsAndStatuses) {
  // Gives the refused updates and deletes below a row they could damage.
  Add("a");
  TSQLAccessRights none;
  // A null rights pointer stands for the fixture's full table rights, so those refusals come from
  // the request itself: an unknown field, SQL inside a field name, a second statement behind the
  // WHERE. The SELECT with none differs, being refused for its rights.
  struct TCase {
    const char* method;
    const char* url;
    const char* body;
    const TSQLAccessRights* rights;
    uint32_t status;
  } cases[] = {
      {"GET", "root/ORMSample/99/Data", "", nullptr, 404},
      {"PUT", "root/ORMSample?SETNAME=Nope&SET=1&WHERENAME=ID&WHERE=1", "", nullptr, 400},
      {"GET", "root/ORMSample?SELECT=Max(Name)", "", nullptr, 400},
      {"DELETE", "root/ORMSample?WHERE=1=1;DELETE%20FROM%20AuthUser", "", nullptr, 400},
      {"PUT", "root/ORMSample/1", "{\"Name=(SELECT 1)\":\"x\"}", nullptr, 400},
      {"POST", "root", "DELETE FROM ORMSample", nullptr, 400},  // no reSQL
      {"GET", "root", "SELECT Name FROM ORMSample", &none, 405},
      {"GET", "root", "SELECT 1", nullptr, 405},
      {"GET", "root", "DELETE FROM ORMSample", nullptr, 400},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(Call(c.method, c.url, c.body, {}, c.rights).OutStatus, c.status)
        << c.method << " " << c.url << " " << c.body;
  EXPECT_EQ(Stores[tSample]->Rows.size(), 1u);  // no refused write changed anything
}

TEST_F(TabrixRestORM, AddReadUpdateDeleteAndBlobs) {
  TSQLRestURIParams post =
      Call("POST", "root/ORMSample", "{\"Name\":\"Ann\",\"Question\":\"Why?\"}");
  EXPECT_EQ(post.OutStatus, 201u);
  EXPECT_EQ(post.OutHead, "Location: ORMSample/1");
  TSQLRestURIParams get = Call("GET", "root/ORMSample/1");
  EXPECT_EQ(get.OutStatus, 200u);
  EXPECT_NE(get.OutBody.find("\"Name\":\"Ann\""), std::string::npos) << get.OutBody;
  // A partial object changes only its fields.
  EXPECT_EQ(Call("PUT", "root/ORMSample/1", "{\"Question\":\"How?\"}").OutStatus, 200u);
  // The reference is used again after the field update further down, so it must stay valid until
  // the record is deleted.
  TSQLRecord& row = *Stores[tSample]->Row(1);
  EXPECT_EQ(row.GetFieldValue("Name"), "Ann");
  EXPECT_EQ(row.GetFieldValue("Question"), "How?");
  // Blobs: stored and read back with a content type from their bytes.
  const std::string png("\x89PNG\r\n\x1a\n....", 12);
  // A blob is sent as the raw body, and the field is named in the URL after the ID.
  EXPECT_EQ(Call("PUT", "root/ORMSample/1/Data", png).OutStatus, 200u);
  TSQLRestURIParams blob = Call("GET", "root/ORMSample/1/Data");
  EXPECT_EQ(blob.OutStatus, 200u);
  EXPECT_EQ(blob.OutBody, png);
  EXPECT_NE(blob.OutHead.find("image/png"), std::string::npos) << blob.OutHead;
  // Field update: SET is a JSON value.
  EXPECT_EQ(Call("PUT", "root/ORMSample?SETNAME=Name&SET=%22Bob%22&WHERENAME=ID&WHERE=1")
                .OutStatus,
            200u);
  EXPECT_EQ(row.GetFieldValue("Name"), "Bob");
  EXPECT_EQ(Call("DELETE", "root/ORMSample/1").OutStatus, 200u);
  // This failed read is not counted: the read counter below stays at 2.
  EXPECT_EQ(Call("GET", "root/ORMSample/1").OutStatus, 404u);
  EXPECT_EQ(S().Stats().Created(), 1u);
  EXPECT_EQ(S().Stats().Read(), 2u);  // the record and its blob
  // The partial object, the blob and the field update each count as one.
  EXPECT_EQ(S().Stats().Updated(), 3u);
  EXPECT_EQ(S().Stats().Deleted(), 1u);
}

TEST_F(TabrixRestORM, ListsPagingAndTotals) {
  for (const char* n : {"d", "b", "a", "c", "b"}) Add(n);
  TSQLRestURIParams ids = Call("GET", "root/ORMSample");
  // Without a SELECT parameter a list holds only the row IDs.
  EXPECT_EQ(ids.OutBody, "[{\"RowID\":1},{\"RowID\":2},{\"RowID\":3},{\"RowID\":4},{\"RowID\":5}]\n");
  TSQLRestURIParams all = Call("GET", "root/ORMSample?select=*");
  EXPECT_NE(all.OutBody.find("\"Question\":\"q\""), std::string::npos) << all.OutBody;
  // A filter that matches nothing answers 404 rather than an empty list. Only the first "=" splits
  // the parameter, so the one in the condition needs no escape.
  EXPECT_EQ(Call("GET", "root/ORMSample?WHERE=Name='zz'").OutStatus, 404u);
}

class TabrixRestORMGrid : public TabrixRestORM {
 protected:
  TabrixRestORMGrid() {
    // Must come before the Add calls in this constructor, as the first of them creates the server
    // and runs Configure.
    Configure = [](TSQLRestServer& s) {
      TSQLRestServerURIPagingParameters p;
      p.StartIndex = "START=";
      p.Results = "LIMIT=";
      // The "%" is replaced by the total, and the text is put behind the closing bracket of the
      // values.
      p.SendTotalRowsCountFmt = ",\"total\":%";
      s.SetURIPagingParameters(p);
    };
    for (const char* n : {"d", "b", "a", "c", "b"}) Add(n);
  }
};

TEST_F(TabrixRestORMGrid, PagedListsCarryTheirTotal) {
  // A live view of the statements the storage got. For a paged list the count runs just before the
  // rows, hence the checks of the last two entries.
  std::vector<RawUTF8>& sql = Stores[tSample]->SQL;
  TSQLRestURIParams page =
      Call("GET", "root/ORMSample?START=1&LIMIT=2&SORT=Name&DIR=DESC&SELECT=Name");
  EXPECT_EQ(page.OutStatus, 200u);
  // In descending order the names are d, c, b, b, a; skipping one and taking two gives c and b,
  // while the total counts all 5.
  EXPECT_EQ(page.OutBody, "{\"values\":[{\"Name\":\"c\"},{\"Name\":\"b\"}],\"total\":5}");
  ASSERT_GE(sql.size(), 2u);
  EXPECT_EQ(sql[sql.size() - 2], "SELECT Count(*) FROM ORMSample");
  EXPECT_EQ(sql.back(), "SELECT Name FROM ORMSample ORDER BY Name DESC LIMIT 2 OFFSET 1");
  // A filter reaches the count as a WHERE clause; a client's ORDER BY is cut from it.
  page = Call("GET", "root/ORMSample?START=0&LIMIT=1&WHERE=Name%3D'b'%20ORDER%20BY%20ID");
  // Two rows match but the page takes one, so the total 2 is not the number of rows sent.
  EXPECT_EQ(page.OutBody, "{\"values\":[{\"RowID\":2}],\"total\":2}");
  EXPECT_EQ(sql[sql.size() - 2], "SELECT Count(*) FROM ORMSample WHERE Name='b'");
  EXPECT_EQ(sql.back(), "SELECT RowID FROM ORMSample WHERE Name='b' ORDER BY ID LIMIT 1 OFFSET 0");
  // A WHERE holding ORDER BY gets no second one; one holding LIMIT is not paged.
  Call("GET", "root/ORMSample?SORT=Name&WHERE=Name%3D'b'%20ORDER%20BY%20ID");
  EXPECT_EQ(sql.back(), "SELECT RowID FROM ORMSample WHERE Name='b' ORDER BY ID");
  Call("GET", "root/ORMSample?LIMIT=3&WHERE=Name%3D'b'%20LIMIT%201");
  EXPECT_EQ(sql.back(), "SELECT RowID FROM ORMSample WHERE Name='b' LIMIT 1");
  // The total without a page size: every row and the right count.
  page = Call("GET", "root/ORMSample?WHERE=Name%3D'b'");
  EXPECT_EQ(page.OutBody, "{\"values\":[{\"RowID\":2},{\"RowID\":5}],\"total\":2}");
  // The non-expanded layout takes the total before its row count.
  Stores[tSample]->NonExpanded = true;
  // Five rows less an offset of 4 leave only the last one, so "rowCount" is 1 next to a "total" of
  // 5.
  page = Call("GET", "root/ORMSample?START=4&LIMIT=5&SELECT=Name");
  EXPECT_EQ(page.OutBody,
            "{\"fieldCount\":1,\"values\":[\"Name\",\"b\"],\"total\":5,\"rowCount\":1}\n");
}

TEST_F(TabrixRestORM, DeletesKeepReferencesCoherent) {
  const TID keep = Add("keep"), gone = Add("gone");
  // A reference holds the record ID shifted left by 6 with the table index in the low bits: ID 2
  // in table 0 gives 2 * 64 + 0 = 128.
  const int64_t goneRef = (int64_t(gone) << 6) + tSample;
  auto ref = [&](int64_t sample, int64_t link, int64_t owner, const char* label) {
    EXPECT_EQ(Call("POST", "root/ORMRef",
                   FormatUTF8("{\"Sample\":%,\"Link\":%,\"Owner\":%,\"Label\":\"%\"}",
                              {sample, link, owner, label}))
                  .OutStatus,
              201u);
  };
  // Four ways to refer to a sample: a plain ID, a reference to any table, and two owners. The last
  // row belongs to the record that stays and must outlive the first delete.
  ref(int64_t(gone), 0, 0, "by id");
  ref(int64_t(keep), goneRef, 0, "by reference");
  ref(int64_t(keep), 0, goneRef, "owned");
  ref(int64_t(keep), 0, (int64_t(keep) << 6) + tSample, "owned by keep");
  EXPECT_EQ(Call("DELETE", "root/ORMSample/" + std::to_string(int64_t(gone))).OutStatus, 200u);
  std::map<int64_t, std::unique_ptr<TSQLRecord>>& refs = Stores[tRef]->Rows;
  ASSERT_EQ(refs.size(), 3u);  // the owned row went with its owner
  // Plain links to the deleted record are set to 0 and their rows stay.
  EXPECT_EQ(refs[1]->GetFieldValue("Sample"), "0");
  EXPECT_EQ(refs[2]->GetFieldValue("Link"), "0");
  EXPECT_EQ(refs[4]->GetFieldValue("Owner"), std::to_string((int64_t(keep) << 6) + tSample));
  // By WHERE: every matching row, each made coherent.
  Add("keep");
  // Row 4 goes with its owner "keep", which leaves the first two rows.
  EXPECT_EQ(Call("DELETE", "root/ORMSample?WHERE=Name='keep'").OutStatus, 200u);
  EXPECT_TRUE(Stores[tSample]->Rows.empty());
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(Call("DELETE", "root/ORMSample?WHERE=Name='keep'").OutStatus, 400u);  // none left
}

TEST_F(TabrixRestORM, LocksStateAndTransactions) {
  Add("a");
  EXPECT_EQ(Call("LOCK", "root/ORMSample/1").OutStatus, 200u);
  EXPECT_EQ(Call("LOCK", "root/ORMSample/1").OutStatus, 400u);  // locked already
  EXPECT_EQ(Call("UNLOCK", "root/ORMSample/1").OutStatus, 200u);
  EXPECT_EQ(Call("UNLOCK", "root/ORMSample/1").OutStatus, 400u);
  const uint32_t state = S().InternalState.load();
  // The flag makes the next STATE request raise the internal state by one; the second request
  // finds nothing new and leaves it as it is.
  Stores[tRef]->Refreshed = true;
  EXPECT_EQ(Call("STATE", "root").OutStatus, 200u);
  EXPECT_EQ(S().InternalState.load(), state + 1);
  EXPECT_EQ(Call("STATE", "root").OutStatus, 200u);
  EXPECT_EQ(S().InternalState.load(), state + 1);
  // BEGIN remembers the table; ABORT ends the transaction.
  EXPECT_EQ(Call("BEGIN", "root/ORMRef").OutStatus, 200u);
  EXPECT_EQ(S().TransactionTableIndex(), tRef);
  // 1 is the session of a call without authentication here, and 0 means that no transaction is
  // open.
  EXPECT_EQ(S().TransactionActiveSession(), 1u);
  EXPECT_EQ(Call("ABORT", "root").OutStatus, 200u);
  EXPECT_EQ(S().TransactionActiveSession(), 0u);
}

TEST_F(TabrixRestORM, OptionsComputedFieldsContentAndCache) {
  Configure = [](TSQLRestServer& s) {
    // The options are set before the first request because the POST below depends on all three:
    // computed fields, the returned record and ID_str.
    s.SetOptions({rsoComputeFieldsBeforeWriteOnServerSide, rsoAddUpdateReturnsContent,
                  rsoGetID_str});
    auto cache = std::make_unique<TSQLRestCache>(4);
    cache->SetCache(tSample);
    s.SetRecordCache(std::move(cache));
  };
  // The stored record comes back, with its computed time and, for a browser, ID_str.
  TSQLRestURIParams post = Call("POST", "root/ORMSample", "{\"Name\":\"a\"}");
  EXPECT_EQ(post.OutStatus, 201u);
  EXPECT_NE(post.OutBody.find("\"ID_str\":\"1\""), std::string::npos) << post.OutBody;
  // The request sent no TimeD, so a value other than 0 shows that the server computed it before
  // writing.
  EXPECT_NE(Stores[tSample]->Row(1)->GetFieldValue("TimeD"), "0");
  // Lists are written again through records for a browser, with ID_str too.
  TSQLRestURIParams list = Call("GET", "root/ORMSample?SELECT=ID,Name");
  EXPECT_EQ(list.OutBody, "[{\"ID\":1,\"ID_str\":\"1\",\"Name\":\"a\"}]\n") << list.OutBody;
  // A framework client gets the plain record.
  TSQLRestURIParams plain = Call("GET", "root/ORMSample/1", {}, "User-Agent: Tabrix");
  EXPECT_EQ(plain.OutBody.find("ID_str"), std::string::npos) << plain.OutBody;
  // Cached: a change behind the server's back is not seen...
  auto& cache = static_cast<TSQLRestCache&>(*S().RecordCache());
  EXPECT_EQ(cache.CachedEntries(tSample), 1u);
  // Changes the stored object directly, past the server, so the next read can return "a" only from
  // the cache.
  Stores[tSample]->Row(1)->SetFieldValue("Name", "behind");
  EXPECT_NE(Call("GET", "root/ORMSample/1").OutBody.find("\"Name\":\"a\""), std::string::npos);
  // ...but every write through the server is.
  TSQLRestURIParams put = Call("PUT", "root/ORMSample/1", "{\"Name\":\"b\"}");
  EXPECT_NE(put.OutBody.find("\"Name\":\"b\""), std::string::npos) << put.OutBody;
  EXPECT_NE(Call("GET", "root/ORMSample/1").OutBody.find("\"Name\":\"b\""), std::string::npos);
  // This update names the record by a WHERE field instead of the URL, and the cached copy must
  // still not survive it.
  Call("PUT", "root/ORMSample?SETNAME=Name&SET=%22c%22&WHERENAME=ID&WHERE=1");
  EXPECT_NE(Call("GET", "root/ORMSample/1").OutBody.find("\"Name\":\"c\""), std::string::npos);
  EXPECT_EQ(Call("DELETE", "root/ORMSample/1").OutStatus, 200u);
  EXPECT_EQ(Call("GET", "root/ORMSample/1").OutStatus, 404u);
  // The delete also has to drop the cached entry, or the record could still be read afterwards.
  EXPECT_EQ(cache.CachedEntries(tSample), 0u);
}

// Signs every call in as user 7 of group 3 with the rights the test sets.
class TFixedSession : public TSQLRestServerAuthentication {
  KAV_CLASS(TFixedSession, TSQLRestServerAuthentication, "Tests")
 public:
  explicit TFixedSession(const TSQLAccessRights& aRights) : fRights(aRights) {}
  bool RetrieveSession(TSQLRestServerURIContext& Ctxt) override {
    // The arguments after the null are session 42, user 7 and group 3; user 7 is what makes
    // AuthUser/7 the caller's own record.
    Ctxt.SetFoundSession(nullptr, 42, 7, 3, "bob", "", fRights);
    return true;
  }

 private:
  // Held by reference, so the rights object of the test must stay alive while calls are made.
  const TSQLAccessRights& fRights;
};

TEST_F(TabrixRestORM, UsersNeverSeeHashesAndChangeOnlyTheirOwnPassword) {
  // The session may read users but has no general right to write them. The password right alone
  // has to let the one accepted PUT below through.
  TSQLAccessRights user;
  user.GET.Include(tUser);
  user.AllowRemoteExecute.Include(reUserCanChangeOwnPassword);
  Configure = [&](TSQLRestServer& s) {
    s.AuthenticationRegister(std::make_unique<TFixedSession>(user));
  };
  // Creates the server now, as Stores is still null before that.
  S();
  for (int id : {7, 8}) {
    auto u = std::make_unique<TSQLAuthUser>();
    u->SetID(id);
    u->LogonName = "user" + std::to_string(id);
    u->PasswordHashHexa = std::string(64, 'a');
    u->GroupRights = TIDOf<TSQLAuthGroup>(3);
    Stores[tUser]->Rows[id] = std::move(u);
  }
  const std::string hash(64, 'a');
  // One record, all fields and a plain choice of fields take different ways to the answer, so each
  // is checked for both the hash and its field name.
  for (const char* url : {"root/AuthUser/8", "root/AuthUser?SELECT=*", "root/AuthUser?SELECT=ID,LogonName"}) {
    TSQLRestURIParams c = Call("GET", url);
    EXPECT_EQ(c.OutStatus, 200u) << url;
    EXPECT_EQ(c.OutBody.find(hash), std::string::npos) << url << " " << c.OutBody;
    EXPECT_EQ(c.OutBody.find("PasswordHashHexa"), std::string::npos) << url << " " << c.OutBody;
  }
  // Filtering or sorting by the hidden field is refused like selecting it, since the rows that
  // match, or their order, would tell something about the hash.
  EXPECT_EQ(Call("GET", "root/AuthUser?SELECT=PasswordHashHexa").OutStatus, 400u);
  EXPECT_EQ(Call("GET", "root/AuthUser?WHERE=PasswordHashHexa%20LIKE%20'a%25'").OutStatus, 400u);
  EXPECT_EQ(Call("GET", "root/AuthUser?SORT=PasswordHashHexa").OutStatus, 400u);
  // Only the own record's password and display name.
  const std::string newHash(64, 'b');
  // In the third refused or accepted PUT to record 7 the password is allowed but LogonName is not,
  // and the whole object is refused, not just the one field.
  struct TCase {
    const char* url;
    std::string body;
    uint32_t status;
  } cases[] = {
      {"root/AuthUser/7", "{\"PasswordHashHexa\":\"" + newHash + "\",\"DisplayName\":\"B\"}", 200},
      {"root/AuthUser/7", "{\"GroupRights\":1}", 403},
      {"root/AuthUser/7", "{\"PasswordHashHexa\":\"x\",\"LogonName\":\"admin\"}", 403},
      {"root/AuthUser/7/Data", "bytes", 403},
      {"root/AuthUser/8", "{\"PasswordHashHexa\":\"x\"}", 403},
  };
  for (const TCase& c : cases) EXPECT_EQ(Call("PUT", c.url, c.body).OutStatus, c.status) << c.body;
  const TSQLAuthUser& me = static_cast<const TSQLAuthUser&>(*Stores[tUser]->Row(7));
  // Still the hash of the accepted request: the later refused one with "x" wrote nothing.
  EXPECT_EQ(me.PasswordHashHexa, newHash);
  EXPECT_EQ(int64_t(me.GroupRights.Value), 3);
  EXPECT_EQ(me.LogonName, "user7");
}

TEST_F(TabrixRestORM, AdministrationReadsServerOnlyFields) {
  auto u = std::make_unique<TSQLAuthUser>();
  u->SetID(1);
  u->PasswordHashHexa = std::string(64, 'c');
  S();
  Stores[tUser]->Rows[1] = std::move(u);
  TSQLRestURIParams call;
  call.Init("root/AuthUser/1", "GET", {}, {});
  // No authentication is registered in this test, so the rights passed with the call count, and
  // with the full ones the hash is part of the answer.
  call.RestAccessRights = &FULL_ACCESS_RIGHTS;
  S().URI(call);
  EXPECT_EQ(call.OutStatus, 200u);
  EXPECT_NE(call.OutBody.find(std::string(64, 'c')), std::string::npos) << call.OutBody;
}

}  // namespace
}  // namespace kav
