// TSQLRestServer::URI driven in process: routing, error answers, redirects,
// authentication and access rights, events, registration, statistics,
// execution modes, shut-down and many threads at once.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/KavCase.h"
#include "core/KavMainThread.h"
#include "log/KavLog.h"
#include "orm/TabrixRestServer.h"

namespace kav {
namespace {

using namespace std::chrono_literals;

// Sends requests through the whole path of TSQLRestServer::URI and checks status, body and
// headers, then repeats this under locks, background threads, shut-down and load. A test server
// publishes small methods with distinct outcomes, while a fake routing class and a fake service
// container echo what they were asked, so the answer shows how the URL was decoded. The fixture
// wires these fakes into a server before its first call, because the configuration is sealed from
// then on. Tests of waiting use gates, promises and futures to fix the order of events between
// threads. Log tests collect the lines and search them for values that must not appear.
class TTestModel : public ISQLRestServerModel {
 public:
  std::string_view Root() const override { return "root"; }
  int GetTableIndex(std::string_view name) const override {
    for (int i = 0; i < 2; ++i)
      if (SameIdentifier(name, TableName(i))) return i;
    return -1;
  }
  int TablesCount() const override { return 2; }
  std::string_view TableName(int i) const override { return i == 0 ? "SampleRecord" : "People"; }
  const TClassInfo* TableClass(int i) const override {
    return i == 0 ? &TObject::StaticClassInfo() : &TPersistent::StaticClassInfo();
  }
};

// The threads the ORM commands of a TFakeORMRouting ran on.
class TFakeORM {
 public:
  // Commands may run on several threads, so push takes the lock. BackgroundThreadModes reads Ids
  // without it, which works because the calls that wrote them have returned by then.
  struct {
    std::mutex Lock;
    std::vector<pid_t> Ids;
    void push(pid_t id) {
      std::lock_guard l(Lock);
      Ids.push_back(id);
    }
  } Threads;
};

// A routing class whose ORM commands answer with what they were asked.
class TFakeORMRouting : public TSQLRestRoutingREST {
 public:
  TFakeORMRouting(TSQLRestServer& server, TSQLRestURIParams& call, TFakeORM& orm)
      : TSQLRestRoutingREST(server, call), fORM(orm) {}
  // Returns the decoded record ID, so root/SampleRecord/12 answers {"get":12}. A call with no
  // table in its URL still shows the value that decoding left in Table.ID.
  void ExecuteORMGet() override {
    fORM.Threads.push(gettid());
    Call->OutBody = "{\"get\":" + std::to_string(int64_t(Table.ID)) + "}";
    Success();
  }
  // Leaves the body empty and reports through the header: a POST to root/People gives "Location:
  // People/1" with status 201. The other writing verbs get the same answer.
  void ExecuteORMWrite() override {
    fORM.Threads.push(gettid());
    Call->OutHead = "Location: " + In.URI + "/1";
    Success(201);
  }

