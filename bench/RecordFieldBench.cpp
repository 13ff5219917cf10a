// One record field through SQLite, per field kind: the field's value bound to
// a prepared "SELECT ?", the statement stepped, and the column read back into
// the record. The tabrix side goes through the field's descriptor
// (GetFieldSQLVar, then SetFieldSQLVar from the column), the peer binds and
// reads the C++ member with the raw sqlite3 C API, doing the same storage
// work (dates as ISO 8601 text, currency as a double). Both use one
// in-memory database, so the numbers are the per-field costs of the
// descriptors on top of SQLite's own. The "allocs" counter is the heap
// allocations per field (a counting operator new).
//
// Also the model's table look-up by name for 1, 16 and 256 tables.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>
#include <string>
#include <vector>

#include "bench/BenchRatio.h"
#include "core/KavDateTime.h"
#include "orm/TabrixModel.h"
#include "orm/TabrixPropInfo.h"
#include "orm/TabrixRecord.h"
#include "orm/TabrixRecordProperties.h"

namespace {
// Thread-local, so the counter needs no atomics. A benchmark takes the difference of two readings
// on its own thread, so only that thread's allocations show up in the result.
thread_local uint64_t tAllocations = 0;
}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// A request for zero bytes becomes one byte, because malloc(0) may return null while operator new
// must return a usable pointer or throw.
void* operator new(size_t size) {
  ++tAllocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the scalar form, so an array allocation is counted once.
void* operator new[](size_t size) { return operator new(size); }
// Memory comes from malloc in both forms of new, so each form of delete has to hand it to free.
// The sized forms ignore the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace kav {

class TSQLFieldBench : public TSQLRecord {
  KAV_CLASS(TSQLFieldBench, TSQLRecord, "Bench")
 public:
  RawUTF8 Text;
  int64_t Number = 0;
  double Ratio = 0;
  TDateTime Moment = 0;
  Currency Amount;
  TSQLRawBlob Data;
  // FieldThroughDescriptor looks fields up by these names, so the string literals in the BM_
  // functions below must match this list.
  KAV_PUBLISH(Text, Number, Ratio, Moment, Amount, Data)
};

}  // namespace kav

