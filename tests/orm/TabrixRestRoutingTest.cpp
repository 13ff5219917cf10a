// Decoding of a request before anything runs: verbs, header lookup, URI
// splitting into root, table, ID, blob field, parameters and session signature.
#include <gtest/gtest.h>

#include "core/KavCase.h"
#include "core/KavJSONReader.h"
#include "core/KavTextWriter.h"
#include "orm/TabrixRestServer.h"
#include "orm/TabrixRestText.h"

namespace kav {
namespace {

// Checks how request text is taken apart and how service answers are framed, mostly with tables of
// inputs and expected results. This stub model knows two table names and has no storage behind it,
// which is enough to construct a TSQLRestServer. The URI tests fill a TSQLRestURIParams with Init,
// wrap it in a TSQLRestRoutingREST, call DecodeURI and then read the In and Table members of that
// context. The server gets the model by address, so each test declares the model first and thereby
// destroys it last.
class TTwoTablesModel : public ISQLRestServerModel {
 public:
  std::string_view Root() const override { return "root"; }
  // Matches the whole name and gives -1 for an unknown one. DecodeCase expects that same -1 as the
  // table index of service URIs such as Calculator.Add.
  int GetTableIndex(std::string_view name) const override {
    for (int i = 0; i < 2; ++i)
      if (SameIdentifier(name, TableName(i))) return i;
    return -1;
  }
  int TablesCount() const override { return 2; }
  std::string_view TableName(int i) const override { return i == 0 ? "SampleRecord" : "People"; }
  // These are not record classes. The tests just compare the pointers, so two distinct classes are
  // enough.
  const TClassInfo* TableClass(int i) const override {
    return i == 0 ? &TObject::StaticClassInfo() : &TPersistent::StaticClassInfo();
  }
};

// Verbs match in either case but as whole words: GETX and MKACTIVITYX must not pass for the verb
// they begin with, and an empty text is mNone.
TEST(TabrixRestRouting, VerbDecoding) {
  struct Case {
    const char* text;
    TSQLURIMethod expected;
  } cases[] = {{"GET", mGET},
               {"get", mGET},
               {"Post", mPOST},
               {"mkcalendar", mMKCALENDAR},
               {"MKACTIVITY", mMKACTIVITY},
               {"MKACTIVITYX", mNone},
               {"CONNECT", mCONNECT},
               {"", mNone},
               {"GETX", mNone},
               {"SEARCH", mSEARCH}};
  for (const Case& c : cases) EXPECT_EQ(ToMethod(c.text), c.expected) << c.text;
  EXPECT_EQ(MethodText(mPROPPATCH), "PROPPATCH");
}

// The searched name is given in capitals and includes the colon and the blank, which is why a
// header without that blank is not found. The value runs to the end of its line, and of two equal
// headers the first one counts.
TEST(TabrixRestRouting, FindHeaderValue) {
  struct Case {
    const char* headers;
    const char* name;
    const char* expected;
  } cases[] = {
      {"Content-Type: text/plain\r\nX: 1", "CONTENT-TYPE: ", "text/plain"},
      {"A: 1\r\n  content-type: a/b \r\n", "CONTENT-TYPE: ", "a/b "},  // leading blanks, untrimmed
      {"A: 1\nB: 2\rC: 3", "C: ", "3"},                                // LF and CR line ends
      {"Content-Type:text/plain", "CONTENT-TYPE: ", ""},               // no space: not found
      {"A: 1\r\n[section]\r\nB: 2", "B: ", ""},                        // "[" stops the scan
      {"RemoteIP: 1.1.1.1\r\nRemoteIP: 2.2.2.2", "REMOTEIP: ", "1.1.1.1"},
      {"", "A: ", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FindHeaderValue(c.headers, c.name), c.expected) << c.headers;
  // A transport appends its own address last: that one is trustworthy.
  EXPECT_EQ(FindLastHeaderValue("RemoteIP: 6.6.6.6\r\nRemoteIP: 10.0.0.1", "REMOTEIP: "),
            "10.0.0.1");
}

// Without a Content-Type header the input type defaults to JSON; passing false turns the default
// off and shows that nothing was sent.
TEST(TabrixRestRouting, BodyTypes) {
  TSQLRestURIParams call;
  call.Init("root", "GET", "", "");
  EXPECT_EQ(call.InBodyType(), JSON_CONTENT_TYPE);
  EXPECT_EQ(call.InBodyType(false), "");
  call.OutHead = "Content-Type: text/html";
  EXPECT_EQ(call.OutBodyType(), "text/html");
}

// Two of the options stay out even of full rights: one session per user, and users changing their
// own password. Table bits run from 0 to 255, so 256 has to be answered with false.
TEST(TabrixRestRouting, FullAccessRights) {
  EXPECT_TRUE(FULL_ACCESS_RIGHTS.AllowRemoteExecute.Contains(reService));
  EXPECT_TRUE(FULL_ACCESS_RIGHTS.AllowRemoteExecute.Contains(reSQLSelectWithoutTable));
  EXPECT_FALSE(FULL_ACCESS_RIGHTS.AllowRemoteExecute.Contains(reOneSessionPerUser));
  EXPECT_FALSE(FULL_ACCESS_RIGHTS.AllowRemoteExecute.Contains(reUserCanChangeOwnPassword));
  EXPECT_TRUE(FULL_ACCESS_RIGHTS.DELETE.Contains(255));
  EXPECT_FALSE(FULL_ACCESS_RIGHTS.GET.Contains(256));
}

// One URL and what DecodeURI should make of it. When matches is false the remaining fields are not
// looked at.
struct DecodeCase {
  const char* method;
  const char* url;
  bool matches;
  const char* uri;
  // Is -1 when the first part of the URI names no table, as with a service.
  int tableIndex;
  // Is 0 when the URL has no ID part, and -1 when the text in its place is not usable as a number.
  int64_t tableID;
  const char* blob;
  const char* parameters;  // nullptr: none
  // Index in the whole URL where session_signature starts, or 0 for none. In
  // "root/People?session_signature=0001" the path takes 11 characters and the question mark one,
  // which gives 12.
  int signaturePos;
  // The URL cut one character before the signature, so the ? or & in front goes too: position 16
  // in "root/People?a=1&session_signature=00AB" leaves the 15 characters "root/People?a=1". An
  // empty string means the case does not check it.
  const char* withoutSignature;
};

// The root must match as a whole word, in either case, so rootx and Root2 are refused. ID and blob
// field may come in either order. After a blob field, text that is no number gives 4294967295,
// whereas 4294967308 gives -1: cut to 32 bits it would turn into 12, the ID of a different record.
TEST(TabrixRestRouting, DecodeURI) {
  const DecodeCase cases[] = {
      {"GET", "root", true, "", -1, 0, "", nullptr, 0, "root"},
      {"GET", "/ROOT/SampleRecord", true, "SampleRecord", 0, 0, "", nullptr, 0,
       "/ROOT/SampleRecord"},
      {"GET", "rootx/SampleRecord", false, "", -1, 0, "", nullptr, 0, ""},
      {"GET", "Root2/x", false, "", -1, 0, "", nullptr, 0, ""},
      {"GET", "roo", false, "", -1, 0, "", nullptr, 0, ""},
      {"GET", "root/SampleRecord/12", true, "SampleRecord", 0, 12, "", nullptr, 0,
       "root/SampleRecord/12"},
      {"GET", "root/SampleRecord/12/Photo", true, "SampleRecord", 0, 12, "Photo", nullptr, 0, ""},
      {"GET", "root/SampleRecord/Photo/12", true, "SampleRecord", 0, 12, "Photo", nullptr, 0, ""},
      {"GET", "root/SampleRecord/Photo/abc", true, "SampleRecord", 0, 4294967295, "Photo", nullptr,
       0, ""},
      {"GET", "root/SampleRecord/abc", true, "SampleRecord", 0, -1, "abc", nullptr, 0, ""},
      // An ID beyond 32 bits after a blob field must not wrap into another record.
      {"GET", "root/SampleRecord/Photo/4294967308", true, "SampleRecord", 0, -1, "Photo", nullptr,
       0, ""},
      {"GET", "root/SampleRecord/Photo/4294967295", true, "SampleRecord", 0, 4294967295, "Photo",
       nullptr, 0, ""},
      // An ID beyond 63 bits is not a number.
      {"GET", "root/SampleRecord/99999999999999999999", true, "SampleRecord", 0, -1, "", nullptr, 0,
       ""},
      {"GET", "root/SampleRecord/12/Stat", true, "SampleRecord", 0, 12, "Stat", nullptr, 0, ""},
      {"GET", "root/Calculator.Add?n1=1&n2=2", true, "Calculator.Add", -1, 0, "", "n1=1&n2=2", 0,
       "root/Calculator.Add?n1=1&n2=2"},
      {"GET", "root/Calculator/Add/5", true, "Calculator", -1, -1, "Add/5", nullptr, 0, ""},
      {"GET", "root/People?session_signature=0001&x=1", true, "People", 1, 0, "",
       "session_signature=0001&x=1", 12, "root/People"},
      {"GET", "root/People?a=1&session_signature=00AB", true, "People", 1, 0, "",
       "a=1&session_signature=00AB", 16, "root/People?a=1"},
      {"GET", "root?x=1", true, "", -1, 0, "", "x=1", 0, "root?x=1"},
  };
  TTwoTablesModel model;
  TSQLRestServer server(&model);
  for (const DecodeCase& c : cases) {
    TSQLRestURIParams call;
    call.Init(c.url, c.method, "", "");
    TSQLRestRoutingREST ctxt(server, call);
    // ASSERT rather than EXPECT, because after a wrong result the decoded fields checked below
    // would mean nothing.
    ASSERT_EQ(ctxt.DecodeURI(), c.matches) << c.url;
    if (!c.matches) continue;
    EXPECT_EQ(ctxt.In.URI, c.uri) << c.url;
    EXPECT_EQ(ctxt.Table.Index, c.tableIndex) << c.url;
    EXPECT_EQ(ctxt.Table.Class, c.tableIndex >= 0 ? model.TableClass(c.tableIndex) : nullptr)
        << c.url;
    EXPECT_EQ(int64_t(ctxt.Table.ID), c.tableID) << c.url;
    EXPECT_EQ(ctxt.In.URIBlobFieldName, c.blob) << c.url;
    // No parameters is a null pointer, not an empty string, so the two cases need different
    // checks.
    if (c.parameters) {
      EXPECT_STREQ(ctxt.In.Parameters, c.parameters) << c.url;
    } else {
      EXPECT_EQ(ctxt.In.Parameters, nullptr) << c.url;
    }
    EXPECT_EQ(ctxt.In.URISessionSignaturePos, c.signaturePos) << c.url;
    if (*c.withoutSignature) {
      EXPECT_EQ(ctxt.In.URIWithoutSignature, c.withoutSignature) << c.url;
    }
    // No separate storage was registered for either table, so the server itself must be named as
    // the engine.
    if (c.tableIndex >= 0) {
      EXPECT_EQ(ctxt.Table.Engine, &server);
      EXPECT_EQ(ctxt.Table.StaticKind, sMainEngine);
    }
  }
}

// The body is taken as parameters when its type is the URL-encoded form type and the URL brings
// none of its own. The three calls cover that case and its two exceptions.
TEST(TabrixRestRouting, FormPostBodyBecomesParameters) {
  TTwoTablesModel model;
  TSQLRestServer server(&model);
  TSQLRestURIParams call;
  call.Init("root/People", "POST", "Content-Type: application/x-www-form-urlencoded", "a=1&b=2");
  TSQLRestRoutingREST ctxt(server, call);
  ASSERT_TRUE(ctxt.DecodeURI());
  EXPECT_STREQ(ctxt.In.Parameters, "a=1&b=2");
  // Parameters in the URL win over the body.
  TSQLRestURIParams call2;
  call2.Init("root/People?x=9", "POST", "Content-Type: application/x-www-form-urlencoded", "a=1");
  TSQLRestRoutingREST ctxt2(server, call2);
  ASSERT_TRUE(ctxt2.DecodeURI());
  EXPECT_STREQ(ctxt2.In.Parameters, "x=9");
  // A JSON body is never parameters.
  TSQLRestURIParams call3;
  call3.Init("root/People", "POST", "", "{\"a\":1}");
  TSQLRestRoutingREST ctxt3(server, call3);
  ASSERT_TRUE(ctxt3.DecodeURI());
  EXPECT_EQ(ctxt3.In.Parameters, nullptr);
}

// Constructing a context makes it current for the thread, and destroying it brings back the one
// before. Contexts must therefore end in reverse order of creation, which the nested blocks
// ensure.
TEST(TabrixRestRouting, ContextIsTheThreadsCurrentRequest) {
  TTwoTablesModel model;
  TSQLRestServer server(&model);
  TSQLRestURIParams call;
  call.Init("root", "GET", "", "");
  EXPECT_EQ(CurrentServiceContext().Request, nullptr);
  {
    TSQLRestRoutingREST outer(server, call);
    EXPECT_EQ(CurrentServiceContext().Request, &outer);
    {
      TSQLRestRoutingREST inner(server, call);
      EXPECT_EQ(CurrentServiceContext().Request, &inner);
    }
    EXPECT_EQ(CurrentServiceContext().Request, &outer);
  }
  EXPECT_EQ(CurrentServiceContext().Request, nullptr);
}

TEST(TabrixRestRouting, ClientKindAndClientSideInvoke) {
  TTwoTablesModel model;
  TSQLRestServer server(&model);
  // No headers at all counts as AJAX, while headers without a User-Agent count as the framework's
  // own client. When a User-Agent is present its text decides.
  struct Case {
    const char* head;
    TSQLRestServerURIContextClientKind kind;
  } cases[] = {{"", ckAJAX},
               {"Accept: */*", ckFramework},
               {"User-Agent: Mozilla/5.0", ckAJAX},
               {"User-Agent: Tabrix/1.0 client", ckFramework}};
  for (const Case& c : cases) {
    TSQLRestURIParams call;
    call.Init("root", "GET", c.head, "");
    TSQLRestRoutingREST ctxt(server, call);
    EXPECT_EQ(ctxt.ClientKind(), c.kind) << c.head;
  }
  // The URI is changed in place, and the second call goes on from the result of the first: .Add is
  // appended, then .Sub with /7 for the instance ID. The parameters come back as a JSON array,
  // which is [] when there are none.
  RawUTF8 uri = "root/Calculator", sent;
  TSQLRestRoutingREST::ClientSideInvoke(uri, "Add", "1,2", "", sent);
  EXPECT_EQ(uri, "root/Calculator.Add");
  EXPECT_EQ(sent, "[1,2]");
  TSQLRestRoutingREST::ClientSideInvoke(uri, "Sub", "", "7", sent);
  EXPECT_EQ(uri, "root/Calculator.Add.Sub/7");
  EXPECT_EQ(sent, "[]");
}

// ServiceResultOpen and ServiceResultEnd write the text before and after a result. The 1 written
// in between merely marks the place of the result, so {1} checks the framing and is not meant as
// valid JSON.
TEST(TabrixRestRouting, ServiceResultFraming) {
  TTwoTablesModel model;
  TSQLRestServer server(&model);
  TSQLRestURIParams call;
  call.Init("root", "GET", "", "");
  TSQLRestRoutingREST ctxt(server, call);
  struct Case {
    // With asObject the result is wrapped in braces instead of brackets; withoutResult also drops
    // the outer "result" member. An id of 0 adds nothing, and 12 adds ,"id":12.
    bool asObject, withoutResult;
    int64_t id;
    const char* expected;
  } cases[] = {{false, false, 0, "{\"result\":[1]}"},
               {false, false, 12, "{\"result\":[1],\"id\":12}"},
               {true, false, 0, "{\"result\":{1}}"},
               {true, false, 5, "{\"result\":{1},\"id\":5}"},
               {true, true, 0, "{1}"}};
  for (const Case& c : cases) {
    // One context serves all cases, so both flags are set anew each time; otherwise a case would
    // inherit them from the one before.
    ctxt.Answer.ForceServiceResultAsJSONObject = c.asObject;
    ctxt.Answer.ForceServiceResultAsJSONObjectWithoutResult = c.withoutResult;
    auto w = TTextWriter::CreateOwnedStream();
    ctxt.ServiceResultOpen(*w);
    w->Add('1');
    ctxt.ServiceResultEnd(*w, c.id);
    EXPECT_EQ(w->Text(), c.expected);
  }
  // Without the outer object there is no place for an ID, so a nonzero one has to raise an
  // exception.
  ctxt.Answer.ForceServiceResultAsJSONObjectWithoutResult = true;
  auto w = TTextWriter::CreateOwnedStream();
  // A plain try block is used because the message is checked as well; reaching ADD_FAILURE means
  // nothing was thrown.
  try {
    ctxt.ServiceResultEnd(*w, 3);
    ADD_FAILURE() << "no exception";
  } catch (const EServiceException& e) {
    EXPECT_STREQ(e.what(),
                 "TSQLRestRoutingREST.ServiceResultEnd(ID=3) with "
                 "ForceServiceResultAsJSONObjectWithoutResult");
  }
}

// Values of Password, ClientNonce and data are replaced, while names and other values such as
// UserName stay readable. Names match in either case but as a whole, so passwordX keeps its 2. A
// bare parameter list without a question mark is handled too.
TEST(TabrixRestRouting, RedactSecretsInURL) {
  EXPECT_EQ(RedactSecretsInURL("root/Auth?UserName=a&Password=abc&ClientNonce=x1"),
            "root/Auth?UserName=a&Password=***&ClientNonce=***");
  EXPECT_EQ(RedactSecretsInURL("root/Auth?data=1&passwordX=2"), "root/Auth?data=***&passwordX=2");
  EXPECT_EQ(RedactSecretsInURL("UserName=a&PASSWORD=b"), "UserName=a&PASSWORD=***");
  EXPECT_EQ(RedactSecretsInURL("root/People"), "root/People");
}

// Neither null nor the base context class can be set as routing class, while TSQLRestRoutingREST
// is accepted and reported back. The last check requires a model for the server itself.
TEST(TabrixRestRouting, RoutingClassMustBeConcrete) {
  TTwoTablesModel model;
  TSQLRestServer server(&model);
  EXPECT_THROW(server.SetRoutingClass(nullptr), EServiceException);
  EXPECT_THROW(server.SetRoutingClass(&TSQLRestServerURIContext::Class()), EServiceException);
  server.SetRoutingClass(&TSQLRestRoutingREST::Class());
  EXPECT_STREQ(server.ServicesRouting().Name, "TSQLRestRoutingREST");
  EXPECT_THROW(TSQLRestServer(nullptr), EORMException);
}

}  // namespace
}  // namespace kav

namespace kav {
namespace {

// A URI parameter given to an interface argument must be one valid JSON value.
// Each text is checked as a slice: the bytes after it would complete it.
TEST(TabrixRestRouting, SingleJSONValueIsStrict) {
  // The refused texts include near misses: trailing commas, two values in a row, unquoted keys,
  // single quotes, cut-off words and a raw control character inside a string.
  struct TCase {
    std::string text;
    bool valid;
  } cases[] = {
      {"1", true},
      {" -1.5e3\r\n", true},
      {"\"a\\u00e9\\n\"", true},
      {"[1,{\"a\":[true,null,false]}]", true},
      {"{}", true},
      {"[ ]", true},
      {"{6}", false},
      {"[0,{6}]", false},
      {"1,2", false},
      {"1 2", false},
      {"", false},
      {"  ", false},
      {"\"a", false},
      {"\"a\x01\"", false},
      {"\"\\x\"", false},
      {"\"\\u12\"", false},
      {"[1,]", false},
      {"[1", false},
      {"{\"a\"}", false},
      {"{\"a\":1,}", false},
      {"{a:1}", false},
      {"tru", false},
      {"nul", false},
      {"1.", false},
      {"+1", false},
      {"'a'", false},
  };
  for (const TCase& c : cases) {
    // For the text "a the buffer goes on with a quote, which would close the string. A check that
    // reads past the given length would accept it, so the view must end at the size of the text.
    const std::string buffer = c.text + "\"]}1";
    EXPECT_EQ(restdetail::IsSingleJSONValue(std::string_view(buffer.data(), c.text.size())),
              c.valid)
        << c.text;
  }
  // Nesting: the limit is accepted, one more level refused.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // nested(2) is [[]]. Both depths are derived from the constant, so the test still probes the
  // boundary if the limit changes.
  EXPECT_TRUE(restdetail::IsSingleJSONValue(nested(JSONMaxNestingDepth)));
  EXPECT_FALSE(restdetail::IsSingleJSONValue(nested(JSONMaxNestingDepth + 1)));
}

}  // namespace
}  // namespace kav
