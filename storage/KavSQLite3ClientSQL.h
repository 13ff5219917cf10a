// The rule for SQL text that comes from a client: it is prepared as exactly
// one statement (anything after it is refused), it writes only when the
// caller may run SQL that writes, and it reads only the tables the caller
// may read. The library enforces it while preparing (an authorizer that
// sees every table read, every write and every function the statement
// uses), not a parser of our own.
//
// Never allowed from a client: PRAGMA, ATTACH/DETACH, transaction and
// savepoint statements, and the functions that reach outside the database
// (fts3_tokenizer, load_extension). Called under the connection's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "storage/KavSQLite3Request.h"

namespace kav {

class TSQLDatabase;

struct TSQLClientSQLRights {
  // Statements that write (INSERT, UPDATE, DELETE, schema changes) allowed.
  bool AllowWrite = false;
  // Whether a table may be read (compared as the statement names it); a
  // null function allows no table at all.
  std::function<bool(std::string_view TableName)> CanReadTable;
  // The longest a client statement may run (0: no limit): one expensive
  // statement holds the connection's lock, which every request waits for.
  uint32_t TimeOutMS = 10000;
};

// While alive, a statement run on the connection is interrupted (SQLITE_INTERRUPT)
// once the rights' time-out has passed. Held under the connection's lock.
class TSQLClientSQLDeadline {
 public:
  TSQLClientSQLDeadline(sqlite3* DB, const TSQLClientSQLRights& Rights);
  ~TSQLClientSQLDeadline();
  TSQLClientSQLDeadline(const TSQLClientSQLDeadline&) = delete;
  TSQLClientSQLDeadline& operator=(const TSQLClientSQLDeadline&) = delete;

 private:
  sqlite3* fDB;
  uint64_t fDeadlineMicroSec = 0;
};

// Prepares SQL into Request under those rights; raises ESQLite3Exception
// (SQLITE_AUTH for a refusal, SQLITE_MISUSE for a second statement).
void PrepareClientSQL(TSQLRequest& Request, sqlite3* DB, std::string_view SQL,
                      const TSQLClientSQLRights& Rights);

}  // namespace kav
