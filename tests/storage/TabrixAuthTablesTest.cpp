// Users and groups from real tables: a SQLite server creating the group and
// user tables fills them with the default rows (or no users without the
// initial password hash), sessions find users by ID and by logon name through
// the engine, a login with the stored hash works end to end, and a hostile
// logon name cannot change the look-up.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "TempFolder.h"
#include "core/KavCrypto.h"
#include "core/KavDocVariant.h"
#include "core/KavEncoding.h"
#include "storage/TabrixSQLite3.h"
#include "tests/support/JsonMember.h"

namespace kav {
namespace {

class TSQLAuthTestRecord : public TSQLRecord {
  KAV_CLASS(TSQLAuthTestRecord, TSQLRecord, "AuthTables")
 public:
  RawUTF8 Name;
  KAV_PUBLISH(Name)
};

RawUTF8 Member(const RawUTF8& json, std::string_view name) {
  return testkit::JsonMember(json, name);
}

// Sets (or, with an empty value, removes) the initial password hash setting
// for the scope.
class TInitialHash {
 public:
  explicit TInitialHash(const RawUTF8& aValue) {
    const std::string name(InitialPasswordHashVariable);
    if (aValue.empty())
      unsetenv(name.c_str());
    else
      setenv(name.c_str(), aValue.c_str(), 1);
  }
  ~TInitialHash() { unsetenv(std::string(InitialPasswordHashVariable).c_str()); }
};

class AuthTables : public testing::Test {
 protected:
  AuthTables()
      : fModel({&TSQLAuthTestRecord::StaticClassInfo(), &TSQLAuthGroup::StaticClassInfo(),
                &TSQLAuthUser::StaticClassInfo()}) {}
  // A server on a new file that authenticates and creates its tables.
  TSQLRestServerDB& Open(const RawUTF8& aHash, TSQLInitializeTableOptions aOptions = {}) {
    TInitialHash setting(aHash);
    fServer = std::make_unique<TSQLRestServerDB>(&fModel, fDir.File("auth.db3"), true);
    fServer->AuthenticationRegister(std::make_unique<TSQLRestServerAuthenticationDefault>());
    fServer->CreateMissingTables(0, aOptions);
    return *fServer;
  }
  int64_t Count(const char* aSQL) { return fServer->DB().ExecuteNoExceptionInt64(aSQL); }
  RawUTF8 Text(const char* aSQL) { return fServer->DB().ExecuteNoExceptionUTF8(aSQL); }
  TSQLRestURIParams Call(std::string_view aUrl) {
    TSQLRestURIParams call;
    call.Init(aUrl, "GET", "RemoteIP: 127.0.0.1", "");
    (fTarget ? fTarget : fServer.get())->URI(call);
    return call;
  }
  // Logs in with the default scheme; the session ID and signing key, or 0.
  uint32_t Login(std::string_view aUser, std::string_view aPassword, uint32_t& aKey,
                 uint32_t* aStatus = nullptr) {
    const RawUTF8 nonce = Member(Call("root/Auth?UserName=" + RawUTF8(aUser)).OutBody, "result");
    uint8_t random[32];
    RandomBytes(random, sizeof random);
    const RawUTF8 clientNonce = LowerHex(random, sizeof random);
    const RawUTF8 proof = TSQLRestServerAuthenticationDefault::ComputeProof(
        "root", nonce, clientNonce, aUser, ComputeHashedPassword(aPassword));
    TSQLRestURIParams r = Call("root/Auth?UserName=" + RawUTF8(aUser) + "&Password=" + proof +
                               "&ClientNonce=" + clientNonce);
    if (aStatus) *aStatus = r.OutStatus;
    if (r.OutStatus != 200) return 0;
    const RawUTF8 salt = Member(r.OutBody, "result");
    aKey = TSQLRestServerAuthenticationSignedURI::ClientKey(salt, ComputeHashedPassword(aPassword));
    return uint32_t(std::stoul(salt.substr(0, salt.find('+'))));
  }

