// Single sign-on through "Auth": multi-round exchanges in JSON and browser
// modes with a scripted provider, the pending-context bounds and age, the
// refusals, and both schemes registered together; then the real thing, a
// Kerberos login through GSSAPI against a throw-away local KDC the test
// starts itself.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/KavCase.h"
#include "core/KavDocVariant.h"
#include "core/KavEncoding.h"
#include "orm/TabrixAuthNegotiate.h"
#include "orm/TabrixGssapi.h"
#include "orm/TabrixRestInputs.h"
#include "orm/TabrixRestServer.h"
#include "tests/support/FakeAuthUsers.h"
#include "tests/support/JsonMember.h"

#if TABRIX_HAVE_GSSAPI
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#endif

// posix_spawn takes the environment as an argument. Passing this one hands the KDC the KRB5
// variables set just before.
extern char** environ;

namespace kav {
namespace {

// A model with just the two tables of users and groups: "AuthGroup" is index 0 and "AuthUser"
// index 1. A name that matches neither gives -1.
class TAuthModel : public ISQLRestServerModel {
 public:
  std::string_view Root() const override { return "root"; }
  int GetTableIndex(std::string_view name) const override {
    for (int i = 0; i < 2; ++i)
      if (SameIdentifier(name, TableName(i))) return i;
    return -1;
  }
  int TablesCount() const override { return 2; }
  std::string_view TableName(int i) const override { return i == 0 ? "AuthGroup" : "AuthUser"; }
  const TClassInfo* TableClass(int) const override { return &TObject::StaticClassInfo(); }
};

RawUTF8 Member(const RawUTF8& json, std::string_view name) {
  return testkit::JsonMember(json, name);
}

// Invalid Base64 is recorded as a test failure that shows the text, but the calling test goes on.
RawByteString FromBase64(std::string_view b64) {
  RawByteString r;
  EXPECT_TRUE(Base64Decode(b64, r)) << b64;
  return r;
}

// An exchange of Rounds tokens; "bad" fails it.
class TScriptedContext : public INegotiateContext {
 public:
  TScriptedContext(int aRounds, RawUTF8 aAccount) : fRounds(aRounds), fAccount(aAccount) {}
  // Counts the tokens it accepts. With three rounds the answers are "more1", "more2" and then
  // "final"; with one round the first token already finishes. "bad" fails before it is counted.
  TStep Accept(std::string_view In, RawByteString& Out, RawUTF8& Error) override {
    if (In == "bad") {
      Error = "bad token";
      return nsFailed;
    }
    if (++fSeen < fRounds) {
      Out = "more" + std::to_string(fSeen);
      return nsContinue;
    }
    Out = "final";
    return nsDone;
  }
  RawUTF8 AccountName() const override { return fAccount; }
  // Only puts a mark in front of the text, so a test can see that the salt went through here and
  // can take the mark off again.
  bool Encrypt(std::string_view Plain, RawByteString& Sealed) override {
    Sealed = "sealed:" + RawUTF8(Plain);
    return true;
  }

 private:
  int fRounds;
  int fSeen = 0;
  RawUTF8 fAccount;
};

class TScriptedProvider : public INegotiateProvider {
 public:
  TScriptedProvider(int aRounds, RawUTF8 aAccount) : fRounds(aRounds), fAccount(aAccount) {}
  // Each exchange gets a context of its own with its count at zero, so rounds on different
  // connections don't add up.
  std::unique_ptr<INegotiateContext> NewContext() override {
    return std::make_unique<TScriptedContext>(fRounds, fAccount);
  }

