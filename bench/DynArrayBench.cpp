// Dynamic arrays against the standard containers: hashed lookup of text keys,
// sorting records by a text field, and the binary form of records.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/BenchRatio.h"
#include "core/KavDynArray.h"
#include "core/KavDynArrayHashed.h"

namespace bench_types {
// Times three jobs on one shared set of a million rows. Keys() makes the text keys, Rows() builds
// records from them and SortedRows() keeps the expected order; each is built once, on first call,
// and handed out as a const reference, so a benchmark that changes rows works on its own copy. The
// lookup benchmarks fill their table before the timed loop, while the sort and save/load ones
// check each result with the timer paused.
struct TRow {
  kav::RawUTF8 Name;
  int64_t Value = 0;
  double Ratio = 0;
};
KAV_RECORD(TRow, Name, Value, Ratio);
}  // namespace bench_types

namespace {

using bench_types::TRow;
using namespace kav;

constexpr size_t Count = 1000000;

const std::vector<RawUTF8>& Keys() {
  static const std::vector<RawUTF8> keys = [] {
    std::vector<RawUTF8> k;
    k.reserve(Count);
    // The fixed seed gives the same keys in the same order on every run, so both sides and
    // separate runs work on identical data.
    std::mt19937_64 random(7);
    for (size_t i = 0; i < Count; i++) k.push_back("key-" + std::to_string(random()));
    return k;
  }();
  return keys;
}

const std::vector<TRow>& Rows() {
  static const std::vector<TRow> rows = [] {
    std::vector<TRow> r;
    r.reserve(Count);
    // Row 1 gets Value 1 and Ratio 0.333..., so most ratios use the full mantissa and a loss of
    // precision in the binary form would show in SameRows.
    for (size_t i = 0; i < Count; i++) r.push_back({Keys()[i], int64_t(i), double(i) / 3});
    return r;
  }();
  return rows;
}

void BM_HashedLookupOurs(benchmark::State& state) {
  std::vector<RawUTF8> values;
  TDynArrayHashed hashed = TDynArrayHashed::Of(values);
  bool added;
  for (const RawUTF8& k : Keys()) hashed.FindHashedForAdding(&k, added);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(hashed.FindHashed(&Keys()[i]));
    // The stride shares no factor with Count, so the walk reaches every key before it repeats,
    // while jumping far enough to defeat sequential access: 0, 7919, ... 997794, then 1005713
    // wraps to 5713.
    i = (i + 7919) % Count;
  }
}
BENCHMARK(BM_HashedLookupOurs)->Name("hashed_lookup_1M_keys/tabrix");

void BM_HashedLookupStd(benchmark::State& state) {
  std::unordered_map<std::string, size_t> map;
  map.reserve(Count);
  // The mapped value is the key's index; emplace would keep the first index if a key came twice.
  for (size_t i = 0; i < Count; i++) map.emplace(Keys()[i], i);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find(Keys()[i]));
    i = (i + 7919) % Count;
  }
}
BENCHMARK(BM_HashedLookupStd)->Name("hashed_lookup_1M_keys/unordered_map");

// These run for seconds, not a few iterations on a cold heap, and check
// their results: the same order, and the rows read back equal.
constexpr double kMinTime = 2.0;

bool SameRows(const std::vector<TRow>& a, const std::vector<TRow>& b) {
  // The sizes must be compared first, since std::equal takes its length from a alone and would
  // read past the end of a shorter b. Exact comparison of Ratio is right here because both formats
  // must bring the value back unchanged.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](const TRow& x, const TRow& y) {
           return x.Name == y.Name && x.Value == y.Value && x.Ratio == y.Ratio;
         });
}
const std::vector<TRow>& SortedRows() {
  static const std::vector<TRow> sorted = [] {
    // Sorts a copy, so Rows() stays in its random order for the benchmarks.
    std::vector<TRow> rows = Rows();
    std::stable_sort(rows.begin(), rows.end(),
                     [](const TRow& a, const TRow& b) { return a.Name < b.Name; });
    return rows;
  }();
  return sorted;
}
// Equal keys may come in any order; the keys are unique in practice.
bool SortedByName(const std::vector<TRow>& rows) {
  return rows.size() == SortedRows().size() &&
         std::equal(rows.begin(), rows.end(), SortedRows().begin(),
                    [](const TRow& x, const TRow& y) { return x.Name == y.Name; });
}

