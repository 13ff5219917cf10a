// Records from and to JSON: 100 000 sample records (a date, a name and a
// question) filled from a non-expanded JSON result through a TSQLTableJSON
// and FillPrepare/FillOne, and written back as an expanded JSON array with
// GetJSONValues; against RapidJSON parsing the same text in situ and
// assigning the same structs by hand, and writing them with its Writer.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <random>
#include <string>
#include <vector>

#include "bench/BenchRatio.h"
#include "core/KavJSONWriter.h"
#include "core/KavTextWriter.h"
#include "orm/TabrixRecord.h"
#include "orm/TabrixRecordProperties.h"
#include "orm/TabrixTable.h"

namespace kav {

class TSQLSampleRecord : public TSQLRecord {
  KAV_CLASS(TSQLSampleRecord, TSQLRecord, "SampleData")
 public:
  TModTime TimeD;
  RawUTF8 Name;
  RawUTF8 Question;
  // These names repeat the column headings that SourceJSON writes, apart from ID, which is not
  // declared here.
  KAV_PUBLISH(TimeD, Name, Question)
};

}  // namespace kav

namespace {

using namespace kav;

// Sizes both the source text and the output vectors, which are indexed by row and do not grow.
constexpr int RowCount = 100000;

// The same fields as a plain struct, for the peer.
struct TPlainSample {
  // The members stand in the order of the JSON columns, and PlainRecords relies on that order in
  // its braced initialiser.
  int64_t ID = 0;
  int64_t TimeD = 0;
  std::string Name;
  std::string Question;
};

const std::string& SourceJSON() {
  static const std::string json = [] {
    // The fixed seed gives the same sequence on each run, so timings of different runs refer to
    // the same text.
    std::mt19937_64 rng(2026);
    // Non-expanded layout: a single flat array holds the four column names, then the values row
    // after row without any nesting.
    std::string s = "{\"fieldCount\":4,\"rowCount\":" + std::to_string(RowCount) +
                    ",\"values\":[\"ID\",\"TimeD\",\"Name\",\"Question\"";
    const char* questions[] = {"What is the answer?", "Is it \"quoted\"?", "caf\xC3\xA9 ?",
                               "line\\nbreak", "A longer question about the life of records"};
    for (int i = 1; i <= RowCount; i++) {
      // IDs count up from 1, while TimeD varies within 100000 units above a fixed base.
      s += "," + std::to_string(i) + "," + std::to_string(135000000000 + int64_t(rng() % 100000));
      s += ",\"name" + std::to_string(rng() % 100000) + "\",\"" + questions[rng() % 5] + "\"";
    }
    s += "]}";
    return s;
  }();
  return json;
}

std::vector<std::unique_ptr<TSQLSampleRecord>>& Records() {
  static std::vector<std::unique_ptr<TSQLSampleRecord>> records = [] {
    std::vector<std::unique_ptr<TSQLSampleRecord>> r;
    // Declared before rec, so the table outlives the record that is filled from it.
    TSQLTableJSON table("", SourceJSON());
    TSQLSampleRecord rec;
    rec.FillPrepare(table);
    while (rec.FillOne()) {
      // The cursor rec is refilled for each row, so every row needs a record of its own to be
      // kept.
      auto copy = std::make_unique<TSQLSampleRecord>();
      copy->FillFrom(rec);
      r.push_back(std::move(copy));
    }
    return r;
  }();
  return records;
}

std::vector<TPlainSample>& PlainRecords() {
  static std::vector<TPlainSample> plain = [] {
    std::vector<TPlainSample> p;
    // Taken from Records() so that both writers serialise the same values.
    for (const auto& r : Records())
      p.push_back({r->ID().Value, r->TimeD.Value, r->Name, r->Question});
    return p;
  }();
  return plain;
}

void FillRecords_tabrix(benchmark::State& state) {
  const std::string& json = SourceJSON();
  // Made once before the timed loop, so constructing the records is not measured.
  std::vector<TSQLSampleRecord> out(RowCount);
  for (auto _ : state) {
    // Built inside the loop, so its construction from the text is part of the timing, like the
    // parse on the peer's side.
    TSQLTableJSON table("", json);
    TSQLSampleRecord cursor;
    cursor.FillPrepare(table);
    // Table rows count from 1 and the vector from 0: row 1 goes to out[0].
    for (int r = 1; r <= table.RowCount(); r++) cursor.FillRow(r, &out[size_t(r - 1)]);
    bench::Keep(out.back().Name);
  }
  // Throughput is given in bytes of source JSON, the same measure the peer uses.
  state.SetBytesProcessed(int64_t(state.iterations() * json.size()));
}
BENCHMARK(FillRecords_tabrix)->Name("FillRecords/tabrix")->Unit(benchmark::kMillisecond);

void FillRecords_rapidjson(benchmark::State& state) {
  const std::string& json = SourceJSON();
  std::vector<TPlainSample> out(RowCount);
  for (auto _ : state) {
    // In-situ parsing decodes strings inside its input, so each iteration needs a fresh copy,
    // whose cost is timed. The document's strings point into the copy, which must therefore
    // outlive doc.
    std::string copy = json;
    rapidjson::Document doc;
    doc.ParseInsitu(copy.data());
    const auto& values = doc["values"];
    int fields = doc["fieldCount"].GetInt();
    rapidjson::SizeType n = values.Size();
    // Starts after the headings. With four fields, row 0 takes values 4 to 7 and row 1 takes 8 to
    // 11. The test i + 3 < n makes sure a row's last value exists before it is read.
    for (rapidjson::SizeType i = rapidjson::SizeType(fields), row = 0; i + 3 < n;
         i += rapidjson::SizeType(fields), row++) {
      TPlainSample& s = out[row];
      s.ID = values[i].GetInt64();
      s.TimeD = values[i + 1].GetInt64();
      // Copies the characters out, because the buffer they lie in ends with the iteration.
      s.Name.assign(values[i + 2].GetString(), values[i + 2].GetStringLength());
      s.Question.assign(values[i + 3].GetString(), values[i + 3].GetStringLength());
    }
    bench::Keep(out.back().Name);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * json.size()));
}
BENCHMARK(FillRecords_rapidjson)->Name("FillRecords/rapidjson")->Unit(benchmark::kMillisecond);

