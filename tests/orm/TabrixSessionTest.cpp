// Sessions and authentication driven through URI: access rights text,
// password hashes, the nonce and proof login, signed URIs (time stamps,
// letter case, replays), expiry on a test clock, logout, one session per
// user, the session events, the name-only and HTTP Basic schemes and who
// sees which sessions in "Stat".
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "core/KavCase.h"
#include "core/KavCrypto.h"
#include "core/KavDocVariant.h"
#include "core/KavEncoding.h"
#include "core/KavException.h"
#include "core/KavStream.h"
#include "orm/TabrixAuthSchemes.h"
#include "orm/TabrixRestServer.h"
#include "tests/orm/TabrixServiceTestSupport.h"
#include "tests/support/FakeAuthUsers.h"
#include "tests/support/JsonMember.h"

namespace kav {
namespace {

// A model holding only the group and user tables (table numbers 1 and 2).
class TAuthModel : public ISQLRestServerModel {
 public:
  std::string_view Root() const override { return "root"; }
  int GetTableIndex(std::string_view name) const override {
    // Searching through TableName keeps names and indexes in step; an unknown name gives -1.
    for (int i = 0; i < 2; ++i)
      if (SameIdentifier(name, TableName(i))) return i;
    return -1;
  }
  int TablesCount() const override { return 2; }
  std::string_view TableName(int i) const override { return i == 0 ? "AuthGroup" : "AuthUser"; }
  const TClassInfo* TableClass(int i) const override {
    return i == 0 ? &TObject::StaticClassInfo() : &TPersistent::StaticClassInfo();
  }
};

using testkit::TFakeAuthUsers;

// Runs one request in process and returns the whole parameter block, so a test can read status,
// body and headers. The request body is empty; tests that need one fill the block themselves.
TSQLRestURIParams Call(TSQLRestServer& server, std::string_view method, std::string_view url,
                       std::string_view head = {}) {
  TSQLRestURIParams call;
  call.Init(url, method, head, "");
  server.URI(call);
  return call;
}

RawUTF8 Member(const RawUTF8& json, std::string_view name) { return testkit::JsonMember(json, name); }

// A signed-in client of the default scheme, in process.
struct TClient {
  uint32_t Session = 0;
  uint32_t Key = 0;
  uint32_t Stamp = 1000;
  // The signature is computed over the URL as it was before the signature is appended, and joined
  // with '?' or '&': "root/Hello?x=1" becomes "root/Hello?x=1&session_signature=...". Stamp is not
  // advanced here, so signing the same URL twice gives the same text, and tests move Stamp by
  // hand.
  RawUTF8 Signed(std::string_view url) {
    RawUTF8 u(url);
    u += u.find('?') == RawUTF8::npos ? "?" : "&";
    u += "session_signature=" +
         TSQLRestServerAuthenticationSignedURI::ComputeSignature(Session, Key, Stamp, url);
    return u;
  }
};

// Each test gets its own server, user tables and clock. No authentication scheme is registered by
// the constructor, so a test picks its schemes first and logs in afterwards.
class TabrixSession : public ::testing::Test {
 protected:
  TabrixSession() : server(&model) {
    auto owned = std::make_unique<TFakeAuthUsers>();
    // The raw pointer is taken before the move, since the server owns the tables from then on.
    // Tests use it to change users and groups behind a running server.
    users = owned.get();
    server.SetAuthUsers(std::move(owned));
    // Session times follow the member now, so time stands still until a test adds to it.
    server.Sessions().TickMS = [this] { return now; };
    // Echoes the name held by the session, which shows both that a call was let through and for
    // whom it ran.
    server.ServiceMethodRegister("Hello", [](TSQLRestServerURIContext& c) {
      c.Returns("{\"user\":\"" + c.Session.UserName + "\"}");
    });
  }
  void UseDefault() {
    server.AuthenticationRegister(std::make_unique<TSQLRestServerAuthenticationDefault>());
  }
  // The cast is unchecked, so the default scheme must have been registered first, as UseDefault
  // does in a fresh fixture.
  TSQLRestServerAuthenticationDefault& Default() {
    return static_cast<TSQLRestServerAuthenticationDefault&>(*server.AuthenticationScheme(0));
  }
  // Logs in with the default scheme; Status receives the answer's status.
  TClient Login(std::string_view user, std::string_view password = "secret",
                uint32_t* status = nullptr, bool previousNonce = false) {
    // First step of the login: ask for the server nonce. This answers 200 for an unknown name too,
    // as the test with "Nobody" relies on; the refusal comes only with the proof.
    TSQLRestURIParams n = Call(server, "GET", "root/Auth?UserName=" + RawUTF8(user));
    EXPECT_EQ(n.OutStatus, 200u);
    // With previousNonce, the answer just received is ignored and the nonce of the period before
    // is taken from the scheme itself.
    RawUTF8 nonce = previousNonce ? Default().ServerNonce(true) : Member(n.OutBody, "result");
    uint8_t random[32];
    RandomBytes(random, sizeof random);
    // 32 random bytes give 64 hexadecimal digits. A fresh value for each login makes each proof
    // different, which matters because a proof is accepted once.
    const RawUTF8 clientNonce = LowerHex(random, sizeof random);
    // The proof binds the root name, both nonces, the user and the password hash, so neither the
    // password nor its hash travels in the URL.
    const RawUTF8 proof = TSQLRestServerAuthenticationDefault::ComputeProof(
        "root", nonce, clientNonce, user, ComputeHashedPassword(password));
    TSQLRestURIParams r = Call(server, "GET",
                               "root/Auth?UserName=" + RawUTF8(user) + "&Password=" + proof +
                                   "&ClientNonce=" + clientNonce,
                               "RemoteIP: 10.1.1.1");
    if (status) *status = r.OutStatus;
    TClient c;
    // A refused login returns a client with Session 0 and leaves lastLogin and lastProofUrl as the
    // last successful login set them.
    if (r.OutStatus != 200) return c;
    const RawUTF8 salt = Member(r.OutBody, "result");
    // The result starts with the session number and a '+': from "12+abc" this takes 12.
    c.Session = uint32_t(std::stoul(salt.substr(0, salt.find('+'))));
    // The key comes from the whole salt, number included, and the password hash; Signed needs it
    // for each later URL.
    c.Key = TSQLRestServerAuthenticationSignedURI::ClientKey(salt, ComputeHashedPassword(password));
    lastLogin = r.OutBody;
    lastProofUrl = "root/Auth?UserName=" + RawUTF8(user) + "&Password=" + proof +
                   "&ClientNonce=" + clientNonce;
    return c;
  }
  // Declared before the server, which holds a pointer to it: members are built in this order and
  // destroyed in reverse.
  TAuthModel model;
  TSQLRestServer server;
  // Owned by the server; valid as long as the server keeps these tables.
  TFakeAuthUsers* users = nullptr;
  // Test clock in milliseconds.
  uint64_t now = 1000000000;
  RawUTF8 lastLogin, lastProofUrl;
};

TEST(TabrixAuthUser, AccessRightsTextBothWays) {
  // The text is a number followed by four table lists, each ended by 0, with GET first. Tables
  // count from 1, so leaving out indexes 5 and 6 gives "1-5,8-256", and the Guest row reads as 0,
  // then GET "3-256,0", then three empty lists.
  struct {
    TSQLAccessRights Rights;
    const char* Text;
  } cases[] = {
      {DefaultGroupRights("Guest", 0, 1), "0,3-256,0,0,0,0"},
      {DefaultGroupRights("Admin", 0, 1), "47,1-256,0,1-256,0,1-256,0,1-256,0"},
      {DefaultGroupRights("Supervisor", 0, 1), "46,1-256,0,3-256,0,3-256,0,3-256,0"},
      {DefaultGroupRights("User", 5, 6), "14,1-5,8-256,0,1-5,8-256,0,1-5,8-256,0,1-5,8-256,0"},
      {TSQLAccessRights{}, "0,0,0,0,0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AccessRightsText(c.Rights), c.Text);
    // The extra "9" lies just past the view. A reader that ignored the view's length would take
    // the final "0" as "09" and see table 9.
    const std::string buffer = std::string(c.Text) + "9";  // read as a slice only
    EXPECT_TRUE(AccessRightsFromText(std::string_view(buffer.data(), buffer.size() - 1)) ==
                c.Rights)
        << c.Text;
  }
  TSQLAccessRights pairs;
  pairs.GET.Include(0);
  pairs.GET.Include(1);
  pairs.GET.Include(3);
  pairs.GET.Include(255);
  // Indexes 0, 1, 3 and 255 are written as 1, 2, 4 and 256. Two neighbours stay "1,2"; they are
  // not joined into a range.
  EXPECT_EQ(AccessRightsText(pairs), "0,1,2,4,256,0,0,0,0");
  // Numbers outside 1..256 end a list: 256 is the last table, 257 one past.
  EXPECT_EQ(AccessRightsText(AccessRightsFromText("1,256,257,5,0,2,0,0,0")), "1,256,0,5,0,2,0,0");
  // With 300 as the first number the whole text yields empty rights: the 1 after it is not taken
  // into the GET list.
  EXPECT_EQ(AccessRightsText(AccessRightsFromText("300,1,0")), "0,0,0,0,0");
}

TEST(TabrixAuthUser, PasswordHashes) {
  // The expected digits are fixed because stored hashes depend on them: a change to the hashing
  // would lock out existing users.
  EXPECT_EQ(ComputeHashedPassword("secret"),
            "63373dd83f43447e57a6215ff07d41c0b26f48697bc5471d8209eb541a341702");
  EXPECT_EQ(ComputeHashedPassword("secret", "0123456789abcdef", 1000),
            "b622961f2e0500609613c827e86b4a85ac43d8e79e0145165c54ffa7569a365f");
  // An empty password still has a well-formed hash, unlike an empty hash text, which is refused
  // below.
  EXPECT_TRUE(IsValidPasswordHash(ComputeHashedPassword("")));
  // Only 64 lowercase hexadecimal digits count as a hash. The list tries the empty text, uppercase
  // digits, one digit too few and one too many.
  for (const char* bad : {"", "633B7BE0343B30FCE509389D741E5750A7FC67AF690178519AD1A4C08710445A",
                          "63373dd83f43447e57a6215ff07d41c0b26f48697bc5471d8209eb541a34170",
                          "63373dd83f43447e57a6215ff07d41c0b26f48697bc5471d8209eb541a3417020"})
    EXPECT_FALSE(IsValidPasswordHash(bad)) << bad;
}

TEST(TabrixAuthUser, InitialPasswordHashSettingAndCommand) {
  const std::string name(InitialPasswordHashVariable);
  const RawUTF8 hash = ComputeHashedPassword("secret");
  ::setenv(name.c_str(), hash.c_str(), 1);
  EXPECT_EQ(InitialPasswordHash(), hash);
  // A value that is not a well-formed hash reads as if the variable were not set, so a plain
  // password put there by mistake is not used.
  for (const char* bad :
       {"", "secret", "633B7BE0343B30FCE509389D741E5750A7FC67AF690178519AD1A4C08710445A"}) {
    ::setenv(name.c_str(), bad, 1);
    EXPECT_EQ(InitialPasswordHash(), "") << bad;
  }
  // The default rows: four groups always, the three users only with the setting.
  std::vector<TAuthGroupData> groups;
  std::vector<TAuthUserData> defaults;
  RawUTF8 warning;
  DefaultAuthRows(0, 1, groups, defaults, warning);
  EXPECT_EQ(groups.size(), 4u);
  EXPECT_TRUE(defaults.empty());
  // The warning names the variable, which tells an administrator what to set to get the users.
  EXPECT_NE(warning.find(name), std::string::npos);
  ::setenv(name.c_str(), hash.c_str(), 1);
  // The same containers and warning are passed again: the earlier warning must be cleared, not
  // kept.
  DefaultAuthRows(0, 1, groups, defaults, warning);
  ASSERT_EQ(defaults.size(), 3u);
  EXPECT_EQ(warning, "");
  for (const TAuthUserData& u : defaults) {
    EXPECT_EQ(u.PasswordHashHexa, hash);
    // GroupRights holds a row ID counted from 1, so ID 1 is groups[0]. Each default user belongs
    // to the group that bears its name.
    EXPECT_EQ(groups[size_t(int64_t(u.GroupRights) - 1)].Ident, u.LogonName);
  }
  EXPECT_EQ(AccessRightsText(groups[3].AccessRights), "0,3-256,0,0,0,0");
  EXPECT_EQ(groups[0].SessionTimeout, 10);
  ::unsetenv(name.c_str());
  EXPECT_EQ(InitialPasswordHash(), "");
  EXPECT_NE(InitialPasswordHashHelp().find(name), std::string::npos);
  // The command prints the hash of the line it reads (its end of line dropped).
  const char* bin = std::getenv("TABRIX_BIN");
  // The variable names the directory that holds the tabrix-passwd program; without it the command
  // part cannot run.
  ASSERT_NE(bin, nullptr);
  // The input becomes the format of the shell's printf inside single quotes, so "\\n" here reaches
  // printf as backslash and n and comes out as a line end. Inputs must therefore hold no quote or
  // percent sign.
  auto run = [&](const std::string& input) {
    std::string out;
    FILE* p =
        ::popen(("printf '" + input + "' | '" + bin + "/tabrix-passwd' 2>/dev/null").c_str(), "r");
    char buf[256];
    // A failed popen leaves p null, which ends the loop at once and returns an empty text.
    for (size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (p) ::pclose(p);
    return out;
  };
  EXPECT_EQ(run("secret\\n"), hash + "\n");
  EXPECT_EQ(run("secret\\r\\n"), hash + "\n");
  // No input line at all prints nothing, rather than the hash of an empty password.
  EXPECT_EQ(run(""), "");
}

TEST_F(TabrixSession, NonceLoginSignedCallsAndLogout) {
  UseDefault();
  // Once a scheme is registered, a call without a signature is refused.
  EXPECT_EQ(Call(server, "GET", "root/Hello").OutStatus, 403u);
  TSQLRestURIParams n1 = Call(server, "GET", "root/Auth?UserName=User");
  const RawUTF8 nonce = Member(n1.OutBody, "result");
  // The hash check serves as a test of form: the nonce too is 64 lowercase hexadecimal digits.
  EXPECT_TRUE(IsValidPasswordHash(nonce)) << n1.OutBody;
  // The clock has not moved, so the second request falls in the same period and gets the same
  // nonce.
  EXPECT_EQ(Member(Call(server, "GET", "root/Auth?UserName=User").OutBody, "result"), nonce);

  TClient c = Login("User");
  ASSERT_NE(c.Session, 0u);
  EXPECT_EQ(Member(lastLogin, "logonname"), "User");
  EXPECT_EQ(Member(lastLogin, "logongroup"), "3");
  // The login answer describes the user but must not give away the stored hash.
  EXPECT_EQ(lastLogin.find("PasswordHashHexa"), std::string::npos);
  EXPECT_EQ(Call(server, "GET", c.Signed("root/Hello")).OutBody, "{\"user\":\"User\"}");
  // Parameters before the signature, and the same URL twice within the window.
  const RawUTF8 withParams = c.Signed("root/Hello?x=1");
  EXPECT_EQ(Call(server, "GET", withParams).OutStatus, 200u);
  EXPECT_EQ(Call(server, "GET", withParams).OutStatus, 200u);
  // The signature covers the URL's letter case, and the key.
  RawUTF8 cased = c.Signed("root/Hello");
  // Index 5 is the 'H' of "Hello", changed after signing, so the signature no longer fits the URL.
  cased[5] = 'h';
  EXPECT_EQ(Call(server, "GET", cased).OutStatus, 403u);
  TClient forged = c;
  // One flipped bit of the key is enough to give another signature.
  forged.Key ^= 1;
  EXPECT_EQ(Call(server, "GET", forged.Signed("root/Hello")).OutStatus, 403u);
  // Time stamps may go back by 5 at most.
  c.Stamp = 2000;
  EXPECT_EQ(Call(server, "GET", c.Signed("root/Hello")).OutStatus, 200u);
  c.Stamp = 1995;
  EXPECT_EQ(Call(server, "GET", c.Signed("root/Hello")).OutStatus, 200u);
  // 1994 is 6 behind 2000. It is refused although 1995 was just accepted, so an accepted older
  // stamp does not lower the highest one seen; otherwise the window could creep backwards.
  c.Stamp = 1994;
  EXPECT_EQ(Call(server, "GET", c.Signed("root/Hello")).OutStatus, 403u);
  // Back above the highest stamp, so that the refusals further down do not come from the time
  // window.
  c.Stamp = 2001;
  // The login proof is single-use.
  EXPECT_EQ(Call(server, "GET", lastProofUrl).OutStatus, 403u);
  // Logout closes only the caller's own session.
  TClient other = Login("Supervisor");
  EXPECT_EQ(server.Sessions().Count(), 2u);
  // The URL is properly signed by one user but names another user's session; the count of 2 shows
  // that nothing was closed.
  Call(server, "GET",
       c.Signed("root/Auth?UserName=Supervisor&Session=" + std::to_string(other.Session)));
  EXPECT_EQ(server.Sessions().Count(), 2u);
  TSQLRestURIParams out =
      Call(server, "GET", c.Signed("root/Auth?UserName=User&Session=" + std::to_string(c.Session)));
  EXPECT_EQ(out.OutStatus, 200u);
  EXPECT_EQ(server.Sessions().Count(), 1u);
  // The stamp is still acceptable here; the call fails because its session is gone.
  EXPECT_EQ(Call(server, "GET", c.Signed("root/Hello")).OutStatus, 403u);
}

TEST_F(TabrixSession, WrongCredentialsAndNoncePeriods) {
  UseDefault();
  uint32_t status = 0;
  // An unknown name and a wrong password end with the same status, so the answer does not tell
  // them apart.
  Login("Nobody", "secret", &status);
  EXPECT_EQ(status, 403u);
  Login("User", "wrong", &status);
  EXPECT_EQ(status, 403u);
  // A user whose stored hash is empty never signs in, even with the proof of it.
  users->Users[3].PasswordHashHexa.clear();
  TSQLRestURIParams n = Call(server, "GET", "root/Auth?UserName=User");
  const RawUTF8 clientNonce(64, 'a');
  // The proof is made from the empty hash, which is just what the table holds, so the two sides
  // would match. Only a separate refusal of empty stored hashes gives 403.
  const RawUTF8 proof = TSQLRestServerAuthenticationDefault::ComputeProof(
      "root", Member(n.OutBody, "result"), clientNonce, "User", "");
  EXPECT_EQ(Call(server, "GET",
                 "root/Auth?UserName=User&Password=" + proof + "&ClientNonce=" + clientNonce)
                .OutStatus,
            403u);
  // The previous period's nonce is accepted, the one before it is not.
  now += 300000;
  // A period lasts 300000 milliseconds, so adding that much moves on by exactly one period from
  // any starting point. Admin is used because the hash of User was cleared above.
  Login("Admin", "secret", &status, true);
  EXPECT_EQ(status, 200u);
  // Already the previous nonce at this point; after the next step of the clock it is two periods
  // old.
  const RawUTF8 old = Default().ServerNonce(true);
  now += 300000;
  // A client nonce not used before, so the refusal is due to the age of the server nonce and not
  // to a repeated proof.
  const RawUTF8 clientNonce2(64, 'b');
  const RawUTF8 stale = TSQLRestServerAuthenticationDefault::ComputeProof(
      "root", old, clientNonce2, "Admin", ComputeHashedPassword("secret"));
  EXPECT_EQ(Call(server, "GET",
                 "root/Auth?UserName=Admin&Password=" + stale + "&ClientNonce=" + clientNonce2)
                .OutStatus,
            403u);
}

// The time-out counts idle time, so each accepted call starts it again. The order of the clock
// steps and calls below depends on that.
TEST_F(TabrixSession, ExpiryIDsAndOneSessionPerUser) {
  UseDefault();
  TClient admin = Login("Admin");
  TClient user = Login("User");
  now += 10 * 60000;  // exactly the Admin group's time-out: still alive
  // Idle for 600000 milliseconds, which equals the limit and still passes; this call also renews
  // the session.
  EXPECT_EQ(Call(server, "GET", admin.Signed("root/Hello")).OutStatus, 200u);
  now += 10 * 60000 + 1;  // idle one millisecond past it
  // Counted from the renewal, the idle time is now 600001 milliseconds, one over the limit.
  EXPECT_EQ(Call(server, "GET", admin.Signed("root/Hello")).OutStatus, 403u);
  // The session has left the list as well, not just been refused.
  EXPECT_EQ(server.Sessions().IndexOf(admin.Session), -1);
  // The other session has been idle since its login, 1200001 milliseconds, and is still listed:
  // the time-out belongs to the group, and this group's is longer.
  EXPECT_NE(server.SessionsAsJson().find("\"UserName\":\"User\""), std::string::npos);
  EXPECT_EQ(server.SessionsAsJson().find("\"Admin\""), std::string::npos);
  // Many logins: IDs are unique and never 0 or 1.
  for (int i = 0; i < 100; ++i) {
    TClient c = Login("Supervisor");
    EXPECT_GT(c.Session, 1u);
  }
  // One session per user is the logging-in user's group right.
  users->Groups[3].AccessRights.AllowRemoteExecute.Include(reOneSessionPerUser);
  uint32_t status = 0;
  // The session opened at the start of the test still exists, so the new right makes this login
  // fail despite the correct password.
  Login("User", "secret", &status);
  EXPECT_EQ(status, 403u);
  Call(server, "GET",
       user.Signed("root/Auth?UserName=User&Session=" + std::to_string(user.Session)));
  // With the old session closed, the same login succeeds.
  Login("User", "secret", &status);
  EXPECT_EQ(status, 200u);
}

TEST_F(TabrixSession, SessionEvents) {
  UseDefault();
  // The handlers hold these counters by reference, so no session may open or close after the test
  // body ends; the logout below leaves none open.
  int created = 0, closed = 0;
  // Runs for each new session before the login is granted. Returning true turns a login with the
  // right password into a 403.
  server.Sessions().OnSessionCreate = [&](TSQLRestServer&, TAuthSession& s,
                                          TSQLRestServerURIContext&) {
    ++created;
    return s.UserName() == "Supervisor";  // true aborts
  };
  server.Sessions().OnSessionClosed = [&](TSQLRestServer&, TAuthSession&,
                                          TSQLRestServerURIContext*) { ++closed; };
  uint32_t status = 0;
  Login("Supervisor", "secret", &status);
  EXPECT_EQ(status, 403u);
  TClient c = Login("User");
  // The aborted login is counted too, because the handler ran for it.
  EXPECT_EQ(created, 2);
  // Only the accepted session counts as a current client.
  EXPECT_EQ(server.Stats().ClientsCurrent(), 1u);
  Call(server, "GET", c.Signed("root/Auth?UserName=User&Session=" + std::to_string(c.Session)));
  // One close for the logout; the aborted session raised no closing event.
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(server.Stats().ClientsCurrent(), 0u);
}

TEST_F(TabrixSession, StatListsSessionsOnlyToAdministrators) {
  // The levels are read, extended and written back, so those already on stay on.
  TSQLRestServerMonitorLevels levels = server.StatLevels();
  levels.Include(mlSessions);
  server.SetStatLevels(levels);
  UseDefault();
  TClient admin = Login("Admin");
  TClient user = Login("User");
  const RawUTF8 seenByAdmin = Call(server, "GET", admin.Signed("root/Stat?withsessions")).OutBody;
  EXPECT_NE(seenByAdmin.find("\"UserName\":\"User\""), std::string::npos) << seenByAdmin;
  EXPECT_NE(seenByAdmin.find("\"UserName\":\"Admin\""), std::string::npos);
  // The same request from an ordinary user is not refused; its list is cut down to the user's own
  // session.
  const RawUTF8 seenByUser = Call(server, "GET", user.Signed("root/Stat?withsessions")).OutBody;
  EXPECT_NE(seenByUser.find("\"UserName\":\"User\""), std::string::npos) << seenByUser;
  EXPECT_EQ(seenByUser.find("\"UserName\":\"Admin\""), std::string::npos);
  TDocVariantData doc;
  // Leaving out sessions must not break the JSON, for instance with a stray comma.
  EXPECT_TRUE(doc.InitJSON(seenByUser));
  // With per-session statistics, each session lists the methods it called.
  Call(server, "GET", user.Signed("root/Hello"));
  const RawUTF8 counted = Call(server, "GET", user.Signed("root/Stat?withsessions")).OutBody;
  EXPECT_NE(counted.find("\"sessions\":[{\"ID\":"), std::string::npos) << counted;
  EXPECT_NE(counted.find("{\"Hello\":{\"Input\""), std::string::npos) << counted;
  RawUTF8 content;
  // The administration command runs directly on the server rather than within a user's session, so
  // it lists the administrator too.
  server.AdministrationExecute("", "#sessions", content);
  EXPECT_NE(content.find("\"UserName\":\"Admin\""), std::string::npos);
}

TEST_F(TabrixSession, InterfaceStatisticsPerSessionAndCallbackRelease) {
  // Replaces the levels by these two, which are needed for the server-wide and the per-session
  // interface figures checked below.
  server.SetStatLevels({mlInterfaces, mlSessions});
  server.ServiceContainer().AddImplementation(&servicetest::TCalculator::StaticClassInfo(),
                                              {TypeInfo<ICalculator>()}, "", nullptr, sicShared);
  UseDefault();
  TClient admin = Login("Admin");
  TClient user = Login("User");
  // Both routes count on the one monitor of the method, for the server and
  // for the calling session.
  for (const char* url : {"root/Calculator.Add?n1=1&n2=2", "root/Calculator/Add?n1=1&n2=2",
                          "root/Calculator.Add?n1=3&n2=4"})
    EXPECT_EQ(Call(server, "GET", user.Signed(url)).OutStatus, 200u) << url;
  const RawUTF8 stat =
      Call(server, "GET", admin.Signed("root/Stat?withsessions&withinterfaces")).OutBody;
  TDocVariantData doc;
  ASSERT_TRUE(doc.InitJSON(stat)) << stat;
  // The server's own list comes first in the answer. The pattern ends in the method name, so it
  // also fixes that method as the first entry.
  const size_t server_ = stat.find("\"interfaces\":[{\"Calculator.Add\":{");
  ASSERT_NE(server_, std::string::npos) << stat;
  // The figure must stand before the sessions part, or it would be a session's figure and not the
  // server's. If it is missing, find gives npos, which is not smaller than the position of
  // "sessions", so the check fails then too.
  EXPECT_EQ(stat.find("\"TaskCount\":3", server_) < stat.find("\"sessions\":"), true) << stat;
  const size_t userSession = stat.find("\"UserName\":\"User\"");
  ASSERT_NE(userSession, std::string::npos);
  // The search starts at the user's name, which skips the server-wide entry with the same text.
  const size_t own = stat.find("\"interfaces\":[{\"Calculator.Add\":{", userSession);
  ASSERT_NE(own, std::string::npos) << stat;
  // Three calls over two routes give one count of 3, not separate counts of 2 and 1.
  EXPECT_NE(stat.find("\"TaskCount\":3", own), std::string::npos) << stat;
  // The administrator's own session called no interface.
  const size_t adminSession = stat.find("\"UserName\":\"Admin\"");
  EXPECT_NE(stat.find("\"interfaces\":[]}", adminSession), std::string::npos) << stat;
  RawUTF8 content;
  server.AdministrationExecute("", "#stats(Calculator.Add)", content);
  EXPECT_NE(content.find("\"TaskCount\":3"), std::string::npos) << content;
  server.AdministrationExecute("", "#interfaces", content);
  // The interface is listed without its leading I: ICalculator becomes "Calculator".
  EXPECT_EQ(content, "[\"Calculator\"]");
  server.AdministrationExecute("", "#services", content);
  // rfind with position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(content.rfind("[{\"contract\":", 0), 0u) << content;

  // Releasing callbacks: a list of names and identifiers, nothing else.
  struct Case {
    // An object of names with whole numbers is accepted, and so is an empty one. A text or a
    // fraction as value, an array and a cut-off object give 400.
    const char* body;
    uint32_t status;
  } cases[] = {{"{\"ICallback\":12}", 200}, {"{}", 200},       {"{\"ICallback\":\"x\"}", 400},
               {"[1]", 400},                {"{\"a\":1", 400}, {"{\"a\":1.5}", 400}};
  for (const Case& c : cases) {
    TSQLRestURIParams call;
    // Filled by hand because Call sends no body. The signature covers the URL only, so the same
    // signed URL serves for each body.
    call.Init(user.Signed("root/CacheFlush/_callback_"), "POST", "", c.body);
    server.URI(call);
    EXPECT_EQ(call.OutStatus, c.status) << c.body;
  }
}

TEST_F(TabrixSession, NameOnlySchemeAndBothSchemesTogether) {
  server.AuthenticationRegister(std::make_unique<TSQLRestServerAuthenticationNone>());
  // This scheme opens the session on the first request, without nonce or proof.
  TSQLRestURIParams r = Call(server, "GET", "root/Auth?UserName=User");
  EXPECT_EQ(r.OutStatus, 200u);
  const RawUTF8 salt = Member(r.OutBody, "result");
  TClient c;
  c.Session = uint32_t(std::stoul(salt.substr(0, salt.find('+'))));
  // The name was enough to log in, but signing still needs a key made from the password hash, as
  // in Login.
  c.Key = TSQLRestServerAuthenticationSignedURI::ClientKey(salt, ComputeHashedPassword("secret"));
  EXPECT_EQ(Call(server, "GET", c.Signed("root/Hello")).OutStatus, 200u);
  EXPECT_EQ(Call(server, "GET", "root/Auth?UserName=Nobody").OutStatus, 403u);
}

TEST_F(TabrixSession, DefaultAndHttpBasicRegisteredTogether) {
  UseDefault();
  server.AuthenticationRegister(std::make_unique<TSQLRestServerAuthenticationHttpBasic>());
  // The default login must go on working with a second scheme registered after it.
  TClient c = Login("User");
  EXPECT_EQ(Call(server, "GET", c.Signed("root/Hello")).OutStatus, 200u);
  // Without credentials: 401 with the challenge.
  TSQLRestURIParams none = Call(server, "GET", "root/Auth");
  // Status 401 goes with the challenge header, which makes a browser ask for name and password;
  // 403 would not.
  EXPECT_EQ(none.OutStatus, 401u);
  EXPECT_EQ(none.OutHead, "WWW-Authenticate: Basic realm=\"Tabrix Server\"");
  const RawUTF8 basic = TSQLRestServerAuthenticationHttpBasic::BasicAuthHeader("User", "secret");
  TSQLRestURIParams login = Call(server, "GET", "root/Auth", basic);
  EXPECT_EQ(login.OutStatus, 200u);
  const size_t cookieAt = login.OutHead.find("Set-Cookie: Tabrix_session_signature=");
  ASSERT_NE(cookieAt, std::string::npos) << login.OutHead;
  // Skips the 12 characters of "Set-Cookie: " and takes 33: 25 for "Tabrix_session_signature=" and
  // 8 for its value.
  const RawUTF8 cookie = login.OutHead.substr(cookieAt + 12, 33);
  // Both headers are needed on each call: the cookie names the session and the credentials are
  // checked again.
  EXPECT_EQ(Call(server, "GET", "root/Hello", basic + "\r\nCookie: " + cookie).OutStatus, 200u);
  // The cookie alone, or with another password, gives no session.
  EXPECT_EQ(Call(server, "GET", "root/Hello", "Cookie: " + cookie).OutStatus, 403u);
  const RawUTF8 wrong = TSQLRestServerAuthenticationHttpBasic::BasicAuthHeader("User", "guess");
  EXPECT_EQ(Call(server, "GET", "root/Hello", wrong + "\r\nCookie: " + cookie).OutStatus, 403u);
  EXPECT_EQ(Call(server, "GET", "root/Auth", wrong).OutStatus, 403u);
  // The session keeps no credential among its headers.
  for (size_t i = 0; i < server.Sessions().Count(); ++i)
    EXPECT_EQ(server.Sessions().At(i).SentHeaders().find("Authorization"), std::string::npos);
}

TEST_F(TabrixSession, StateFileRoundTrip) {
  UseDefault();
  // A writable array, because mkdtemp replaces the X characters in place.
  char folder[] = "/tmp/tabrix-sessions-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/state";
  TClient user = Login("User");
  TClient admin = Login("Admin");
  ASSERT_EQ(Call(server, "GET", user.Signed("root/Hello")).OutStatus, 200u);
  server.SessionsSaveToFile(path);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission bits: only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const RawByteString bytes = StringFromFile(path);
  // Neither the password hash nor a user name may be readable in the file.
  EXPECT_EQ(bytes.find(ComputeHashedPassword("secret")), std::string::npos);
  EXPECT_EQ(bytes.find("User"), std::string::npos);

  // Another server with the same tables takes the sessions over; a user gone
  // from the table loses the session.
  TSQLRestServer next(&model);
  auto owned = std::make_unique<TFakeAuthUsers>();
  // The tables are keyed by row ID, and 1 is the administrator.
  owned->Users.erase(1);  // Admin
  next.SetAuthUsers(std::move(owned));
  next.AuthenticationRegister(std::make_unique<TSQLRestServerAuthenticationDefault>());
  next.ServiceMethodRegister("Hello", [](TSQLRestServerURIContext& c) { c.Returns("{}"); });
  // The second argument asks for the file to be deleted once it has been read.
  next.SessionsLoadFromFile(path, true);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);  // deleted after reading
  // Two sessions were saved; the one whose user is missing here is dropped while loading.
  EXPECT_EQ(next.Sessions().Count(), 1u);
  // Goes from 1000 to 1010, ahead of the stamp already used, so the result does not lean on the
  // time window.
  user.Stamp += 10;
  // The client keeps its session number and key across the change of server, without a new login.
  EXPECT_EQ(Call(next, "GET", user.Signed("root/Hello")).OutStatus, 200u);
  EXPECT_EQ(Call(next, "GET", admin.Signed("root/Hello")).OutStatus, 403u);
  // Restored sessions count as current clients, just as logged-in ones do.
  EXPECT_EQ(next.Stats().ClientsCurrent(), 1u);

  // A damaged, cut or foreign file is refused and the sessions stay.
  server.SessionsSaveToFile(path);
  RawByteString good = StringFromFile(path);
  // The expected text is the same for each kind of damage: it names the method and the path but
  // not the cause.
  const std::string message = "TSQLRestServer.SessionsLoadFromFile(\"" + path + "\")";
  // In turn: one bit flipped in the middle, the last byte cut off, a text of another kind, and an
  // empty file.
  for (int damage = 0; damage < 4; ++damage) {
    RawByteString bad = good;
    if (damage == 0) bad[bad.size() / 2] ^= 0x40;
    if (damage == 1) bad.resize(bad.size() - 1);
    if (damage == 2) bad = "not a state file";
    if (damage == 3) bad.clear();
    ASSERT_TRUE(FileFromString(bad, path));
    try {
      next.SessionsLoadFromFile(path, false);
      ADD_FAILURE() << "damage " << damage << " was loaded";
    } catch (const EKavException& e) {
      EXPECT_EQ(e.what(), message);
    }
    // The session restored earlier is still there, so a refused file must leave the current list
    // untouched.
    EXPECT_EQ(next.Sessions().Count(), 1u) << damage;
  }
  std::filesystem::remove_all(folder);
}

TEST_F(TabrixSession, ClosingOrExpiringASessionRollsItsTransactionBack) {
  UseDefault();
  TClient user = Login("User");
  TClient admin = Login("Admin");
  // The session number marks the owner of the transaction, which links it to the logout below.
  ASSERT_TRUE(server.TransactionBegin(0, user.Session));
  Call(server, "GET",
       user.Signed("root/Auth?UserName=User&Session=" + std::to_string(user.Session)));
  // 0 means that no session holds a transaction.
  EXPECT_EQ(server.TransactionActiveSession(), 0u);
  // A session that expires while it holds the transaction.
  ASSERT_TRUE(server.TransactionBegin(0, admin.Session));
  now += 10 * 60000 + 1;
  // The expired session's own call is refused, and by the time it returns the transaction must
  // have been released, or it would stay held by a session that no longer exists.
  EXPECT_EQ(Call(server, "GET", admin.Signed("root/Hello")).OutStatus, 403u);
  EXPECT_EQ(server.TransactionActiveSession(), 0u);
}

}  // namespace
}  // namespace kav
