/*
 * Holds record texts per table in maps keyed by ID and drops them on expiry, deletion or flush.
 * Public methods take the one mutex first, and the private Find expects it held. SetCache decides
 * what may enter, Notify stores a text with its time stamp, and Retrieve hands out a copy. Each
 * change of a table's Values is matched by a change of its Memory, which CachedMemory sums.
 */
#include "orm/TabrixRestCache.h"

#include <chrono>

namespace kav {

TSQLRestCache::TSQLRestCache(int TablesCount) : fTables(size_t(TablesCount > 0 ? TablesCount : 0)) {}

uint64_t TSQLRestCache::Now() const {
  if (TickMS) return TickMS();
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

TSQLRestCache::TTable* TSQLRestCache::Find(int TableIndex) {
  if (TableIndex < 0 || size_t(TableIndex) >= fTables.size()) return nullptr;
  return &fTables[size_t(TableIndex)];
}

bool TSQLRestCache::SetCache(int TableIndex, uint32_t TimeOutMS) {
  std::lock_guard lock(fLock);
  TTable* t = Find(TableIndex);
  if (!t) return false;
  t->All = true;
  t->TimeOutMS = TimeOutMS;
  return true;
}

bool TSQLRestCache::SetCache(int TableIndex, TID ID) {
  std::lock_guard lock(fLock);
  TTable* t = Find(TableIndex);
  // Only IDs above 0 are accepted; adding the same ID twice changes nothing, as IDs is a set.
  if (!t || int64_t(ID) <= 0) return false;
  t->IDs.insert(int64_t(ID));
  return true;
}

bool TSQLRestCache::SetTimeOut(int TableIndex, uint32_t TimeOutMS) {
  std::lock_guard lock(fLock);
  TTable* t = Find(TableIndex);
  if (!t) return false;
  t->TimeOutMS = TimeOutMS;
  return true;
}

size_t TSQLRestCache::CachedEntries(int TableIndex) const {
  std::lock_guard lock(fLock);
  if (TableIndex < 0 || size_t(TableIndex) >= fTables.size()) return 0;
  return fTables[size_t(TableIndex)].Values.size();
}

uint64_t TSQLRestCache::CachedMemory() const {
  std::lock_guard lock(fLock);
  uint64_t total = 0;
  // Memory counts the bytes of the JSON texts only, not the map nodes.
  for (const TTable& t : fTables) total += t.Memory;
  return total;
}

void TSQLRestCache::Flush() {
  std::lock_guard lock(fLock);
  for (TTable& t : fTables) {
    t.Values.clear();
    t.Memory = 0;
  }
}

void TSQLRestCache::FlushTable(int TableIndex) {
  std::lock_guard lock(fLock);
  if (TTable* t = Find(TableIndex)) {
    t->Values.clear();
    t->Memory = 0;
  }
}

void TSQLRestCache::CacheID(int TableIndex, TID ID) {
  std::lock_guard lock(fLock);
  TTable* t = Find(TableIndex);
  if (!t || int64_t(ID) <= 0) return;
  // With All set the ID is covered already, so the set stays small.
  if (!t->All) t->IDs.insert(int64_t(ID));
  auto it = t->Values.find(int64_t(ID));
  if (it != t->Values.end()) {
    t->Memory -= it->second.JSON.size();
    t->Values.erase(it);
  }
}

bool TSQLRestCache::Retrieve(int TableIndex, TID ID, RawUTF8& JSON) {
  std::lock_guard lock(fLock);
  TTable* t = Find(TableIndex);
  if (!t) return false;
  auto it = t->Values.find(int64_t(ID));
  if (it == t->Values.end()) return false;
  // An expired entry is removed here, on reading, as no timer does it. With TimeOutMS 500 and a
  // stamp of 1000, a read at 1499 is answered and one at 1500 is not.
  if (t->TimeOutMS != 0 && Now() - it->second.Stamp >= t->TimeOutMS) {
    t->Memory -= it->second.JSON.size();
    t->Values.erase(it);
    return false;
  }
  JSON = it->second.JSON;
  return true;
}

void TSQLRestCache::Notify(int TableIndex, TID ID, std::string_view JSON) {
  // This is handled before locking, because NotifyDeletion takes the same non-recursive mutex.
  if (JSON.empty()) {
    NotifyDeletion(TableIndex, ID);
    return;
  }
  std::lock_guard lock(fLock);
  TTable* t = Find(TableIndex);
  if (!t || int64_t(ID) <= 0 || !Cached(*t, int64_t(ID))) return;
  // A new entry starts with an empty text, so subtracting the old size and adding the new one
  // suits both insert and replace.
  TEntry& e = t->Values[int64_t(ID)];
  t->Memory -= e.JSON.size();
  e.JSON.assign(JSON);
  e.Stamp = Now();
  t->Memory += e.JSON.size();
}

void TSQLRestCache::NotifyDeletion(int TableIndex, TID ID) {
  std::lock_guard lock(fLock);
  TTable* t = Find(TableIndex);
  if (!t) return;
  auto it = t->Values.find(int64_t(ID));
  if (it == t->Values.end()) return;
  t->Memory -= it->second.JSON.size();
  t->Values.erase(it);
}

}  // namespace kav
