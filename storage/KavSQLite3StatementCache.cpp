// The prepared-statement cache.
#include "storage/KavSQLite3StatementCache.h"

#include <algorithm>

namespace kav {

void TSQLStatementCached::Init(sqlite3* DB, size_t MaxCount) {
  // The held statements belong to the old connection, so they are finalized before fDB changes.
  ReleaseAllDBStatements();
  fDB = DB;
  // With 0, the eviction loop in Prepare would call back() on an empty list.
  fMaxCount = MaxCount ? MaxCount : 1;
}

TSQLRequest& TSQLStatementCached::Prepare(std::string_view GenericSQL, bool* WasPrepared,
                                          TKavMonitor** Timer) {
  auto found = fIndex.find(GenericSQL);
  if (found != fIndex.end()) {
    TEntries::iterator entry = found->second;
    // splice relinks the node without moving it, so the iterator kept in fIndex stays valid.
    if (entry != fEntries.begin()) fEntries.splice(fEntries.begin(), fEntries, entry);
    entry->Statement.Reset();
    entry->Statement.BindReset();
    if (WasPrepared) *WasPrepared = false;
    if (Timer) *Timer = entry->Timer.get();
    return entry->Statement;
  }
  TSQLRequest request;
  request.Prepare(fDB, GenericSQL);  // raises before anything is cached
  while (fEntries.size() >= fMaxCount) {
    // The key views the entry's own StatementSQL, so it must leave the index while that text still
    // exists. With MaxCount 2 and two entries held, a third text drops the last one first.
    fIndex.erase(std::string_view(fEntries.back().StatementSQL));
    fEntries.pop_back();
  }
  fEntries.push_front(TSQLStatementCache{RawUTF8(GenericSQL), std::move(request),
                                         std::make_unique<TKavMonitor>()});
  TSQLStatementCache& entry = fEntries.front();
  // Keyed on the stored copy, not on GenericSQL, whose buffer belongs to the caller.
  fIndex.emplace(std::string_view(entry.StatementSQL), fEntries.begin());
  if (WasPrepared) *WasPrepared = true;
  if (Timer) *Timer = entry.Timer.get();
  return entry.Statement;
}

void TSQLStatementCached::ReleaseAllDBStatements() {
  // Index first: its keys view text owned by the entries.
  fIndex.clear();
  fEntries.clear();  // each request finalizes its statement
}

std::vector<const TSQLStatementCache*> TSQLStatementCached::SortCacheByTotalTime() const {
  std::vector<const TSQLStatementCache*> sorted;
  sorted.reserve(fEntries.size());
  for (const TSQLStatementCache& e : fEntries) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    return a->Timer->TotalTimeMicroSec() < b->Timer->TotalTimeMicroSec();
  });
  return sorted;
}

}  // namespace kav
