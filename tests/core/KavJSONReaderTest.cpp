// The in-place JSON cursor: value and name readers, skipping, counting,
// lookups and the quoting decision of the tabular writers.
#include "core/KavJSONReader.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include <string>

using namespace kav;

namespace {

// A writable copy of a JSON text, as the readers need.
struct Buf {
  std::string s;
  explicit Buf(std::string_view t) : s(t) {}
  // The readers decode strings and place terminating zeros inside this text, and the values they
  // return point into it. The Buf must therefore outlive those pointers, and a text that was read
  // once should not be parsed again.
  char* p() { return s.data(); }
};

struct ValueCase {
  const char* json;
  const char* value;  // nullptr: no value
  bool wasString;
  // The separator found after the value, or 0 when the text ended there or the value was refused.
  char endOfObject;
  const char* next;  // rest of the input after the separator; nullptr: none
};

TEST(KavJSONReader, ReadJSONValueContract) {
  const ValueCase cases[] = {
      {"\"abc\\u00e9\",1", "abc\xC3\xA9", true, ',', "1"},
      {"\"\\ud83d\\ude00\"}", "\xF0\x9F\x98\x80", true, '}', nullptr},
      {"\"\\ude00\\ud83d\"", "\xF0\x9F\x98\x80", true, 0, nullptr},  // swapped pair
      {"\"\\ud83dx\"", "?x", true, 0, nullptr},
      // A high surrogate before a non-surrogate escape: "?" and the "A" kept.
      {"\"\\ud83d\\u0041\"", "?A", true, 0, nullptr},
      {"\"\\ud83d\\ud83d\\ude00\"", "?\xF0\x9F\x98\x80", true, 0, nullptr},
      {"\"\\u0000\"", "?", true, 0, nullptr},
      {"\"\\u12g4\"", "?12g4", true, 0, nullptr},
      {"\"\\b\\f\\n\\r\\t\\\"\\\\\\/\\q\"", "\b\f\n\r\t\"\\/q", true, 0, nullptr},
      {"\"\\u20AC\\u00fF\"", "\xE2\x82\xAC\xC3\xBF", true, 0, nullptr},
      {"  -0.5e+3 ]", "-0.5e+3", false, ']', nullptr},
      {"12,x", "12", false, ',', "x"},
      {"0", "0", false, 0, nullptr},
      {"0123", nullptr, false, 0, nullptr},
      {"-012", nullptr, false, 0, nullptr},
      {"-", nullptr, false, 0, nullptr},
      {"true ,", "true", false, ',', nullptr},
      {"false}", "false", false, '}', nullptr},
      {"truex", nullptr, false, 0, nullptr},
      {"n", nullptr, false, 0, nullptr},  // a literal cut short at the end of the buffer
      {"fals", nullptr, false, 0, nullptr},
      {"null,1", nullptr, false, ',', "1"},
      {"\"a\" : 2", "a", true, ':', " 2"},
      {"{\"a\":1}", nullptr, false, 0, nullptr},
      {"[1]", nullptr, false, 0, nullptr},
      {"12 x", nullptr, false, 0, nullptr},   // garbage after a value
      {"\"abc", nullptr, false, 0, nullptr},  // unterminated string
      {"\"abc\\", nullptr, false, 0, nullptr},
      {"\"\\u00", nullptr, false, 0, nullptr},
      {"", nullptr, false, 0, nullptr},
      {"   ", nullptr, false, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Buf b(c.json);
    // The outputs start with values no case expects, wasString even with the opposite of the
    // expected one, so an output the reader leaves unset is noticed.
    char* next = reinterpret_cast<char*>(1);
    bool wasString = !c.wasString;
    char eoo = 'X';
    size_t len = 0;
    char* v = ReadJSONValue(b.p(), next, &wasString, &eoo, &len);
    if (c.value) {
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(std::string(v), c.value);
      // The length has to match the zero-terminated text, since callers may use either.
      EXPECT_EQ(len, strlen(c.value));
      EXPECT_EQ(wasString, c.wasString);
    } else {
      EXPECT_EQ(v, nullptr);
    }
    EXPECT_EQ(eoo, c.endOfObject);
    if (c.next) {
      ASSERT_NE(next, nullptr);
      EXPECT_EQ(std::string(next), c.next);
    } else {
      EXPECT_EQ(next, nullptr);
    }
  }
}

// ReadJSONValue returns a null pointer both for a JSON null and for an error. ParseJSONValue
// separates the two: its result tells whether the text was valid, and Kind tells that the value
// was null.
TEST(KavJSONReader, NullIsAValidValueWhileErrorsAreNot) {
  TJSONValue v;
  Buf a("null");
  EXPECT_TRUE(ParseJSONValue(a.p(), v));
  EXPECT_EQ(v.Kind, TJSONValueKind::jvkNull);
  EXPECT_EQ(v.Text, nullptr);
  Buf b("nul");
  EXPECT_FALSE(ParseJSONValue(b.p(), v));
  Buf c("\"open");
  EXPECT_FALSE(ParseJSONValue(c.p(), v));
  EXPECT_EQ(v.Next, nullptr);
}

// Shows the calling pattern for a streaming read. ReadJSONName moves p past the colon, then
// ReadJSONValueOrNested moves it past the separator and stores that in eoo: a comma means another
// property, a closing brace the end of the object. The outer loop steps over the comma between
// objects and stops at the "]".
TEST(KavJSONReader, WalksAnArrayOfObjectsValueByValue) {
  Buf b(R"([{"id":1,"name":"a\"b","tags":[1,2]},{"id":-2.5e3,"ok":true,"n":null}])");
  char* p = b.p() + 1;
  std::vector<std::string> seen;
  char eoo = 0;
  while (p && *p == '{') {
    p++;
    do {
      char* name = ReadJSONName(p);
      ASSERT_NE(name, nullptr);
      std::string n = name;
      bool ws;
      char* v = ReadJSONValueOrNested(p, &ws, &eoo);
      // Nested values come back as their raw text. A true comes back as "1" here, while
      // ReadJSONValue returns it as "true".
      seen.push_back(n + "=" + (v ? v : "<null>"));
    } while (eoo == ',');
    ASSERT_EQ(eoo, '}');
    if (p && *p == ',') p++;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"id=1", "name=a\"b", "tags=[1,2]", "id=-2.5e3", "ok=1",
                                            "n=<null>"}));
}

