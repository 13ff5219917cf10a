// Inputs and answers of a request context: parameters, headers, cookies,
// multipart bodies, JSON answers with entity tags, static files and the safe
// forms of request-supplied names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/KavCase.h"
#include "core/KavException.h"
#include "core/KavJSONObjectReader.h"
#include "core/KavTextWriter.h"
#include "core/KavVariant.h"
#include "core/KavVariantText.h"
#include "orm/TabrixRestInputs.h"
#include "orm/TabrixRestLog.h"
#include "orm/TabrixRestServer.h"

namespace kav {
namespace {

// Drives a request context without a network: each case builds a URL, headers and body, calls an
// operation, then checks the value returned or the status, headers and body left in the call.
// Parameters are decoded on first access, so logging and the parameter limit show up there and not
// at construction. The cases go from reading inputs to writing answers, then to settings reached
// by path and files served from a temporary folder. Helper types supply a one-table model, a small
// published object and the request wrapper.
KAV_ENUM(TTestAccess, uint8_t, amNone, amLocked);

// Its initial values matter: an untouched instance equals its defaults, which the object answer
// leaves out. Nested in TTestSettings, it also gives the path "Inner/Count" something to reach.
class TTestPayload : public TPersistent {
  KAV_CLASS(TTestPayload, TPersistent, "TabrixRestContextInputsTest")
 public:
  RawUTF8 Name = "n";
  int32_t Count = 2;
  KAV_PUBLISH(Name, Count)
};

class TOneTableModel : public ISQLRestServerModel {
 public:
  std::string_view Root() const override { return "root"; }
  // Names other than "People" give -1, so the "Method" of the test URLs is not a table.
  int GetTableIndex(std::string_view name) const override {
    return SameIdentifier(name, "People") ? 0 : -1;
  }
  int TablesCount() const override { return 1; }
  std::string_view TableName(int) const override { return "People"; }
  const TClassInfo* TableClass(int) const override { return &TTestPayload::StaticClassInfo(); }
};

// A decoded request on a server, for calling the context's operations.
struct Request {
  // Declaration order is construction order: the server takes the model's address, and the context
  // is built on the server and the call. Destruction runs in reverse, so the context goes first.
  TOneTableModel model;
  TSQLRestServer server{&model};
  TSQLRestURIParams call;
  std::unique_ptr<TSQLRestRoutingREST> ctxt;
  explicit Request(const std::string& url, const std::string& head = "",
                   const std::string& method = "GET", const std::string& body = "") {
    call.Init(url, method, head, body);
    ctxt = std::make_unique<TSQLRestRoutingREST>(server, call);
    ctxt->DecodeURI();
  }
  TSQLRestServerURIContext& operator*() { return *ctxt; }
  TSQLRestServerURIContext* operator->() { return ctxt.get(); }
};

TEST(TabrixRestContextInputs, ParametersByName) {
  Request r(
      "root/Method?a=1&A=2&n=12x&h=0000ABCD&short=ABCD&d=-1.5e2&bad=1.5.2&u=%C3%A9t%C3%A9"
      "&big=9223372036854775807&over=9223372036854775808");
  EXPECT_EQ(r->GetInputUTF8("a"), "1");  // first match, any case
  EXPECT_EQ(r->GetInputUTF8("A"), "1");
  EXPECT_EQ(r->GetInputUTF8OrVoid("none"), "");
  EXPECT_EQ(r->InputUTF8OrDefault("none", "def"), "def");
  EXPECT_TRUE(r->GetInputExists("N"));
  EXPECT_FALSE(r->GetInputExists("none"));
  // The OrVoid form keeps the leading digits of "12x", while GetInputInt raises on the same text
  // in the table below.
  EXPECT_EQ(r->GetInputIntOrVoid("n"), 12);
  EXPECT_EQ(r->GetInputIntOrVoid("none"), 0);
  EXPECT_EQ(r->GetInputInt("big"), INT64_MAX);
  // The eight digits 0000ABCD give 0xABCD, which is 43981. The four digits of "short" are not
  // padded and give 0.
  EXPECT_EQ(r->GetInputHexaOrVoid("h"), 43981u);
  EXPECT_EQ(r->GetInputHexaOrVoid("short"), 0u);
  EXPECT_DOUBLE_EQ(r->GetInputDouble("d"), -150);
  EXPECT_DOUBLE_EQ(r->GetInputDoubleOrVoid("bad"), 0);
  EXPECT_EQ(r->GetInputString("u"), u"\u00e9t\u00e9");
  // One case for each way to fail: trailing text, a value one above INT64_MAX, and an absent name,
  // which has its own message.
  struct {
    const char* name;
    const char* message;
  } raising[] = {
      {"n", "TSQLRestRoutingREST.GetInputInt(n): Invalid parameter"},
      {"over", "TSQLRestRoutingREST.GetInputInt(over): Invalid parameter"},
      {"none", "TSQLRestRoutingREST: missing 'none' parameter"},
  };
  for (const auto& c : raising) {
    try {
      r->GetInputInt(c.name);
      // Reached when nothing was raised; without it a silent success would pass the test.
      ADD_FAILURE() << c.name;
    } catch (const EParsingException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_THROW(r->GetInputDouble("bad"), EParsingException);
  // A decoded zero byte never cuts a value short.
  Request z("root/Method?i=12%00x&d=1.5%00");
  EXPECT_THROW(z->GetInputInt("i"), EParsingException);
  EXPECT_THROW(z->GetInputDouble("d"), EParsingException);
  EXPECT_EQ(z->GetInputDoubleOrVoid("d"), 0);
  // Names and values are stored as separate entries, so the ten parameters make 20. Both "a" and
  // "A" are kept, although a lookup stops at the first.
  EXPECT_EQ(r->InputPairs().size(), 20u);
}

TEST(TabrixRestContextInputs, ParametersAsVariantsAndEnums) {
  Request r(
      "root/Method?n=null&t=true&f=false&i=-12&d=1.5e3&s=abc&z=012&tx=true%2C1"
      "&e1=Locked&e2=amNone&e3=1&e4=5&e5=Purple&e6=1x");
  // A value becomes typed when it reads as JSON: 1.5e3 turns into 1500, but 012 has a leading zero
  // and stays text. "true%2C1" decodes to "true,1" and yields the leading true. A missing name
  // gives null here.
  struct {
    const char* name;
    const char* json;
  } variants[] = {{"n", "null"},    {"t", "true"},  {"f", "false"},
                  {"i", "-12"},     {"d", "1500"},  {"s", "\"abc\""},
                  {"z", "\"012\""}, {"tx", "true"}, {"none", "null"}};
  for (const auto& c : variants)
    EXPECT_EQ(VariantToJSON(r->GetInputOrVoid(c.name)), c.json) << c.name;
  int64_t i = 0;
  EXPECT_TRUE(r->GetInput("i").ToInt64(i));
  EXPECT_EQ(i, -12);
  EXPECT_THROW(r->GetInput("none"), EParsingException);
  Variant v;
  // Unlike GetInput, which raises for the same missing name, this form returns false and writes a
  // 400 answer.
  EXPECT_FALSE(r->InputOrError("none", v));
  EXPECT_EQ(r.call.OutStatus, 400u);

  // Names match with or without their "am" prefix, and digits are taken as an ordinal without a
  // range check, so "5" is found and stored as 5. "Purple" and "1x" are neither, so the passed
  // default of 1 is stored and the result is false.
  struct {
    const char* name;
    bool found;
    int stored;
  } enums[] = {{"e1", true, 1},  {"e2", true, 0},  {"e3", true, 1},   {"e4", true, 5},
               {"e5", false, 1}, {"e6", false, 1}, {"none", false, 1}};
  for (const auto& c : enums) {
    TTestAccess value = amNone;
    EXPECT_EQ(r->InputEnum(c.name, value, 1), c.found) << c.name;
    EXPECT_EQ(int(value), c.stored) << c.name;
  }
  // The out-of-range ordinal stays unnamed: lookups check the range.
  TTestAccess outOfRange = amNone;
  r->InputEnum("e4", outOfRange);
  EXPECT_EQ(EnumValueName(outOfRange), "");
  EXPECT_EQ(EnumValueName(amLocked), "amLocked");
  int32_t notEnum = 3;
  // A type that is not an enumeration is refused and its variable left untouched, even though "1"
  // would be a valid number.
  EXPECT_FALSE(r->InputEnum("e3", TypeInfo<int32_t>(), &notEnum));
  EXPECT_EQ(notEnum, 3);
}

TEST(TabrixRestContextInputs, LoggedParametersHideSecrets) {
  struct Sink : ISQLRestLogSink {
    std::vector<std::string> lines;
    bool Enabled(TSQLRestLogLevel) const override { return true; }
    void Log(TSQLRestLogLevel, std::string_view text, const TObject*) override {
      lines.emplace_back(text);
    }
  } sink;
  Request r("root/Method?user=bob&password=se%26cret&x=1");
  // The sink has to be set before the first decoding, because that is when the line is written.
  r->Log = &sink;
  r->FillInput("Login");
  ASSERT_EQ(sink.lines.size(), 1u);
  // The encoded ampersand belongs to the password value, so the whole of "se&cret" is masked and
  // no tail of it shows up as another parameter.
  EXPECT_EQ(sink.lines[0], "Login user=bob&password=***&x=1");
  r->FillInput("Login");  // decoded and logged once
  EXPECT_EQ(sink.lines.size(), 1u);
}

TEST(TabrixRestContextInputs, InputsAsOneDocument) {
  using namespace std::string_literals;
  // Decoded values that parse as JSON arrays or objects are nested as such; "[broken" does not
  // parse and stays a string.
  Request params("root/Method?a=1&b=%5B1,2%5D&c=%7B%22x%22:true%7D&d=text&e=%5Bbroken");
  EXPECT_EQ(VariantToJSON(params->InputAsTDocVariant()),
            R"({"a":1,"b":[1,2],"c":{"x":true},"d":"text","e":"[broken"})");
  // The s suffix keeps the full length of the literal, which contains a zero byte; a plain char
  // pointer would end there. The part with a file name becomes an object whose bytes 00 01 02 read
  // as "AAEC" in Base64, while the plain field becomes a string.
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"img\"; filename=\"x.png\"\r\n"
      "Content-Type: image/png\r\n\r\n\x00\x01\x02\r\n--B--\r\n"s;
  Request form("root/Method", "Content-Type: multipart/form-data; boundary=B", "POST", body);
  EXPECT_EQ(VariantToJSON(form->InputAsTDocVariant()),
            R"({"f":"v","img":{"data":"AAEC","filename":"x.png","contenttype":"image/png"}})");
  Request none("root/Method");
  EXPECT_TRUE(none->InputAsTDocVariant().IsEmpty());
}

TEST(TabrixRestContextInputs, AtMost48Parameters) {
  std::string url = "root/Method?";
  // Each pair ends with "&", and the last one, with nothing after it, does not count as a 49th
  // parameter.
  for (int i = 0; i < 48; i++) url += "p" + std::to_string(i) + "=" + std::to_string(i) + "&";
  Request ok(url);
  EXPECT_EQ(ok->GetInputInt("p47"), 47);
  Request tooMany(url + "p48=48");
  try {
    // Building the request does not raise; the first read does, even for p0, which is within the
    // limit.
    tooMany->GetInputUTF8OrVoid("p0");
    ADD_FAILURE();
  } catch (const EParsingException& e) {
    EXPECT_STREQ(e.what(),
                 "Security Policy: Accept up to 48 parameters for "
                 "TSQLRestRoutingREST.FillInput");
  }
}

TEST(TabrixRestContextInputs, MissingParameterAnswers400) {
  Request r("root/Method?a=1");
  RawUTF8 v = "stale";
  EXPECT_TRUE(r->InputUTF8OrError("a", v));
  EXPECT_EQ(v, "1");
  // A failed lookup clears the output, so the "1" read just before cannot be mistaken for the
  // value of "b".
  EXPECT_FALSE(r->InputUTF8OrError("b", v));
  EXPECT_EQ(v, "");
  EXPECT_EQ(r.call.OutStatus, 400u);
  EXPECT_NE(r.call.OutBody.find("missing 'b' parameter"), RawUTF8::npos);
  Request s("root/Method");
  // The text given by the caller replaces the default message in the answer.
  EXPECT_FALSE(s->InputUTF8OrError("b", v, "give me b"));
  EXPECT_NE(s.call.OutBody.find("give me b"), RawUTF8::npos);
}

TEST(TabrixRestContextInputs, HeadersCookiesAndClient) {
  Request r("root/Method",
            "X-Custom:  spaced  \r\nCookie: a=1; Tabrix_session=xyz ;id=5\r\nUser-Agent: Probe/1");
  // Header names match in any case and the spaces around the value are dropped; cookie names and
  // values are treated the same way below.
  EXPECT_EQ(r->GetInHeader("x-custom"), "spaced");
  EXPECT_EQ(r->GetInHeader("missing"), "");
  EXPECT_EQ(r->GetInCookie("id"), "5");
  EXPECT_EQ(r->GetInCookie(" ID "), "5");
  EXPECT_EQ(r->GetInCookie("tabrix_session"), "xyz");
  EXPECT_EQ(r->GetInCookie("nope"), "");
  EXPECT_EQ(r->GetInCookie(""), "");
  // Setting a known cookie replaces its value; an unknown name is added and can then be found in
  // any case.
  r->SetInCookie("id", "6");
  EXPECT_EQ(r->GetInCookie("id"), "6");
  r->SetInCookie("new", "7");
  EXPECT_EQ(r->GetInCookie("NEW"), "7");
  EXPECT_EQ(r->UserAgent(), "Probe/1");
  r->Session.RemoteIP = "10.0.0.9";
  // RemoteIP is not among the headers sent: the value comes from the session.
  EXPECT_EQ(r->GetInHeader("RemoteIP"), "10.0.0.9");

  Request bare("root/Method");
  EXPECT_EQ(bare->UserAgent(), "");
  // Asked twice to check that an absent header still reads as empty on a repeated call.
  EXPECT_EQ(bare->UserAgent(), "");

  struct {
    const char* cookie;
    // The model root is added as Path unless the cookie already names one, in any case. Line
    // breaks are removed, so the text after them stays within the same header line. An empty name,
    // or a text without "=", raises.
    const char* sent;  // nullptr: raises
  } cookies[] = {
      {"id=5", "id=5; Path=/root"},
      {" id=5; path=/other ", "id=5; path=/other"},
      {"id=5\r\nSet-Cookie: evil=1", "id=5Set-Cookie: evil=1; Path=/root"},
      {"=5", nullptr},
      {"novalue", nullptr},
  };
  for (const auto& c : cookies) {
    SCOPED_TRACE(c.cookie);
    if (c.sent) {
      r->SetOutSetCookie(c.cookie);
      EXPECT_EQ(r->OutSetCookie(), c.sent);
    } else {
      EXPECT_THROW(r->SetOutSetCookie(c.cookie), EBusinessLayerException);
    }
  }
}

TEST(TabrixRestContextInputs, MultipartBodyOnlyForPost) {
  const std::string type = "Content-Type: multipart/form-data; boundary=B";
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n--B--\r\n";
  TMultiPartDynArray parts;
  Request post("root/Method", type, "POST", body);
  ASSERT_TRUE(post->InputAsMultiPart(parts));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].Name, "f");
  EXPECT_EQ(parts[0].Content, "v");
  // Both conditions count: the same body is refused under PUT despite its multipart type, and
  // under POST when the type is JSON.
  Request put("root/Method", type, "PUT", body);
  EXPECT_FALSE(put->InputAsMultiPart(parts));
  Request json("root/Method", "Content-Type: application/json", "POST", body);
  EXPECT_FALSE(json->InputAsMultiPart(parts));
}

TEST(TabrixRestContextInputs, ReturnsWithEntityTag) {
  // The sizes sit on either side of the limit: a body of 64 bytes gets no tag, one of 65 does.
  const std::string small(64, 'x'), large(65, 'x');
  Request a("root/Method");
  a->Returns(small, 200, {}, true);
  EXPECT_EQ(a.call.OutHead, "Content-Type: application/json; charset=UTF-8");
  Request b("root/Method");
  b->Returns(large, 200, {}, true);
  size_t at = b.call.OutHead.find("\r\nETag: \"");
  ASSERT_NE(at, RawUTF8::npos);
  // The eight characters skipped are the line break and "ETag: ", so the tag starts at its opening
  // quote. It is the last header, so it runs to the end and can be sent back as it is.
  RawUTF8 tag = b.call.OutHead.substr(at + 8);
  EXPECT_EQ(tag, BodyETag(large));
  Request c("root/Method", "If-None-Match: " + tag);
  c->Returns(large, 200, {}, true);
  // A matching tag turns the 200 into a 304 and drops the body, which the client already has.
  EXPECT_EQ(c.call.OutStatus, 304u);
  EXPECT_EQ(c.call.OutBody, "");
  Request d("root/Method", "If-None-Match: " + tag);
  d->Returns(large, 201, {}, true);  // only 200 answers are tagged
  EXPECT_EQ(d.call.OutStatus, 201u);
  EXPECT_EQ(d.call.OutBody, large);

  Request e("root/Method");
  // An error status wraps the text in the JSON error object. The last argument of the call further
  // down turns this off, so the body and header go out as given.
  e->Returns("missing", 404);
  EXPECT_EQ(e.call.OutStatus, 404u);
  EXPECT_NE(e.call.OutBody.find("\"errorText\":\"missing\""), RawUTF8::npos);
  Request f("root/Method");
  f->Returns("plain", 404, "Content-Type: text/plain", false, true);
  EXPECT_EQ(f.call.OutStatus, 404u);
  EXPECT_EQ(f.call.OutBody, "plain");
  EXPECT_EQ(f.call.OutHead, "Content-Type: text/plain");
}

TEST(TabrixRestContextInputs, JSONAnswers) {
  struct {
    // Results puts its values under "result": none gives null, one stands alone, several form an
    // array. Returns reads its list as alternating names and values, and RawJSON goes in without
    // quotes or escaping.
    std::function<void(TSQLRestServerURIContext&)> answer;
    const char* body;
  } cases[] = {
      {[](TSQLRestServerURIContext& c) { c.Results({}); }, "{\"result\":null}"},
      {[](TSQLRestServerURIContext& c) { c.Results({"abc"}); }, "{\"result\":\"abc\"}"},
      {[](TSQLRestServerURIContext& c) {
         c.Results({1, 2});
       },
       "{\"result\":[1,2]}"},
      {[](TSQLRestServerURIContext& c) {
         c.Results({"a\"\n", 1.5, true, nullptr});
       },
       "{\"result\":[\"a\\\"\\n\",1.5,true,null]}"},
      {[](TSQLRestServerURIContext& c) {
         c.Returns({"name", "x", "age", 21});
       },
       "{\"name\":\"x\",\"age\":21}"},
      {[](TSQLRestServerURIContext& c) {
         c.Returns({"raw", RawJSON("[1]")});
       },
       "{\"raw\":[1]}"},
      {[](TSQLRestServerURIContext& c) { c.Returns(std::initializer_list<TJSONAnswerValue>{}); },
       "{}"},
  };
  for (const auto& c : cases) {
    Request r("root/Method");
    c.answer(*r);
    EXPECT_EQ(r.call.OutStatus, 200u);
    EXPECT_EQ(r.call.OutBody, c.body);
  }
  Request obj("root/Method");
  TTestPayload payload;
  obj->Returns(&payload);
  // Written by the installed object serialiser, default values left out.
  EXPECT_EQ(obj.call.OutBody, ObjectToJSONText(&payload, woDontStoreDefault));
  EXPECT_EQ(obj.call.OutStatus, 200u);
  Request none("root/Method");
  // The cast selects the object overload; a bare nullptr has no type to choose by.
  none->Returns(static_cast<const TObject*>(nullptr));
  EXPECT_EQ(none.call.OutBody, "null");
  Request json("root/Method");
  json->ReturnsJson(Variant("a\"b"));
  EXPECT_EQ(json.call.OutBody, "\"a\\\"b\"");

  Request blob("root/Method");
  // The length of 5 is explicit so that the final zero byte counts. The type comes from the
  // leading bytes, which are a JPEG signature, and not from the ".png" name.
  blob->ReturnBlob(RawByteString(std::string("\xFF\xD8\xFF\xE0\x00", 5)), 200, false, "a.png");
  EXPECT_EQ(blob.call.OutHead, "Content-Type: image/jpeg");
  EXPECT_EQ(blob.call.OutBody.size(), 5u);
}

// Every JSON answer escapes its texts the way the text writer does: upper-case
// hex digits, and a zero byte ends the text.
TEST(TabrixRestContextInputs, AnswerTextsAreEscapedByTheWriter) {
  // Each text is a slice of this buffer: no terminating zero after it.
  static const char buffer[] =
      "\x1Fz"
      "a\0bz"
      "q\"\\z"
      "\x01\tz"
      "\x7F\xC3\xA9z";
  struct TCase {
    // Offsets into the buffer. Each slice is followed by a "z", so reading past len would show in
    // the answer. The slice at 2 has three bytes, but its second is zero, so "a" is all that is
    // written.
    size_t at, len;
    const char* json;  // the JSON string, quotes included
  } cases[] = {
      {0, 1, "\"\\u001F\""},       {2, 3, "\"a\""},
      {6, 3, "\"q\\\"\\\\\""},     {10, 2, "\"\\u0001\\t\""},
      {13, 3, "\"\x7F\xC3\xA9\""},
  };
  for (const TCase& c : cases) {
    const std::string_view text(buffer + c.at, c.len);
    const std::string json = c.json;
    // The same text goes through the three ways to answer, so a difference in escaping between
    // them would show.
    Request results("root/Method");
    results->Results({text});
    EXPECT_EQ(results.call.OutBody, "{\"result\":" + json + "}") << c.at;
    Request returns("root/Method");
    returns->Returns({"k", text});
    EXPECT_EQ(returns.call.OutBody, "{\"k\":" + json + "}") << c.at;
    Request error("root/Method");
    error->Error(text, 400);
    EXPECT_EQ(error.call.OutBody, "{\r\n\"errorCode\":400,\r\n\"errorText\":" + json + "\r\n}")
        << c.at;
  }
}

class TTestSettings : public TPersistent {
  KAV_CLASS(TTestSettings, TPersistent, "TabrixRestContextInputsTest")
 public:
  RawUTF8 Host = "h";
  int32_t Port = 80;
  TTestPayload Inner;
  KAV_PUBLISH(Host, Port, Inner)
};

TEST(TabrixRestContextInputs, ConfigurationThroughTheURI) {
  TTestSettings settings;
  // The rows share one settings object and depend on their order: the third writes 7 to
  // Inner/Count and the fourth reads it back. The rejected "abc" must leave Port at the 8080 set
  // by the second.
  struct {
    const char* url;
    const char* blob;
    uint32_t status;
    const char* body;  // part of the answer
  } cases[] = {
      {"root/Config", "", 200, "\"Host\": \"h\""},
      {"root/Config?value=8080", "Port", 200, "8080"},
      {"root/Config?value=7", "Inner/Count", 200, "7"},
      {"root/Config", "Inner", 200, "\"Count\": 7"},
      {"root/Config?value=abc", "Port", 400,
       "Invalid input [{\\\"Port\\\":\\\"abc\\\"}] - expected Host,Port,Inner"},
      {"root/Config?value=1", "", 0, ""},  // no path: nothing answered
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + c.blob);
    Request r(c.url);
    // Set by hand after decoding, in place of a path following "Config" in the URL.
    r->In.URIBlobFieldName = c.blob;
    r->ConfigurationRestMethod(settings);
    EXPECT_EQ(r.call.OutStatus, c.status);
    // An empty expected text is found in any body, so for the last row the status of 0 is the real
    // check.
    EXPECT_NE(r.call.OutBody.find(c.body), RawUTF8::npos) << r.call.OutBody;
  }
  EXPECT_EQ(settings.Port, 8080);
  EXPECT_EQ(settings.Inner.Count, 7);
}

class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps parallel runs apart, and the removal that follows clears what an
    // interrupted run with the same ID may have left.
    root = std::filesystem::temp_directory_path() / ("tabrix_ctx_" + std::to_string(getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "www" / "sub");
    std::ofstream(root / "www" / "index.html") << "<html/>";
    std::ofstream(root / "www" / "sub" / "a.txt") << "a";
    // Placed beside www and not inside it, as the target that folder requests must not reach. Each
    // stream is a temporary, so its file is closed and written by the end of the statement.
    std::ofstream(root / "secret.txt") << "secret";
    www = (root / "www").string();
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  std::filesystem::path root;
  std::string www;
};

TEST_F(StaticFiles, ReturnFileNamesTheFileForTheTransport) {
  Request r("root/Method");
  std::string file = www + "/index.html";
  r->ReturnFile(file, true, {}, "report \"1\"\r\nX-Evil: 1.html");
  EXPECT_EQ(r.call.OutStatus, 200u);
  // The body holds the path, not the content; the !STATICFILE type in the header tells the
  // transport to send that file.
  EXPECT_EQ(r.call.OutBody, file);
  const RawUTF8& head = r.call.OutHead;
  EXPECT_EQ(head.rfind("Content-Type: !STATICFILE\r\nContent-Type: text/html; charset=UTF-8\r\n"
                       "ETag: \"",
                       0),
            0u);
  EXPECT_NE(head.find("\r\nContent-Disposition: attachment; filename=\"report 1X-Evil: "
                      "1.html\""),
            RawUTF8::npos);
  // The quotes and the line break of the suggested name are gone, so its "X-Evil" text stays
  // inside the quoted file name.
  EXPECT_EQ(head.find("\r\nX-Evil"), RawUTF8::npos);
  // Skipping the six characters of "ETag: " starts the tag at its opening quote.
  RawUTF8 tag = head.substr(head.find("ETag: ") + 6, 17);
  Request again("root/Method", "If-None-Match: " + tag);
  again->ReturnFile(file, true);
  EXPECT_EQ(again.call.OutStatus, 304u);
  // With a 304 there is no file to send, so the marker for the transport must be absent.
  EXPECT_EQ(again.call.OutHead.find("!STATICFILE"), RawUTF8::npos);

  Request missing("root/Method");
  missing->ReturnFile(www + "/none.html");
  EXPECT_EQ(missing.call.OutStatus, 404u);
  Request folder("root/Method");
  folder->ReturnFile(www);  // a folder is not a file
  EXPECT_EQ(folder.call.OutStatus, 404u);
  Request moved("root/Method");
  // With a redirect given, a missing file answers 307 instead of 404, and line breaks are removed
  // from the location too.
  moved->ReturnFile(www + "/none.html", false, {}, {}, "/root/404.html\r\nX-Evil: 1");
  EXPECT_EQ(moved.call.OutStatus, 307u);
  EXPECT_EQ(moved.call.OutHead, "Location: /root/404.htmlX-Evil: 1");
}

TEST_F(StaticFiles, ReturnFileFromFolderStaysInTheFolder) {
  // The link has a plain name inside www but leads outside it, so a check of the name alone would
  // let it through.
  std::filesystem::create_symlink(root / "secret.txt", root / "www" / "link.txt");
  struct {
    const char* blob;
    uint32_t status;
    const char* served;  // relative to www
    // This looks at the name and not at the disk: "link.txt" and "none.txt" are usable names
    // although both answer 404. Parent steps, an absolute path and a backslash make a name
    // unusable, and it then reads as empty.
    bool resource;       // usable as ResourceFileName
  } cases[] = {
      {"", 200, "index.html", false},         {"sub/a.txt", 200, "sub/a.txt", true},
      {"../secret.txt", 404, nullptr, false}, {"sub/../../secret.txt", 404, nullptr, false},
      {"/etc/passwd", 404, nullptr, false},   {"sub\\a.txt", 404, nullptr, false},
      {"link.txt", 404, nullptr, true},       {"none.txt", 404, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blob);
    Request r("root/Method");
    r->In.URIBlobFieldName = c.blob;
    r->ReturnFileFromFolder(www, false);
    EXPECT_EQ(r.call.OutStatus, c.status);
    // An empty name is served as index.html, yet ResourceFileName stays empty, so the two are
    // checked separately.
    if (c.served) {
      EXPECT_EQ(r.call.OutBody, www + "/" + c.served);
    }
    EXPECT_EQ(r->ResourceFileName(), c.resource ? c.blob : "");
  }
}

}  // namespace
}  // namespace kav