 private:
  TFakeORM& fORM;
};

// One interface "Calculator": Add(n1, n2: integer), Concat(a, b: text).
class TFakeServices : public ISQLRestServiceContainer {
 public:
  // A made-up address, used as a token for the one interface. The methods here return it or ignore
  // it, and it must not be dereferenced, as there is no object behind it.
  TServiceFactoryServer* const Calculator = reinterpret_cast<TServiceFactoryServer*>(0x1000);
  bool FindInterfaceDotMethod(std::string_view name, TServiceFactoryServer*& service, int& method,
                              int& list) const override {
    // The position in this array is the method index handed out. Three reserved names come first,
    // so Add has index 3 and Concat 4, the numbers MethodInputs and the expected answers rely on.
    static const char* names[] = {"Calculator._free_", "Calculator._contract_",
                                  "Calculator._signature_", "Calculator.Add", "Calculator.Concat"};
    for (int i = 0; i < 5; ++i)
      if (SameIdentifier(name, names[i])) {
        service = Calculator;
        method = i;
        list = i;
        return true;
      }
    return false;
  }
  TServiceFactoryServer* FindInterface(std::string_view name) const override {
    return SameIdentifier(name, "Calculator") ? Calculator : nullptr;
  }
  // Counts from the interface's own first method, so Add is 0 here but 3 in
  // FindInterfaceDotMethod. The server makes up the difference: root/calculator/add is expected to
  // report method 3.
  int FindMethod(TServiceFactoryServer*, std::string_view m) const override {
    return SameIdentifier(m, "Add") ? 0 : SameIdentifier(m, "Concat") ? 1 : -1;
  }
  // Describes an argument by its name, whether its value is text to be quoted, and the JSON to use
  // when the URL omits it. Calling Add with n1=9 alone therefore gives [9,0], and Concat without b
  // gives an empty string. The reserved methods have no description and return false.
  bool MethodInputs(TServiceFactoryServer*, int index,
                    std::vector<TSQLRestServiceArgument>& inputs) const override {
    if (index == 3)
      inputs = {{"n1", false, "0"}, {"n2", false, "0"}};
    else if (index == 4)
      inputs = {{"a", true, "\"\""}, {"b", true, "\"\""}};
    else
      return false;
    return true;
  }
  bool ByPassAuthentication(TServiceFactoryServer*) const override { return false; }
  bool NoLogOutput(TServiceFactoryServer*, int) const override { return false; }
  // Copies the parameters into the answer as they came, so a test sees the very array the server
  // built from the URL or the body. The answer is valid JSON only if that array is.
  void ExecuteMethod(TSQLRestServerURIContext& Ctxt) override {
    Ctxt.Call->OutBody = "{\"args\":" + std::string(Ctxt.Service.Parameters) +
                         ",\"method\":" + std::to_string(Ctxt.Service.MethodIndex) +
                         ",\"instance\":" + std::to_string(Ctxt.Service.InstanceID) + "}";
    Ctxt.Success();
  }
};

// Sessions given by "session_signature=<id>"; 42 is a user with service
// rights, 43 one without.
class TSignatureAuth : public TSQLRestServerAuthentication {
  KAV_CLASS(TSignatureAuth, TSQLRestServerAuthentication, "Tests")
 public:
  bool RetrieveSession(TSQLRestServerURIContext& Ctxt) override {
    // Position 0 stands for "no signature in the URL"; a real one cannot start there because the
    // root comes first.
    if (Ctxt.In.URISessionSignaturePos == 0) return false;
    std::string_view sig = std::string_view(Ctxt.Call->Url).substr(Ctxt.In.URISessionSignaturePos);
    // Takes everything behind the '=' up to the end of the URL, so the signature has to be the
    // last parameter: "session_signature=42" leaves "42".
    sig = sig.substr(sig.find('=') + 1);
    // Stands for a scheme that fails with an exception, which is not the same as refusing by
    // returning false.
    if (sig == "raise") throw EParsingException("signature parsing failed");
    // Starts without any right. Session 42 gains the service right below and session 43 keeps
    // none, so both are known but only one may call a service.
    TSQLAccessRights rights;
    if (sig == "42") {
      rights.AllowRemoteExecute.Include(reService);
      Ctxt.SetFoundSession(nullptr, 42, 7, 3, "alice", "10.0.0.1", rights);
      return true;
    }
    if (sig == "43") {
      Ctxt.SetFoundSession(nullptr, 43, 8, 3, "bob", "10.0.0.2", rights);
      return true;
    }
    return false;
  }
};

// Its published methods each end a call in a different way: with a body, without one, by
// exception, by a bare status, by an error text or by a redirect.
class TTestServer : public TSQLRestServer {
  KAV_CLASS(TTestServer, TSQLRestServer, "Tests")
 public:
  using TSQLRestServer::SetTransactionActiveSession;
  // Set by the fixture: the ORM commands of the fake routing class report here.
  TFakeORM* ORM = nullptr;
  // Registers the methods of this class while it is being built. A derived object is not yet of
  // its own class at that point, so its additional methods need a registration of their own.
  explicit TTestServer(const ISQLRestServerModel* model, bool auth = false)
      : TSQLRestServer(model, auth) {
    ServiceMethodRegisterPublishedMethods("", this);
  }
  // root/Sum?a=..&b=.. answers {"sum":a+b} (reads the first two values).
  void Sum(TSQLRestServerURIContext& Ctxt) {
    int64_t total = 0;
    // Parameters may be null when the URL has no "?", and a string_view must not be built from a
    // null pointer.
    std::string_view p = Ctxt.In.Parameters ? Ctxt.In.Parameters : "";
    // Adds the number behind each '=': for "a=1&b=2" atoll stops at the '&', giving 1 and then 2.
    // The step ++pos moves past the '=' just used, or find would return it again for ever.
    for (size_t pos = 0; (pos = p.find('=', pos)) != std::string_view::npos; ++pos)
      total += atoll(p.data() + pos + 1);
    Ctxt.Call->OutBody = "{\"sum\":" + std::to_string(total) + "}";
    Ctxt.Success();
    Calls.fetch_add(1);
    // The counter is atomic, but a string cannot be written by several threads at once, so the
    // user name needs the lock.
    std::lock_guard l(UserLock);
    LastUser = Ctxt.Session.UserName;
  }
  // An exception of the framework is reported with its class name and message under those labels.
  // The standard exception in Boom takes a shorter form, so both branches are covered.
  void Fail(TSQLRestServerURIContext&) { throw EServiceException("failed on purpose"); }
  void Boom(TSQLRestServerURIContext&) { throw std::runtime_error("boom"); }
  void Empty(TSQLRestServerURIContext& Ctxt) { Ctxt.Success(); }
  // Sets a status and a message but no body, which leaves it to the server to build the JSON error
  // answer.
  void Missing(TSQLRestServerURIContext& Ctxt) {
    Ctxt.Answer.CustomErrorMsg = "nothing here";
    Ctxt.Call->OutStatus = 404;
  }
  // The text is itself valid JSON and is embedded as it stands under "error". The one in TextError
  // also starts with a brace but is not JSON, so it has to be escaped as a string under
  // "errorText".
  void JsonError(TSQLRestServerURIContext& Ctxt) { Ctxt.Error("{\"a\":1}", 406); }
  void TextError(TSQLRestServerURIContext& Ctxt) { Ctxt.Error("{x \"quoted\"\n", 406); }
  // The values replace the % signs from left to right, giving "Ann is 42 years".
  void Formatted(TSQLRestServerURIContext& Ctxt) { Ctxt.Error("% is % years", {"Ann", 42}, 409); }
  // The flag asks for a permanent redirect, which is status 301 in the answer.
  void Moved(TSQLRestServerURIContext& Ctxt) { Ctxt.Redirect("http://elsewhere/x", true); }
  void Open(TSQLRestServerURIContext& Ctxt) {
    Ctxt.Call->OutBody = "{\"open\":true}";
    Ctxt.Success();
  }
  // The order is significant: methods are registered in this sequence, and the Registration test
  // computes their indexes from it.
  static void Publish(TClassPublisher<TTestServer>& p) {
    p.Method("Sum", &TTestServer::Sum)
        .Method("Fail", &TTestServer::Fail)
        .Method("Boom", &TTestServer::Boom)
        .Method("Empty", &TTestServer::Empty)
        .Method("Missing", &TTestServer::Missing)
        .Method("JsonError", &TTestServer::JsonError)
        .Method("TextError", &TTestServer::TextError)
        .Method("Formatted", &TTestServer::Formatted)
        .Method("Moved", &TTestServer::Moved)
        .Method("Open", &TTestServer::Open);
  }
  std::atomic<int> Calls{0};
  std::mutex UserLock;
  RawUTF8 LastUser;
};

struct TRequest {
  const char* verb;
  const char* url;
  const char* head;
  const char* body;
};

// Full rights by default also mean that the request runs without a session, so tests of
// authentication must pass their own rights. A null pointer is allowed and grants nothing.
TSQLRestURIParams Call(TSQLRestServer& server, const TRequest& r,
                       const TSQLAccessRights* rights = &FULL_ACCESS_RIGHTS) {
  TSQLRestURIParams call;
  call.Init(r.url, r.verb, r.head, r.body);
  call.RestAccessRights = rights;
  server.URI(call);
  return call;
}

// Inserts the text without escaping, so it suits messages that hold no quotes or control
// characters.
RawUTF8 ErrorBody(uint32_t status, std::string_view text) {
  return "{\r\n\"errorCode\":" + std::to_string(status) + ",\r\n\"errorText\":\"" +
         std::string(text) + "\"\r\n}";
}

// The strings are plain pointers. Texts made by ErrorBody have to be kept in variables that live
// longer than the table pointing at them.
struct TExpectation {
  TRequest request;
  uint32_t status;
  const char* body;  // exact body; nullptr: not checked
  const char* contains = nullptr;
  const char* head = nullptr;  // exact OutHead when set
};

class TabrixRestServer : public ::testing::Test {
 protected:
  // Model and ORM record belong to the fixture, because servers keep pointers to them and are
  // destroyed earlier, at the end of the test body.
  TTestModel model;
  TFakeORM orm;
  TFakeServices* services = nullptr;  // owned by the server it is attached to
  // Static, so that its address can be stored in the routing descriptor. The cast assumes a
  // TTestServer, hence this routing must not be given to a server of another class.
  static std::unique_ptr<TSQLRestServerURIContext> CreateFakeORMRouting(TSQLRestServer& server,
                                                                        TSQLRestURIParams& call) {
    return std::make_unique<TFakeORMRouting>(server, call, *static_cast<TTestServer&>(server).ORM);
  }
  // Has to run before the first call, which seals the settings. The descriptor is static because
  // the server is given its address. With several servers in one test, services points to the
  // container of the one attached last.
  void Attach(TTestServer& s) {
    static const TSQLRestServerURIContextClass routing{"TFakeORMRouting", &CreateFakeORMRouting};
    s.ORM = &orm;
    s.SetRoutingClass(&routing);
    auto owned = std::make_unique<TFakeServices>();
    services = owned.get();
    s.SetServices(std::move(owned));
  }
  // Uses EXPECT throughout, so one wrong row does not stop the rest, and names the request in each
  // message. A null member of a row means that this part is not compared.
  void Check(TSQLRestServer& server, const TExpectation* begin, const TExpectation* end,
             const TSQLAccessRights* rights = &FULL_ACCESS_RIGHTS) {
    for (const TExpectation* e = begin; e != end; ++e) {
      TSQLRestURIParams c = Call(server, e->request, rights);
      const std::string what = std::string(e->request.verb) + " " + e->request.url;
      EXPECT_EQ(c.OutStatus, e->status) << what << " -> " << c.OutBody;
      if (e->body) {
        EXPECT_EQ(c.OutBody, e->body) << what;
      }
      if (e->contains) {
        EXPECT_NE(c.OutBody.find(e->contains), RawUTF8::npos) << what << c.OutBody;
      }
      if (e->head) {
        EXPECT_EQ(c.OutHead, e->head) << what;
      }
    }
  }
};

TEST_F(TabrixRestServer, RoutingAndAnswers) {
  TTestServer server(&model);
  Attach(server);
  // These strings are named because the table below stores their c_str(). Temporaries would be
  // gone before Check reads them.
  const RawUTF8 invalidRoot = ErrorBody(404, "Invalid Root");
  const RawUTF8 unknownVerb = ErrorBody(400, "Unknown VERB");
  const RawUTF8 missing = ErrorBody(404, "nothing here");
  const RawUTF8 formatted = ErrorBody(409, "Ann is 42 years");
  // 301 is not one of the success statuses: it also gets an error body.
  const RawUTF8 moved = ErrorBody(301, "Moved Permanently");
  const TExpectation table[] = {
      {{"GET", "root/Sum?a=1&b=2", "", ""}, 200, "{\"sum\":3}"},
      {{"get", "/root/sum?a=5", "", ""}, 200, "{\"sum\":5}"},
      {{"GET", "ROOT/SUM", "", ""}, 200, "{\"sum\":0}"},
      {{"GET", "rootx/Sum", "", ""}, 404, invalidRoot.c_str()},
      {{"GET", "other/Sum", "", ""}, 404, invalidRoot.c_str()},
      {{"MKACTIVITYX", "root/Sum", "", ""}, 400, unknownVerb.c_str()},
      {{"BREW", "root/Sum", "", ""}, 400, unknownVerb.c_str()},
      {{"GET", "root/Empty", "", ""}, 200, ""},
      {{"GET", "root/Missing", "", ""}, 404, missing.c_str()},
      {{"GET", "root/JsonError", "", ""},
       406,
       "{\r\n\"errorCode\":406,\r\n\"error\":\r\n{\"a\":1}\r\n}"},
      {{"GET", "root/TextError", "", ""},
       406,
       "{\r\n\"errorCode\":406,\r\n\"errorText\":\"{x \\\"quoted\\\"\\n\"\r\n}"},
      {{"GET", "root/Formatted", "", ""}, 409, formatted.c_str()},
      {{"GET", "root/Moved", "", ""}, 301, moved.c_str(), nullptr, "Location: http://elsewhere/x"},
      // Framework exceptions: class name and message, never an address.
      {{"GET", "root/Fail", "", ""},
       500,
       "{\r\n\"errorCode\":500,\r\n\"error\":\r\n{\"EServiceException\":{\r\n\t\"ClassName\":"
       "\"EServiceException\",\r\n\t\"Message\":\"failed on purpose\"\r\n}}\r\n}"},
      {{"GET", "root/Boom", "", ""},
       500,
       "{\r\n\"errorCode\":500,\r\n\"error\":\r\n{\"std::runtime_error\":{\"std::runtime_error\":"
       "\"boom\"}}\r\n}"},
      // Table-bound method: the table and ID are decoded, the method runs.
      {{"GET", "root/SampleRecord/12/Sum?x=4", "", ""}, 200, "{\"sum\":4}"},
      // ORM commands by verb.
      {{"GET", "root/SampleRecord/12", "", ""}, 200, "{\"get\":12}"},
      {{"LOCK", "root/SampleRecord/3", "", ""}, 200, "{\"get\":3}"},
      {{"POST", "root/People", "", "{}"}, 201, "", nullptr, "Location: People/1"},
      {{"DELETE", "root/People/1", "", ""}, 201, ""},
      // Interface services, both routes, arguments from body or URL.
      {{"POST", "root/Calculator.Add", "", "[1,2]"},
       200,
       "{\"args\":[1,2],\"method\":3,\"instance\":0}"},
      {{"GET", "root/Calculator.Add/123?n1=1&n2=2", "", ""},
       200,
       "{\"args\":[1,2],\"method\":3,\"instance\":123}"},
      {{"GET", "root/calculator/add?n2=5&n1=4", "", ""},
       200,
       "{\"args\":[4,5],\"method\":3,\"instance\":0}"},
      {{"GET", "root/Calculator/Add/77?n1=9", "", ""},
       200,
       "{\"args\":[9,0],\"method\":3,\"instance\":77}"},
      {{"GET", "root/Calculator.Add?[7,8]", "", ""},
       200,
       "{\"args\":[7,8],\"method\":3,\"instance\":0}"},
      {{"GET", "root/Calculator.Add?++%5B7%2C8%5D", "", ""},
       200,
       "{\"args\":[7,8],\"method\":3,\"instance\":0}"},
      {{"GET", "root/Calculator.Concat?a=x%22y&zz=1", "", ""},
       200,
       "{\"args\":[\"x\\\"y\",\"\"],\"method\":4,\"instance\":0}"},
      // A verbatim value must be one JSON value: "1,2" would add an argument.
      {{"GET", "root/Calculator.Add?n1=1,2&n2=3", "", ""},
       406,
       nullptr,
       "Invalid value for parameter n1"},
      {{"GET", "root/Calculator.Add?n1=1%5D,%5B2", "", ""}, 406, nullptr, "n1"},
      {{"GET", "root/Calculator.Add?n1=-1.5e3&n2=null", "", ""},
       200,
       "{\"args\":[-1.5e3,null],\"method\":3,\"instance\":0}"},
      // An unknown method of a known interface is no service: ORM by verb.
      {{"GET", "root/Calculator/Mul", "", ""}, 200, "{\"get\":-1}"},
  };
  Check(server, std::begin(table), std::end(table));
  // A value the structural skipper could skip is still no JSON value: the
  // service never sees "[1,{6}]".
  for (const char* url : {"root/Calculator.Add?n1=1&n2={6}", "root/Calculator.Add?n1=1&n2=%7B6%7D",
                          "root/Calculator.Add?n2=[0,{6}]"}) {
    // The braces are balanced, so a scan for the end of the value gets past {6}, yet it is not
    // JSON. The URLs give it bare, percent-encoded and nested in an array, and the message has to
    // name n2 in each.
    TSQLRestURIParams c = Call(server, {"GET", url, "", ""});
    EXPECT_GE(c.OutStatus, 400u) << url;
    EXPECT_NE(c.OutBody.find("parameter n2"), RawUTF8::npos) << url << c.OutBody;
  }
  // Requests that failed or raised must be counted out as well as those that succeeded, or this
  // would stay above 0.
  EXPECT_EQ(server.Stats().CurrentRequestCount(), 0);
}

TEST_F(TabrixRestServer, WithoutSeamsUnknownTargetsAreBadRequests) {
  // Neither the fake routing nor a service container is attached, so the default classes decide.
  // The dotted service name then counts as an unknown target.
  TSQLRestServer server(&model);
  const RawUTF8 bad = ErrorBody(400, "Bad Request");
  const RawUTF8 notFound = ErrorBody(404, "Not Found");
  const RawUTF8 forbidden = ErrorBody(403, "Forbidden");
  const TExpectation table[] = {
      {{"GET", "root/Nothing", "", ""}, 400, bad.c_str()},
      // no engine holds the record
      {{"GET", "root/SampleRecord/1", "", ""}, 404, notFound.c_str()},
      {{"PUT", "root", "", "x"}, 403, forbidden.c_str()},  // PUT needs a table
      {{"GET", "root/Calculator.Add", "", ""}, 400, bad.c_str()},
  };
  Check(server, std::begin(table), std::end(table));
}

TEST_F(TabrixRestServer, ServiceRightsAndRedirects) {
  TTestServer server(&model);
  Attach(server);
  // A changed copy of the full rights, so that the missing service right is the sole difference
  // from the calls that succeed elsewhere.
  TSQLAccessRights noService = FULL_ACCESS_RIGHTS;
  noService.AllowRemoteExecute.Exclude(reService);
  const RawUTF8 forbidden = ErrorBody(403, "Forbidden");
  const TExpectation table[] = {
      {{"GET", "root/Calculator.Add?n1=1", "", ""}, 403, forbidden.c_str()},
      // Method-based services and ORM calls do not need reService.
      {{"GET", "root/Sum?a=1", "", ""}, 200, "{\"sum\":1}"},
      {{"GET", "root/People/4", "", ""}, 200, "{\"get\":4}"},
  };
  Check(server, std::begin(table), std::end(table), &noService);
  // A call record with no rights at all grants none.
  TSQLRestURIParams c = Call(server, {"GET", "root/Calculator.Add", "", ""}, nullptr);
  // A null pointer has to be treated as an empty set of rights: the answer is a normal 403.
  EXPECT_EQ(c.OutStatus, 403u);

  // Browser clients are sent to the authentication entry instead.
  TTestServer browsers(&model);
  Attach(browsers);
  // With this option the 403 becomes a temporary redirect to the "auth" entry, but not for each
  // client: the table shows that an empty or a Mozilla user agent is redirected, while the agent
  // "Tabrix" still gets the plain error.
  browsers.SetOptions({rsoRedirectForbiddenToAuth});
  const TExpectation redirected[] = {
      {{"GET", "root/Calculator.Add", "", ""}, 307, "", nullptr, "Location: root/auth"},
      {{"GET", "root/Calculator.Add", "User-Agent: Mozilla/5.0", ""},
       307,
       "",
       nullptr,
       "Location: root/auth"},
      {{"GET", "root/Calculator.Add", "User-Agent: Tabrix", ""}, 403, forbidden.c_str()},
  };
  Check(browsers, std::begin(redirected), std::end(redirected), &noService);
}

TEST_F(TabrixRestServer, RootRedirectAnd204Option) {
  TTestServer server(&model);
  Attach(server);
  // The redirect applies to a GET whose URL is exactly the root, with no leading slash, parameters
  // or body. The rows below vary one of these at a time and reach the ORM commands instead.
  server.SetRootRedirectGet("root/index.html");
  const TExpectation table[] = {
      {{"GET", "root", "", ""}, 307, "", nullptr, "Location: root/index.html"},
      {{"GET", "/root", "", ""}, 200, "{\"get\":0}"},
      {{"GET", "root?x=1", "", ""}, 200, "{\"get\":0}"},
      {{"GET", "root", "", "body"}, 200, "{\"get\":0}"},
      {{"POST", "root", "", ""}, 201, ""},
      {{"GET", "root/Empty", "", ""}, 200, ""},
  };
  Check(server, std::begin(table), std::end(table));
  TTestServer noBody(&model);
  // Turns a 200 without a body into 204. The call of Sum has a body and therefore keeps its 200.
  noBody.SetOptions({rsoHtml200WithNoBodyReturns204});
  EXPECT_EQ(Call(noBody, {"GET", "root/Empty", "", ""}).OutStatus, 204u);
  EXPECT_EQ(Call(noBody, {"GET", "root/Sum", "", ""}).OutStatus, 200u);
}

TEST_F(TabrixRestServer, Events) {
  // Events are configuration: each case gets its own server.
  auto fresh = [&] {
    // Held by pointer, since the server has atomic and mutex members and cannot be moved or copied
    // out of the lambda.
    auto s = std::make_unique<TTestServer>(&model);
    Attach(*s);
    return s;
  };
  // OnBeforeURI refusing without an answer: 400.
  auto refusing = fresh();
  // Returning false stops the call before the method runs, which the counter confirms. As no
  // answer was set, the server supplies the 400.
  refusing->SetOnBeforeURI([](TSQLRestServerURIContext& c) { return c.In.URI != "Sum"; });
  EXPECT_EQ(Call(*refusing, {"GET", "root/Sum", "", ""}).OutBody, ErrorBody(400, "Bad Request"));
  EXPECT_EQ(refusing->Calls.load(), 0);
  // OnBeforeURI raising: 500 with the exception.
  auto raising = fresh();
  // The return type is spelled out because a lambda that just throws would be deduced as void,
  // which does not convert to a handler returning bool.
  raising->SetOnBeforeURI([](TSQLRestServerURIContext&) -> bool { throw EORMException("before"); });
  TSQLRestURIParams c = Call(*raising, {"GET", "root/Sum", "", ""});
  EXPECT_EQ(c.OutStatus, 500u);
  EXPECT_NE(c.OutBody.find("\"EORMException\""), RawUTF8::npos);

  // OnErrorURI false keeps what the service left; an empty body gets the
  // reason phrase of that status.
  std::string seen;
  auto keeping = fresh();
  // Changes the status to 406 and returns false, so the default error answer is not built. The
  // body is still empty, and the server fills it with the phrase for 406, not for 500.
  keeping->SetOnErrorURI([&](TSQLRestServerURIContext& ctxt, const std::exception& e) {
    seen = e.what();
    ctxt.Call->OutStatus = 406;
    return false;
  });
  c = Call(*keeping, {"GET", "root/Fail", "", ""});
  EXPECT_EQ(seen, "failed on purpose");
  EXPECT_EQ(c.OutStatus, 406u);
  EXPECT_EQ(c.OutBody, ErrorBody(406, "Not Acceptable"));
  auto defaulting = fresh();
  defaulting->SetOnErrorURI([](TSQLRestServerURIContext&, const std::exception&) { return true; });
  EXPECT_EQ(Call(*defaulting, {"GET", "root/Fail", "", ""}).OutStatus, 500u);

  // OnAfterURI sees the context; its exceptions are swallowed.
  RawUTF8 afterURI;
  auto after = fresh();
  // Copies the URI first and throws afterwards, so the test can show both that the handler ran and
  // that the finished answer, 200 with its body, was left as it was.
  after->SetOnAfterURI([&](TSQLRestServerURIContext& ctxt) {
    afterURI = ctxt.In.URI;
    throw std::runtime_error("ignored");
  });
  c = Call(*after, {"GET", "root/Sum?a=2", "", ""});
  EXPECT_EQ(c.OutStatus, 200u);
  EXPECT_EQ(c.OutBody, "{\"sum\":2}");
  EXPECT_EQ(afterURI, "Sum");

  // OnIdle: at most once per 128 ms window, after requests.
  std::atomic<int> idle{0};
  auto idling = fresh();
  idling->SetOnIdle([&](TSQLRestServer&) { idle++; });
  // Twenty quick calls fit into one window of 128 ms, or touch two if a border falls between them.
  // That gives the limits 1 and 2 below.
  for (int i = 0; i < 20; ++i) Call(*idling, {"GET", "root/Sum", "", ""});
  EXPECT_GE(idle.load(), 1);
  EXPECT_LE(idle.load(), 2);
  // Longer than two windows, so the next request is certain to find a new one and calls the
  // handler again.
  std::this_thread::sleep_for(300ms);
  Call(*idling, {"GET", "root/Sum", "", ""});
  EXPECT_GE(idle.load(), 2);
}

TEST_F(TabrixRestServer, Authentication) {
  TTestServer server(&model);
  Attach(server);
  // Registering a scheme is enough to switch authentication on, although the server was built
  // without it.
  server.AuthenticationRegister(std::make_unique<TSignatureAuth>());
  EXPECT_TRUE(server.HandleAuthentication());
  // The name is matched without regard to case: "open" exempts the method published as Open.
  server.ServiceMethodByPassAuthentication("open");
  // Exempts reading through the ORM but not writing: in the table, GET on People passes without a
  // session and PUT gets 403.
  server.SetBypassORMAuthentication({mGET});
  std::vector<TNotifyAuthenticationFailedReason> failures;
  server.SetOnAuthenticationFailed([&](TSQLRestServer&, TNotifyAuthenticationFailedReason r,
                                       TAuthSession*, TSQLRestServerURIContext* ctxt) {
    EXPECT_NE(ctxt, nullptr);
    failures.push_back(r);
  });
  const RawUTF8 forbidden = ErrorBody(403, "Forbidden");
  const TExpectation table[] = {
      {{"GET", "root/Sum", "", ""}, 403, forbidden.c_str()},
      {{"GET", "root/Sum?session_signature=99", "", ""}, 403, forbidden.c_str()},
      {{"GET", "root/Sum?session_signature=42", "", ""}, 200, nullptr},
      {{"GET", "root/Open", "", ""}, 200, "{\"open\":true}"},
      {{"GET", "root/People/1", "", ""}, 200, "{\"get\":1}"},
      {{"PUT", "root/People/1", "", "{}"}, 403, forbidden.c_str()},
      {{"GET", "root/Calculator.Add", "", ""}, 403, forbidden.c_str()},
      // The session's own rights replace those of the call record.
      {{"GET", "root/Calculator.Add?session_signature=42", "", ""}, 200, nullptr, "\"args\""},
      {{"GET", "root/Calculator.Add?session_signature=43", "", ""}, 403, forbidden.c_str()},
      // A failing scheme still gives a JSON answer.
      {{"GET", "root/Sum?session_signature=raise", "", ""}, 500, nullptr, "\"EParsingException\""},
  };
  // The requests must not carry full rights, since those would let them through without a session.
  // With an empty set, what a call may do comes from the session alone.
  TSQLAccessRights none;
  Check(server, std::begin(table), std::end(table), &none);
  // Sum ran once in the table, under signature 42, so the name stored is the one of that session.
  EXPECT_EQ(server.LastUser, "alice");
  // The entries follow the order of the table: no signature, the unknown 99, the PUT and the
  // service call without a session are the first four. Session 43 is valid but lacks the service
  // right, which has a reason of its own. The exception of the scheme is not reported here.
  const std::vector<TNotifyAuthenticationFailedReason> expected = {
      afInvalidSignature, afInvalidSignature, afInvalidSignature, afInvalidSignature,
      afRemoteServiceExecutionNotAllowed};
  EXPECT_EQ(failures, expected);
  // Remote administration runs without a session.
  EXPECT_EQ(Call(server, {"GET", "root/Sum", "", ""}, &FULL_ACCESS_RIGHTS).OutStatus, 200u);
  EXPECT_EQ(server.Stats().CurrentRequestCount(), 0);
}

class TBadSignatureServer : public TSQLRestServer {
  KAV_CLASS(TBadSignatureServer, TSQLRestServer, "Tests")
 public:
  using TSQLRestServer::TSQLRestServer;
  void Good(TSQLRestServerURIContext&) {}
  void Wrong(RawUTF8&) {}
  // The valid method is listed first. If registration stored methods while still checking them,
  // Good would be left behind when Wrong is refused.
  static void Publish(TClassPublisher<TBadSignatureServer>& p) {
    p.Method("Good", &TBadSignatureServer::Good).Method("Wrong", &TBadSignatureServer::Wrong);
  }
};

class TDerivedServer : public TTestServer {
  KAV_CLASS(TDerivedServer, TTestServer, "Tests")
 public:
  // Adds no registration of its own, so Extra becomes callable only where a test registers this
  // object explicitly.
  explicit TDerivedServer(const ISQLRestServerModel* m) : TTestServer(m) {}
  void Extra(TSQLRestServerURIContext& Ctxt) { Ctxt.Success(); }
  static void Publish(TClassPublisher<TDerivedServer>& p) {
    p.Method("Extra", &TDerivedServer::Extra);
  }
};

TEST_F(TabrixRestServer, Registration) {
  TSQLRestServer server(&model);
  // Every server starts with its built-in services.
  const int builtIn = server.PublishedMethodCount();
  EXPECT_EQ(server.PublishedMethod(0).Name, "Stat");
  EXPECT_EQ(server.PublishedMethod(1).Name, "TimeStamp");
  EXPECT_EQ(server.PublishedMethod(2).Name, "CacheFlush");
  auto noop = [](TSQLRestServerURIContext&) {};
  // Catches EServiceException alone, so a registration that fails with another type ends the test
  // as an error.
  auto message = [&](auto&& action) -> std::string {
    try {
      action();
    } catch (const EServiceException& e) {
      return e.what();
    }
    return "no exception";
  };
  // Blanks around a name are removed before it is checked, so two spaces amount to an empty name.
  EXPECT_EQ(message([&] { server.ServiceMethodRegister("  ", noop); }),
            "TSQLRestServer.ServiceMethodRegister('')");
  // Compared without regard to case, "sampleRecord" equals the table SampleRecord, and a URL could
  // not tell the two apart.
  EXPECT_EQ(
      message([&] { server.ServiceMethodRegister("sampleRecord", noop); }),
      "Published method name TSQLRestServer.sampleRecord conflicts with a Table in the Model!");
  server.ServiceMethodRegister(" Sum ", noop);
  // The stored name has lost its blanks, is found in either case, and takes the first place behind
  // the built-in services.
  EXPECT_EQ(server.PublishedMethodIndex("SUM"), builtIn);
  EXPECT_EQ(message([&] { server.ServiceMethodRegister("sum", noop); }),
            "Duplicated published method name TSQLRestServer.sum");
  // A slash separates URL segments, so a prefix holding one could not be part of a method name.
  EXPECT_EQ(message([&] { server.ServiceMethodRegisterPublishedMethods("a/", &server); }),
            "TSQLRestServer.ServiceMethodRegisterPublishedMethods(\"a/\"): prefix should not "
            "contain \"/\"");
  TBadSignatureServer bad(&model);
  EXPECT_EQ(message([&] { server.ServiceMethodRegisterPublishedMethods("", &bad); }),
            "Expected \"procedure TBadSignatureServer.Wrong(Ctxt: TSQLRestServerURIContext)\" "
            "method signature");
  EXPECT_EQ(server.PublishedMethodIndex("Good"), -1);  // nothing registered from a bad class
  // A null instance is accepted and registers nothing; the indexes checked below confirm that.
  server.ServiceMethodRegisterPublishedMethods("", nullptr);

  // Own methods first, then the ancestors', each under the prefix.
  TDerivedServer derived(&model);  // registers its methods unprefixed
  // Registers the methods of another object here. They run on that object, so it has to live as
  // long as this server may call them.
  server.ServiceMethodRegisterPublishedMethods("Api", &derived);
  EXPECT_EQ(server.PublishedMethod(builtIn + 1).Name, "ApiExtra");
  EXPECT_EQ(server.PublishedMethod(builtIn + 2).Name, "ApiSum");
  // Place builtIn is taken by the "Sum" registered by hand. ApiExtra follows at +1, and the
  // methods of TTestServer start at +2 with ApiSum. Moved is the ninth of them, hence +10.
  EXPECT_EQ(server.PublishedMethodIndex("apimoved"), builtIn + 10);
  // A base constructor sees its own class only: the derived server's own
  // registration holds the methods of TTestServer.
  EXPECT_EQ(derived.PublishedMethod(builtIn).Name, "Sum");
  // By-pass flags.
  EXPECT_FALSE(server.PublishedMethod(builtIn).ByPassAuthentication);
  // An unknown name is ignored without an exception. The empty name on the next line stands for
  // all methods, which is why one that was not named carries the flag afterwards.
  server.ServiceMethodByPassAuthentication("unknown");
  server.ServiceMethodByPassAuthentication("");
  EXPECT_TRUE(server.PublishedMethod(builtIn + 5).ByPassAuthentication);

  // Registered methods answer on the other server, bound to their instance.
  EXPECT_EQ(Call(server, {"GET", "root/ApiSum?a=3", "", ""}).OutBody, "{\"sum\":3}");
  // The request came in at one server, but the method ran on the derived one and raised the
  // counter there.
  EXPECT_EQ(derived.Calls.load(), 1);
}

// Names that SameIdentifier finds equal are found by the registry's hash too:
// "[" and "{" differ only in bit 0x20, as letters of two cases do.
TEST_F(TabrixRestServer, RegistryHashFoldsAsNamesCompare) {
  TSQLRestServer server(&model);
  auto noop = [](TSQLRestServerURIContext&) {};
  const int base = server.PublishedMethodCount();
  // With many names the registry holds enough entries for a hash that folds letters differently
  // from the comparison to send some lookups to the wrong place.
  for (int k = 0; k < 40; ++k)
    server.ServiceMethodRegister("Method" + std::to_string(k) + "[x]", noop);
  for (int k = 0; k < 40; ++k) {
    const std::string n = std::to_string(k);
    // Checks the premise first: if the two spellings were not equal for SameIdentifier, the
    // lookups below would prove nothing.
    ASSERT_TRUE(SameIdentifier("Method" + n + "[x]", "Method" + n + "{x}"));
    EXPECT_EQ(server.PublishedMethodIndex("Method" + n + "{x}"), base + k) << n;
    EXPECT_EQ(server.PublishedMethodIndex("METHOD" + n + "[X]"), base + k) << n;
  }
  EXPECT_EQ(server.PublishedMethodIndex("Method40[x]"), -1);
  // The duplicate check works with the same folding, so "method7{X}" collides with "Method7[x]".
  EXPECT_THROW(server.ServiceMethodRegister("method7{X}", noop), EServiceException);
}

TEST_F(TabrixRestServer, Statistics) {
  TTestServer server(&model);
  Attach(server);
  // A method has no statistics before its first call, and asking for them gives null, not an empty
  // record.
  EXPECT_EQ(server.GetServiceMethodStat("Sum"), nullptr);
  Call(server, {"GET", "root/Sum?a=1", "", ""});
  Call(server, {"GET", "root/Sum?a=1", "", ""});
  Call(server, {"GET", "root/Fail", "", ""});
  Call(server, {"GET", "root/People/1", "", ""});
  Call(server, {"POST", "root/People", "", "{\"x\":1}"});
  const TKavMonitorInputOutput* sum = server.GetServiceMethodStat("sum");
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(sum->TaskCount(), 2u);
  EXPECT_EQ(sum->Errors(), 0u);
  EXPECT_FALSE(sum->Processing());
  EXPECT_GT(sum->Input(), 0u);
  const TKavMonitorInputOutput* fail = server.GetServiceMethodStat("Fail");
  ASSERT_NE(fail, nullptr);
  EXPECT_EQ(fail->TaskCount(), 1u);
  EXPECT_FALSE(fail->Processing());  // balanced even though the method raised
  const TSQLRestServerMonitor& stats = server.Stats();
  EXPECT_EQ(stats.Name(), "root");
  // Five requests were made and one of them, Fail, ended in an error, which leaves four successes.
  // Sum twice and Fail once make the three method calls counted below.
  EXPECT_EQ(stats.TaskCount(), 5u);
  EXPECT_EQ(stats.Success(), 4u);
  EXPECT_EQ(stats.Errors(), 1u);
  EXPECT_EQ(stats.LastErrorNumber(), 500);
  EXPECT_EQ(stats.ServiceMethod(), 3u);
  ASSERT_NE(stats.Table(1, false), nullptr);
  EXPECT_EQ(stats.Table(1, false)->Name(), "People.read");
  // The size is the length of the posted body: {"x":1} has 7 characters.
  EXPECT_EQ(stats.Table(1, true)->Size(), 7u);
  // Nothing touched table 0, and a table's monitor appears with its first use.
  EXPECT_EQ(stats.Table(0, false), nullptr);
  // Method statistics can be switched off.
  TTestServer quiet(&model);
  // Starts from the server's own levels and removes one, so the other kinds of statistics stay as
  // they are.
  TSQLRestServerMonitorLevels levels = quiet.StatLevels();
  levels.Exclude(mlMethods);
  quiet.SetStatLevels(levels);
  Call(quiet, {"GET", "root/Empty", "", ""});
  EXPECT_EQ(quiet.GetServiceMethodStat("Empty"), nullptr);
}

TEST_F(TabrixRestServer, StatUsageIsSetOnce) {
  // Writes through a pointer to a counter of the test, because the object itself is handed over to
  // the server.
  struct TUsage : ISQLRestStatUsage {
    std::atomic<int>* count;
    void Modified(const TKavMonitor&) override { ++*count; }
  };
  std::atomic<int> count{0};
  TTestServer server(&model);
  auto usage = std::make_unique<TUsage>();
  usage->count = &count;
  server.SetStatUsage(std::move(usage));
  // No request has been made yet, so this refusal comes from the rule that the object can be set
  // once, not from sealed settings.
  EXPECT_THROW(server.SetStatUsage(std::make_unique<TUsage>()), EModelException);
  Call(server, {"GET", "root/Sum", "", ""});
  EXPECT_EQ(count.load(), 2);  // the method's monitor, then the server's
}

// Blocks inside a method until released, to hold a call in flight.
struct TGate {
  // One condition variable serves both directions: the method reports that it is inside, the test
  // reports the release. Each side therefore waits with a predicate on its own flag, and waking
  // uses notify_all so that the right waiter is reached.
  std::mutex Lock;
  std::condition_variable Wake;
  bool Entered = false, Released = false;
  // Sets the flag under the lock before waiting. If Release came first, the predicate is already
  // true and the call passes without blocking.
  void Enter() {
    std::unique_lock l(Lock);
    Entered = true;
    Wake.notify_all();
    Wake.wait(l, [&] { return Released; });
  }
  void WaitEntered() {
    std::unique_lock l(Lock);
    Wake.wait(l, [&] { return Entered; });
  }
  // The flag is not reset, so a gate works for one passage and later calls run straight through.
  void Release() {
    std::lock_guard l(Lock);
    Released = true;
    Wake.notify_all();
  }
};

TEST_F(TabrixRestServer, ShutdownWaitsForCallsInFlight) {
  TTestServer server(&model);
  TGate gate;
  server.ServiceMethodRegister("Hold", [&](TSQLRestServerURIContext& c) {
    gate.Enter();
    c.Success();
  });
  auto inFlight = std::async(std::launch::async, [&] {
    return Call(server, {"GET", "root/Hold", "", ""}).OutStatus;
  });
  // Makes sure the call is inside the method, and so counted as running, before the shut-down
  // starts. Without this the shut-down could find nothing to wait for.
  gate.WaitEntered();
  std::atomic<bool> shutDown{false};
  auto stopper = std::async(std::launch::async, [&] {
    server.Shutdown();
    shutDown = true;
  });
  // Gives a shut-down that fails to wait the time to show itself. On a slow machine the check
  // still holds, since the flag cannot be set before the gate opens.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(shutDown.load());
  // New calls are refused while the running one finishes.
  EXPECT_EQ(Call(server, {"GET", "root/Sum", "", ""}).OutBody,
            ErrorBody(503, "Server is shutting down"));
  // From here on the chain resolves in order: the method returns, the held call ends with its
  // normal 200, and the shut-down can finish.
  gate.Release();
  EXPECT_EQ(inFlight.get(), 200u);
  stopper.get();
  EXPECT_TRUE(shutDown.load());
  // The refusal lasts: after the shut-down has finished, a request still gets 503.
  EXPECT_EQ(Call(server, {"GET", "root/Sum", "", ""}).OutStatus, 503u);
  EXPECT_EQ(server.Stats().CurrentRequestCount(), 0);
}

TEST_F(TabrixRestServer, FreeingWaitsEvenWhenAnotherThreadShutsDown) {
  // Kept in a unique_ptr so that another thread can destroy it while a call is still running
  // inside.
  auto server = std::make_unique<TTestServer>(&model);
  TGate gate;
  server->ServiceMethodRegister("Hold", [&](TSQLRestServerURIContext& c) {
    gate.Enter();
    c.Success();
  });
  auto inFlight = std::async(std::launch::async, [&] {
    return Call(*server, {"GET", "root/Hold", "", ""}).OutStatus;
  });
  // The running call has already used the pointer by now, so resetting it later does not race with
  // that access.
  gate.WaitEntered();
  // The loop that follows waits for the request flag, which ensures that this shut-down comes
  // first and the one made while freeing comes second.
  auto stopper = std::async(std::launch::async, [&] { server->Shutdown(); });
  while (!server->ShutdownRequested()) std::this_thread::sleep_for(1ms);
  // The second shut-down returns at once; freeing must still wait.
  std::atomic<bool> freed{false};
  auto freer = std::async(std::launch::async, [&] {
    server.reset();
    freed = true;
  });
  // If the second shut-down simply returned, the destructor would finish within this pause and
  // pull the object away from under the running call.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(freed.load());
  gate.Release();
  EXPECT_EQ(inFlight.get(), 200u);
  stopper.get();
  freer.get();
  EXPECT_TRUE(freed.load());
}

TEST_F(TabrixRestServer, ShutdownFromInsideACallDoesNotWaitForItself) {
  // The method runs on the caller's thread, under a lock, or on a background thread. In each mode
  // Shutdown has to recognise the call it is made from and leave it out of the count it waits for.
  for (TSQLRestServerAcquireMode mode : {amUnlocked, amLocked, amBackgroundThread}) {
    TTestServer server(&model);
    server.SetAcquireExecutionMode(execSOAByMethod, mode);
    server.ServiceMethodRegister("Stop", [&](TSQLRestServerURIContext& c) {
      c.Server->Shutdown();
      c.Success();
    });
    auto status = std::async(std::launch::async, [&] {
      return Call(server, {"GET", "root/Stop", "", ""}).OutStatus;
    });
    // The wait is limited, so a shut-down that blocks on its own call is reported as a failure
    // together with the mode.
    ASSERT_EQ(status.wait_for(5s), std::future_status::ready) << int(mode);
    EXPECT_EQ(status.get(), 200u);
    EXPECT_TRUE(server.ShutdownRequested());
  }
  // OnIdle runs after the call's context is gone, still inside URI.
  TTestServer server(&model);
  // At this point the request no longer has a context to be recognised by, but it still counts as
  // running. Shutdown has to notice that by other means.
  server.SetOnIdle([](TSQLRestServer& s) { s.Shutdown(); });
  auto status = std::async(std::launch::async, [&] {
    return Call(server, {"GET", "root/Sum", "", ""}).OutStatus;
  });
  ASSERT_EQ(status.wait_for(5s), std::future_status::ready);
}

TEST_F(TabrixRestServer, ExceptionsBeforeExecutionKeepTheCountBalanced) {
  // A routing class whose decoding raises.
  struct TRaisingRouting : TSQLRestRoutingREST {
    using TSQLRestRoutingREST::TSQLRestRoutingREST;
    // Raises while the URL is being decoded, before a command is chosen, so the error path has no
    // service or table to rely on.
    bool DecodeURI() override { throw EParsingException("cannot decode"); }
  };
  // The descriptor is static because the server is given its address. The lambda captures nothing
  // and can therefore serve as a plain function pointer.
  static const TSQLRestServerURIContextClass raising{
      "TRaisingRouting", [](TSQLRestServer& s, TSQLRestURIParams& c) {
        return std::unique_ptr<TSQLRestServerURIContext>(new TRaisingRouting(s, c));
      }};
  TTestServer server(&model);
  server.SetRoutingClass(&raising);
  TSQLRestURIParams c = Call(server, {"GET", "root/Sum", "", ""});
  EXPECT_EQ(c.OutStatus, 500u);
  EXPECT_NE(c.OutBody.find("cannot decode"), RawUTF8::npos);
  EXPECT_EQ(server.Stats().CurrentRequestCount(), 0);
  // Shutdown waits until no call is running, so a request that was counted in but not out would
  // keep it waiting for ever.
  auto done = std::async(std::launch::async, [&] { server.Shutdown(); });
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST_F(TabrixRestServer, WriteLockWaitsForTransactionOwner) {
  TTestServer server(&model, true);
  Attach(server);
  server.AuthenticationRegister(std::make_unique<TSignatureAuth>());
  // Writes are serialised by default, with a time limit of 2000 ms. The next line shortens it so
  // that the waiting cases below take 100 ms each.
  EXPECT_EQ(server.AcquireWriteMode(), amLocked);
  EXPECT_EQ(server.AcquireWriteTimeOut(), 2000u);
  server.SetAcquireWriteTimeOut(100);
  // Calls of session 42 (not remote administration, which has no session).
  const TSQLAccessRights none;
  // Goes through the signature scheme as session 42 with empty rights in the record. The session
  // number decides whether the write may pass an open transaction.
  auto post = [&] {
    return Call(server, {"POST", "root/People?session_signature=42", "", "{}"}, &none);
  };
  // Sets the owner directly, without TransactionBegin, as the test needs the state and not a real
  // transaction. The method is opened up by the using line in TTestServer.
  server.SetTransactionActiveSession(77);  // another session holds an open transaction
  const auto start = std::chrono::steady_clock::now();
  TSQLRestURIParams c = post();
  EXPECT_EQ(c.OutStatus, 408u);
  EXPECT_EQ(c.OutBody, ErrorBody(408, "Request Timeout"));
  // The request has to wait out its limit before giving up, in case the owner finishes in the
  // meantime. An immediate 408 would fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  server.SetTransactionActiveSession(42);  // the owning session proceeds
  EXPECT_EQ(post().OutStatus, 201u);
  server.SetTransactionActiveSession(0);
  // The write lock is held by someone else: time-out too.
  std::promise<void> locked, release;
  // Takes the very lock the write command uses. The first promise tells the test that it is held,
  // and the second tells this thread when to let go.
  std::thread holder([&] {
    std::lock_guard l(server.AcquireExecution(execORMWrite).Lock);
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  EXPECT_EQ(post().OutStatus, 408u);
  release.set_value();
  // Joined before the next request, so the lock is certainly free again when that request asks for
  // it.
  holder.join();
  EXPECT_EQ(post().OutStatus, 201u);
}

TEST_F(TabrixRestServer, LockedModeSerialisesAndTimesOut) {
  std::atomic<int> inside{0}, maxInside{0};
  // Builds a server whose slow method measures how many calls are inside it at once. The counters
  // live in the test and are shared by reference.
  auto slowServer = [&](uint32_t timeOut) {
    auto s = std::make_unique<TTestServer>(&model);
    s->ServiceMethodRegister("Slow", [&](TSQLRestServerURIContext& c) {
      int n = ++inside;
      int seen = maxInside.load();
      // Raises the maximum without a lock. When another thread changed it first,
      // compare_exchange_weak loads the new value into seen, and the loop ends once the stored
      // maximum is at least n.
      while (n > seen && !maxInside.compare_exchange_weak(seen, n)) {
      }
      // Keeps each call inside long enough for the threads to overlap if nothing held them back.
      std::this_thread::sleep_for(2ms);
      --inside;
      c.Success();
    });
    s->SetAcquireExecutionMode(execSOAByMethod, amLocked);
    s->SetAcquireExecutionLockedTimeOut(execSOAByMethod, timeOut);
    return s;
  };
  // A limit of 0 means waiting without end: the 30 calls below queue for one lock and all have to
  // succeed.
  auto blocking = slowServer(0);
  TTestServer& server = *blocking;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Call(server, {"GET", "root/Slow", "", ""}).OutStatus, 200u);
    });
  for (auto& t : threads) t.join();
  // One is the lowest value a completed run can leave, so the calls ran strictly one after
  // another.
  EXPECT_EQ(maxInside.load(), 1);
  // With a time-out, a lock held elsewhere gives 408.
  auto timed = slowServer(30);
  std::promise<void> locked, release;
  std::thread holder([&] {
    // Holds the lock of the command from outside. The request then gives up after 30 ms although
    // no other call is running.
    std::lock_guard l(timed->AcquireExecution(execSOAByMethod).Lock);
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  EXPECT_EQ(Call(*timed, {"GET", "root/Slow", "", ""}).OutStatus, 408u);
  release.set_value();
  holder.join();
}

TEST_F(TabrixRestServer, BackgroundThreadModes) {
  TTestServer server(&model);
  Attach(server);
  std::mutex lock;
  std::vector<pid_t> ids;
  std::vector<const void*> requests;
  // Notes the thread it runs on and compares the request found through the thread's service
  // context with its own context. A mismatch is stored as null and found by the check after the
  // loop.
  server.ServiceMethodRegister("Where", [&](TSQLRestServerURIContext& c) {
    std::lock_guard l(lock);
    ids.push_back(gettid());
    requests.push_back(CurrentServiceContext().Request == &c ? &c : nullptr);
    EXPECT_NE(CurrentServiceContext().RunningThread, nullptr);
    c.Success();
  });
  server.ServiceMethodRegister("Nested", [&](TSQLRestServerURIContext& c) {
    // Sends a second request for the same command from inside the first. If that were queued to
    // the background thread, it would wait for the thread it occupies itself.
    c.Call->OutStatus = Call(*c.Server, {"GET", "root/Where", "", ""}).OutStatus;
  });
  // The modes are chosen before the first request, because settings are refused once the server
  // serves.
  server.SetAcquireExecutionMode(execSOAByMethod, amBackgroundThread);
  // ORM reads and writes share one thread.
  server.SetAcquireExecutionMode(execORMGet, amBackgroundORMSharedThread);
  server.SetAcquireWriteMode(amBackgroundORMSharedThread);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i)
        EXPECT_EQ(Call(server, {"GET", "root/Where", "", ""}).OutStatus, 200u);
    });
  for (auto& t : threads) t.join();
  // Four threads with ten calls each make 40 entries. ASSERT is needed because the loop below
  // reads ids[0].
  ASSERT_EQ(ids.size(), 40u);
  for (pid_t id : ids) {
    EXPECT_EQ(id, ids[0]);  // one thread for the command, created once
    EXPECT_NE(id, gettid());
  }
  for (const void* r : requests) EXPECT_NE(r, nullptr);  // the context travelled
  EXPECT_EQ(server.Stats().CurrentThreadCount(), 1);     // announced itself
  ASSERT_NE(server.AcquireExecution(execSOAByMethod).Thread(), nullptr);
  // The name is made of the routing class, the root and the command. It reads TSQLRestRoutingREST
  // even though the attached routing is the test's fake.
  EXPECT_EQ(server.AcquireExecution(execSOAByMethod).Thread()->Name(),
            "TSQLRestRoutingREST \"root\" execSOAByMethod");
  // A method there calling its own command again runs in place, no dead-lock.
  auto nested = std::async(std::launch::async, [&] {
    return Call(server, {"GET", "root/Nested", "", ""}).OutStatus;
  });
  ASSERT_EQ(nested.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(nested.get(), 200u);
  // An exception raised there reaches the caller as a 500 answer.
  TSQLRestURIParams c = Call(server, {"GET", "root/Fail", "", ""});
  EXPECT_EQ(c.OutStatus, 500u);
  EXPECT_NE(c.OutBody.find("failed on purpose"), RawUTF8::npos);

  // ORM reads and writes share one thread.
  EXPECT_EQ(Call(server, {"GET", "root/People/1", "", ""}).OutStatus, 200u);
  EXPECT_EQ(Call(server, {"POST", "root/People", "", "{}"}).OutStatus, 201u);
  EXPECT_EQ(Call(server, {"GET", "root/People/2", "", ""}).OutStatus, 200u);
  // A read, a write and another read each left one entry. The comparisons below show that they ran
  // on one thread, and not on that of the test.
  ASSERT_EQ(orm.Threads.Ids.size(), 3u);
  EXPECT_EQ(orm.Threads.Ids[0], orm.Threads.Ids[1]);
  EXPECT_EQ(orm.Threads.Ids[1], orm.Threads.Ids[2]);
  EXPECT_NE(orm.Threads.Ids[0], gettid());
  // The write command has no thread of its own to show, since it borrows the shared one.
  EXPECT_EQ(server.AcquireExecution(execORMWrite).Thread(), nullptr);
  // One thread for the methods and one shared by the ORM commands.
  EXPECT_EQ(server.Stats().CurrentThreadCount(), 2);
}

TEST_F(TabrixRestServer, MainThreadMode) {
  ASSERT_TRUE(IsMainThread());  // the test body runs on the process's main thread
  TTestServer server(&model);
  std::atomic<pid_t> ranOn{0};
  server.ServiceMethodRegister("Here", [&](TSQLRestServerURIContext& c) {
    ranOn = gettid();
    c.Success();
  });
  server.SetAcquireExecutionMode(execSOAByMethod, amMainThread);
  // From the main thread itself: runs directly.
  EXPECT_EQ(Call(server, {"GET", "root/Here", "", ""}).OutStatus, 200u);
  EXPECT_EQ(ranOn.load(), gettid());
  // From another thread while nothing pumps the queue: a clear error, no hang.
  auto unpumped = std::async(std::launch::async, [&] {
    return Call(server, {"GET", "root/Here", "", ""});
  });
  // Without a pump nothing would ever take the work from the queue, so the server has to refuse at
  // once. The limit turns endless waiting into a failure.
  ASSERT_EQ(unpumped.wait_for(5s), std::future_status::ready);
  TSQLRestURIParams c = unpumped.get();
  EXPECT_EQ(c.OutStatus, 500u);
  EXPECT_NE(c.OutBody.find("no loop pumps the main-thread queue"), RawUTF8::npos) << c.OutBody;
  // With the main thread pumping: handed over and run there.
  ranOn = 0;
  {
    // While this object lives, the main thread counts as pumping and calls from other threads may
    // be queued for it.
    TMainThreadPumpScope pumping;
    auto pumped = std::async(std::launch::async, [&] {
      return Call(server, {"GET", "root/Here", "", ""}).OutStatus;
    });
    // The main thread must keep pumping while it waits, or the queued call could not run. The loop
    // therefore looks at the future without blocking, pumps for a short while, and gives up after
    // 5 seconds.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (pumped.wait_for(0s) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline)
      MainThreadWaitAndPump(10);
    ASSERT_EQ(pumped.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(pumped.get(), 200u);
  }
  EXPECT_EQ(ranOn.load(), gettid());
  // Work still queued when the loop stops pumping fails instead of waiting.
  std::future<TSQLRestURIParams> orphan;
  {
    // Its end at the closing brace is what is tested: the request is in the queue by then and has
    // to be failed, since no one will run it.
    TMainThreadPumpScope pumping;
    orphan = std::async(std::launch::async, [&] {
      return Call(server, {"GET", "root/Here", "", ""});
    });
    // The descriptor becomes readable when work is queued. Polling it shows that the request has
    // arrived without running it, which a pump call would do.
    pollfd queued{MainThreadEventFD(), POLLIN, 0};
    ASSERT_EQ(poll(&queued, 1, 5000), 1);  // queued, never pumped
  }
  ASSERT_EQ(orphan.wait_for(5s), std::future_status::ready);
  c = orphan.get();
  EXPECT_EQ(c.OutStatus, 500u);
  EXPECT_NE(c.OutBody.find("closed before the work could run"), RawUTF8::npos) << c.OutBody;
}

TEST_F(TabrixRestServer, ManyThreadsAtOnce) {
  TTestServer server(&model);
  Attach(server);
  // 2400 rounds of three requests each, so the totals checked at the end are 2400 and 7200.
  constexpr int kThreads = 8, kCalls = 300;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string url = "root/Sum?a=" + std::to_string(t) + "&b=" + std::to_string(i);
        // The expected sum depends on thread and round, for example 3 + 10 = 13, so an answer
        // delivered to the wrong caller is noticed. Mistakes are counted and reported once after
        // the threads have ended.
        TSQLRestURIParams c = Call(server, {"GET", url.c_str(), "", ""});
        if (c.OutStatus != 200 || c.OutBody != "{\"sum\":" + std::to_string(t + i) + "}") ++wrong;
        // "Nope" is neither a table nor a service, so it goes to the fake ORM command by its verb
        // and gets 200. It counts as a task but not as an error.
        if (Call(server, {"GET", "root/Nope/1", "", ""}).OutStatus != 200) ++wrong;
        if (Call(server, {"GET", "nope", "", ""}).OutStatus != 404) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(server.Calls.load(), kThreads * kCalls);
  EXPECT_EQ(server.GetServiceMethodStat("Sum")->TaskCount(), uint64_t(kThreads * kCalls));
  EXPECT_EQ(server.Stats().TaskCount(), uint64_t(3 * kThreads * kCalls));
  // The errors are the 404 answers for the wrong root, one in each round.
  EXPECT_EQ(server.Stats().Errors(), uint32_t(kThreads * kCalls));
  EXPECT_EQ(server.Stats().CurrentRequestCount(), 0);
}

// Captures what a server logs.
class TCaptureSink : public ISQLRestLogSink {
 public:
  // Reports each level as enabled, so nothing is held back and the search for secrets covers
  // whatever the server would write.
  bool Enabled(TSQLRestLogLevel) const override { return true; }
  // Copies the text because the view is valid during the call only, and takes the lock because
  // requests on different threads may log at once.
  void Log(TSQLRestLogLevel level, std::string_view text, const TObject*) override {
    std::lock_guard l(Lock);
    Lines.push_back({level, std::string(text)});
  }
  // Looks for a text at one level, to prove that a line is there. Anywhere ignores the level and
  // is used to prove that a text is absent.
  bool Has(TSQLRestLogLevel level, std::string_view part) {
    std::lock_guard l(Lock);
    for (auto& [lv, t] : Lines)
      if (lv == level && t.find(part) != std::string::npos) return true;
    return false;
  }
  bool Anywhere(std::string_view part) {
    std::lock_guard l(Lock);
    for (auto& line : Lines)
      if (line.second.find(part) != std::string::npos) return true;
    return false;
  }
  std::mutex Lock;
  std::vector<std::pair<TSQLRestLogLevel, std::string>> Lines;
};

class TSecretKeyAuth : public TSQLRestServerAuthentication {
  KAV_CLASS(TSecretKeyAuth, TSQLRestServerAuthentication, "Tests")
 public:
  // Lets each call in with full rights, so the log test reaches its services without a signature.
  bool RetrieveSession(TSQLRestServerURIContext& Ctxt) override {
    Ctxt.SetFoundSession(nullptr, 12, 1, 1, "", "", FULL_ACCESS_RIGHTS);
    return true;
  }
  // Puts a key into a JSON answer. Such a body would be logged like that of other services if this
  // one were not treated differently.
  bool Auth(TSQLRestServerURIContext& c) override {
    c.Call->OutHead = "Content-Type: application/json";
    c.Call->OutBody = "{\"result\":\"12+secretkey\"}";
    c.Success();
    return true;
  }
};

TEST_F(TabrixRestServer, LogLinesCarryNoSecrets) {
  TCaptureSink sink;  // outlives the server, which logs its shut-down
  TTestServer server(&model);
  server.SetLogSink(&sink);
  // A scheme that answers "Auth" with a session key and lets every call in.
  server.AuthenticationRegister(std::make_unique<TSecretKeyAuth>());
  // The counterpart to the authentication answer: the same content type, but a body that should
  // show up in the log.
  server.ServiceMethodRegister("Json", [](TSQLRestServerURIContext& c) {
    c.Call->OutHead = "Content-Type: application/json";
    c.Call->OutBody = "{\"visible\":1}";
    c.Success();
  });
  Call(server, {"GET", "root/Auth?UserName=a&Password=proof123&ClientNonce=nonce456", "", ""});
  Call(server, {"GET", "root/Json", "", ""});
  EXPECT_FALSE(sink.Anywhere("proof123"));
  EXPECT_FALSE(sink.Anywhere("nonce456"));
  EXPECT_FALSE(sink.Anywhere("secretkey"));
  // The values of Password and ClientNonce are replaced by *** while their names and the user name
  // stay readable. The masking applies both to the URL of the call line and to the parameters in
  // the service line below.
  EXPECT_TRUE(
      sink.Has(rllEnter, "URI(GET root/Auth?UserName=a&Password=***&ClientNonce=*** inlen=0)"));
  EXPECT_TRUE(sink.Has(rllServiceCall, "Auth UserName=a&Password=***"));
  // The length is that of the body: {"visible":1} has 13 characters. The time that follows varies,
  // so the compared text stops before it.
  EXPECT_TRUE(sink.Has(rllServer, "  GET root/Json SOA-Method -> 200 with outlen=13 in "));
  EXPECT_TRUE(sink.Has(rllServiceReturn, "{\"visible\":1}"));
  Call(server, {"GET", "nowhere", "", ""});
  EXPECT_TRUE(sink.Has(rllDebug, "TSQLRestRoutingREST.Error: {"));
  // The exception's address is in the log, never in the answer.
  TSQLRestURIParams failed = Call(server, {"GET", "root/Fail", "", ""});
  // The same exception is written in two forms: the log line has an address for finding the place,
  // the answer leaves it out.
  EXPECT_TRUE(sink.Has(rllDebug, "\"Address\":"));
  EXPECT_EQ(failed.OutBody.find("Address"), RawUTF8::npos);
}

TEST_F(TabrixRestServer, FrameworkLogReceivesTheCallLine) {
  std::mutex lock;
  std::vector<std::string> seen;
  // The log family is shared by the whole process, so what is changed here is undone at the end.
  // Otherwise later tests would log into this one.
  TKavLogFamily& family = TSQLLog::Family();
  family.NoFile = true;
  // Receives each log line as text. The view is copied into the list, under a lock in case lines
  // come from several threads.
  family.EchoCustom = [&](TTextWriter&, int, std::string_view text) {
    std::lock_guard l(lock);
    seen.emplace_back(text);
  };
  // Two levels are on, so LogEnabled has to answer no for service results when the sink passes the
  // question on to the family.
  family.SetLevel({sllServer, sllServiceCall});
  {
    // The server lives in an inner block and is gone before the levels and the echo are reset, so
    // its closing log calls still find the family set up.
    TTestServer server(&model);
    server.SetLogSink(&TSQLRestSQLLogSink::Default());
    EXPECT_FALSE(server.LogEnabled(rllServiceReturn));
    Call(server, {"GET", "root/Sum?a=1&password=topsecret", "", ""});
  }
  family.SetLevel({});
  // The callback refers to local variables of this test and must be removed before they go out of
  // scope.
  family.EchoCustom = nullptr;
  std::string all;
  for (const std::string& line : seen) all += line + "\n";
  // The body {"sum":1} is 9 characters long.
  EXPECT_NE(all.find("GET root/Sum SOA-Method -> 200 with outlen=9 in "), std::string::npos) << all;
  EXPECT_NE(all.find("Sum a=1&password=***"), std::string::npos) << all;
  EXPECT_EQ(all.find("topsecret"), std::string::npos) << all;
}

// Sets a cookie and serves one table from a storage that forces refreshes.
class TStaticStorage : public TSQLRest {
 public:
  // Tells the server that clients must not rely on their cached copy of this table. The effect is
  // seen in the state number of the answer.
  bool ForcesClientRefresh() const override { return true; }
};
class TCookieServer : public TTestServer {
 public:
  explicit TCookieServer(const ISQLRestServerModel* model) : TTestServer(model) {
    // Registered in the constructor, when the server is not serving yet. Table 1 is People, while
    // SampleRecord stays without a storage.
    SetTableStorage(1, std::make_unique<TStaticStorage>());
  }
};
struct TCookieRouting : TSQLRestRoutingREST {
  using TSQLRestRoutingREST::TSQLRestRoutingREST;
  void DecodeMethodService() override {
    // The inherited decoding runs first, because the comparison on the next line needs the URI it
    // has decoded.
    TSQLRestRoutingREST::DecodeMethodService();
    if (In.URI == "Sum") fOutSetCookie = "sid=abc; Path=/root";
  }
};

TEST_F(TabrixRestServer, CookiesAndForcedRefresh) {
  static const TSQLRestServerURIContextClass cookieRouting{
      "TCookieRouting", [](TSQLRestServer& s, TSQLRestURIParams& c) {
        return std::unique_ptr<TSQLRestServerURIContext>(new TCookieRouting(s, c));
      }};
  TCookieServer server(&model);
  Attach(server);
  // Must come after Attach, which sets the fake routing; the later call replaces it.
  server.SetRoutingClass(&cookieRouting);
  server.InternalState = 5;
  TSQLRestURIParams c = Call(server, {"GET", "root/Sum", "", ""});
  EXPECT_EQ(c.OutHead, "Set-Cookie: sid=abc; Path=/root; Path=/");
  EXPECT_EQ(c.OutInternalState, 5u);
  c = Call(server, {"GET", "root/People/1", "", ""});
  // The largest 32-bit value replaces the server's own number 5 for the table whose storage forces
  // a refresh. SampleRecord, asked for next, reports 5 again.
  EXPECT_EQ(c.OutInternalState, 4294967295u);
  c = Call(server, {"GET", "root/SampleRecord/1", "", ""});
  EXPECT_EQ(c.OutInternalState, 5u);
}

// A worker thread object standing for a transport's thread.
struct TFakeWorker : IKavWorkerThread {
  // The number is supplied by the test, not read from the system, so an object can claim to be a
  // thread other than the current one.
  pid_t id;
  explicit TFakeWorker(pid_t i) : id(i) {}
  const char* ThreadClassName() const override { return "TFakeWorker"; }
  pid_t ThreadID() const override { return id; }
};

TEST_F(TabrixRestServer, ThreadAnnouncements) {
  TTestServer server(&model);
  auto message = [&](auto&& action) -> std::string {
    try {
      action();
    } catch (const ECommunicationException& e) {
      return e.what();
    }
    return "no exception";
  };
  // Runs on a new thread, where no worker has been announced yet, and leaves the thread of the
  // test runner untouched. It is joined at once, so the references stay valid.
  std::thread([&] {
    const pid_t me = gettid();
    // Three objects for three cases: self is correct, other has a different thread number, and
    // second has the right number but is another object.
    TFakeWorker self(me), other(me + 100000), second(me);
    EXPECT_EQ(message([&] { server.BeginCurrentThread(nullptr); }),
              "TTestServer.BeginCurrentThread(nil)");
    EXPECT_EQ(message([&] { server.BeginCurrentThread(&other); }),
              "TTestServer.BeginCurrentThread(Thread.ID=" + std::to_string(me + 100000) +
                  ") and CurrentThreadID=" + std::to_string(me) + " should match");
    server.BeginCurrentThread(&self);
    EXPECT_EQ(CurrentServiceContext().RunningThread, &self);
    EXPECT_EQ(server.Stats().CurrentThreadCount(), 1);
    // A thread can be announced once at a time. The same thread number does not help while self is
    // still registered.
    EXPECT_EQ(message([&] { server.BeginCurrentThread(&second); }),
              "TTestServer.BeginCurrentThread() twice");
    EXPECT_EQ(message([&] { server.EndCurrentThread(nullptr); }),
              "TTestServer.EndCurrentThread(nil)");
    EXPECT_EQ(message([&] { server.EndCurrentThread(&other); }),
              "TTestServer.EndCurrentThread(TFakeWorker.ID=" + std::to_string(me + 100000) +
                  ") should match CurrentThreadID=" + std::to_string(me));
    // Matching the number is not enough: the object has to be the one that was announced. The
    // message holds a varying part, so just the fixed words are searched for.
    EXPECT_NE(
        message([&] { server.EndCurrentThread(&second); }).find("should match RunningThread="),
        std::string::npos);
    // The refused calls changed nothing: one thread is still counted until self is signed off.
    EXPECT_EQ(server.Stats().CurrentThreadCount(), 1);
    server.EndCurrentThread(&self);
    EXPECT_EQ(CurrentServiceContext().RunningThread, nullptr);
    EXPECT_EQ(server.Stats().CurrentThreadCount(), 0);
  }).join();
}

}  // namespace
}  // namespace kav