// Runs the in-place reader and the copying one on the same names, since they have to accept the
// same forms. Unquoted names may be followed by ":" or "=", single-quoted ones only by ":". A
// blank after the separator belongs to the rest.
TEST(KavJSONReader, ReadJSONNameForms) {
  struct {
    const char* json;
    const char* name;
    const char* rest;
  } cases[] = {
      {"\"a\":1", "a", "1"},
      {"a:1", "a", "1"},
      {"a=1", "a", "1"},
      {"'a':1", "a", "1"},
      {" $x.y[0]_z : 1", "$x.y[0]_z", " 1"},
      {"\"a\",1", nullptr, ""},
      {"'a\nb':1", nullptr, ""},
      {"'a'=1", nullptr, ""},
      {"\"a\\u00e9\":2", "a\xC3\xA9", "2"},
      {"-a:1", nullptr, ""},
      {"a 1", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Buf b(c.json);
    char* p = b.p();
    char* name = ReadJSONName(p);
    RawUTF8 copied;
    const char* after = CopyJSONName(c.json, copied);
    if (c.name) {
      ASSERT_NE(name, nullptr);
      EXPECT_EQ(std::string(name), c.name);
      EXPECT_EQ(std::string(p), c.rest);
      EXPECT_EQ(copied, c.name);
      ASSERT_NE(after, nullptr);
      EXPECT_EQ(std::string(after), c.rest);
    } else {
      EXPECT_EQ(name, nullptr);
      // On failure the cursor itself becomes null, so a loop testing p ends instead of reading on
      // from a bad position.
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(after, nullptr);
    }
  }
  // CopyJSONName limits the length of a name; 256 characters are too many.
  std::string tooLong = "\"" + std::string(256, 'x') + "\":1";
  RawUTF8 n;
  EXPECT_EQ(CopyJSONName(tooLong.c_str(), n), nullptr);
}

TEST(KavJSONReader, SkipJSONNestedAndCounters) {
  struct {
    const char* json;  // starts at the opening bracket
    int count;         // -1 malformed
  } cases[] = {
      {"[1,'x,y',[2,3],{\"c\":4}]", 4},
      {"[1,\"x,y]\",[2,3],{\"c\":4}]", 4},
      {"[]", 0},
      {"[ ]", 0},
      {"[1,2", -1},
      {"[1,]", -1},
      {"[,1]", -1},
      {"[1 2]", -1},
      {"[1,[2}]", -1},
      {"[\"a\\\"]\"]", 1},
      {"[{\"_id\":ObjectId(\"5c1\"),d:new Date(1),r:/a\\/b/i}]", 1},
      {"[{a:1}", -1},
      {"[tru]", -1},
      {"[true,false,null,[null],{\"a\":[false]}]", 5},
      {"[truex]", -1},
      {"[nulls]", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The counters start after the opening bracket, the skipper on it. Both have to agree on what
    // is well formed: the first case has four items because the comma in 'x,y' is inside a string,
    // and [1,[2}] fails because the brackets do not match.
    EXPECT_EQ(CountJSONArrayItems(c.json + 1), c.count);
    const char* end = SkipJSONNested(c.json);
    if (c.count >= 0) {
      ASSERT_NE(end, nullptr);
      EXPECT_EQ(*end, 0);
    } else {
      EXPECT_EQ(end, nullptr);
    }
  }
  const char* obj = "{\"a\":1,b:[1,{}],'c':\"}\"}";
  EXPECT_EQ(CountJSONObjectProperties(obj + 1), 3);
  EXPECT_EQ(CountJSONObjectProperties("}"), 0);
  EXPECT_EQ(CountJSONObjectProperties("\"a\":1,}"), -1);
  EXPECT_EQ(CountJSONObjectProperties("\"a\" 1}"), -1);
  const char* nested = " {\"a\":[1,2]},3";
  // One leading blank plus the 11 characters of {"a":[1,2]} make 12.
  EXPECT_EQ(SkipJSONNested(nested), nested + 12);
  // The end limit: the same text cut before its closing bracket fails.
  const char* text = "[1,2,3] tail";
  // The limit is exclusive. "[1,2,3]" has 7 characters, so text + 7 still includes the closing
  // bracket and text + 6 cuts it off.
  EXPECT_EQ(SkipJSONNested(text, text + 7), text + 7);
  EXPECT_EQ(SkipJSONNested(text, text + 6), nullptr);
  EXPECT_EQ(CountJSONArrayItems(text + 1, text + 6), -1);
  EXPECT_EQ(SkipJSONNested("[1,[2],[3]:4]"), nullptr);  // ":" only inside objects
}

// A function calling itself for each level would risk using up the stack at this depth. The whole
// text counts as one item, and removing a single "]" makes it malformed. The mixed text alternates
// braces and brackets, so the kind of each open level has to be remembered.
TEST(KavJSONReader, DeepNestingNeedsNoRecursion) {
  const size_t depth = 200000;
  std::string deep(depth, '[');
  deep += std::string(depth, ']');
  EXPECT_EQ(SkipJSONNested(deep.c_str()), deep.c_str() + deep.size());
  EXPECT_EQ(CountJSONArrayItems(deep.c_str() + 1), 1);
  deep.pop_back();
  EXPECT_EQ(SkipJSONNested(deep.c_str()), nullptr);
  std::string mixed;
  for (int i = 0; i < 1000; i++) mixed += "{\"a\":[";
  for (int i = 0; i < 1000; i++) mixed += "]}";
  EXPECT_NE(SkipJSONNested(mixed.c_str()), nullptr);
}

TEST(KavJSONReader, NeverReadsPastTheEndOfTheBuffer) {
  // The text ends with the last byte of a page followed by an inaccessible
  // one: any read past the terminating zero faults.
  long page = sysconf(_SC_PAGESIZE);
  char* area = static_cast<char*>(
      mmap(nullptr, size_t(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(mprotect(area + page, size_t(page), PROT_NONE), 0);
  for (size_t len = 1; len < 40; len++) {
    for (const char* tail : {"\"", "", "\\u12", "\\"}) {
      std::string text = "[\"" + std::string(len, 'a') + tail;
      // Places the terminating zero on the last readable byte. For ["a" that is 4 characters and
      // the zero, so the text starts 5 bytes before the page end.
      char* start = area + page - text.size() - 1;
      memcpy(start, text.c_str(), text.size() + 1);
      EXPECT_EQ(SkipJSONNested(start), nullptr);
      EXPECT_EQ(CountJSONArrayItems(start + 1), -1);
      char* next;
      // The results of this call and the next are not compared; the point is only that they stay
      // inside the page. They come after the two const scans because they may change the text,
      // which memcpy rebuilds on each pass.
      ReadJSONValue(start + 1, next);
      TJSONValue v;
      ParseJSONValue(start, v, true);
    }
  }
  munmap(area, size_t(2 * page));
}

// SkipJSONValue skips blanks after the value and stops on the separator, whereas ReadJSONValue
// goes past it. At the end of the text it returns the position of the final zero, so a null result
// only means failure.
TEST(KavJSONReader, SkipJSONValueAndValues) {
  struct {
    const char* json;
    const char* rest;  // from the returned position; nullptr: failure
  } cases[] = {
      {"\"a,b\" , 2", ", 2"}, {"[1,{\"x\":[]}]]", "]"}, {"-1.5e3}", "}"}, {"null", ""},
      {"nul", nullptr},       {"\"abc", nullptr},       {"1 x", nullptr}, {"{", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const char* q = SkipJSONValue(c.json);
    if (c.rest) {
      ASSERT_NE(q, nullptr);
      EXPECT_EQ(std::string(q), c.rest);
    } else {
      EXPECT_EQ(q, nullptr);
    }
  }
  char eoo = 0;
  const char* row = "1,\"two\",[3],4}";
  // Skipping 3 values also consumes the comma after [3], which leaves "4}". Asking for 4 ends on
  // the brace, and asking for 5 fails because the row has no more.
  const char* q = SkipJSONValues(row, 3, &eoo);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(std::string(q), "4}");
  EXPECT_EQ(eoo, ',');
  EXPECT_EQ(std::string(SkipJSONValues(row, 4, &eoo)), "");
  EXPECT_EQ(eoo, '}');
  EXPECT_EQ(SkipJSONValues(row, 5, &eoo), nullptr);
}

TEST(KavJSONReader, FindJSONValuesAndLists) {
  Buf b(R"({"Name":"x","Age":21,"ok":true,"sub":{"a":[1]},"name":"second"})");
  std::string_view names[] = {"NAME", "AGE", "OK", "SUB", "missing"};
  std::vector<char*> values;
  // Names are matched without regard to case, and each result takes the index of its name in the
  // list. A null entry means the name is missing, its value is null, or the value is nested and
  // was not allowed.
  char* after = FindJSONValues(b.p(), names, values);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(std::string(after), "");  // the "}" ended the input
  EXPECT_STREQ(values[0], "x");       // first match wins
  EXPECT_STREQ(values[1], "21");
  EXPECT_STREQ(values[2], "1");
  EXPECT_EQ(values[3], nullptr);  // nested, not allowed
  EXPECT_EQ(values[4], nullptr);

  Buf c(R"({"sub":{"a":[1]}},{"next":1})");
  std::string_view sub[] = {"sub"};
  // The last argument allows nested values, which are returned as raw JSON text.
  after = FindJSONValues(c.p(), sub, values, true);
  ASSERT_NE(after, nullptr);
  EXPECT_STREQ(values[0], "{\"a\":[1]}");
  EXPECT_EQ(std::string(after), ",{\"next\":1}");

  Buf bad(R"({"a":1,"b"})");
  EXPECT_EQ(FindJSONValues(bad.p(), sub, values), nullptr);

  EXPECT_EQ(FindJSONValue(R"({"a":"\u00e9","b":2})", "A"), "\xC3\xA9");
  // A missing name gives an empty text, which looks the same as a property holding "".
  EXPECT_EQ(FindJSONValue(R"({"a":1})", "b"), "");
  std::vector<std::pair<RawUTF8, RawUTF8>> pairs;
  // Names may be unquoted or in single quotes, and false is listed as "0". Nested values are
  // listed as raw text because of the last argument. A later call starts afresh, so "{}" leaves
  // the list empty.
  ASSERT_TRUE(ListJSONNameValues(R"({"a":1,b:"two",'c':false,"d":[1]})", pairs, true));
  EXPECT_EQ(pairs, (std::vector<std::pair<RawUTF8, RawUTF8>>{
                       {"a", "1"}, {"b", "two"}, {"c", "0"}, {"d", "[1]"}}));
  EXPECT_FALSE(ListJSONNameValues(R"({"a":1,)", pairs));
  EXPECT_TRUE(ListJSONNameValues("{}", pairs));
  EXPECT_TRUE(pairs.empty());
}

// Quotes can be left out only when the whole text is a JSON number or one of the literals, blanks
// around it allowed. Text that merely looks numeric, such as "012", ".5", "0x10" or "NaN", is not
// valid JSON and needs them.
TEST(KavJSONReader, NeedsJSONQuotes) {
  const char* unquoted[] = {"12.5", "-3", "0", "1e5", "null", " true ", "false", "-0.5E-3", "0.0"};
  const char* quoted[] = {"12.5.6", "1e",  "0x10",     "012", "-012", "nulls",
                          "",       "-",   "1.",       ".5",  "+1",   "true,1",
                          "null]",  "1 2", "Infinity", "NaN", "1e+",  "abc"};
  for (const char* t : unquoted) EXPECT_FALSE(NeedsJSONQuotes(t)) << t;
  for (const char* t : quoted) EXPECT_TRUE(NeedsJSONQuotes(t)) << t;
  bool integer = false;
  EXPECT_TRUE(IsJSONNumber("-42", &integer));
  EXPECT_TRUE(integer);
  EXPECT_TRUE(IsJSONNumber("4.2", &integer));
  EXPECT_FALSE(integer);
}

}  // namespace
