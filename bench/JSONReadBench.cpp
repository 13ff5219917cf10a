// JSON reading: a 10 MB array of objects (numbers, strings with escapes,
// nested arrays and objects) parsed and every value read, by our in-place
// cursor, by RapidJSON's in-situ SAX Reader (the like-for-like peer: a
// streaming parser that builds nothing), by RapidJSON's in-situ DOM and by
// simdjson's on-demand API. Each side converts numbers to double or int64 and
// touches every string; all must reach the same totals.
#include <rapidjson/document.h>
#include <rapidjson/reader.h>
#include <simdjson.h>

#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench/BenchRatio.h"
#include "core/KavJSONReader.h"
#include "core/KavNumbers.h"

namespace {

// The text is built on the first call and then shared. Callers that parse in place must work on a
// copy of it, because those parsers write into their input.
const std::string& SampleJSON() {
  static const std::string json = [] {
    std::string s = "[";
    // The size is tested before each object is added, so the text ends with the first object that
    // reaches 10 MiB and is slightly longer than that.
    for (int i = 0; s.size() < 10 * 1024 * 1024; i++) {
      if (i) s += ',';
      s += "{\"id\":" + std::to_string(i * 7919) + ",\"name\":\"Item \\\"" + std::to_string(i) +
           "\\\" caf\\u00e9\\n\\ttab\",\"price\":" + std::to_string(i % 1000) + "." +
           std::to_string(i % 97) + "e-1,\"active\":" + (i % 3 ? "true" : "false") + ",\"tags\":[" +
           std::to_string(i % 10) + "," + std::to_string(i % 13) +
           ",\"t\\/x\"],\"nested\":{\"a\":-" + std::to_string(i % 50) +
           ",\"b\":[\"x\",\"y\",null],\"c\":\"plain text value\"},\"note\":null}";
    }
    s += "]";
    return s;
  }();
  return json;
}

// Only scalars are counted: objects, arrays and member names add nothing on any side. The string
// total is in bytes after unescaping, so a parser that reported raw lengths would fail the
// comparison.
struct Totals {
  double numbers = 0;
  size_t strings = 0;
  size_t values = 0;
  // Numbers may round differently in the last bit (the peers' default
  // double parsing is not always correctly rounded): equal to 1e-9 relative.
  bool operator==(const Totals& o) const {
    // The two counts must match exactly. The tolerance is scaled by the other operand, which is
    // the expected total when Check calls this.
    return strings == o.strings && values == o.values &&
           std::fabs(numbers - o.numbers) <= 1e-9 * std::fabs(o.numbers);
  }
};

// The totals every side must reach (ours, computed once).
const Totals& Expected();
// Each side calls this after every pass, so a parser that skips or misreads values shows up as a
// failed benchmark and not as a fast one.
void Check(benchmark::State& state, const Totals& t) {
  if (!(t == Expected())) state.SkipWithError("totals differ from the other sides'");
}

// --- ours: the in-place cursor ------------------------------------------------

using kav::TJSONValue;
using kav::TJSONValueKind;

// Subtracting one makes the zero terminator wrap to 255, so one comparison accepts 1 to 32 and
// rejects 0. The loops that skip blanks therefore stop at the end of the text without a test of
// their own.
inline bool IsBlank(char c) { return uint8_t(c - 1) < 32; }

// A number without a point or exponent goes through the integer converter. For "5.5e-1" the scan
// stops at the point and the double converter is used; "42" is scanned to its end and stays an
// integer.
void AddNumber(Totals& t, const char* text, size_t len) {
  bool integer = true;
  // Setting bit 0x20 folds 'E' onto 'e', so both exponent letters are caught by one comparison.
  for (size_t i = 0; i < len && integer; i++) integer = text[i] != '.' && (text[i] | 0x20) != 'e';
  t.numbers += integer ? double(kav::TextToInt64(text)) : kav::TextToDouble(text);
}

// Declared early because WalkNested and WalkValue call each other. The recursion is as deep as the
// nesting of the text, which in the sample is four containers: the outer array, an object, its
// "nested" object and the array "b".
bool WalkValue(char* p, Totals& t, TJSONValue& end);

// Walks the object or array at p; end receives the separator after it.
bool WalkNested(char* p, Totals& t, TJSONValue& end) {
  // The opening character decides both whether names are read and which character may end the
  // container.
  bool object = *p == '{';
  char close = object ? '}' : ']';
  p++;
  while (IsBlank(*p)) p++;
  char* after;
  // An empty container is handled apart, because the loop below starts by reading a value and
  // would take the closing character for one.
  if (*p == close) {
    after = p + 1;
  } else {
    for (;;) {
      // The name is consumed but not counted. What follows relies on p having moved on to the
      // member's value.
      if (object && !kav::ReadJSONName(p)) return false;
      TJSONValue v;
      if (!WalkValue(p, t, v)) return false;
      // The character found after a value tells whether the container ends here. In [1,2] the
      // value 1 reports ',' and the loop goes on, while 2 reports ']' and after becomes the
      // position behind that bracket.
      if (v.EndOfObject == close) {
        after = v.Separator + 1;
        break;
      }
      // Anything but a comma is an error at this point, which includes the wrong closing
      // character: in [1} the value reports '}', which is neither ']' nor ','.
      if (v.EndOfObject != ',' || !v.Next) return false;
      p = v.Next;
    }
  }
  while (IsBlank(*after)) after++;
  // The container reports its end in the same three fields the loop above reads after a scalar, so
  // the enclosing WalkNested handles both alike. The other fields of end are not set.
  end.EndOfObject = *after;
  end.Separator = after;
  // At the end of the text there is no next value, and a null pointer keeps a caller from stepping
  // past the terminator. This is how the outermost array ends.
  end.Next = *after ? after + 1 : nullptr;
  return true;
}

// Reads one value of whatever kind and leaves in v what follows it. A container is passed on
// before the counter is reached, so only its scalars are counted.
bool WalkValue(char* p, Totals& t, TJSONValue& v) {
  while (IsBlank(*p)) p++;
  if (*p == '{' || *p == '[') return WalkNested(p, t, v);
  if (!kav::ParseJSONValue(p, v)) return false;
  t.values++;
  // A string adds its length and a number its value. Booleans and null fall through both tests,
  // having already been counted.
  if (v.Kind == TJSONValueKind::jvkString)
    t.strings += v.Len;
  else if (v.Kind == TJSONValueKind::jvkNumber)
    AddNumber(t, v.Text, v.Len);
  return true;
}

void BM_Tabrix(benchmark::State& state) {
  const std::string& json = SampleJSON();
  // One byte more than the text leaves room for the terminator, which the copy below includes and
  // the cursor needs to find the end.
  std::string buffer(json.size() + 1, '\0');
  for (auto _ : state) {
    // The previous pass has altered the buffer, so each pass starts from a fresh copy. The copy is
    // part of the measured time here and in both RapidJSON benchmarks, which keeps these three
    // comparable.
    memcpy(buffer.data(), json.data(), json.size() + 1);
    Totals t;
    TJSONValue end;
    if (!WalkValue(buffer.data(), t, end)) state.SkipWithError("parse error");
    kav::bench::Keep(t);
    Check(state, t);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(json.size()));
}
// The part of the name before the slash is common to all readers, and it is the same key that
// NoteRatio receives below.
BENCHMARK(BM_Tabrix)->Name("json_read/tabrix")->Unit(benchmark::kMillisecond);

// Defined after WalkValue because it runs the same walk once on a private copy. The peers are thus
// compared with our result, and our own benchmark with an independent run of the same code.
const Totals& Expected() {
  static const Totals totals = [] {
    std::string buffer = SampleJSON();
    Totals t;
    TJSONValue end;
    WalkValue(buffer.data(), t, end);
    return t;
  }();
  return totals;
}

// --- RapidJSON: in-situ SAX Reader ----------------------------------------------

struct RapidHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RapidHandler> {
  // The handler only refers to the totals, so they must outlive it. Each pass makes a new pair.
  Totals& t;
  explicit RapidHandler(Totals& totals) : t(totals) {}
  // Returning true tells the Reader to go on; false would stop the parse. The comma operator
  // counts the value and yields that true in one expression.
  bool Null() { return ++t.values, true; }
  bool Bool(bool) { return ++t.values, true; }
  // RapidJSON picks one of these callbacks by the sign and size of the number. All of them end in
  // Number, so a value is counted once whichever is called.
  bool Int(int i) { return Number(double(i)); }
  bool Uint(unsigned u) { return Number(double(u)); }
  bool Int64(int64_t i) { return Number(double(i)); }
  bool Uint64(uint64_t u) { return Number(double(u)); }
  bool Double(double d) { return Number(d); }
  bool Number(double d) {
    t.values++;
    t.numbers += d;
    return true;
  }
  // The length is that of the unescaped text. The last argument says whether the text should be
  // copied, which does not matter here as only the length is kept.
  bool String(const char*, rapidjson::SizeType length, bool) {
    t.values++;
    t.strings += length;
    return true;
  }
  // Names are accepted without being counted, as WalkNested does.
  bool Key(const char*, rapidjson::SizeType, bool) { return true; }
  bool StartObject() { return true; }
  bool EndObject(rapidjson::SizeType) { return true; }
  bool StartArray() { return true; }
  bool EndArray(rapidjson::SizeType) { return true; }
};

void BM_RapidJSONReader(benchmark::State& state) {
  const std::string& json = SampleJSON();
  std::string buffer(json.size() + 1, '\0');
  rapidjson::Reader reader;
  for (auto _ : state) {
    memcpy(buffer.data(), json.data(), json.size() + 1);
    Totals t;
    RapidHandler handler(t);
    rapidjson::InsituStringStream stream(buffer.data());
    // With the in-situ flag the Reader decodes strings inside buffer itself, which is why the copy
    // above is repeated for each pass.
    if (!reader.Parse<rapidjson::kParseInsituFlag>(stream, handler))
      state.SkipWithError("parse error");
    kav::bench::Keep(t);
    Check(state, t);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(json.size()));
}
BENCHMARK(BM_RapidJSONReader)->Name("json_read/rapidjson_sax")->Unit(benchmark::kMillisecond);

// The cursor checks less than the peer: it accepts numbers such as "1.",
// "1e", "1e+" and "1.e5", unquoted member names ({a:1}), raw control
// characters inside strings, unknown or short escapes ("\x", "\u12"), lone
// surrogates ("\ud800") and invalid UTF-8, which the peer refuses.
const bool noted = kav::bench::NoteRatio(
    "json_read", "ours accepts some invalid input the peer refuses (see JSONReadBench.cpp)");

// --- RapidJSON: in-situ DOM ----------------------------------------------------

void WalkRapid(const rapidjson::Value& v, Totals& t) {
  // Containers recurse and add nothing themselves, which keeps the counts in line with the
  // cursor's.
  switch (v.GetType()) {
    case rapidjson::kObjectType:
      for (auto m = v.MemberBegin(); m != v.MemberEnd(); ++m) WalkRapid(m->value, t);
      break;
    case rapidjson::kArrayType:
      for (auto& item : v.GetArray()) WalkRapid(item, t);
      break;
    case rapidjson::kStringType:
      t.values++;
      t.strings += v.GetStringLength();
      break;
    case rapidjson::kNumberType:
      t.values++;
      // Integers are read as int64 and then widened, like AddNumber does; a price such as 5.5e-1
      // takes the other branch.
      t.numbers += v.IsInt64() ? double(v.GetInt64()) : v.GetDouble();
      break;
    // Null, true and false arrive here.
    default:
      t.values++;
      break;
  }
}

void BM_RapidJSON(benchmark::State& state) {
  const std::string& json = SampleJSON();
  std::string buffer(json.size() + 1, '\0');
  for (auto _ : state) {
    memcpy(buffer.data(), json.data(), json.size() + 1);
    // The document is created within the loop, so building and freeing the tree are both timed.
    // Its strings point into buffer, which must stay alive and unchanged until the walk is done.
    rapidjson::Document doc;
    doc.ParseInsitu(buffer.data());
    if (doc.HasParseError()) state.SkipWithError("parse error");
    Totals t;
    WalkRapid(doc, t);
    kav::bench::Keep(t);
    Check(state, t);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(json.size()));
}
BENCHMARK(BM_RapidJSON)->Name("json_read/rapidjson_dom")->Unit(benchmark::kMillisecond);

// --- simdjson: on-demand -------------------------------------------------------

void WalkSimd(simdjson::ondemand::value v, Totals& t) {
  // On-demand values are read forwards and once, so each branch consumes its value completely
  // before the caller moves to the next. Errors are not tested here: converting a failed
  // simdjson_result throws.
  switch (v.type()) {
    case simdjson::ondemand::json_type::object:
      for (auto field : v.get_object()) WalkSimd(field.value(), t);
      break;
    case simdjson::ondemand::json_type::array:
      for (auto item : v.get_array()) WalkSimd(item.value(), t);
      break;
    case simdjson::ondemand::json_type::string:
      t.values++;
      // Fetching the string forces it to be unescaped, so the size is the decoded length that the
      // other sides count.
      t.strings += std::string_view(v.get_string()).size();
      break;
    case simdjson::ondemand::json_type::number: {
      t.values++;
      simdjson::ondemand::number n = v.get_number();
      // Integers outside int64 and all fractions go through as_double.
      t.numbers += n.is_int64() ? double(n.get_int64()) : n.as_double();
      break;
    }
    default:
      t.values++;
      break;
  }
}

void BM_Simdjson(benchmark::State& state) {
  const std::string& json = SampleJSON();
  // simdjson may read some bytes past the end of its input and needs padding there. It leaves the
  // text unchanged, so one padded copy serves all passes and no copying is timed.
  simdjson::padded_string padded(json);
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    Totals t;
    simdjson::ondemand::document doc = parser.iterate(padded);
    // The root is a document and not a value, so its array is opened here and WalkSimd starts at
    // the items.
    for (auto item : doc.get_array()) WalkSimd(item.value(), t);
    kav::bench::Keep(t);
    Check(state, t);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(json.size()));
}
BENCHMARK(BM_Simdjson)->Name("json_read/simdjson")->Unit(benchmark::kMillisecond);

