// Mustache rendering: a page of 1 000 table rows, each through a partial with
// sections, inverted sections, a nested list and escaped values, against
// mstch on the same template and data. Data structures are built once,
// outside the timing. Our template is parsed once (the cache's job); mstch
// takes the template text on every render, as its interface requires. Also
// timed alone: parsing a 50 KB template, a cache hit for the same text,
// throughput on flat, list-heavy and escape-heavy templates, and one cached
// template rendered by 1, 2 and 8 threads.
#include <mstch/mstch.hpp>

#include <string>

#include "bench/BenchRatio.h"
#include "templates/KavMustache.h"

namespace {

// The footer is tested both ways, so exactly one of the two paragraphs appears. The data has a
// footer, so it is "End of list".
const char* const PageTemplate =
    "<html><body><h1>{{title}}</h1>\n<table>\n{{#rows}}\n{{>row}}\n{{/rows}}\n</table>\n"
    "{{#footer}}<p>{{text}}</p>{{/footer}}{{^footer}}<p>none</p>{{/footer}}\n</body></html>\n";
// Row 0 is "even" and has no tags, so the inverted section prints one "-" cell. Row 5 is "odd" and
// has the single tag t0, printed through {{.}}.
const char* const RowTemplate =
    "<tr class=\"{{#odd}}odd{{/odd}}{{^odd}}even{{/odd}}\"><td>{{id}}</td><td>{{name}}</td>"
    "<td>{{price}}</td>{{#tags}}<td>{{.}}</td>{{/tags}}{{^tags}}<td>-</td>{{/tags}}</tr>";

constexpr int Rows = 1000;

// The characters <, > and & make the engines escape each name. None of them is special in JSON, so
// OurData can put the name between quotes as it is.
std::string RowName(int i) { return "Item <" + std::to_string(i) + "> & co"; }

const kav::Variant& OurData() {
  static const kav::Variant data = [] {
    std::string json = R"({"title":"Price list","footer":{"text":"End of list"},"rows":[)";
    for (int i = 0; i < Rows; i++) {
      if (i) json += ',';
      // The price cycles below 1000: row 150 gives 1050 % 1000 = 50.
      json += "{\"id\":" + std::to_string(i) + ",\"name\":\"" + RowName(i) +
              "\",\"price\":" + std::to_string(i * 7 % 1000) +
              ",\"odd\":" + (i % 2 ? "true" : "false") + ",\"tags\":[";
      // Rows have zero to three tags in turn. Row 7 gets "t0","t1","t2", with the comma written
      // before each tag but the first.
      for (int t = 0; t < i % 4; t++) json += (t ? ",\"t" : "\"t") + std::to_string(t) + "\"";
      json += "]}";
    }
    json += "]}";
    return kav::TDocVariant::NewJSON(json, kav::JSON_OPTIONS_FAST);
  }();
  return data;
}

// Must hold the same values as OurData, as BM_Page_Tabrix refuses to run its comparison on pages
// that differ.
const mstch::map& PeerData() {
  static const mstch::map data = [] {
    mstch::array rows;
    for (int i = 0; i < Rows; i++) {
      mstch::array tags;
      for (int t = 0; t < i % 4; t++) tags.push_back(std::string("t") + std::to_string(t));
      rows.push_back(mstch::map{{"id", i},
                                {"name", RowName(i)},
                                {"price", i * 7 % 1000},
                                {"odd", i % 2 == 1},
                                {"tags", tags}});
    }
    return mstch::map{{"title", std::string("Price list")},
                      {"footer", mstch::map{{"text", std::string("End of list")}}},
                      {"rows", rows}};
  }();
  return data;
}

const std::map<std::string, std::string>& PeerPartials() {
  static const std::map<std::string, std::string> partials{{"row", RowTemplate}};
  return partials;
}

void BM_Page_Tabrix(benchmark::State& state) {
  // Parsing and the loading of the partial stay outside the loop; only Render is timed.
  auto page = kav::TKavMustache::Parse(PageTemplate);
  auto partials = kav::TKavMustachePartials::CreateOwned({"row", RowTemplate});
  const kav::Variant& data = OurData();
  // Both engines must produce the same page, or the comparison means nothing.
  if (page->Render(data, partials.get()) != mstch::render(PageTemplate, PeerData(), PeerPartials()))
    state.SkipWithError("outputs differ");
  size_t bytes = 0;
  for (auto _ : state) {
    kav::RawUTF8 out = page->Render(data, partials.get());
    bytes = out.size();
    kav::bench::Keep(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_Page_Tabrix)->Name("mustache_page_1000_rows/tabrix")->Unit(benchmark::kMicrosecond);

void BM_Page_Mstch(benchmark::State& state) {
  const mstch::map& data = PeerData();
  size_t bytes = 0;
  for (auto _ : state) {
    // Parsing the page text is part of each call, so this time covers more than the rendering
    // timed on our side.
    std::string out = mstch::render(PageTemplate, data, PeerPartials());
    bytes = out.size();
    kav::bench::Keep(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_Page_Mstch)->Name("mustache_page_1000_rows/mstch")->Unit(benchmark::kMicrosecond);

// --- ours alone -------------------------------------------------------------------

const std::string& CodeTemplate50K() {
  static const std::string text = [] {
    std::string s;
    // Blocks are added until the text reaches 50 KB. The number in each one makes it differ from
    // the others.
    for (int i = 0; s.size() < 50 * 1024; i++)
      s += "{{#orm}}\nunit {{unitName}}; // " + std::to_string(i) +
           "\n{{#fields}}\n  {{name}}: {{typeDelphi}}{{#unique}} unique{{/unique}};\n"
           "{{/fields}}\n{{^fields}}  // none\n{{/fields}}\n{{/orm}}\n";
    return s;
  }();
  return text;
}

void BM_Parse50K(benchmark::State& state) {
  const std::string& text = CodeTemplate50K();
  // Create is used and not Parse, since Parse would find the text in the cache after the first
  // pass.
  for (auto _ : state) kav::bench::Keep(kav::TKavMustache::Create(text));
  state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse50K)->Unit(benchmark::kMicrosecond);

void BM_CacheHit50K(benchmark::State& state) {
  const std::string& text = CodeTemplate50K();
  // This first call fills the cache, so the loop measures look-ups only.
  kav::TKavMustache::Parse(text);
  for (auto _ : state) kav::bench::Keep(kav::TKavMustache::Parse(text));
}
BENCHMARK(BM_CacheHit50K)->Unit(benchmark::kMicrosecond);

// Shared by the three shapes below. The template and data are prepared before the loop, no
// partials are given, and throughput counts the bytes of output.
void RenderShape(benchmark::State& state, const std::string& tmpl, const std::string& json) {
  auto t = kav::TKavMustache::Parse(tmpl);
  kav::Variant data = kav::TDocVariant::NewJSON(json, kav::JSON_OPTIONS_FAST);
  size_t bytes = 0;
  for (auto _ : state) {
    kav::RawUTF8 out = t->Render(data);
    bytes = out.size();
    kav::bench::Keep(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}

void BM_RenderFlat(benchmark::State& state) {
  std::string tmpl, json = "{";
  // Template and data are built in step, so each of the 200 tags finds its value: {{v7}} prints
  // "value 7".
  for (int i = 0; i < 200; i++) {
    tmpl += "<b>{{v" + std::to_string(i) + "}}</b> text between values\n";
    json += (i ? ",\"v" : "\"v") + std::to_string(i) + "\":\"value " + std::to_string(i) + "\"";
  }
  RenderShape(state, tmpl, json + "}");
}
BENCHMARK(BM_RenderFlat);

void BM_RenderList10K(benchmark::State& state) {
  std::string json = "{\"items\":[";
  for (int i = 0; i < 10000; i++)
    json += std::string(i ? "," : "") + "{\"name\":\"n" + std::to_string(i) +
            "\",\"sub\":[{\"x\":1},{\"x\":2}]}";
  // The inverted -last sections print a separator after each item but the last, so the two values
  // of sub come out as "1,2" without a trailing comma.
  RenderShape(state,
              "{{#items}}{{-index}} {{name}}: {{#sub}}{{x}}{{^-last}},{{/-last}}{{/sub}}"
              "{{^-last}};{{/-last}}\n{{/items}}",
              json + "]}");
}
BENCHMARK(BM_RenderList10K)->Unit(benchmark::kMicrosecond);

void BM_RenderEscapeHeavy(benchmark::State& state) {
  std::string text;
  while (text.size() < 64 * 1024) text += "<a href=\"x&y\">\"quoted\" & <tag></a> ";
  // The text contains quotes, so it has to be quoted as JSON first. The double braces then make
  // the engine escape it for HTML, which is most of the work here.
  RenderShape(state, "{{t}}", "{\"t\":" + kav::QuoteJSONText(text) + "}");
}
BENCHMARK(BM_RenderEscapeHeavy)->Unit(benchmark::kMicrosecond);

void BM_PageThreads(benchmark::State& state) {
  // Static, so that all threads render the same parsed page and partials at the same time; the
  // data is shared too and only read.
  static auto page = kav::TKavMustache::Parse(PageTemplate);
  static auto partials = kav::TKavMustachePartials::CreateOwned({"row", RowTemplate});
  const kav::Variant& data = OurData();
  for (auto _ : state) kav::bench::Keep(page->Render(data, partials.get()));
}
BENCHMARK(BM_PageThreads)
    ->Threads(1)
    ->Threads(2)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_ParseContention(benchmark::State& state) {
  // All threads ask for the same text, so after the first parse this measures how the shared cache
  // copes with simultaneous look-ups.
  for (auto _ : state) kav::bench::Keep(kav::TKavMustache::Parse(PageTemplate));
}
BENCHMARK(BM_ParseContention)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