 private:
  int fRounds;
  RawUTF8 fAccount;
};

class TabrixNegotiate : public ::testing::Test {
 protected:
  TabrixNegotiate() : server(&model) {
    auto owned = std::make_unique<testkit::TFakeAuthUsers>();
    // The logon name has to equal the account name the scripted context reports, since that is how
    // a finished exchange is matched to a user. The map key repeats the ID.
    TAuthUserData u;
    u.ID = TID(4);
    u.LogonName = "TABRIX.TEST\\alice";
    u.DisplayName = "Alice";
    u.GroupRights = TID(3);
    owned->Users[4] = u;
    server.SetAuthUsers(std::move(owned));
    // Replaces the session clock with a variable, so tests can age pending exchanges without
    // waiting.
    server.Sessions().TickMS = [this] { return now; };
    server.ServiceMethodRegister(
        "Hello", [](TSQLRestServerURIContext& c) { c.Results({c.Session.UserName}); });
  }
  // Registers the scheme with a scripted provider. The server takes ownership; the returned
  // reference only lets a test read PendingContexts.
  TSQLRestServerAuthenticationSSPI& Use(int rounds, RawUTF8 account = "TABRIX.TEST\\alice") {
    return static_cast<TSQLRestServerAuthenticationSSPI&>(
        *server.AuthenticationRegister(std::make_unique<TSQLRestServerAuthenticationSSPI>(
            std::make_unique<TScriptedProvider>(rounds, account))));
  }
  // Sends one round of an exchange. The connection number ties rounds together: calls with the
  // same number continue a pending exchange, and a new number starts another. JSON mode carries
  // the token in "Data", browser mode in the Authorization header.
  TSQLRestURIParams Auth(std::string_view token, int64_t connection = 7, bool browser = false) {
    TSQLRestURIParams call;
    // Base64 can contain "+", "/" and "=", so the token is URL-encoded before it goes into the
    // query. In browser mode "Data" stays in the URI but is empty.
    const RawUTF8 data = browser ? RawUTF8() : UrlEncodeText(Base64Encode(token));
    call.Init("root/Auth?UserName=&Data=" + data, "GET",
              browser ? "Authorization: Negotiate " + Base64Encode(token) : RawUTF8(), "");
    call.LowLevelConnectionID = connection;
    server.URI(call);
    return call;
  }
  // A signed call of "Hello" with the key of a salt; its answer.
  TSQLRestURIParams Hello(const RawUTF8& salt) {
    // The salt begins with the session number, ended by a "+": "12+abc" would give session 12.
    const uint32_t session = uint32_t(std::stoul(salt.substr(0, salt.find('+'))));
    const uint32_t key = TSQLRestServerAuthenticationSignedURI::ClientKey(salt, "");
    TSQLRestURIParams call;
    // The signature is computed over the bare "root/Hello" and then added as a parameter, so the
    // signed path has to match the one called.
    call.Init(
        "root/Hello?session_signature=" + TSQLRestServerAuthenticationSignedURI::ComputeSignature(
                                              session, key, 1000, "root/Hello"),
        "GET", "", "");
    server.URI(call);
    return call;
  }
  TAuthModel model;
  TSQLRestServer server;
  uint64_t now = 5000000;
};

TEST_F(TabrixNegotiate, RoundsInJSONAndBrowserModes) {
  TSQLRestServerAuthenticationSSPI& sspi = Use(3);
  TSQLRestURIParams r = Auth("t1");
  EXPECT_EQ(r.OutStatus, 200u);
  // While rounds remain, "result" is empty and "data" carries the next token for the client. The
  // exchange is held as pending until the third token ends it.
  EXPECT_EQ(Member(r.OutBody, "result"), "");
  EXPECT_EQ(FromBase64(Member(r.OutBody, "data")), "more1");
  EXPECT_EQ(sspi.PendingContexts(), 1u);
  r = Auth("t2");
  EXPECT_EQ(FromBase64(Member(r.OutBody, "data")), "more2");
  r = Auth("t3");
  ASSERT_EQ(r.OutStatus, 200u) << r.OutBody;
  EXPECT_EQ(sspi.PendingContexts(), 0u);
  EXPECT_EQ(Member(r.OutBody, "logonname"), "TABRIX.TEST\\alice");
  EXPECT_EQ(FromBase64(Member(r.OutBody, "data")), "final");
  // The salt comes sealed by the security context; no password hash enters
  // the key.
  const RawByteString sealed = FromBase64(Member(r.OutBody, "result"));
  // rfind with position 0 can only match at the very start, so this tests the prefix.
  ASSERT_EQ(sealed.rfind("sealed:", 0), 0u);
  // "sealed:" is seven characters long; what follows is the salt itself.
  const TSQLRestURIParams hello = Hello(sealed.substr(7));
  EXPECT_EQ(hello.OutStatus, 200u);
  EXPECT_EQ(Member(hello.OutBody, "result"), "TABRIX.TEST\\alice");

  // Browser mode: the token in the Authorization header, the answers in
  // WWW-Authenticate.
  r = Auth("b1", 8, true);
  // An unfinished round is 401 here, where JSON mode answers 200, because a browser goes on with
  // the exchange only when it is challenged again.
  EXPECT_EQ(r.OutStatus, 401u);
  EXPECT_EQ(r.OutHead, "WWW-Authenticate: Negotiate " + Base64Encode("more1"));
  EXPECT_EQ(r.OutBody, "Unauthorized");
  Auth("b2", 8, true);
  r = Auth("b3", 8, true);
  ASSERT_EQ(r.OutStatus, 200u);
  // The searched text starts with a line break, so the challenge has to come after another header
  // line.
  EXPECT_NE(r.OutHead.find("\r\nWWW-Authenticate: Negotiate " + Base64Encode("final")),
            std::string::npos)
      << r.OutHead;
  // In browser mode the salt is used as it comes, with neither Base64 nor sealing to undo.
  EXPECT_EQ(Hello(Member(r.OutBody, "result")).OutStatus, 200u);
}

TEST_F(TabrixNegotiate, RefusalsAndNoToken) {
  Use(1);
  // No token at all: the challenge, and the call is left to other schemes.
  TSQLRestURIParams r = Auth("");
  EXPECT_EQ(r.OutStatus, 401u);
  EXPECT_EQ(r.OutHead, "WWW-Authenticate: Negotiate");
  // Not this scheme's call without "Data".
  TSQLRestURIParams plain;
  plain.Init("root/Auth?UserName=x", "GET", "", "");
  server.URI(plain);
  EXPECT_NE(plain.OutStatus, 200u);
  // A token that was read but failed by the provider gives 403, while a missing or unreadable one
  // gives 401 and so a new challenge.
  EXPECT_EQ(Auth("bad").OutStatus, 403u);
  // A malformed Base64 token is no token.
  TSQLRestURIParams junk;
  // "%25%25%25" arrives as "%%%", which has no character of the Base64 alphabet.
  junk.Init("root/Auth?UserName=&Data=%25%25%25", "GET", "", "");
  server.URI(junk);
  EXPECT_EQ(junk.OutStatus, 401u);
}

TEST_F(TabrixNegotiate, UnknownAccountIsRefused) {
  // The exchange itself succeeds after one round. The refusal comes later, because no user has
  // this logon name, and no session may be left behind.
  Use(1, "OTHER.REALM\\mallory");
  EXPECT_EQ(Auth("t").OutStatus, 403u);
  EXPECT_EQ(server.SessionsAsJson(), "");
}

TEST_F(TabrixNegotiate, PendingContextsBoundedAndAged) {
  // Two rounds, so a first token leaves its exchange pending and a second one on the same
  // connection ends it.
  TSQLRestServerAuthenticationSSPI& sspi = Use(2);
  const int64_t max = int64_t(TSQLRestServerAuthenticationSSPI::MaxPendingContexts);
  // Each connection number opens one exchange, which fills the table up to its limit; one more is
  // then turned away with 503.
  for (int64_t c = 1; c <= max; ++c) EXPECT_EQ(Auth("t", c).OutStatus, 200u) << c;
  EXPECT_EQ(sspi.PendingContexts(), size_t(max));
  EXPECT_EQ(Auth("t", max + 1).OutStatus, 503u);
  // A pending exchange may still finish.
  EXPECT_EQ(Auth("t", 1).OutStatus, 200u);
  EXPECT_EQ(sspi.PendingContexts(), size_t(max - 1));
  // Takes the place that connection 1 has just freed, so the table is full again and the next
  // newcomer is refused.
  Auth("t", max + 1);
  EXPECT_EQ(Auth("t", max + 2).OutStatus, 503u);
  // Kept for 30 seconds exactly, dropped one millisecond later.
  now += TSQLRestServerAuthenticationSSPI::PendingContextSeconds * 1000;
  EXPECT_EQ(Auth("t", max + 2).OutStatus, 503u);
  // The clock stood still while the table was filled, so all the old exchanges pass their age
  // together. The newcomer is then the only one pending.
  now += 1;
  EXPECT_EQ(Auth("t", max + 2).OutStatus, 200u);
  EXPECT_EQ(sspi.PendingContexts(), 1u);
}

// Both schemes answer the same "Auth" address. The user name decides: empty goes to single
// sign-on, and a name goes to the default scheme, whichever was registered first or last.
TEST_F(TabrixNegotiate, WithTheDefaultSchemeRegisteredFirst) {
  server.AuthenticationRegister(std::make_unique<TSQLRestServerAuthenticationDefault>());
  Use(1);
  // An empty user name is left by the default scheme to single sign-on.
  TSQLRestURIParams r = Auth("t");
  ASSERT_EQ(r.OutStatus, 200u) << r.OutBody;
  EXPECT_EQ(Member(r.OutBody, "logonname"), "TABRIX.TEST\\alice");
  // A user name still asks the default scheme for its nonce.
  TSQLRestURIParams nonce;
  nonce.Init("root/Auth?UserName=User", "GET", "", "");
  server.URI(nonce);
  EXPECT_EQ(Member(nonce.OutBody, "result").size(), 64u);
}

TEST(TabrixGssapi, AccountNames) {
  EXPECT_EQ(GssapiAccountName("alice@TABRIX.TEST"), "TABRIX.TEST\\alice");
  // The last "@" separates the realm, so "a@b@R" is account "a@b" in realm "R". A name without "@"
  // is kept whole.
  EXPECT_EQ(GssapiAccountName("a@b@R"), "R\\a@b");
  EXPECT_EQ(GssapiAccountName("alice"), "alice");
}

#if TABRIX_HAVE_GSSAPI

// A Kerberos realm of its own on 127.0.0.1, in a scratch folder: its KDC
// runs while the object lives.
class TLocalKDC {
 public:
  static constexpr const char* Realm = "TABRIX.TEST";
  // Lets the test skip, rather than fail, on a machine without the Kerberos server and client
  // programs.
  static bool ToolsPresent() {
    for (const char* tool :
         {"/usr/sbin/krb5kdc", "/usr/sbin/kdb5_util", "/usr/sbin/kadmin.local", "/usr/bin/kinit"})
      if (access(tool, X_OK) != 0) return false;
    return true;
  }
  // Sets up the whole realm in order: configuration, environment, database and accounts, then the
  // KDC itself. A step that fails leaves fReady false instead of throwing, and Log then shows what
  // the tools printed.
  TLocalKDC() {
    char pattern[] = "/tmp/tabrix-kdc-XXXXXX";
    if (!mkdtemp(pattern)) return;
    fDir = pattern;
    // Chosen before anything is written, because both configuration files have to name the same
    // port.
    const int port = FreePort();
    // Turns off DNS lookups and host name rewriting, so the service stays "HTTP/localhost" on any
    // machine. The limit of 1 makes the client library try TCP first.
    std::ofstream(fDir + "/krb5.conf")
        << "[libdefaults]\n default_realm = " << Realm
        << "\n dns_lookup_realm = false\n dns_lookup_kdc = false\n rdns = false\n"
           " dns_canonicalize_hostname = false\n udp_preference_limit = 1\n"
           "[realms]\n "
        << Realm << " = {\n  kdc = 127.0.0.1:" << port << "\n }\n";
    std::ofstream(fDir + "/kdc.conf")
        << "[kdcdefaults]\n kdc_listen = 127.0.0.1:" << port
        << "\n kdc_tcp_listen = 127.0.0.1:" << port << "\n[realms]\n " << Realm
        << " = {\n  database_name = " << fDir << "/principal\n  key_stash_file = " << fDir
        << "/stash\n  acl_file = " << fDir << "/kadm5.acl\n  kdc_listen = 127.0.0.1:" << port
        << "\n  kdc_tcp_listen = 127.0.0.1:" << port << "\n }\n[logging]\n kdc = FILE:" << fDir
        << "/kdc.log\n";
    std::ofstream(fDir + "/kadm5.acl") << "";
    // These must be set before any tool or GSSAPI call, since the library reads them from the
    // environment. Server and client share this process: the keytab holds the service's key, the
    // cache holds alice's ticket.
    setenv("KRB5_CONFIG", (fDir + "/krb5.conf").c_str(), 1);
    setenv("KRB5_KDC_PROFILE", (fDir + "/kdc.conf").c_str(), 1);
    setenv("KRB5_KTNAME", ("FILE:" + fDir + "/http.keytab").c_str(), 1);
    setenv("KRB5CCNAME", ("FILE:" + fDir + "/ccache").c_str(), 1);
    const std::string quiet = " >>" + fDir + "/setup.log 2>&1";
    // The chain stops at the first failure. Its order is needed: the accounts need a database, and
    // the keytab can only be exported once the service account exists.
    fReady =
        Run("/usr/sbin/kdb5_util create -s -r " + std::string(Realm) + " -P master-pw" + quiet) &&
        Run("/usr/sbin/kadmin.local -r " + std::string(Realm) +
            " -q 'addprinc -pw alice-pw alice'" + quiet) &&
        Run("/usr/sbin/kadmin.local -r " + std::string(Realm) +
            " -q 'addprinc -randkey HTTP/localhost'" + quiet) &&
        Run("/usr/sbin/kadmin.local -r " + std::string(Realm) + " -q 'ktadd -k " + fDir +
            "/http.keytab HTTP/localhost'" + quiet);
    if (!fReady) return;
    // The -n option keeps the KDC in the foreground. Otherwise it would detach into another
    // process, and fKdc would no longer be the one to stop.
    const char* argv[] = {"/usr/sbin/krb5kdc", "-n", "-r", Realm, nullptr};
    fReady = posix_spawn(&fKdc, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) == 0;
    // The KDC answers once it listens: kinit retries for a few seconds.
    fReady = fReady && [&] {
      // Up to 50 tries with pauses of 100 ms, about five seconds plus the time of kinit itself.
      // The try that succeeds also leaves alice's ticket in the credential cache, which TGssClient
      // uses later.
      for (int i = 0; i < 50; ++i) {
        if (Run("echo alice-pw | /usr/bin/kinit alice" + quiet)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return false;
    }();
  }
  ~TLocalKDC() {
    // The check matters because kill with process 0 would signal the test's own process group.
    // Waiting afterwards collects the KDC, so it has ended before its folder is removed.
    if (fKdc > 0) {
      kill(fKdc, SIGTERM);
      waitpid(fKdc, nullptr, 0);
    }
    // The variables hold for the whole process, so later tests would otherwise look for files in a
    // folder that is gone.
    for (const char* name : {"KRB5_CONFIG", "KRB5_KDC_PROFILE", "KRB5_KTNAME", "KRB5CCNAME"})
      unsetenv(name);
    // With an error code, remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ec;
    if (!fDir.empty()) std::filesystem::remove_all(fDir, ec);
  }
  bool Ready() const { return fReady; }
  std::string Log() const {
    std::ifstream in(fDir + "/setup.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  static bool Run(const std::string& command) { return system(command.c_str()) == 0; }
  // Binds to port 0 so the system assigns a free port, then reads the number back. Returns 0 if
  // either call fails.
  static int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    close(fd);
    return port;
  }
  std::string fDir;
  pid_t fKdc = 0;
  bool fReady = false;
};

// The client side of the exchange, with the ticket of the credential cache.
class TGssClient {
 public:
  // Either handle may still be unset, as when Step was never called, so each is checked before it
  // is released.
  ~TGssClient() {
    OM_uint32 minor = 0;
    if (fContext != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &fContext, GSS_C_NO_BUFFER);
    if (fTarget != GSS_C_NO_NAME) gss_release_name(&minor, &fTarget);
  }
  // The next token for the server (empty on failure); Done once established.
  RawByteString Step(std::string_view ServerToken, bool& Done) {
    OM_uint32 minor = 0;
    if (fTarget == GSS_C_NO_NAME) {
      // The length is given by hand and leaves out the closing zero: 4 + 1 + 9 = 14 characters.
      gss_buffer_desc name{14, const_cast<char*>("HTTP@localhost")};
      gss_import_name(&minor, &name, GSS_C_NT_HOSTBASED_SERVICE, &fTarget);
    }
    gss_buffer_desc in{ServerToken.size(), const_cast<char*>(ServerToken.data())};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    // The first call passes no input token and creates fContext; later calls continue it. Mutual
    // authentication makes the server send a token back, and the confidentiality flag is needed to
    // open the sealed salt.
    const OM_uint32 major = gss_init_sec_context(
        &minor, GSS_C_NO_CREDENTIAL, &fContext, fTarget, GSS_C_NO_OID,
        GSS_C_MUTUAL_FLAG | GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG, 0, GSS_C_NO_CHANNEL_BINDINGS,
        ServerToken.empty() ? GSS_C_NO_BUFFER : &in, nullptr, &out, nullptr, nullptr);
    // Copied first, because the next line frees the buffer that GSSAPI allocated.
    RawByteString token(static_cast<const char*>(out.value), out.length);
    gss_release_buffer(&minor, &out);
    // A context that needs another round is not an error: Done stays false and the token is kept.
    Done = major == GSS_S_COMPLETE;
    if (GSS_ERROR(major)) token.clear();
    return token;
  }
  RawByteString Unwrap(std::string_view Sealed) {
    OM_uint32 minor = 0;
    gss_buffer_desc in{Sealed.size(), const_cast<char*>(Sealed.data())};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    int confidential = 0;
    RawByteString plain;
    // Text that was only signed and not encrypted is treated as a failure, so the result is empty
    // unless the salt was really sealed.
    if (!GSS_ERROR(gss_unwrap(&minor, fContext, &in, &out, &confidential, nullptr)) && confidential)
      plain.assign(static_cast<const char*>(out.value), out.length);
    gss_release_buffer(&minor, &out);
    return plain;
  }

 private:
  gss_ctx_id_t fContext = GSS_C_NO_CONTEXT;
  gss_name_t fTarget = GSS_C_NO_NAME;
};

TEST_F(TabrixNegotiate, KerberosLoginAgainstALocalKDC) {
  if (!TLocalKDC::ToolsPresent())
    GTEST_SKIP() << "krb5-kdc, krb5-admin-server or krb5-user missing";
  TLocalKDC kdc;
  ASSERT_TRUE(kdc.Ready()) << kdc.Log();
  // With a realm configured the scheme is offered.
  std::unique_ptr<TSQLRestServerAuthenticationSSPI> sspi =
      TSQLRestServerAuthenticationSSPI::CreateIfAvailable();
  ASSERT_TRUE(sspi);
  server.AuthenticationRegister(std::move(sspi));
  TGssClient client;
  bool done = false;
  // There is no server token yet, so this first one is built from the cached ticket alone.
  RawByteString token = client.Step({}, done);
  ASSERT_FALSE(token.empty());
  TSQLRestURIParams r = Auth(token);
  ASSERT_EQ(r.OutStatus, 200u) << r.OutBody;
  EXPECT_EQ(Member(r.OutBody, "logonname"), "TABRIX.TEST\\alice");
  // The server's final token completes the client's context (mutual
  // authentication), which then opens the sealed salt.
  client.Step(FromBase64(Member(r.OutBody, "data")), done);
  EXPECT_TRUE(done);
  const RawByteString salt = client.Unwrap(FromBase64(Member(r.OutBody, "result")));
  ASSERT_NE(salt.find('+'), std::string::npos) << salt;
  const TSQLRestURIParams hello = Hello(salt);
  EXPECT_EQ(hello.OutStatus, 200u);
  EXPECT_EQ(Member(hello.OutBody, "result"), "TABRIX.TEST\\alice");
  // A token the KDC never issued is refused.
  EXPECT_EQ(Auth("not a kerberos token", 99).OutStatus, 403u);
}

TEST(TabrixGssapi, NotOfferedWithoutARealm) {
  // A configuration naming no realm.
  char pattern[] = "/tmp/tabrix-norealm-XXXXXX";
  ASSERT_TRUE(mkdtemp(pattern));
  const std::string dir = pattern;
  std::ofstream(dir + "/krb5.conf") << "[libdefaults]\n dns_lookup_realm = false\n";
  // Takes the place of the system's own configuration, so a realm set up on the machine can't
  // change the outcome.
  setenv("KRB5_CONFIG", (dir + "/krb5.conf").c_str(), 1);
  EXPECT_FALSE(TSQLRestServerAuthenticationSSPI::CreateIfAvailable());
  unsetenv("KRB5_CONFIG");
  std::filesystem::remove_all(dir);
}

#else

// The function exists in builds without GSSAPI too and gives an empty pointer, so callers can test
// the result instead of the macro.
TEST(TabrixGssapi, NotOfferedWithoutGssapi) {
  EXPECT_FALSE(TSQLRestServerAuthenticationSSPI::CreateIfAvailable());
}

#endif

}  // namespace
}  // namespace kav
