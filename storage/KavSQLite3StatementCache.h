// TSQLStatementCached: prepared statements kept by their exact SQL text, so
// that a statement run again is only reset and re-bound, not compiled.
//
// The cache holds at most MaxCount statements and drops the least recently
// used one beyond that, so clients sending ever new SQL texts cannot make it
// grow without bound. Entries never move in memory: the request handed out
// by Prepare stays valid until it is evicted (by a later Prepare of another
// text once the cache is full) or released. Not thread-safe: used under the
// connection's lock.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/KavTypes.h"
#include "orm/TabrixRestMonitor.h"
#include "storage/KavSQLite3Request.h"

namespace kav {

struct TSQLStatementCache {
  RawUTF8 StatementSQL;
  TSQLRequest Statement;
  std::unique_ptr<TKavMonitor> Timer;
};

class TSQLStatementCached {
 public:
  static constexpr size_t DefaultMaxCount = 1024;

  TSQLStatementCached() = default;
  ~TSQLStatementCached() { ReleaseAllDBStatements(); }
  TSQLStatementCached(const TSQLStatementCached&) = delete;
  TSQLStatementCached& operator=(const TSQLStatementCached&) = delete;

  // Binds the cache to a connection (releasing what it held).
  void Init(sqlite3* DB, size_t MaxCount = DefaultMaxCount);
  // The request for GenericSQL: prepared with a new monitor on first use,
  // else reset with its bindings cleared. Raises ESQLite3Exception when the
  // text does not prepare (nothing is then cached).
  TSQLRequest& Prepare(std::string_view GenericSQL, bool* WasPrepared = nullptr,
                       TKavMonitor** Timer = nullptr);
  // Finalizes every statement and frees the monitors.
  void ReleaseAllDBStatements();
  size_t Count() const { return fEntries.size(); }
  size_t MaxCount() const { return fMaxCount; }
  // The entries by increasing accumulated time, for statistics: a sorted
  // copy of pointers, the cache itself is left as it is.
  std::vector<const TSQLStatementCache*> SortCacheByTotalTime() const;
  sqlite3* DB() const { return fDB; }

 private:
  using TEntries = std::list<TSQLStatementCache>;
  sqlite3* fDB = nullptr;
  size_t fMaxCount = DefaultMaxCount;
  TEntries fEntries;  // most recently used first
  std::unordered_map<std::string_view, TEntries::iterator> fIndex;
};

}  // namespace kav
