// Document variants: a 10 MB JSON array of objects (numbers, strings with
// escapes, nested arrays and objects) parsed into a document and written back
// as JSON, against RapidJSON's Document on the same text (ParseInsitu, then
// Writer<StringBuffer>). Each side parses in place from its own copy of the
// text and produces the whole output text; parsing alone and freeing alone
// are timed too. Also timed alone: path look-up, additions and by-reference
// against by-value copies.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/BenchRatio.h"
#include "core/KavDocVariant.h"

namespace {

const std::string& SampleJSON() {
  static const std::string json = [] {
    std::string s = "[";
    for (int i = 0; s.size() < 10 * 1024 * 1024; i++) {
      if (i) s += ',';
      s += "{\"id\":" + std::to_string(i * 7919) + ",\"name\":\"Item \\\"" + std::to_string(i) +
           "\\\" caf\\u00e9\\n\\ttab\",\"price\":" + std::to_string(i % 1000) + "." +
           std::to_string(i % 97) + "e-1,\"amount\":" + std::to_string(i % 5000) + "." +
           std::to_string(i % 100) + ",\"active\":" + (i % 3 ? "true" : "false") +
           ",\"tags\":[" + std::to_string(i % 10) + "," + std::to_string(i % 13) +
           ",\"t\\/x\"],\"nested\":{\"a\":-" + std::to_string(i % 50) +
           ",\"b\":[\"x\",\"y\",null],\"c\":\"plain text value\"},\"note\":null}";
    }
    s += "]";
    return s;
  }();
  return json;
}

// Both sides parse in place (InitJSONInPlace against ParseInsitu) from a
// fresh copy of the text, so the copy is part of both times.
bool ParseTabrix(std::string& buffer, kav::TDocVariantData& doc) {
  return doc.InitJSONInPlace(buffer.data(), kav::JSON_OPTIONS_FAST) != nullptr;
}
bool ParseRapidJSON(std::string& buffer, rapidjson::Document& doc) {
  doc.ParseInsitu(buffer.data());
  return !doc.HasParseError();
}

// Both sides must write the same document back, or the comparison is void.
// The texts differ only in how numbers are spelt (ours writes 5.0 as 5, a
// currency), so our output is read back by the peer and compared by value.
bool SameOutput() {
  static const bool same = [] {
    std::string a = SampleJSON(), b = SampleJSON();
    kav::TDocVariantData ours;
    rapidjson::Document peer, back;
    if (!ParseTabrix(a, ours) || !ParseRapidJSON(b, peer)) return false;
    std::string written = ours.ToJSON();
    return ParseRapidJSON(written, back) && back == peer;
  }();
  return same;
}

void BM_ParseWrite_Tabrix(benchmark::State& state) {
  const std::string& json = SampleJSON();
  if (!SameOutput()) state.SkipWithError("the two sides write different texts");
  for (auto _ : state) {
    std::string buffer = json;
    kav::TDocVariantData doc;
    if (!ParseTabrix(buffer, doc)) state.SkipWithError("parse");
    kav::RawUTF8 out = doc.ToJSON();
    kav::bench::Keep(out.size());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(json.size()));
}

void BM_ParseWrite_RapidJSON(benchmark::State& state) {
  const std::string& json = SampleJSON();
  for (auto _ : state) {
    std::string buffer = json;
    rapidjson::Document doc;
    if (!ParseRapidJSON(buffer, doc)) state.SkipWithError("parse");
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    doc.Accept(writer);
    kav::bench::Keep(out.GetSize());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(json.size()));
}

// Parsing alone and freeing alone, each timed by hand around its own step.
using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

template <bool kFree>
void BM_ParseOrFree_Tabrix(benchmark::State& state) {
  const std::string& json = SampleJSON();
  for (auto _ : state) {
    std::string buffer = json;
    auto doc = std::make_unique<kav::TDocVariantData>();
    Clock::time_point start = Clock::now();
    if (!ParseTabrix(buffer, *doc)) state.SkipWithError("parse");
    if (kFree) {
      start = Clock::now();
      doc.reset();
    }
    state.SetIterationTime(Seconds(start));
  }
}

template <bool kFree>
void BM_ParseOrFree_RapidJSON(benchmark::State& state) {
  const std::string& json = SampleJSON();
  for (auto _ : state) {
    std::string buffer = json;
    auto doc = std::make_unique<rapidjson::Document>();
    Clock::time_point start = Clock::now();
    if (!ParseRapidJSON(buffer, *doc)) state.SkipWithError("parse");
    if (kFree) {
      start = Clock::now();
      doc.reset();
    }
    state.SetIterationTime(Seconds(start));
  }
}

// A few iterations on a cold heap are not stable: each runs for seconds.
// The steps timed alone run a fixed count (the time reported is only the
// step's, so a minimum time would mean thousands of whole iterations).
constexpr double kMinTime = 2.0;
constexpr int kStepIterations = 40;
BENCHMARK(BM_ParseWrite_Tabrix)
    ->Name("docvariant_parse_write/tabrix")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(kMinTime);
BENCHMARK(BM_ParseWrite_RapidJSON)
    ->Name("docvariant_parse_write/rapidjson")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(kMinTime);
BENCHMARK(BM_ParseOrFree_Tabrix<false>)
    ->Name("docvariant_parse/tabrix")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kStepIterations);
