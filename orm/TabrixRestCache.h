// TSQLRestCache: the record cache of a REST server (ISQLRestRecordCache).
// It keeps the JSON object of the records of the tables (or the single IDs)
// it was asked to cache, each for a time-out, so that GET by ID answers
// without reaching the table's engine. The ORM tells it every read and write
// it makes (Notify, NotifyDeletion); a write made behind the server's back
// must be followed by Flush or FlushTable.
//
// Thread-safe: one lock over all tables, held only to copy a text in or out.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "orm/TabrixRestStat.h"

namespace kav {

class TSQLRestCache : public ISQLRestRecordCache {
 public:
  // TablesCount: the tables of the model (others are never cached).
  explicit TSQLRestCache(int TablesCount);

  // Caches every record of the table, or one ID; TimeOutMS 0 keeps entries
  // until the next write. False for a table outside the model.
  bool SetCache(int TableIndex, uint32_t TimeOutMS = 0);
  bool SetCache(int TableIndex, TID ID);
  bool SetTimeOut(int TableIndex, uint32_t TimeOutMS);
  // Entries held for the table.
  size_t CachedEntries(int TableIndex) const;

  uint64_t CachedMemory() const override;
  void Flush() override;
  void FlushTable(int TableIndex) override;
  void CacheID(int TableIndex, TID ID) override;
  bool Retrieve(int TableIndex, TID ID, RawUTF8& JSON) override;
  void Notify(int TableIndex, TID ID, std::string_view JSON) override;
  void NotifyDeletion(int TableIndex, TID ID) override;

  // The clock, in milliseconds (tests replace it).
  uint64_t (*TickMS)() = nullptr;

 private:
  struct TEntry {
    RawUTF8 JSON;
    uint64_t Stamp = 0;
  };
  struct TTable {
    bool All = false;
    uint32_t TimeOutMS = 0;
    std::unordered_set<int64_t> IDs;  // cached one by one
    std::unordered_map<int64_t, TEntry> Values;
    uint64_t Memory = 0;
  };
  bool Cached(const TTable& t, int64_t ID) const { return t.All || t.IDs.count(ID) != 0; }
  uint64_t Now() const;
  TTable* Find(int TableIndex);

  mutable std::mutex fLock;
  std::vector<TTable> fTables;
};

}  // namespace kav
