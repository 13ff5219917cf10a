// TSQLDatabaseJSONCache: SELECT results of one connection kept as JSON text,
// by SQL text and layout, within a byte budget (least recently used results
// dropped first). Empty results are never stored, so they always behave as
// a miss. Not thread-safe: used under the connection's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string_view>
#include <unordered_map>

#include "core/KavTypes.h"

namespace kav {

class TSQLDatabaseJSONCache {
 public:
  explicit TSQLDatabaseJSONCache(size_t aBudget) : fBudget(aBudget) { fIndex.reserve(4096); }
  // The result stored under the key, made the most recently used.
  bool Find(std::string_view aKey, RawUTF8& aJSON, int64_t& aRowCount);
  // Stores a result (replacing one of the same key); a result larger than
  // the whole budget is not stored.
  void Add(std::string_view aKey, const RawUTF8& aJSON, int64_t aRowCount);
  void Clear();
  size_t Count() const { return fEntries.size(); }
  size_t Bytes() const { return fBytes; }

 private:
  struct TEntry {
    RawUTF8 Key;
    RawUTF8 JSON;
    int64_t RowCount;
  };
  using TEntries = std::list<TEntry>;
  void Remove(TEntries::iterator aEntry);

  size_t fBudget;
  size_t fBytes = 0;
  TEntries fEntries;  // most recently used first
  std::unordered_map<std::string_view, TEntries::iterator> fIndex;
};

}  // namespace kav
