// In-memory tables in process: 100 000 rows of a three-field record added,
// read by ID, and listed as JSON pages of 100 rows; against a bare
// std::unordered_map of plain structs holding the same rows (the limit any
// table of objects can reach), its pages written by hand into a string.
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/BenchRatio.h"
#include "orm/TabrixRecord.h"
#include "storage/TabrixStorageInMemory.h"

namespace kav {

// Fills two stores with the same rows, made by NameOf and CityOf from the row number, and runs the
// same work on each. The add benchmarks build a whole store per iteration; the read and paging
// ones fill it once before timing, then follow the same sequence of IDs or offsets on both sides.
// IDs running from 1 to RowCount tie it together: the random reads pick from that range without
// checking for a missing row.
class TSQLBenchRow : public TSQLRecord {
  KAV_CLASS(TSQLBenchRow, TSQLRecord, "Bench")
 public:
  RawUTF8 Name;
  int32_t Age = 0;
  RawUTF8 City;
  KAV_PUBLISH(Name, Age, City)
};

}  // namespace kav

namespace {

using namespace kav;

constexpr int RowCount = 100000;
constexpr int PageSize = 100;

struct TPlainRow {
  std::string Name;
  int32_t Age = 0;
  std::string City;
};

// All names differ, because 7919 and 100003 share no factor and i stays below 100003. Row 1 is
// "name7919"; row 13 gives 102947, which wraps to "name2944". The largest product, about 792
// million, still fits an int.
std::string NameOf(int i) { return "name" + std::to_string(i * 7919 % 100003); }
std::string CityOf(int i) { return i % 3 ? "Paris" : "Lyon"; }

std::unique_ptr<TSQLRestStorageInMemory> FilledTable() {
  auto s = std::make_unique<TSQLRestStorageInMemory>(TSQLBenchRow::StaticClassInfo(), nullptr);
  for (int i = 0; i < RowCount; i++) {
    auto rec = std::make_unique<TSQLBenchRow>();
    rec->Name = NameOf(i);
    rec->Age = i % 90;
    rec->City = CityOf(i);
    // The table takes ownership, so each row needs a new record. No ID is set here, yet the reads
    // count on rows being numbered from 1 in order of adding, as FilledMap does with i + 1.
    s->AddOne(std::move(rec), false, {});
  }
  return s;
}

std::unordered_map<int64_t, TPlainRow> FilledMap() {
  std::unordered_map<int64_t, TPlainRow> m;
  m.reserve(RowCount);
  for (int i = 0; i < RowCount; i++) m.emplace(i + 1, TPlainRow{NameOf(i), i % 90, CityOf(i)});
  return m;
}

void BM_AddsTabrix(benchmark::State& state) {
  // The table is a temporary destroyed within the iteration, so freeing the rows is timed too, as
  // it is for the map.
  for (auto _ : state) bench::Keep(FilledTable()->Count());
  state.SetItemsProcessed(state.iterations() * RowCount);
}
BENCHMARK(BM_AddsTabrix)->Name("adds/tabrix")->Unit(benchmark::kMillisecond);

void BM_AddsMap(benchmark::State& state) {
  for (auto _ : state) bench::Keep(FilledMap().size());
  state.SetItemsProcessed(state.iterations() * RowCount);
}
BENCHMARK(BM_AddsMap)->Name("adds/unordered_map")->Unit(benchmark::kMillisecond);

std::vector<int64_t> RandomIDs() {
  std::mt19937_64 rng(17);
  // The size is a power of two so that the loops can wrap with & 4095: read 4096 starts again at
  // entry 0.
  std::vector<int64_t> ids(4096);
  for (int64_t& id : ids) id = int64_t(rng() % RowCount) + 1;
  return ids;
}

void BM_ReadByIDTabrix(benchmark::State& state) {
  auto s = FilledTable();
  const std::vector<int64_t> ids = RandomIDs();
  size_t i = 0, total = 0;
  for (auto _ : state) {
    s->StorageLock(false);
    int index = s->IDToIndex(TID(ids[i++ & 4095]));
    // The record is used by reference, so the lock is held until its name has been read. The cast
    // holds because FilledTable adds nothing but TSQLBenchRow.
    total += static_cast<TSQLBenchRow&>(s->Items(index)).Name.size();
    s->StorageUnLock();
  }
  bench::Keep(total);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadByIDTabrix)->Name("read_by_id/tabrix");

void BM_ReadByIDMap(benchmark::State& state) {
  auto m = FilledMap();
  const std::vector<int64_t> ids = RandomIDs();
  size_t i = 0, total = 0;
  for (auto _ : state) total += m.find(ids[i++ & 4095])->second.Name.size();
  bench::Keep(total);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadByIDMap)->Name("read_by_id/unordered_map");

void BM_PagedListTabrix(benchmark::State& state) {
  auto s = FilledTable();
  int64_t offset = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    // The limit in the text has to stay equal to PageSize, which the offset step and the peer use.
    RawUTF8 sql = "SELECT * FROM BenchRow LIMIT 100 OFFSET " + std::to_string(offset);
    RawUTF8 json = s->EngineSelect(sql, true);
    bytes += json.size();
    // Offsets stay below 99900, so every page is full. The step of 3700 goes into 99900 exactly 27
    // times, so the loop cycles through 27 pages, from 0 to 96200, then back to 0.
    offset = (offset + PageSize * 37) % (RowCount - PageSize);
  }
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_PagedListTabrix)->Name("paged_list/tabrix");

// The peer pages through the IDs kept in order beside the map, writing the
// same JSON (names need no escaping here).
void BM_PagedListMap(benchmark::State& state) {
  auto m = FilledMap();
  std::vector<int64_t> order;
  order.reserve(m.size());
  for (auto& kv : m) order.push_back(kv.first);
  // The map iterates in no useful order; once sorted, order[k] is ID k + 1, so an offset selects
  // the same rows as in the table.
  std::sort(order.begin(), order.end());
  int64_t offset = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string json = "[";
    for (int64_t k = offset; k < offset + PageSize; k++) {
      const int64_t id = order[size_t(k)];
      const TPlainRow& r = m.find(id)->second;
      json += "\r\n{\"RowID\":";
      json += std::to_string(id);
      json += ",\"Name\":\"";
      json += r.Name;
      json += "\",\"Age\":";
      json += std::to_string(r.Age);
      json += ",\"City\":\"";
      json += r.City;
      json += "\"},";
    }
    // Each row ends with a comma, and the last one becomes the closing bracket. This needs at
    // least one row: on an empty page it would overwrite the opening bracket.
    json.back() = ']';
    json += '\n';
    bytes += json.size();
    offset = (offset + PageSize * 37) % (RowCount - PageSize);
  }
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_PagedListMap)->Name("paged_list/unordered_map");

}  // namespace