// --- named lookups on a 20-member object ---------------------------------------

const std::string& TwentyMembers() {
  // Even members are strings and odd ones are numbers: member10 is "value 10" and member3 is 3000.
  static const std::string json = [] {
    std::string s = "{";
    for (int i = 0; i < 20; i++) {
      if (i) s += ',';
      s += "\"member" + std::to_string(i) +
           "\":" + (i % 2 ? std::to_string(i * 1000) : "\"value " + std::to_string(i) + "\"");
    }
    return s + "}";
  }();
  return json;
}

void BM_FindValues(benchmark::State& state) {
  const std::string& json = TwentyMembers();
  std::string buffer(json.size() + 1, '\0');
  // The letter case differs from the text on purpose, as our look-up ignores it. Member19 is the
  // last member, so the scan has to reach the end of the object.
  const std::string_view names[] = {"MEMBER3", "member10", "Member19"};
  std::vector<char*> values;
  for (auto _ : state) {
    memcpy(buffer.data(), json.data(), json.size() + 1);
    kav::bench::Keep(kav::FindJSONValues(buffer.data(), names, values));
  }
  // One item is a whole call that looks up three names, not a single name. The peer below counts
  // the same way.
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_FindValues)->Name("json_find/tabrix");

void BM_FindValuesRapid(benchmark::State& state) {
  const std::string& json = TwentyMembers();
  std::string buffer(json.size() + 1, '\0');
  // FindMember is case-sensitive, so the peer gets the names exactly as they stand in the text.
  const char* names[] = {"member3", "member10", "member19"};
  for (auto _ : state) {
    memcpy(buffer.data(), json.data(), json.size() + 1);
    rapidjson::Document doc;
    doc.ParseInsitu(buffer.data());
    for (const char* n : names) kav::bench::Keep(doc.FindMember(n));
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_FindValuesRapid)->Name("json_find/rapidjson");
// The constant exists so that its initialiser registers the note during static initialisation,
// before any benchmark runs.
const bool notedFind = kav::bench::NoteRatio(
    "json_find", "ours: one case-insensitive scan of the text; peer: a DOM parse, then look-ups");

// --- skipping and counting -----------------------------------------------------

void BM_SkipNested(benchmark::State& state) {
  const std::string& json = SampleJSON();
  // The text is only read, so no copy is made and the time is that of the scan alone.
  for (auto _ : state) kav::bench::Keep(kav::SkipJSONNested(json.c_str()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(json.size()));
}
BENCHMARK(BM_SkipNested)->Name("json_skip/tabrix")->Unit(benchmark::kMillisecond);

void BM_CountItems(benchmark::State& state) {
  const std::string& json = SampleJSON();
  // The pointer is moved past the opening bracket, so counting starts at the first item.
  for (auto _ : state) kav::bench::Keep(kav::CountJSONArrayItems(json.c_str() + 1));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(json.size()));
}
BENCHMARK(BM_CountItems)->Name("json_count/tabrix")->Unit(benchmark::kMillisecond);

}  // namespace