void WriteRecords_tabrix(benchmark::State& state) {
  auto& records = Records();
  // The field selection is worked out once, before the clock runs.
  TSQLFieldBits fields = TSQLRecord::RecordPropsOf<TSQLSampleRecord>().SimpleFieldsBits[soSelect];
  size_t bytes = 0;
  for (auto _ : state) {
    auto W = TTextWriter::CreateOwnedStream(1 << 20);
    W->Add('[');
    for (const auto& r : records) {
      r->GetJSONValues(*W, true, true, fields);
      W->Add(',');
    }
    // Each record is followed by a comma, so the last one has to go before the bracket closes the
    // array.
    W->CancelLastComma();
    W->Add(']');
    // The result is taken out as a string of its own; the peer makes the same kind of copy from
    // its buffer.
    RawUTF8 text = W->Text();
    bytes = text.size();
    bench::Keep(text);
  }
  // The records do not change between iterations, so the size of the last text holds for all of
  // them.
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(WriteRecords_tabrix)->Name("WriteRecords/tabrix")->Unit(benchmark::kMillisecond);

void WriteRecords_rapidjson(benchmark::State& state) {
  auto& records = PlainRecords();
  size_t bytes = 0;
  for (auto _ : state) {
    // A new buffer per iteration, so its growth is part of the measured cost.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartArray();
    for (const TPlainSample& r : records) {
      w.StartObject();
      w.Key("RowID");
      w.Int64(r.ID);
      w.Key("TimeD");
      w.Int64(r.TimeD);
      w.Key("Name");
      // Passing the length saves the writer a search for the terminating zero.
      w.String(r.Name.data(), rapidjson::SizeType(r.Name.size()));
      w.Key("Question");
      w.String(r.Question.data(), rapidjson::SizeType(r.Question.size()));
      w.EndObject();
    }
    w.EndArray();
    std::string text(buffer.GetString(), buffer.GetSize());
    bytes = text.size();
    bench::Keep(text);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(WriteRecords_rapidjson)->Name("WriteRecords/rapidjson")->Unit(benchmark::kMillisecond);

}  // namespace