  TempFolder fDir;
  TSQLModel fModel;
  std::unique_ptr<TSQLRestServerDB> fServer;
  TSQLRestServer* fTarget = nullptr;  // the server of Call when not fServer
};

// A user class of the application's own.
class TSQLAuthTestUser : public TSQLAuthUser {
  KAV_CLASS(TSQLAuthTestUser, TSQLAuthUser, "AuthTables")
 public:
  RawUTF8 Mail;
  KAV_PUBLISH(Mail)
};

TEST_F(AuthTables, DefaultRowsWithTheInitialHash) {
  const RawUTF8 hash = ComputeHashedPassword("initial secret");
  Open(hash);
  EXPECT_EQ(Text("SELECT group_concat(Ident) FROM (SELECT Ident FROM AuthGroup ORDER BY ID)"),
            "Admin,Supervisor,User,Guest");
  EXPECT_EQ(Text("SELECT group_concat(SessionTimeout) FROM (SELECT * FROM AuthGroup ORDER BY ID)"),
            "10,60,60,60");
  // Table numbers 2 and 3 are the group and user tables of this model.
  EXPECT_EQ(Text("SELECT AccessRights FROM AuthGroup WHERE Ident='Guest'"), "0,1,4-256,0,0,0,0");
  EXPECT_EQ(Text("SELECT AccessRights FROM AuthGroup WHERE Ident='Admin'"),
            "47,1-256,0,1-256,0,1-256,0,1-256,0");
  EXPECT_EQ(Text("SELECT group_concat(LogonName || ':' || DisplayName || ':' || GroupRights) "
                 "FROM (SELECT * FROM AuthUser ORDER BY ID)"),
            "Admin:Admin:1,Supervisor:Supervisor:2,User:User:3");
  EXPECT_EQ(Count(("SELECT count(*) FROM AuthUser WHERE PasswordHashHexa='" + hash + "'").c_str()),
            3);

  // A second start on the same file adds nothing.
  fServer.reset();
  Open(hash);
  EXPECT_EQ(Count("SELECT count(*) FROM AuthGroup"), 4);
  EXPECT_EQ(Count("SELECT count(*) FROM AuthUser"), 3);
}

TEST_F(AuthTables, NoUserWithoutTheSettingAndOptionsRespected) {
  struct Case {
    RawUTF8 Hash;
    TSQLInitializeTableOptions Options;
    int64_t Groups, Users;
  };
  const RawUTF8 hash = ComputeHashedPassword("x");
  const Case cases[] = {
      {"", {}, 4, 0},
      {"not a hash", {}, 4, 0},
      {RawUTF8(hash).substr(0, 63), {}, 4, 0},
      {hash, {itoNoAutoCreateUsers}, 4, 0},
      {hash, {itoNoAutoCreateGroups}, 0, 0},
  };
  for (const Case& c : cases) {
    TempFolder dir;
    TInitialHash setting(c.Hash);
    TSQLRestServerDB server(&fModel, dir.File("auth.db3"), true);
    server.CreateMissingTables(0, c.Options);
    EXPECT_EQ(server.DB().ExecuteNoExceptionInt64("SELECT count(*) FROM AuthGroup"), c.Groups)
        << c.Hash;
    EXPECT_EQ(server.DB().ExecuteNoExceptionInt64("SELECT count(*) FROM AuthUser"), c.Users)
        << c.Hash;
  }
  // A server without authentication creates no rows at all.
  TempFolder dir;
  TInitialHash setting(hash);
  TSQLRestServerDB plain(&fModel, dir.File("plain.db3"));
  plain.CreateMissingTables();
  EXPECT_EQ(plain.DB().ExecuteNoExceptionInt64("SELECT count(*) FROM AuthGroup"), 0);
}

TEST_F(AuthTables, LookUpsThroughTheEngine) {
  Open(ComputeHashedPassword("pw"));
  fServer->DB().Execute(
      "INSERT INTO AuthUser(LogonName,DisplayName,PasswordHashHexa,GroupRights,Data) "
      "VALUES('O''Brien','Pat','" +
      ComputeHashedPassword("pw") + "',4,x'0102')");
  auto users = TSQLRestServerAuthUsers::ForServer(*fServer);
  ASSERT_TRUE(users);
  TAuthUserData u;
  ASSERT_TRUE(users->RetrieveUser(TID(4), u));
  EXPECT_EQ(u.LogonName, "O'Brien");
  EXPECT_EQ(u.DisplayName, "Pat");
  EXPECT_EQ(int64_t(u.GroupRights), 4);
  EXPECT_EQ(u.Data, RawByteString("\x01\x02"));
  EXPECT_EQ(u.PasswordHashHexa, ComputeHashedPassword("pw"));
  for (int64_t id : {0, -1, 5}) EXPECT_FALSE(users->RetrieveUser(TID(id), u)) << id;

  // By logon name: a quote is part of the name, never of the statement.
  const std::string_view names[] = {"O'Brien", "User"};
  for (std::string_view name : names) {
    ASSERT_TRUE(users->RetrieveUserByLogonName(name, u)) << name;
    EXPECT_EQ(u.LogonName, name);
  }
  const std::string_view hostile[] = {"x' OR '1'='1", "' OR 1=1 --", "", "Us\ner",
                                      std::string_view("User\0", 5)};
  for (std::string_view name : hostile)
    EXPECT_FALSE(users->RetrieveUserByLogonName(name, u)) << name;
  // A slice of a longer buffer is read to its end only.
  const std::string buffer = "Admins";
  ASSERT_TRUE(users->RetrieveUserByLogonName(std::string_view(buffer).substr(0, 5), u));
  EXPECT_EQ(u.LogonName, "Admin");

  TAuthGroupData g;
  ASSERT_TRUE(users->RetrieveGroup(TID(1), g));
  EXPECT_EQ(g.Ident, "Admin");
  EXPECT_EQ(g.SessionTimeout, 10);
  EXPECT_TRUE(g.AccessRights.AllowRemoteExecute.Contains(reSQL));
  EXPECT_FALSE(users->RetrieveGroup(TID(9), g));
}

TEST_F(AuthTables, LoginWithTheStoredHash) {
  Open(ComputeHashedPassword("start pw"));
  uint32_t key = 0, status = 0;
  const uint32_t session = Login("Supervisor", "start pw", key, &status);
  ASSERT_EQ(status, 200u);
  ASSERT_NE(session, 0u);
  // The session carries the user and group of the tables.
  const RawUTF8 sessions = fServer->SessionsAsJson();
  EXPECT_NE(sessions.find("\"UserName\":\"Supervisor\""), RawUTF8::npos) << sessions;
  EXPECT_NE(sessions.find("\"GroupID\":2"), RawUTF8::npos) << sessions;
  Login("Supervisor", "wrong", key, &status);
  EXPECT_EQ(status, 403u);
  Login("Nobody", "start pw", key, &status);
  EXPECT_EQ(status, 403u);
}

TEST_F(AuthTables, InMemoryServerGetsTheDefaultRowsToo) {
  const RawUTF8 hash = ComputeHashedPassword("mem pw");
  TInitialHash setting(hash);
  TSQLRestServerFullMemory server(&fModel, true);
  server.AuthenticationRegister(std::make_unique<TSQLRestServerAuthenticationDefault>());
  server.CreateMissingTables(0, {});
  server.Start();  // attaches the users and groups of its tables
  TAuthUserData u;
  TAuthGroupData g;
  ASSERT_TRUE(server.Sessions().AuthUsers());
  ASSERT_TRUE(server.Sessions().AuthUsers()->RetrieveUserByLogonName("Admin", u));
  EXPECT_EQ(u.PasswordHashHexa, hash);
  ASSERT_TRUE(server.Sessions().AuthUsers()->RetrieveGroup(u.GroupRights, g));
  EXPECT_EQ(g.Ident, "Admin");
  // And the engine-based adapter reads the same rows.
  auto users = TSQLRestServerAuthUsers::ForServer(server);
  ASSERT_TRUE(users);
  ASSERT_TRUE(users->RetrieveUserByLogonName("User", u));
  EXPECT_EQ(int64_t(u.GroupRights), 3);
  ASSERT_TRUE(users->RetrieveUser(u.ID, u));
  EXPECT_EQ(u.LogonName, "User");
  EXPECT_FALSE(users->RetrieveUserByLogonName("x' OR '1'='1", u));
}

TEST_F(AuthTables, RegisteringASchemeAddsTheMissingTablesToTheModel) {
  const RawUTF8 hash = ComputeHashedPassword("grown pw");
  TInitialHash setting(hash);
  struct Case {
    std::vector<const TClassInfo*> Tables;
    const char* Expected;  // the model's tables after the registration
    bool DefaultUsers;     // of the built-in user class only
  } cases[] = {
      {{&TSQLAuthTestRecord::StaticClassInfo()}, "AuthTestRecord,AuthGroup,AuthUser", true},
      // A descendant already in the model is the user table.
      {{&TSQLAuthTestUser::StaticClassInfo(), &TSQLAuthTestRecord::StaticClassInfo()},
       "AuthTestUser,AuthTestRecord,AuthGroup", false},
      // Both there but empty: filled at the registration.
      {{&TSQLAuthGroup::StaticClassInfo(), &TSQLAuthUser::StaticClassInfo()},
       "AuthGroup,AuthUser", true},
  };
  for (const Case& c : cases) {
    TSQLModel model(c.Tables);
    TSQLRestServerFullMemory server(&model, true);
    server.AuthenticationRegister(std::make_unique<TSQLRestServerAuthenticationDefault>());
    // Another scheme finds the tables there.
    server.AuthenticationRegister(std::make_unique<TSQLRestServerAuthenticationNone>());
    RawUTF8 names;
    for (int i = 0; i < model.TablesCount(); i++)
      names += (i ? "," : "") + RawUTF8(model.TableName(i));
    EXPECT_EQ(names, c.Expected);
    const int groups = model.GetTableIndexInheritsFrom(TSQLAuthGroup::StaticClassInfo());
    EXPECT_EQ(server.TableRowCount(groups), 4) << c.Expected;
    if (!c.DefaultUsers) continue;
    // The new tables were created and filled: a default user logs in.
    server.Start();
    fTarget = &server;
    uint32_t key = 0, status = 0;
    EXPECT_NE(Login("Admin", "grown pw", key, &status), 0u) << c.Expected;
    EXPECT_EQ(status, 200u) << c.Expected;
    const int users = model.GetTableIndexInheritsFrom(TSQLAuthUser::StaticClassInfo());
    EXPECT_EQ(server.TableRowCount(users), 3) << c.Expected;
    fTarget = nullptr;
  }
}

TEST_F(AuthTables, AdministrationModelAndStatements) {
  Open(ComputeHashedPassword("pw"));
  RawUTF8 content;
  fServer->AdministrationExecute("", "#model", content);
  EXPECT_EQ(content,
            "{\"Root\":\"root\",\"Tables\":[\"AuthTestRecord\",\"AuthGroup\",\"AuthUser\"]}");
  fServer->AdministrationExecute("", " SELECT Ident FROM AuthGroup WHERE ID=4 ", content);
  EXPECT_NE(content.find("Guest"), RawUTF8::npos) << content;
  content = "before";
  fServer->AdministrationExecute("", "UPDATE AuthGroup SET SessionTimeout=5 WHERE ID=1", content);
  EXPECT_EQ(content, "");
  EXPECT_EQ(Count("SELECT SessionTimeout FROM AuthGroup WHERE ID=1"), 5);
}

}  // namespace
}  // namespace kav