BENCHMARK(BM_ParseOrFree_RapidJSON<false>)
    ->Name("docvariant_parse/rapidjson")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kStepIterations);
BENCHMARK(BM_ParseOrFree_Tabrix<true>)
    ->Name("docvariant_free/tabrix")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kStepIterations);
BENCHMARK(BM_ParseOrFree_RapidJSON<true>)
    ->Name("docvariant_free/rapidjson")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kStepIterations);

const bool noted = kav::bench::NoteRatio(
    "docvariant_parse_write",
    "both parse in place; ours also types numbers (integer, currency, double)");

// --- ours alone -------------------------------------------------------------------

void BM_GetValueByPath(benchmark::State& state) {
  kav::TDocVariantData doc;
  doc.InitJSON(R"({"a":1,"b":2,"user":{"name":"n","address":{"city":"c","zip":"z"}},"z":3})",
               kav::JSON_OPTIONS_FAST);
  for (auto _ : state) kav::bench::Keep(doc.GetValueByPath("user.address.city"));
}
BENCHMARK(BM_GetValueByPath);

void BM_AddItem1M(benchmark::State& state) {
  for (auto _ : state) {
    kav::TDocVariantData doc;
    doc.InitFast(kav::dvArray);
    for (int i = 0; i < 1000000; i++) doc.AddItem(kav::Variant(i));
    kav::bench::Keep(doc.Count());
  }
}
BENCHMARK(BM_AddItem1M)->Unit(benchmark::kMillisecond);

kav::TDocVariantData Members10k(kav::TDocVariantOptions options) {
  kav::TDocVariantData doc;
  doc.Init(options, kav::dvObject);
  for (int i = 0; i < 10000; i++) {
    std::string name = std::to_string(i);
    name.insert(name.begin(), 'm');
    doc.AddValue(name, kav::Variant("value"));
  }
  return doc;
}

void BM_CopyByReference10k(benchmark::State& state) {
  kav::TDocVariantData doc = Members10k(kav::JSON_OPTIONS_FAST);
  for (auto _ : state) {
    kav::TDocVariantData copy = doc;
    kav::bench::Keep(copy.Count());
  }
}
BENCHMARK(BM_CopyByReference10k);

void BM_CopyByValue10k(benchmark::State& state) {
  kav::TDocVariantData doc = Members10k(kav::JSON_OPTIONS_PLAIN);
  for (auto _ : state) {
    kav::TDocVariantData copy = doc;
    kav::bench::Keep(copy.Count());
  }
}
BENCHMARK(BM_CopyByValue10k);

}  // namespace
