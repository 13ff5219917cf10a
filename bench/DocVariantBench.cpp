// Document variants: a 10 MB JSON array of objects (numbers, strings with
// escapes, nested arrays and objects) parsed into a document and written back
// as JSON, against RapidJSON's Document (Parse, then Writer<StringBuffer>) on
// the same text. Each side parses from its own copy of the text and produces
// the whole output text. Also timed alone: path look-up, additions and
// by-reference against by-value copies.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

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

void BM_ParseWrite_Tabrix(benchmark::State& state) {
  const std::string& json = SampleJSON();
  for (auto _ : state) {
    std::string buffer = json;
    kav::TDocVariantData doc;
    if (!doc.InitJSONInPlace(buffer.data(), kav::JSON_OPTIONS_FAST)) state.SkipWithError("parse");
    kav::RawUTF8 out = doc.ToJSON();
    kav::bench::Keep(out.size());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(json.size()));
}
BENCHMARK(BM_ParseWrite_Tabrix)->Name("docvariant_parse_write/tabrix")->Unit(benchmark::kMillisecond);

void BM_ParseWrite_RapidJSON(benchmark::State& state) {
  const std::string& json = SampleJSON();
  for (auto _ : state) {
    std::string buffer = json;
    rapidjson::Document doc;
    doc.Parse(buffer.data(), buffer.size());
    if (doc.HasParseError()) state.SkipWithError("parse");
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    doc.Accept(writer);
    kav::bench::Keep(out.GetSize());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(json.size()));
}
BENCHMARK(BM_ParseWrite_RapidJSON)
    ->Name("docvariant_parse_write/rapidjson")
    ->Unit(benchmark::kMillisecond);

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

} // namespace