namespace {

using namespace kav;

// The statement both sides use; one connection for the whole run.
sqlite3_stmt* Statement() {
  // Opened and prepared on the first call, then kept until the process ends. Each benchmark
  // rebinds this one statement, so each must leave it reset for the next.
  static sqlite3_stmt* st = [] {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT ?", -1, &s, nullptr);
    return s;
  }();
  return st;
}

// Binds the variable to parameter 1 (SQLite counts parameters from 1, but columns from 0). Text
// and blobs are bound without a copy, so the memory v points to must stay unchanged until the
// statement has been stepped and its column read.
void BindVar(sqlite3_stmt* st, const TSQLVar& v) {
  switch (v.VType) {
    case ftInt64:
      sqlite3_bind_int64(st, 1, v.VInt64);
      break;
    case ftDouble:
      sqlite3_bind_double(st, 1, v.VDouble);
      break;
    case ftCurrency:
      // The raw value counts ten-thousandths: 12345678 is bound as 1234.5678.
      sqlite3_bind_double(st, 1, double(v.VCurrency) / 10000);
      break;
    case ftDate: {
      char iso[MaxIso8601Chars + 1];
      size_t len = DateTimeToIso8601(iso, v.VDateTime);
      // SQLITE_TRANSIENT makes SQLite take its own copy. This is required here, since iso goes out
      // of scope at the end of the case, before the caller steps the statement.
      sqlite3_bind_text(st, 1, iso, int(len), SQLITE_TRANSIENT);
      break;
    }
    case ftUTF8:
      // A length of -1 makes SQLite measure the text up to its terminating zero, so VText must be
      // zero-terminated.
      sqlite3_bind_text(st, 1, v.VText, -1, SQLITE_STATIC);
      break;
    case ftBlob:
      sqlite3_bind_blob(st, 1, v.VBlob, int(v.VBlobLen), SQLITE_STATIC);
      break;
    default:
      sqlite3_bind_null(st, 1);
  }
}

// The type is chosen by the storage class SQLite reports, not by the field. A date therefore comes
// back as ftUTF8 and a currency as ftDouble, and SetFieldSQLVar receives them in that form. Text
// and blob pointers are borrowed from the statement and end with its next step or reset.
TSQLVar ColumnVar(sqlite3_stmt* st) {
  TSQLVar v;
  switch (sqlite3_column_type(st, 0)) {
    case SQLITE_INTEGER:
      v.VType = ftInt64;
      v.VInt64 = sqlite3_column_int64(st, 0);
      break;
    case SQLITE_FLOAT:
      v.VType = ftDouble;
      v.VDouble = sqlite3_column_double(st, 0);
      break;
    case SQLITE_TEXT:
      v.VType = ftUTF8;
      v.VText = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      break;
    case SQLITE_BLOB:
      v.VType = ftBlob;
      // The pointer is fetched before the length, the order SQLite advises. A zero-length blob
      // gives a null pointer with length 0.
      v.VBlob = sqlite3_column_blob(st, 0);
      v.VBlobLen = uint32_t(sqlite3_column_bytes(st, 0));
      break;
    // SQL NULL leaves v as its constructor made it.
    default:
      break;
  }
  return v;
}

// One record shared by both sides and never deleted. The benchmarks write the value they read back
// into it, so a field that did not survive the round trip would change the input of the next
// iteration.
TSQLFieldBench& Sample() {
  static TSQLFieldBench* r = [] {
    auto* s = new TSQLFieldBench;
    s->Text = "A sample text of some forty bytes, or so";
    s->Number = 1234567890123;
    s->Ratio = 3.14159265358979;
    s->Moment = TDateTime(46012.5);
    // Raw 12345678 stands for 1234.5678, so all four decimals take part in the conversion to
    // double and back.
    s->Amount = Currency::FromRaw(12345678);
    s->Data = TSQLRawBlob(std::string(64, '\x5a'));
    return s;
  }();
  return *r;
}

void FieldThroughDescriptor(benchmark::State& state, const char* aField) {
  TSQLFieldBench& rec = Sample();
  // The descriptor is found once, outside the timed loop. aField must name a published field, as
  // the result is used without a check.
  const TSQLPropInfo* f = rec.RecordProps().Fields().ByName(aField);
  sqlite3_stmt* st = Statement();
  // Lives outside the loop, so it is still there when the statement is stepped, in case the
  // variable points into it.
  RawByteString temp;
  // Read after the setup above, so creating the sample record and the statement is not charged to
  // the field.
  const uint64_t before = tAllocations;
  for (auto _ : state) {
    TSQLVar v;
    f->GetFieldSQLVar(&rec, v, temp);
    BindVar(st, v);
    sqlite3_step(st);
    // The column has to be stored before the reset below, which ends the life of the text and blob
    // pointers in the variable.
    f->SetFieldSQLVar(&rec, ColumnVar(st));
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the next
    // iteration depends on this.
    sqlite3_reset(st);
  }
  // kAvgIterations divides the total by the number of iterations: 2000 allocations in 1000
  // iterations show as 2.
  state.counters["allocs"] =
      benchmark::Counter(double(tAllocations - before), benchmark::Counter::kAvgIterations);
}

// The peer: the member itself through the C API.
template <class Bind, class Read>
void FieldThroughCAPI(benchmark::State& state, Bind bind, Read read) {
  // Bind and Read are template parameters, so the compiler can inline the lambdas and the peer
  // pays for no indirect call. The loop keeps the order of FieldThroughDescriptor: bind, step,
  // read, reset.
  TSQLFieldBench& rec = Sample();
  sqlite3_stmt* st = Statement();
  const uint64_t before = tAllocations;
  for (auto _ : state) {
    bind(st, rec);
    sqlite3_step(st);
    read(st, rec);
    sqlite3_reset(st);
  }
  state.counters["allocs"] =
      benchmark::Counter(double(tAllocations - before), benchmark::Counter::kAvgIterations);
}

void BM_TextTabrix(benchmark::State& s) { FieldThroughDescriptor(s, "Text"); }
void BM_TextRaw(benchmark::State& s) {
  FieldThroughCAPI(
      s,
      [](sqlite3_stmt* st, TSQLFieldBench& r) {
        // The length is passed, so SQLite need not search for the terminating zero as it does in
        // BindVar.
        sqlite3_bind_text(st, 1, r.Text.data(), int(r.Text.size()), SQLITE_STATIC);
      },
      [](sqlite3_stmt* st, TSQLFieldBench& r) {
        r.Text.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                      size_t(sqlite3_column_bytes(st, 0)));
      });
}
BENCHMARK(BM_TextTabrix)->Name("record_field_utf8/tabrix");
BENCHMARK(BM_TextRaw)->Name("record_field_utf8/sqlite3");

void BM_Int64Tabrix(benchmark::State& s) { FieldThroughDescriptor(s, "Number"); }
void BM_Int64Raw(benchmark::State& s) {
  FieldThroughCAPI(
      s, [](sqlite3_stmt* st, TSQLFieldBench& r) { sqlite3_bind_int64(st, 1, r.Number); },
      [](sqlite3_stmt* st, TSQLFieldBench& r) { r.Number = sqlite3_column_int64(st, 0); });
}
BENCHMARK(BM_Int64Tabrix)->Name("record_field_int64/tabrix");
BENCHMARK(BM_Int64Raw)->Name("record_field_int64/sqlite3");