int CompareRowName(const void* a, const void* b) {
  // Sort passes untyped element addresses, so this is only valid on an array of TRow; the sign of
  // the result gives the order.
  return static_cast<const TRow*>(a)->Name.compare(static_cast<const TRow*>(b)->Name);
}

void BM_SortOurs(benchmark::State& state) {
  for (auto _ : state) {
    // Each iteration needs a fresh unsorted copy, or every pass after the first would sort sorted
    // input. The copy is timed here and in the std::sort peer alike.
    std::vector<TRow> rows = Rows();
    TDynArray::Of(rows).Sort(CompareRowName);
    benchmark::DoNotOptimize(rows.data());
    state.PauseTiming();
    if (!SortedByName(rows)) state.SkipWithError("not sorted");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SortOurs)
    ->Name("sort_1M_records_by_text/tabrix")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(kMinTime);

void BM_SortStd(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<TRow> rows = Rows();
    std::sort(rows.begin(), rows.end(),
              [](const TRow& a, const TRow& b) { return a.Name < b.Name; });
    benchmark::DoNotOptimize(rows.data());
    state.PauseTiming();
    if (!SortedByName(rows)) state.SkipWithError("not sorted");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SortStd)
    ->Name("sort_1M_records_by_text/std_sort")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(kMinTime);

// The peer writes what a careful hand-written serializer would: each field
// with a length prefix or as raw bytes.
void BM_SaveLoadOurs(benchmark::State& state) {
  std::vector<TRow> rows = Rows();
  size_t bytes = 0;
  for (auto _ : state) {
    RawByteString saved = TDynArray::Of(rows).SaveTo();
    std::vector<TRow> back;
    // p points into saved, which therefore has to outlive the load.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(saved.data());
    TDynArray::Of(back).LoadFrom(p, p + saved.size());
    bytes += saved.size();
    benchmark::DoNotOptimize(back.data());
    state.PauseTiming();
    if (!SameRows(back, rows)) state.SkipWithError("rows read back differ");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_SaveLoadOurs)
    ->Name("binary_save_load_1M_records/tabrix")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(kMinTime);

void BM_SaveLoadHandWritten(benchmark::State& state) {
  std::vector<TRow> rows = Rows();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    out.reserve(rows.size() * 40);
    for (const TRow& r : rows) {
      uint32_t n = uint32_t(r.Name.size());
      // The length goes out as four bytes in native byte order, enough for a buffer read back by
      // the same process. A row takes 20 bytes plus its name: 44 for a name of 24 characters.
      out.append(reinterpret_cast<const char*>(&n), 4).append(r.Name);
      out.append(reinterpret_cast<const char*>(&r.Value), 8)
          .append(reinterpret_cast<const char*>(&r.Ratio), 8);
    }
    // The row count is not stored in out; the reader takes it from rows, and the loop below relies
    // on back having exactly that many elements.
    std::vector<TRow> back(rows.size());
    const char* p = out.data();
    for (TRow& r : back) {
      uint32_t n;
      // Names of varying length leave p unaligned, hence memcpy rather than a cast. With n = 24,
      // Value is at offset 28, Ratio at 36 and the next row at 44.
      std::memcpy(&n, p, 4);
      r.Name.assign(p + 4, n);
      p += 4 + n;
      std::memcpy(&r.Value, p, 8);
      std::memcpy(&r.Ratio, p + 8, 8);
      p += 16;
    }
    bytes += out.size();
    benchmark::DoNotOptimize(back.data());
    state.PauseTiming();
    if (!SameRows(back, rows)) state.SkipWithError("rows read back differ");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_SaveLoadHandWritten)
    ->Name("binary_save_load_1M_records/hand_written")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(kMinTime);

}  // namespace
