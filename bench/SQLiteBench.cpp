// The SQLite wrapper and the SQLite-backed REST server's engine against the
// raw sqlite3 C API on the same schema in the same run: 100 000 inserts in
// one transaction (statements of the wrapper, then JSON bodies through the
// server), 100 000 reads by ID written as JSON (wrapper, then the server's
// fetch), a whole-table export to JSON, and ORDER BY under the framework's
// SYSTEMNOCASE collation against the built-in NOCASE.
//
// Both sides use an in-memory database with the library's default pragmas,
// so the numbers measure the code paths, not the disk.
#include <sqlite3.h>

#include <string>

#include "bench/BenchRatio.h"
#include "core/KavFormat.h"
#include "core/KavJSONWriter.h"
#include "storage/KavSQLite3.h"
#include "storage/TabrixSQLite3Server.h"

namespace {

using namespace kav;

constexpr int Rows = 100000;
// An INTEGER PRIMARY KEY is SQLite's rowid under another name. Insert leaves ID out, so SQLite
// numbers the rows from 1 to Rows, and Select finds them by RowID.
constexpr const char* Schema =
    "CREATE TABLE SampleRecord(ID INTEGER PRIMARY KEY, Time INTEGER, Name TEXT, Question TEXT);";
constexpr const char* Insert = "INSERT INTO SampleRecord(Time,Name,Question) VALUES(?,?,?);";
constexpr const char* Select = "SELECT ID,Time,Name,Question FROM SampleRecord WHERE RowID=?;";

// 7919 shares no factor with 100000, so the names are all different but out of order, which gives
// ORDER BY real sorting to do: 1 gives "Name 7919", and 13 gives 102947 % 100000, "Name 2947". The
// largest product, about 792 million, still fits a 32-bit int.
RawUTF8 NameOf(int i) { return "Name " + std::to_string((i * 7919) % Rows); }

// Serves both as the timed body of the raw insert benchmark and as the untimed loader of the
// others. The database must not have the table yet, since Schema creates it.
void FillRaw(sqlite3* db) {
  sqlite3_exec(db, Schema, nullptr, nullptr, nullptr);
  // Without an explicit transaction, SQLite would commit after every single insert.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st;
  sqlite3_prepare_v2(db, Insert, -1, &st, nullptr);
  for (int i = 0; i < Rows; i++) {
    RawUTF8 name = NameOf(i);
    // Time starts at 0 while the IDs start at 1, so the row with ID 5 has Time 4.
    sqlite3_bind_int64(st, 1, i);
    // name ends with the iteration, so SQLite gets its own copy; the literal below lives as long
    // as the program and needs none.
    sqlite3_bind_text(st, 2, name.data(), int(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, "What is the question?", -1, SQLITE_STATIC);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  // The statement must be finalised before the caller closes the database, because sqlite3_close
  // refuses while one is open.
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

void BM_InsertTabrix(benchmark::State& state) {
  for (auto _ : state) {
    // A new database for each iteration, so opening it and creating the table are timed, as they
    // are in BM_InsertRaw.
    TSQLDatabase db(":memory:");
    db.Execute(Schema);
    TSQLStatementCached cache;
    cache.Init(db.DB());
    db.TransactionBegin();
    for (int i = 0; i < Rows; i++) {
      // Taken and released for every row, so the cost of the lock is part of the per-row figure.
      TSQLDatabaseLock lock(db, Insert);
      // Asks the cache by SQL text for each row, so the look-up is measured along with the insert.
      TSQLRequest& r = cache.Prepare(Insert);
      RawUTF8 name = NameOf(i);
      r.Bind(1, int64_t(i));
      r.BindText(2, name);
      r.BindText(3, "What is the question?");
      r.Execute();
      // Leaves the shared statement ready for the next row that gets it from the cache.
      r.Reset();
    }
    db.Commit();
  }
  // Counts rows and not iterations, so the rate reads as rows per second.
  state.SetItemsProcessed(state.iterations() * Rows);
}
BENCHMARK(BM_InsertTabrix)->Name("insert_100k_one_transaction/tabrix")->Unit(benchmark::kMillisecond);

void BM_InsertRaw(benchmark::State& state) {
  for (auto _ : state) {
    sqlite3* db;
    sqlite3_open(":memory:", &db);
    FillRaw(db);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * Rows);
}
BENCHMARK(BM_InsertRaw)->Name("insert_100k_one_transaction/sqlite3")->Unit(benchmark::kMillisecond);

void BM_ReadByIDTabrix(benchmark::State& state) {
  TSQLDatabase db(":memory:");
  // Loads through the raw handle, outside the timed loop, so both sides read the same rows.
  FillRaw(db.DB());
  TSQLStatementCached cache;
  cache.Init(db.DB());
  size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 1; i <= Rows; i++) {
      TSQLDatabaseLock lock(db, Select);
      TSQLRequest& r = cache.Prepare(Select);
      r.Bind(1, int64_t(i));
      // Writer and result string are made anew for each row, like the peer's json string.
      TJSONWriter w(nullptr, 512, true, true);
      r.ExecuteToJSON(w);
      RawUTF8 json;
      w.SetText(json);
      bytes += json.size();
      r.Reset();
    }
  }
  // Using the total keeps the compiler from dropping the work that produced it.
  kav::bench::Keep(bytes);
  state.SetItemsProcessed(state.iterations() * Rows);
}
BENCHMARK(BM_ReadByIDTabrix)->Name("read_by_id_100k_json/tabrix")->Unit(benchmark::kMillisecond);

// The peer writes the same JSON object by hand from the columns.
void AppendEscaped(std::string& out, const unsigned char* text, int len) {
  // Only quotes and backslashes are escaped, so a"b becomes a\"b. Control characters would pass
  // through unchanged; the names and the question from FillRaw contain none.
  out += '"';
  for (int i = 0; i < len; i++) {
    char c = char(text[i]);
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// Columns are read by position, so any SELECT used with this must list ID, Time, Name and Question
// in that order.
void AppendRow(std::string& json, sqlite3_stmt* st) {
  json += "{\"ID\":" + std::to_string(sqlite3_column_int64(st, 0));
  json += ",\"Time\":" + std::to_string(sqlite3_column_int64(st, 1));
  json += ",\"Name\":";
  AppendEscaped(json, sqlite3_column_text(st, 2), sqlite3_column_bytes(st, 2));
  json += ",\"Question\":";
  AppendEscaped(json, sqlite3_column_text(st, 3), sqlite3_column_bytes(st, 3));
  json += "}";
}

void BM_ReadByIDRaw(benchmark::State& state) {
  sqlite3* db;
  sqlite3_open(":memory:", &db);
  FillRaw(db);
  sqlite3_stmt* st;
  sqlite3_prepare_v2(db, Select, -1, &st, nullptr);
  size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 1; i <= Rows; i++) {
      sqlite3_bind_int64(st, 1, i);
      std::string json = "[";
      // RowID is unique, so there is at most one row; the second step then reports the end.
      while (sqlite3_step(st) == SQLITE_ROW) {
        AppendRow(json, st);
      }
      json += "]\n";
      bytes += json.size();
      sqlite3_reset(st);
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  kav::bench::Keep(bytes);
  state.SetItemsProcessed(state.iterations() * Rows);
}
BENCHMARK(BM_ReadByIDRaw)->Name("read_by_id_100k_json/sqlite3")->Unit(benchmark::kMillisecond);

void BM_ExportTabrix(benchmark::State& state) {
  TSQLDatabase db(":memory:");
  FillRaw(db.DB());
  size_t bytes = 0;
  for (auto _ : state) {
    // A new request each time, so preparing the statement is timed, as it is in BM_ExportRaw.
    TSQLRequest r;
    bytes += r.ExecuteJSON(db.DB(), "SELECT ID,Time,Name,Question FROM SampleRecord", true).size();
  }
  kav::bench::Keep(bytes);
  state.SetItemsProcessed(state.iterations() * Rows);
}
BENCHMARK(BM_ExportTabrix)->Name("export_100k_rows_json/tabrix")->Unit(benchmark::kMillisecond);

void BM_ExportRaw(benchmark::State& state) {
  sqlite3* db;
  sqlite3_open(":memory:", &db);
  FillRaw(db);
  size_t bytes = 0;
  for (auto _ : state) {
    sqlite3_stmt* st;
    sqlite3_prepare_v2(db, "SELECT ID,Time,Name,Question FROM SampleRecord", -1, &st, nullptr);
    std::string json = "[";
    while (sqlite3_step(st) == SQLITE_ROW) {
      AppendRow(json, st);
      json += ',';
    }
    // Each row leaves a comma behind it, and the last one is overwritten by the closing bracket.
    // This relies on at least one row, as otherwise the opening bracket would be replaced.
    json.back() = ']';
    json += '\n';
    sqlite3_finalize(st);
    bytes += json.size();
  }
  sqlite3_close(db);
  kav::bench::Keep(bytes);
  state.SetItemsProcessed(state.iterations() * Rows);
}
BENCHMARK(BM_ExportRaw)->Name("export_100k_rows_json/sqlite3")->Unit(benchmark::kMillisecond);

// Both collations run through the same wrapper over the same rows, so the difference between the
// two results comes from the comparison.
void OrderBy(benchmark::State& state, const char* sql) {
  TSQLDatabase db(":memory:");
  FillRaw(db.DB());
  for (auto _ : state) {
    std::vector<RawUTF8> names;
    db.Execute(sql, names);
    kav::bench::Keep(names.size());
  }
}
// The server's engine, as the REST dispatch reaches it.
class BenchModel : public ISQLRestServerModel {
 public:
  std::string_view Root() const override { return "root"; }
  int GetTableIndex(std::string_view Name) const override {
    // The only table has index 0, the index the benchmarks pass to EngineAdd and EngineFetch; -1
    // means not found.
    return SameIdentifier(Name, "SampleRecord") ? 0 : -1;
  }
  int TablesCount() const override { return 1; }
  std::string_view TableName(int) const override { return "SampleRecord"; }
  const TClassInfo* TableClass(int) const override { return nullptr; }
};

void BM_ServerInsert(benchmark::State& state) {
  BenchModel model;
  // The bodies a client would send, made before the clock runs.
  std::vector<RawUTF8> bodies;
  bodies.reserve(Rows);
  for (int i = 0; i < Rows; i++)
    bodies.push_back("{\"Time\":" + std::to_string(i) + ",\"Name\":\"" + NameOf(i) +
                     "\",\"Question\":\"What is the question?\"}");
  for (auto _ : state) {
    // A new server for each iteration, so the inserts always start with an empty table.
    TSQLRestServerDB server(&model);
    server.DB().Execute(Schema);
    // The second argument is given again to Commit, which ends this transaction.
    server.TransactionBegin(0, 1);
    for (const RawUTF8& body : bodies) server.EngineAdd(0, body);
    server.Commit(1);
  }
  state.SetItemsProcessed(state.iterations() * Rows);
}
BENCHMARK(BM_ServerInsert)->Name("orm_insert_100k_one_transaction/tabrix")->Unit(benchmark::kMillisecond);
// The raw benchmarks are registered a second time under the orm_ names, so each server result has
// its peer beside it.
BENCHMARK(BM_InsertRaw)->Name("orm_insert_100k_one_transaction/sqlite3")->Unit(benchmark::kMillisecond);

void BM_ServerFetch(benchmark::State& state) {
  BenchModel model;
  TSQLRestServerDB server(&model);
  // Fills the table directly through the SQLite handle, bypassing the server's own insert path.
  FillRaw(server.DB().DB());
  size_t bytes = 0;
  for (auto _ : state) {
    // Each read once per round: the JSON cache answers nothing twice.
    server.FlushInternalDBCache();
    // IDs start at 1, as SQLite assigned them in FillRaw.
    for (int i = 1; i <= Rows; i++) bytes += server.EngineFetch(0, TID(i)).size();
  }
  kav::bench::Keep(bytes);
  state.SetItemsProcessed(state.iterations() * Rows);
}
BENCHMARK(BM_ServerFetch)->Name("orm_read_by_id_100k/tabrix")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadByIDRaw)->Name("orm_read_by_id_100k/sqlite3")->Unit(benchmark::kMillisecond);

void BM_OrderSystemNoCase(benchmark::State& state) {
  // SYSTEMNOCASE is not built into SQLite, so this query needs a connection on which it is
  // registered; OrderBy opens its database through TSQLDatabase.
  OrderBy(state, "SELECT Name FROM SampleRecord ORDER BY Name COLLATE SYSTEMNOCASE");
}
BENCHMARK(BM_OrderSystemNoCase)->Name("order_by_name_nocase/tabrix")->Unit(benchmark::kMillisecond);
void BM_OrderNoCase(benchmark::State& state) {
  // NOCASE is SQLite's own collation and folds only the 26 ASCII letters.
  OrderBy(state, "SELECT Name FROM SampleRecord ORDER BY Name COLLATE NOCASE");
}
BENCHMARK(BM_OrderNoCase)->Name("order_by_name_nocase/sqlite3")->Unit(benchmark::kMillisecond);

}  // namespace
