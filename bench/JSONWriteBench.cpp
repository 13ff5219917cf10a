// Writing a 100 000-row result of mixed columns as JSON (array of objects):
// TJSONWriter against RapidJSON's Writer<StringBuffer> on the same rows.
// Also JSON string escaping alone, on pure ASCII, on text with about 10% of
// bytes to escape and on UTF-8 heavy text (an array of 10 000 strings).
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchRatio.h"
#include "core/KavJSONSerializer.h"
#include "core/KavJSONWriter.h"

namespace {

// The same rows feed both writers. Members stand in the order of ColumnNames, and both benchmarks
// write them in that order.
struct TRow {
  int64_t ID;
  int32_t Quantity;
  double Price;  // two decimals
  double Ratio;  // full precision
  std::string Name;
  std::string Comment;  // quotes, backslashes, new lines, UTF-8
  double Created;       // TDateTime
  bool Active;
};

const std::vector<TRow>& Rows() {
  static const std::vector<TRow> rows = [] {
    // A fixed seed gives the same rows in each run, so times and output sizes can be compared
    // between runs. Adding or moving a draw changes all the data after it.
    std::mt19937_64 rng(2026);
    std::vector<TRow> r(100000);
    const char* names[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf"};
    const char* comments[] = {"plain comment text",       "said \"hello\" twice",
                              "path C:\\temp\\file",      "line one\nline two",
                              "caf\xC3\xA9 cr\xC3\xA8me", "tab\tseparated\tvalues"};
    for (size_t i = 0; i < r.size(); i++) {
      TRow& row = r[i];
      row.ID = int64_t(i + 1);
      // The range is -5000 to 94999, so some quantities carry a minus sign.
      row.Quantity = int32_t(rng() % 100000) - 5000;
      row.Price = double(rng() % 10000000) / 100.0;
      // The quotient lies from 0 up to but not including 1 and usually needs many digits, where a
      // price has at most two decimals.
      row.Ratio = double(rng() % 1000000007) / 1000000007.0;
      row.Name = std::string(names[rng() % 7]) + std::to_string(rng() % 1000);
      row.Comment = comments[rng() % 6];
      // Day 40000 is 2009-07-06. The time part is a whole number of seconds, so no precision is
      // lost by text that stops at seconds.
      row.Created = 40000.0 + double(rng() % 5000) + double(rng() % 86400) / 86400.0;
      row.Active = rng() & 1;
    }
    return r;
  }();
  return rows;
}

// The position in this list is the index given to AddColumnName, so reordering it would attach
// names to the wrong values.
const char* const ColumnNames[] = {"ID",   "Quantity", "Price",   "Ratio",
                                   "Name", "Comment",  "Created", "Active"};

// ISO 8601 text of a date-time, for the peer (which has no date type).
size_t IsoDateTime(char* d, double v) {
  int64_t days = int64_t(v);
  // The day fraction is rounded to milliseconds before it is cut to seconds. Otherwise a fraction
  // stored just below a whole second would lose that second. For 40000.5 this gives 43200000 ms,
  // then 43200 s, which prints as 12:00:00.
  int64_t secs = std::llround((v - double(days)) * 86400000.0) / 1000;
  // Moves the day count from the TDateTime epoch to 1970 and then to 1 March of year 0. Starting
  // years in March puts the leap day last, so month lengths follow one formula. Day 40000 becomes
  // 733899.
  int64_t z = days - 25569 + 719468;
  // Splits the days into 400-year cycles of 146097 days. The correction for negative values makes
  // the division round down. 733899 gives era 5 with 3414 days left.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = unsigned(z - era * 146097);
  // The terms remove the leap days counted so far, so that dividing by 365 gives the year of the
  // cycle: (3414 - 2) / 365 = 9. The day of that year is then 3414 - 3287 = 127.
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. Day 127 gives mp = 637 / 153 = 4 and day = 127 - 122 + 1 = 6, so
  // the month is July.
  unsigned mp = (5 * doy + 2) / 153;
  unsigned day = doy - (153 * mp + 2) / 5 + 1;
  unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, hence the added one. The example
  // needs none: 9 + 5 * 400 = 2009.
  unsigned year = unsigned(int64_t(yoe) + era * 400 + (month <= 2));
  // Writes exactly two digits and needs x below 100, which is why the year is written as two
  // halves.
  auto two = [](char* p, unsigned x) {
    p[0] = char('0' + x / 10);
    p[1] = char('0' + x % 10);
  };
  two(d, year / 100);
  two(d + 2, year % 100);
  d[4] = '-';
  two(d + 5, month);
  d[7] = '-';
  two(d + 8, day);
  d[10] = 'T';
  two(d + 11, unsigned(secs / 3600));
  d[13] = ':';
  two(d + 14, unsigned(secs / 60 % 60));
  d[16] = ':';
  two(d + 17, unsigned(secs % 60));
  // The length is fixed and no terminator is written, so callers must pass the length on.
  return 19;
}

void BM_Tabrix(benchmark::State& state) {
  const auto& rows = Rows();
  size_t bytes = 0;
  for (auto _ : state) {
    kav::TJSONWriter w(nullptr, true, false);
    // The names have to be in place before AddColumns, and AddColumnName then refers to them by
    // index.
    w.ColNames.assign(std::begin(ColumnNames), std::end(ColumnNames));
    w.AddColumns();
    w.Add('[');
    for (const TRow& r : rows) {
      w.Add('{');
      // No quotes or colon are written here for a name, so AddColumnName has to supply them along
      // with it.
      w.AddColumnName(0);
      w.Add(r.ID);
      w.Add(',');
      w.AddColumnName(1);
      w.Add(r.Quantity);
      w.Add(',');
      w.AddColumnName(2);
      w.AddDouble(r.Price);
      w.Add(',');
      w.AddColumnName(3);
      w.AddDouble(r.Ratio);
      w.Add(',');
      w.AddColumnName(4);
      w.Add('"');
      // AddJSONEscape writes only the content of the string, so the quotes are added around it by
      // hand.
      w.AddJSONEscape(r.Name);
      w.Add('"', ',');
      w.AddColumnName(5);
      w.Add('"');
      w.AddJSONEscape(r.Comment);
      w.Add('"', ',');
      w.AddColumnName(6);
      // The date-time takes its quote character as an argument, so unlike the strings it has no
      // quotes added around it.
      w.AddDateTime(kav::TDateTime(r.Created), 'T', '"');
      w.Add(',');
      w.AddColumnName(7);
      w.Add(r.Active);
      w.Add('}', ',');
    }
    // At this point the array is still open and the last row has left a comma behind it; finishing
    // the text is left to this call.
    w.EndJSONObject(0, int64_t(rows.size()));
    std::string text = w.Text();
    // Each pass writes the same rows, so the size of the last text times the number of iterations
    // is the total written.
    bytes = text.size();
    kav::bench::Keep(text);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
  // The counter holds the rows of one pass; the flag makes the library multiply it by the
  // iterations and divide by the time.
  state.counters["rows/s"] =
      benchmark::Counter(double(rows.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_RapidJSON(benchmark::State& state) {
  const auto& rows = Rows();
  size_t bytes = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.StartArray();
    char date[32];
    for (const TRow& r : rows) {
      w.StartObject();
      // Key lengths are given as constants to spare the peer a strlen per name. They must be
      // corrected with any change of a name.
      w.Key("ID", 2);
      w.Int64(r.ID);
      w.Key("Quantity", 8);
      w.Int(r.Quantity);
      w.Key("Price", 5);
      w.Double(r.Price);
      w.Key("Ratio", 5);
      w.Double(r.Ratio);
      w.Key("Name", 4);
      w.String(r.Name.data(), rapidjson::SizeType(r.Name.size()));
      w.Key("Comment", 7);
      w.String(r.Comment.data(), rapidjson::SizeType(r.Comment.size()));
      w.Key("Created", 7);
      // IsoDateTime fills date while the arguments are evaluated, before String reads it. The
      // writer copies the text at once, so one buffer serves all rows.
      w.String(date, rapidjson::SizeType(IsoDateTime(date, r.Created)));
      w.Key("Active", 6);
      w.Bool(r.Active);
      w.EndObject();
    }
    w.EndArray();
    // The new line goes directly to the buffer, since it is not a JSON value the writer could
    // emit.
    sb.Put('\n');
    // The result is copied to a std::string because our side also ends by producing one.
    std::string text(sb.GetString(), sb.GetSize());
    bytes = text.size();
    kav::bench::Keep(text);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
  state.counters["rows/s"] =
      benchmark::Counter(double(rows.size()), benchmark::Counter::kIsIterationInvariantRate);
}

// 10 000 strings of 20 to 200 bytes of the given flavour.
const std::vector<std::string>& EscapeTexts(int flavour) {
  // Each flavour, 0 to 2, has its own list, filled on first use. Nothing guards the filling, so
  // the first call for a flavour must not be made from several threads.
  static std::vector<std::string> texts[3];
  std::vector<std::string>& t = texts[flavour];
  if (t.empty()) {
    std::mt19937 rng(unsigned(flavour) + 1);
    const char* ascii = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJ0123456789.,;:-_/()";
    const char* escapes = "\"\\\n\t\r\x01";
    const char* utf8[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xD0\xB6"};
    for (int i = 0; i < 10000; i++) {
      std::string s;
      // The target length is 20 to 200 bytes. A multi-byte character is added whole, so a text can
      // exceed its target by up to three bytes but is never cut inside a character.
      size_t len = 20 + rng() % 181;
      while (s.size() < len) {
        // One pick in ten is an escape in flavour 1. In flavour 2 half of the picks are multi-byte
        // characters of two to four bytes, so they make up more than half of the bytes.
        unsigned r = rng() % 10;
        if (flavour == 1 && r == 0)
          s += escapes[rng() % 6];
        else if (flavour == 2 && r < 5)
          s += utf8[rng() % 4];
        else
          s += ascii[rng() % 56];
      }
      t.push_back(std::move(s));
    }
  }
  return t;
}

// The flavour is a template argument so that each kind of text can be registered as a benchmark of
// its own.
template <int Flavour>
void BM_EscapeTabrix(benchmark::State& state) {
  const auto& texts = EscapeTexts(Flavour);
  size_t bytes = 0;
  // Throughput is measured on the unescaped input, which is the same for both sides, and not on
  // the output as in the row benchmarks.
  for (const std::string& s : texts) bytes += s.size();
  for (auto _ : state) {
    // The writer is created in each pass, as the peer creates its StringBuffer, so both include
    // the cost of allocation.
    auto w = kav::TTextWriter::CreateOwnedStream(65536);
    w->Add('[');
    for (const std::string& s : texts) {
      w->Add('"');
      w->AddJSONEscape(s);
      w->Add('"', ',');
    }
    // Each string was followed by a comma, and the last one must go before the bracket to leave
    // valid JSON.
    w->CancelLastComma();
    w->Add(']');
    std::string text = w->Text();
    kav::bench::Keep(text);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}

template <int Flavour>
void BM_EscapeRapidJSON(benchmark::State& state) {
  const auto& texts = EscapeTexts(Flavour);
  size_t bytes = 0;
  for (const std::string& s : texts) bytes += s.size();
  for (auto _ : state) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.StartArray();
    // The peer's writer adds quotes and commas itself, so one call does what takes three on our
    // side.
    for (const std::string& s : texts) w.String(s.data(), rapidjson::SizeType(s.size()));
    w.EndArray();
    std::string text(sb.GetString(), sb.GetSize());
    kav::bench::Keep(text);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}

// A 10-property object: descriptor-driven WriteObject against the same
// JSON written by hand with RapidJSON.
class TBenchPerson : public kav::TPersistent {
  KAV_CLASS(TBenchPerson, kav::TPersistent, "JSONWriteBench")
 public:
  kav::RawUTF8 FirstName = "John";
  // The double quotes make this value need escaping, unlike the other strings.
  kav::RawUTF8 LastName = "O'Reilly \"Jr\"";
  int32_t Age = 42;
  int64_t Account = 1234567890123;
  double Height = 1.83;
  double Score = 0.7071067811865476;
  bool Active = true;
  kav::RawUTF8 City = "Paris";
  kav::RawUTF8 Email = "john@example.com";
  int32_t Visits = 17;
  // WriteObject works from what is published here, so this list must keep matching the keys
  // written by hand in BM_ObjectRapidJSON.
  KAV_PUBLISH(FirstName, LastName, Age, Account, Height, Score, Active, City, Email, Visits)
};

void BM_ObjectTabrix(benchmark::State& state) {
  TBenchPerson p;
  auto w = kav::TJSONSerializer::CreateOwnedStream();
  for (auto _ : state) {
    // The writer is reused, and dropping the previous text keeps it from growing with each pass.
    // The peer does the same with sb.Clear().
    w->CancelAll();
    w->WriteObject(&p, 0);
    // Only the size is taken, on both sides, so no copy to a string is timed here.
    kav::bench::Keep(w->PendingBytes());
  }
}

void BM_ObjectRapidJSON(benchmark::State& state) {
  TBenchPerson p;
  rapidjson::StringBuffer sb;
  for (auto _ : state) {
    sb.Clear();
    // A RapidJSON writer is finished once its root value is complete, so each object gets a new
    // one over the reused buffer.
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.StartObject();
    w.Key("FirstName");
    w.String(p.FirstName.data(), rapidjson::SizeType(p.FirstName.size()));
    w.Key("LastName");
    w.String(p.LastName.data(), rapidjson::SizeType(p.LastName.size()));
    w.Key("Age");
    w.Int(p.Age);
    w.Key("Account");
    w.Int64(p.Account);
    w.Key("Height");
    w.Double(p.Height);
    w.Key("Score");
    w.Double(p.Score);
    w.Key("Active");
    w.Bool(p.Active);
    w.Key("City");
    w.String(p.City.data(), rapidjson::SizeType(p.City.size()));
    w.Key("Email");
    w.String(p.Email.data(), rapidjson::SizeType(p.Email.size()));
    w.Key("Visits");
    w.Int(p.Visits);
    w.EndObject();
    kav::bench::Keep(sb.GetSize());
  }
}

}  // namespace

BENCHMARK(BM_ObjectTabrix)->Name("json_write_object/tabrix");
BENCHMARK(BM_ObjectRapidJSON)->Name("json_write_object/rapidjson");
// The template argument must agree with the name: 0 is plain ASCII, 1 has escapes and 2 is rich in
// UTF-8.
BENCHMARK(BM_EscapeTabrix<0>)->Name("json_escape_ascii/tabrix");
BENCHMARK(BM_EscapeRapidJSON<0>)->Name("json_escape_ascii/rapidjson");
BENCHMARK(BM_EscapeTabrix<1>)->Name("json_escape_10pct/tabrix");
BENCHMARK(BM_EscapeRapidJSON<1>)->Name("json_escape_10pct/rapidjson");
BENCHMARK(BM_EscapeTabrix<2>)->Name("json_escape_utf8/tabrix");
BENCHMARK(BM_EscapeRapidJSON<2>)->Name("json_escape_utf8/rapidjson");
BENCHMARK(BM_Tabrix)->Name("json_write_100k_rows/tabrix")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJSON)->Name("json_write_100k_rows/rapidjson")->Unit(benchmark::kMillisecond);