void BM_DoubleTabrix(benchmark::State& s) { FieldThroughDescriptor(s, "Ratio"); }
void BM_DoubleRaw(benchmark::State& s) {
  FieldThroughCAPI(
      s, [](sqlite3_stmt* st, TSQLFieldBench& r) { sqlite3_bind_double(st, 1, r.Ratio); },
      [](sqlite3_stmt* st, TSQLFieldBench& r) { r.Ratio = sqlite3_column_double(st, 0); });
}
BENCHMARK(BM_DoubleTabrix)->Name("record_field_double/tabrix");
BENCHMARK(BM_DoubleRaw)->Name("record_field_double/sqlite3");

void BM_CurrencyTabrix(benchmark::State& s) { FieldThroughDescriptor(s, "Amount"); }
void BM_CurrencyRaw(benchmark::State& s) {
  FieldThroughCAPI(
      s,
      [](sqlite3_stmt* st, TSQLFieldBench& r) {
        sqlite3_bind_double(st, 1, double(r.Amount.Raw) / 10000);
      },
      [](sqlite3_stmt* st, TSQLFieldBench& r) {
        double d = sqlite3_column_double(st, 0) * 10000;
        // The cast truncates towards zero, so half a unit is added away from zero first. A product
        // of 12345677.9999 becomes 12345678 and not 12345677, and -2.0 becomes -2.5, then -2.
        r.Amount.Raw = int64_t(d < 0 ? d - 0.5 : d + 0.5);
      });
}
BENCHMARK(BM_CurrencyTabrix)->Name("record_field_currency/tabrix");
BENCHMARK(BM_CurrencyRaw)->Name("record_field_currency/sqlite3");

void BM_DateTimeTabrix(benchmark::State& s) { FieldThroughDescriptor(s, "Moment"); }
void BM_DateTimeRaw(benchmark::State& s) {
  FieldThroughCAPI(
      s,
      [](sqlite3_stmt* st, TSQLFieldBench& r) {
        char iso[MaxIso8601Chars + 1];
        size_t len = DateTimeToIso8601(iso, r.Moment);
        // The buffer ends with this lambda, before the step, so SQLite must copy it.
        sqlite3_bind_text(st, 1, iso, int(len), SQLITE_TRANSIENT);
      },
      [](sqlite3_stmt* st, TSQLFieldBench& r) {
        r.Moment = ParseIso8601DateTime(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                                      size_t(sqlite3_column_bytes(st, 0)));
      });
}
BENCHMARK(BM_DateTimeTabrix)->Name("record_field_datetime/tabrix");
BENCHMARK(BM_DateTimeRaw)->Name("record_field_datetime/sqlite3");

void BM_BlobTabrix(benchmark::State& s) { FieldThroughDescriptor(s, "Data"); }
void BM_BlobRaw(benchmark::State& s) {
  FieldThroughCAPI(
      s,
      [](sqlite3_stmt* st, TSQLFieldBench& r) {
        sqlite3_bind_blob(st, 1, r.Data.data(), int(r.Data.size()), SQLITE_STATIC);
      },
      [](sqlite3_stmt* st, TSQLFieldBench& r) {
        r.Data.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                      size_t(sqlite3_column_bytes(st, 0)));
      });
}
BENCHMARK(BM_BlobTabrix)->Name("record_field_blob/tabrix");
BENCHMARK(BM_BlobRaw)->Name("record_field_blob/sqlite3");

// --- the model's table look-up -------------------------------------------------------

// 256 distinct record classes, described at run time.
template <int I>
const TClassInfo* LookupClass() {
  static const TClassInfo* info = [] {
    auto* c = rtti::NewClassInfo("TSQLLookup" + std::to_string(I), "Bench",
                                 &TSQLRecord::StaticClassInfo());
    // No C++ type stands behind these classes, so they all borrow the type getter of TSQLRecord.
    c->TypeGetter = &TypeInfo<TSQLRecord>;
    rtti::FinishClassInfo(c);
    return c;
  }();
  return info;
}
template <int... I>
std::vector<const TClassInfo*> LookupClasses(std::integer_sequence<int, I...>) {
  return {LookupClass<I>()...};
}
const std::vector<const TClassInfo*>& LookupTables() {
  static const std::vector<const TClassInfo*> tables =
      LookupClasses(std::make_integer_sequence<int, 256>());
  return tables;
}

void BM_GetTableIndex(benchmark::State& state) {
  const int n = int(state.range(0));
  // Takes the first n classes, so n may not exceed the 256 that LookupTables holds.
  std::vector<const TClassInfo*> tables(LookupTables().begin(), LookupTables().begin() + n);
  TSQLModel model(tables);
  // Asks for the table in the middle, in lower case and without the TSQL prefix: lookup0 for 1
  // table, lookup8 for 16 and lookup128 for 256. The string is built before the loop, so only the
  // look-up is timed.
  const std::string name = "lookup" + std::to_string(n / 2);
  for (auto _ : state) bench::Keep(model.GetTableIndex(std::string_view(name)));
}
BENCHMARK(BM_GetTableIndex)->Name("model_get_table_index")->Arg(1)->Arg(16)->Arg(256);

}  // namespace
