// The JSON result cache of a connection.
#include "storage/KavSQLite3JSONCache.h"

namespace kav {

// Keeps results in a recency list that owns the entries, with a hash index whose string_view keys
// point into the listed keys, so Remove must erase from the index before the list. Add evicts from
// the back until the new result fits, and fBytes counts both keys and JSON.
bool TSQLDatabaseJSONCache::Find(std::string_view aKey, RawUTF8& aJSON, int64_t& aRowCount) {
  auto found = fIndex.find(aKey);
  if (found == fIndex.end()) return false;
  TEntries::iterator entry = found->second;
  // Splicing relinks the node without moving it, so the iterator and key view in the index stay
  // valid.
  if (entry != fEntries.begin()) fEntries.splice(fEntries.begin(), fEntries, entry);
  aJSON = entry->JSON;
  aRowCount = entry->RowCount;
  return true;
}

void TSQLDatabaseJSONCache::Remove(TEntries::iterator aEntry) {
  fBytes -= aEntry->Key.size() + aEntry->JSON.size();
  fIndex.erase(std::string_view(aEntry->Key));
  fEntries.erase(aEntry);
}

void TSQLDatabaseJSONCache::Add(std::string_view aKey, const RawUTF8& aJSON, int64_t aRowCount) {
  if (aJSON.empty()) return;
  auto found = fIndex.find(aKey);
  // The old result goes first, even when the new one then proves larger than the budget.
  if (found != fIndex.end()) Remove(found->second);
  const size_t size = aKey.size() + aJSON.size();
  if (size > fBudget) return;
  while (!fEntries.empty() && fBytes + size > fBudget) Remove(std::prev(fEntries.end()));
  fEntries.push_front(TEntry{RawUTF8(aKey), aJSON, aRowCount});
  fIndex.emplace(std::string_view(fEntries.front().Key), fEntries.begin());
  fBytes += size;
}

void TSQLDatabaseJSONCache::Clear() {
  fIndex.clear();
  fEntries.clear();
  fBytes = 0;
}

}  // namespace kav
