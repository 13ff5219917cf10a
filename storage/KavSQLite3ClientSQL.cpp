// Preparing client SQL under an authorizer.
#include "storage/KavSQLite3ClientSQL.h"

#include <sqlite3.h>
#include <strings.h>

#include "core/KavException.h"
#include "orm/TabrixRestMonitor.h"
#include "storage/KavSQLite3Error.h"

namespace kav {

namespace {

int Authorize(void* data, int action, const char* arg1, const char* arg2, const char* dbName,
              const char*) {
  const auto* rights = static_cast<const TSQLClientSQLRights*>(data);
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_READ:
      // arg1: the table. Reads of the schema tables count as table reads
      // too: a client learns only what it may read.
      return arg1 && rights->CanReadTable && rights->CanReadTable(arg1) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_FUNCTION:
      if (arg2 && (strcasecmp(arg2, "fts3_tokenizer") == 0 ||
                   strcasecmp(arg2, "load_extension") == 0))
        return SQLITE_DENY;
      return SQLITE_OK;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      // Writes to the temporary schema's tables are how SQLite runs some
      // reads; writes to any real table need the right.
      if (!rights->AllowWrite) return SQLITE_DENY;
      return arg1 && strncasecmp(arg1, "sqlite_", 7) == 0 ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TEMP_INDEX:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_DROP_TEMP_TRIGGER:
    case SQLITE_DROP_TEMP_VIEW:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_VIEW:
    case SQLITE_ALTER_TABLE:
    case SQLITE_REINDEX:
    case SQLITE_ANALYZE:
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_VTABLE:
      return rights->AllowWrite ? SQLITE_OK : SQLITE_DENY;
    default:
      // PRAGMA, ATTACH, DETACH, TRANSACTION, SAVEPOINT and anything newer.
      (void)dbName;
      return SQLITE_DENY;
  }
}

// Removes the authorizer whatever happens while preparing.
class TAuthorizerScope {
 public:
  TAuthorizerScope(sqlite3* db, const TSQLClientSQLRights* rights) : fDB(db) {
    sqlite3_set_authorizer(db, &Authorize, const_cast<TSQLClientSQLRights*>(rights));
  }
  ~TAuthorizerScope() { sqlite3_set_authorizer(fDB, nullptr, nullptr); }

 private:
  sqlite3* fDB;
};

}  // namespace

namespace {
// Asked every 1000 virtual machine steps: non-zero interrupts the statement.
int PastDeadline(void* deadline) {
  return restdetail::MonotonicMicroSec() > *static_cast<uint64_t*>(deadline) ? 1 : 0;
}
}  // namespace

TSQLClientSQLDeadline::TSQLClientSQLDeadline(sqlite3* DB, const TSQLClientSQLRights& Rights)
    : fDB(DB) {
  if (Rights.TimeOutMS == 0) return;
  fDeadlineMicroSec = restdetail::MonotonicMicroSec() + uint64_t(Rights.TimeOutMS) * 1000;
  sqlite3_progress_handler(fDB, 1000, &PastDeadline, &fDeadlineMicroSec);
}

TSQLClientSQLDeadline::~TSQLClientSQLDeadline() {
  if (fDeadlineMicroSec) sqlite3_progress_handler(fDB, 0, nullptr, nullptr);
}

void PrepareClientSQL(TSQLRequest& Request, sqlite3* DB, std::string_view SQL,
                      const TSQLClientSQLRights& Rights) {
  {
    TAuthorizerScope scope(DB, &Rights);
    Request.Prepare(DB, SQL);
  }
  if (!Request.Request()) {
    Request.Close();
    throw ESQLite3Exception(SQLite3ErrorMessage(DB, SQLITE_MISUSE, "no statement"), SQLITE_MISUSE);
  }
  if (!Request.TailIsEmpty()) {
    Request.Close();
    throw ESQLite3Exception(
        SQLite3ErrorMessage(nullptr, SQLITE_MISUSE, "only one statement is allowed"),
        SQLITE_MISUSE);
  }
  if (!Rights.AllowWrite && !Request.IsReadOnly()) {
    Request.Close();
    throw ESQLite3Exception(SQLite3ErrorMessage(nullptr, SQLITE_AUTH, "statement writes"),
                            SQLITE_AUTH);
  }
}

}  // namespace kav
