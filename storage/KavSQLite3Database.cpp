// Opening, statements, pragmas, transactions, the lock and the JSON cache of
// a connection. Backups are in KavSQLite3Backup.cpp.
#include "storage/KavSQLite3Database.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include "core/KavCase.h"
#include "core/KavFormat.h"
#include "log/KavLog.h"
#include "orm/TabrixRestMonitor.h"
#include "storage/KavSQLite3Backup.h"
#include "storage/KavSQLite3Blob.h"
#include "storage/KavSQLite3Functions.h"
#include "storage/KavSQLite3JSONCache.h"

namespace kav {

// Runs SQL on one SQLite connection, serialised by the recursive fLock, with an optional cache of
// JSON results. The first word of a text decides its treatment: after leading blanks, SELECT may
// use the cache, while other text flushes it. ExecuteJSON asks LockJSON first, which returns a
// cached result with the lock released, or nothing with the lock held until UnLockJSON stores the
// new result. DBOpen sets the handle up and CloseHandle drops it, and settings kept in fields are
// applied again at the next opening.
bool IsSelectSQL(std::string_view SQL) {
  size_t i = 0;
  while (i < SQL.size() && uint8_t(SQL[i]) <= ' ') i++;
  return SQL.size() - i >= 6 && SameIdentifier(SQL.substr(i, 6), "SELECT");
}

namespace {

TKavLog* Log() { return TSQLLog::Add(); }

RawUTF8 WithoutPath(const RawUTF8& aFileName) {
  size_t slash = aFileName.rfind('/');
  return slash == RawUTF8::npos ? aFileName : aFileName.substr(slash + 1);
}

// The cache key: the SQL text and the layout its result was written in
// (built in the caller's buffer, which keeps its capacity).
void CacheKey(RawUTF8& key, std::string_view SQL, char aLayout) {
  key.assign(SQL.data(), SQL.size());
  // ExecuteJSON passes 'E' or 'N', so the same SELECT gives two entries, one per layout. The zero
  // byte separates the layout from the text.
  key.push_back('\0');
  key.push_back(aLayout);
}

}  // namespace

TSQLDatabase::TSQLDatabase(const RawUTF8& aFileName, const RawUTF8& aPassword, int aOpenV2Flags,
                           int aDefaultCacheSize)
    : fFileName(aFileName),
      fFileDefaultCacheSize(aDefaultCacheSize),
      fPassword(aPassword),
      fOpenV2Flags(aOpenV2Flags) {
  // SQLite would take an empty name as a request for a private temporary database.
  if (aFileName.empty()) throw ESQLite3Exception("TSQLDatabase.Create('')", SQLITE_MISUSE);
  if (!aPassword.empty())
    // The library linked here has no key function: refusing is the only way
    // not to write in clear a file the caller believes encrypted.
    throw ESQLite3Exception(
        FormatUTF8("TSQLDatabase.Create(%): a password was given but SQLite % cannot encrypt "
                   "a database file",
                   {aFileName, SQLite3LibraryVersion()}),
        SQLITE_MISUSE);
  fIsMemory = aFileName == ":memory:";
  fFileNameWithoutPath = WithoutPath(aFileName);
  int rc = DBOpen();
  // DBOpen returns the library's error instead of raising it. No destructor runs after a throw
  // from here, but DBOpen has already closed the failed handle.
  if (rc != SQLITE_OK) RaiseSQLite3(nullptr, rc, "DBOpen");
}

// DBClose waits for a running backup first: its thread holds a reference to this object.
TSQLDatabase::~TSQLDatabase() {
  Log()->Log(sllDB, "Destroy %", fFileNameWithoutPath);
  DBClose();
}

int TSQLDatabase::DBOpen() {
  Log()->Log(sllDB, "DBOpen %", fFileName);
  if (fDB) throw ESQLite3Exception("DBOpen called twice", SQLITE_MISUSE);
  sqlite3* db = nullptr;
  // Every use of the connection is serialised by fLock (the backup thread
  // takes it for each step): the library's own per-call mutex is not needed.
  int rc = sqlite3_open_v2(fFileName.c_str(), &db, fOpenV2Flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // The message lives in the failed handle, so it is logged before the close, which also accepts
    // a null handle.
    Log()->Log(sllError, "sqlite3_open (\"%\") failed with error % (%): %", fFileName,
               SQLite3ErrorName(rc), rc, db ? sqlite3_errmsg(db) : "");
    sqlite3_close_v2(db);
    return rc;
  }
  fDB = db;
  // Client SQL may reach this connection: no extension loading, no
  // tokenizer pointers handed to fts3_tokenizer, no writes to the schema
  // tables or the file structure through SQL.
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  // Taken from the field, so a choice made by EnableCustomTokenizer survives a close and a new
  // opening.
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, fCustomTokenizer ? 1 : 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  if (fBusyTimeout > 0) sqlite3_busy_timeout(db, fBusyTimeout);
  int pageSize = 0, cacheSize = 0;
  if (!fIsMemory) {
    // A page size takes hold only while the database is still empty, so it is set before anything
    // is written; an existing file keeps its own.
    pageSize = 4096;  // no password: a password is refused at creation
    PragmaSet(FormatUTF8("PRAGMA page_size=%", {pageSize}));
    cacheSize = fFileDefaultCacheSize;
    PragmaSet(FormatUTF8("PRAGMA cache_size=%", {cacheSize}));
  }
  RegisterFunctions();
  Log()->Log(sllDB, "\"%\" database file opened with PageSize=% and CacheSize=%", fFileName,
             pageSize, cacheSize);
  return SQLITE_OK;
}

// Functions and collations belong to a connection, not to the file, so each opening registers them
// again. The user's come last: one with the name and argument count of a framework function
// replaces it.
void TSQLDatabase::RegisterFunctions() {
  RegisterSQLite3Collations(fDB);
  RegisterSQLite3Functions(fDB);
  for (const TSQLDataBaseSQLFunction& f : fSQLFunctions) RegisterUserFunction(f);
}

void TSQLDatabase::RegisterUserFunction(const TSQLDataBaseSQLFunction& f) {
  if (f.DynArrayType)
    RegisterSQLite3DynArrayContains(fDB, f.Name, f.DynArrayType);
  else
    SQLite3Check(fDB,
                 sqlite3_create_function_v2(fDB, f.Name.c_str(), f.ArgCount, SQLITE_UTF8, nullptr,
                                            f.Function, nullptr, nullptr, nullptr),
                 "create_function");
}

void TSQLDatabase::RegisterSQLFunction(const RawUTF8& Name, int ArgCount,
                                       TSQLFunctionCallback Function) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  TSQLDataBaseSQLFunction f{Name, ArgCount, Function, nullptr};
  // Registered at once when open, and kept in the list for later openings. The order matters: a
  // registration that raises is not remembered.
  if (fDB) RegisterUserFunction(f);
  fSQLFunctions.push_back(std::move(f));
}

void TSQLDatabase::RegisterSQLFunction(const TTypeInfo* DynArrayType, const RawUTF8& Name) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  // Two arguments and no callback: the type given here is what makes RegisterUserFunction take the
  // dynamic array branch.
  TSQLDataBaseSQLFunction f{Name, 2, nullptr, DynArrayType};
  if (fDB) RegisterUserFunction(f);
  fSQLFunctions.push_back(std::move(f));
}

void TSQLDatabase::EnableCustomTokenizer() {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  fCustomTokenizer = true;
  if (fDB) sqlite3_db_config(fDB, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 1, nullptr);
}

void TSQLDatabase::DBClose() {
  // The backup thread takes the lock for each of its steps: wait for it
  // without holding the lock.
  BackupBackgroundWaitUntilFinished(-1);
  std::lock_guard<std::recursive_mutex> lock(fLock);
  CloseHandle();
}

void TSQLDatabase::CloseHandle() {
  // Makes a second close harmless, such as the destructor's after an explicit DBClose.
  if (!fDB) return;
  Log()->Log(sllDB, "closing \"%\"", fFileName);
  if (fTransactionActive) {
    // Sent straight to the library with its result ignored, because Execute could raise and this
    // also runs from the destructor.
    sqlite3_exec(fDB, "ROLLBACK TRANSACTION;", nullptr, nullptr, nullptr);
    fTransactionActive = false;
  }
  // close_v2: statements still held elsewhere keep the handle alive until
  // they are finalized, instead of failing the close.
  sqlite3_close_v2(fDB);
  fDB = nullptr;
  // Cached results must not answer for whatever is opened next.
  if (fCache) fCache->Clear();
}

sqlite3* TSQLDatabase::RequireDB(std::string_view aWhat) const {
  // Turns a closed connection into an SQLITE_MISUSE exception instead of passing a null handle to
  // the library.
  if (!fDB) RaiseSQLite3(nullptr, SQLITE_MISUSE, aWhat);
  return fDB;
}

void TSQLDatabase::LogSQL(std::string_view SQL, uint64_t aStartMicroSec) {
  TKavLog* log = Log();
  // Tested first, so nothing is formatted when SQL is not logged.
  if (!log->IsLevel(sllSQL)) return;
  log->Log(sllSQL, "% %us %", fFileNameWithoutPath,
           int64_t(restdetail::MonotonicMicroSec() - aStartMicroSec), SQL);
}

// -- statements ----------------------------------------------------------------

void TSQLDatabase::Execute(std::string_view SQL) {
  // Taken before the lock, so the logged time includes the wait for it. The other forms do the
  // same.
  const uint64_t start = restdetail::MonotonicMicroSec();
  TSQLDatabaseLock lock(*this, SQL);
  // Declared after the lock and so destroyed before it, even on an exception: the statement does
  // not outlive the lock.
  TSQLRequest request;
  request.Execute(RequireDB(SQL), SQL);
  LogSQL(SQL, start);
}

void TSQLDatabase::Execute(std::string_view SQL, int64_t& Value) {
  const uint64_t start = restdetail::MonotonicMicroSec();
  TSQLDatabaseLock lock(*this, SQL);
  TSQLRequest request;
  // Remains the answer when the text yields no row. Only the first column of the first row is
  // read.
  Value = 0;
  if (request.Prepare(RequireDB(SQL), SQL) && request.Step() == SQLITE_ROW && request.FieldCount())
    Value = request.FieldInt(0);
  // Further rows may remain: closing ends the statement now, so it does not keep a read
  // transaction open.
  request.Close();
  LogSQL(SQL, start);
}

void TSQLDatabase::Execute(std::string_view SQL, RawUTF8& Value) {
  const uint64_t start = restdetail::MonotonicMicroSec();
  TSQLDatabaseLock lock(*this, SQL);
  TSQLRequest request;
  // No row and an empty text in the first column look the same to the caller.
  Value.clear();
  if (request.Prepare(RequireDB(SQL), SQL) && request.Step() == SQLITE_ROW && request.FieldCount())
    Value = request.FieldUTF8(0);
  request.Close();
  LogSQL(SQL, start);
}

void TSQLDatabase::Execute(std::string_view SQL, std::vector<int64_t>& Values) {
  const uint64_t start = restdetail::MonotonicMicroSec();
  TSQLDatabaseLock lock(*this, SQL);
  TSQLRequest request;
  Values.clear();
  // One entry per row, from the first column. The column count is tested before any step, so a
  // text without result columns, such as a plain INSERT, is not run here, while the single-value
  // forms step it once.
  if (request.Prepare(RequireDB(SQL), SQL) && request.FieldCount())
    while (request.Step() == SQLITE_ROW) Values.push_back(request.FieldInt(0));
  request.Close();
  LogSQL(SQL, start);
}

void TSQLDatabase::Execute(std::string_view SQL, std::vector<RawUTF8>& Values) {
  const uint64_t start = restdetail::MonotonicMicroSec();
  TSQLDatabaseLock lock(*this, SQL);
  TSQLRequest request;
  // Emptied before preparing, so a failure leaves no values from an earlier call.
  Values.clear();
  if (request.Prepare(RequireDB(SQL), SQL) && request.FieldCount())
    while (request.Step() == SQLITE_ROW) Values.push_back(request.FieldUTF8(0));
  request.Close();
  LogSQL(SQL, start);
}

void TSQLDatabase::ExecuteAll(std::string_view SQL) {
  const uint64_t start = restdetail::MonotonicMicroSec();
  TSQLDatabaseLock lock(*this, SQL);
  TSQLRequest request;
  request.ExecuteAll(RequireDB(SQL), SQL);
  // Statements assigning a pragma may carry settings: not logged.
  if (!(SQL.size() > 7 && SameIdentifier(SQL.substr(0, 7), "PRAGMA ") &&
        SQL.find('=') != std::string_view::npos))
    LogSQL(SQL, start);
}

RawUTF8 TSQLDatabase::ExecuteJSON(std::string_view SQL, bool Expand, int64_t* RowCount) {
  const uint64_t start = restdetail::MonotonicMicroSec();
  int64_t rows = 0;
  RawUTF8 result = LockJSON(SQL, &rows, Expand ? 'E' : 'N');
  // A non-empty result came from the cache and the lock is already released: UnLockJSON must not
  // be called on this path.
  if (!result.empty()) {
    if (RowCount) *RowCount = rows;
    return result;
  }
  try {
    TSQLRequest request;
    result = request.ExecuteJSON(RequireDB(SQL), SQL, Expand, &rows);
  } catch (...) {
    // Empty JSON stores nothing: this call only releases the lock that LockJSON left held.
    UnLockJSON({}, 0);
    throw;
  }
  // The connection's message is read while the lock is still held, before another thread's call
  // can replace it. The empty result is not cached.
  if (result.empty()) Log()->Log(sllError, "% ExecuteJSON failed: %", fFileNameWithoutPath,
                                 sqlite3_errmsg(fDB));
  UnLockJSON(result, rows);
  if (RowCount) *RowCount = rows;
  Log()->Log(sllSQL, "% % returned % bytes %us", fFileNameWithoutPath, SQL, result.size(),
             int64_t(restdetail::MonotonicMicroSec() - start));
  return result;
}

// A closed connection also ends as false, since RequireDB raises inside Execute.
bool TSQLDatabase::ExecuteNoException(std::string_view SQL) {
  try {
    Execute(SQL);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A failure gives 0, which a caller cannot tell from a stored 0.
int64_t TSQLDatabase::ExecuteNoExceptionInt64(std::string_view SQL) {
  try {
    int64_t value = 0;
    Execute(SQL, value);
    return value;
  } catch (const std::exception&) {
    return 0;
  }
}

RawUTF8 TSQLDatabase::ExecuteNoExceptionUTF8(std::string_view SQL) {
  try {
    RawUTF8 value;
    Execute(SQL, value);
    return value;
  } catch (const std::exception&) {
    return {};
  }
}

// -- transactions ----------------------------------------------------------------

void TSQLDatabase::TransactionBegin(TSQLDataBaseTransactionBehaviour aBehaviour) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  // Transactions do not nest here: one still open from an earlier begin is rolled back, and its
  // changes are lost. The quiet form is used because the library may have ended it already, which
  // makes ROLLBACK fail.
  if (fTransactionActive) {
    fTransactionActive = false;
    ExecuteNoException("ROLLBACK TRANSACTION;");
  }
  static constexpr const char* kBegin[] = {"BEGIN TRANSACTION;", "BEGIN IMMEDIATE TRANSACTION;",
                                           "BEGIN EXCLUSIVE TRANSACTION;"};
  // Indexed by the enumerator's value, so the texts must stay in the order of the enumeration:
  // value 1 sends BEGIN IMMEDIATE.
  Execute(kBegin[aBehaviour]);
  // Set only after success: when BEGIN raises, a later Commit or RollBack finds nothing to do.
  fTransactionActive = true;
}

void TSQLDatabase::Commit() {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  if (!fTransactionActive) return;
  // Cleared before the statement runs, so the flag is down whether or not COMMIT succeeds.
  fTransactionActive = false;
  try {
    Execute("COMMIT TRANSACTION;");
  } catch (...) {
    // A failed COMMIT (busy, I/O) leaves the transaction open in the
    // library while the flag says none is: end it, so the next begin does
    // not fail and no later statement commits half of it by accident.
    if (fDB && !sqlite3_get_autocommit(fDB))
      sqlite3_exec(fDB, "ROLLBACK TRANSACTION;", nullptr, nullptr, nullptr);
    // Results cached during the transaction may show rows that the rollback has just undone.
    CacheFlush();
    throw;
  }
}

void TSQLDatabase::RollBack() {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  // Without a transaction begun here this is a silent no-op, as in Commit, so cleanup code may
  // call it freely.
  if (!fTransactionActive) return;
  fTransactionActive = false;
  Execute("ROLLBACK TRANSACTION;");
}

// The value belongs to the connection, not to the caller: with several threads inserting, hold the
// lock from the INSERT to this call. The same goes for LastChangeCount.
int64_t TSQLDatabase::LastInsertRowID() {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  return fDB ? sqlite3_last_insert_rowid(fDB) : 0;
}

int TSQLDatabase::LastChangeCount() {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  return fDB ? sqlite3_changes(fDB) : 0;
}

int64_t TSQLDatabase::TotalChangeCount() {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  return fDB ? sqlite3_total_changes64(fDB) : 0;
}

std::vector<RawUTF8> TSQLDatabase::GetTableNames() {
  std::vector<RawUTF8> names;
  // Views are left out by the type test, and SQLite's own tables, such as sqlite_sequence, by the
  // name test.
  Execute("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%';",
          names);
  return names;
}

std::vector<RawUTF8> TSQLDatabase::GetFieldNames(std::string_view TableName) {
  // The table name is bound, never pasted into the SQL text.
  std::lock_guard<std::recursive_mutex> lock(fLock);
  std::vector<RawUTF8> names;
  TSQLRequest request;
  // An unknown table yields no row, hence an empty list and no error.
  request.Prepare(RequireDB("GetFieldNames"), "SELECT name FROM pragma_table_info(?);");
  request.BindText(1, TableName);
  while (request.Step() == SQLITE_ROW) names.push_back(request.FieldUTF8(0));
  return names;
}

// -- lock and JSON cache ----------------------------------------------------------

void TSQLDatabase::Lock(std::string_view SQL) {
  fLock.lock();
  // Judged on the text alone: "WITH ... SELECT" flushes although it only reads, which costs a
  // refill but leaves no stale result.
  if (!IsSelectSQL(SQL)) CacheFlush();
}

void TSQLDatabase::Lock() { fLock.lock(); }

void TSQLDatabase::LockAndFlushCache() {
  fLock.lock();
  CacheFlush();
}

void TSQLDatabase::UnLock() { fLock.unlock(); }

RawUTF8 TSQLDatabase::LockJSON(std::string_view SQL, int64_t* RowCount, char Layout) {
  fLock.lock();
  // Reset first, so on the early returns below UnLockJSON releases the lock without storing
  // anything.
  fCacheLastSelect = false;
  if (!fCache) return {};
  if (!IsSelectSQL(SQL)) {
    CacheFlush();
    return {};
  }
  // Kept in a field because UnLockJSON stores the result under the same key; the lock, held until
  // then, protects it.
  CacheKey(fCacheLastSQL, SQL, Layout);
  RawUTF8 json;
  int64_t rows = 0;
  if (fCache->Find(fCacheLastSQL, json, rows)) {
    Log()->Log(sllSQL, "from cache % %", fFileNameWithoutPath, SQL);
    if (RowCount) *RowCount = rows;
    // The only path that releases the lock here; the caller recognises it by the non-empty result.
    fLock.unlock();
    return json;
  }
  fCacheLastSelect = true;
  return {};
}

void TSQLDatabase::UnLockJSON(const RawUTF8& JSON, int64_t RowCount) {
  if (fCache && fCacheLastSelect && !JSON.empty()) {
    // Result bodies may hold secrets (password hashes...): only their size
    // is logged.
    Log()->Log(sllSQL, "% cached % rows, % bytes", fFileNameWithoutPath, RowCount, JSON.size());
    fCache->Add(fCacheLastSQL, JSON, RowCount);
  }
  fCacheLastSelect = false;
  fLock.unlock();
}

void TSQLDatabase::CacheFlush() {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  // Incremented before the early return, so the counter moves even when there is no cache or it is
  // empty. Relaxed order is enough, as no other data is published through it.
  if (fInternalState) fInternalState->fetch_add(1, std::memory_order_relaxed);
  if (!fCache || fCache->Count() == 0) return;
  fCache->Clear();
  Log()->Log(sllCache, "% cache flushed", fFileNameWithoutPath);
}

void TSQLDatabase::UseCache(bool aUse) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  // Asking for the cache twice keeps the one in place with its entries; turning it off drops them
  // all.
  if (aUse && !fCache)
    fCache = std::make_unique<TSQLDatabaseJSONCache>(JSONCacheBudget);
  else if (!aUse)
    fCache.reset();
}

// -- blobs -------------------------------------------------------------------

std::unique_ptr<TSQLBlobStream> TSQLDatabase::Blob(std::string_view DBName,
                                                   std::string_view TableName,
                                                   std::string_view ColumnName, int64_t RowID,
                                                   bool ReadWrite) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  // A blob write has no SQL text for Lock to judge, so the flush is done here.
  if (ReadWrite) CacheFlush();
  // Copied because the library wants zero-terminated names, which a string_view does not promise.
  RawUTF8 db(DBName.empty() ? std::string_view("main") : DBName), table(TableName),
      column(ColumnName);
  sqlite3_blob* blob = nullptr;
  int rc = sqlite3_blob_open(RequireDB("blob_open"), db.c_str(), table.c_str(), column.c_str(),
                             RowID, ReadWrite ? 1 : 0, &blob);
  if (rc != SQLITE_OK) {
    sqlite3_blob_close(blob);
    RaiseSQLite3(fDB, rc, "blob_open");
  }
  // The stream keeps the raw connection pointer, and fLock is released on return: the caller must
  // hold the lock while using the stream and let it go before the connection closes.
  return std::make_unique<TSQLBlobStream>(fDB, blob, ReadWrite);
}

// -- pragmas -----------------------------------------------------------------

int64_t TSQLDatabase::PragmaInt(std::string_view aPragma) {
  return ExecuteNoExceptionInt64(aPragma);
}

RawUTF8 TSQLDatabase::PragmaText(std::string_view aPragma) {
  return ExecuteNoExceptionUTF8(aPragma);
}

void TSQLDatabase::PragmaSet(const RawUTF8& aStatement) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  if (fDB) sqlite3_exec(fDB, aStatement.c_str(), nullptr, nullptr, nullptr);
}

uint32_t TSQLDatabase::user_version() { return uint32_t(PragmaInt("PRAGMA user_version")); }
void TSQLDatabase::SetUserVersion(uint32_t aValue) {
  // SQLite stores a signed 32-bit number: 3000000000 is written as -1294967296, and the cast in
  // user_version gives 3000000000 back.
  PragmaSet(FormatUTF8("PRAGMA user_version=%", {int32_t(aValue)}));
}
int TSQLDatabase::CacheSize() { return int(PragmaInt("PRAGMA cache_size")); }
// A positive value counts pages, a negative one KiB: -2000 asks for about 2 MB whatever the page
// size.
void TSQLDatabase::SetCacheSize(int aValue) {
  PragmaSet(FormatUTF8("PRAGMA cache_size=%", {aValue}));
}
int TSQLDatabase::PageSize() { return int(PragmaInt("PRAGMA page_size")); }
void TSQLDatabase::SetPageSize(int aValue) { PragmaSet(FormatUTF8("PRAGMA page_size=%", {aValue})); }
int64_t TSQLDatabase::PageCount() { return PragmaInt("PRAGMA page_count"); }

int64_t TSQLDatabase::FileSize() {
  // No file to measure: 10 pages of 4096 bytes give 40960.
  if (fIsMemory) return PageCount() * PageSize();
  struct stat st;
  return ::stat(fFileName.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
}

TSQLSynchronousMode TSQLDatabase::Synchronous() {
  int64_t v = PragmaInt("PRAGMA synchronous");
  // SQLite's fourth level, EXTRA, answers 3 and is reported as smFull; a failed read gives smOff.
  return v <= 0 ? smOff : (v == 1 ? smNormal : smFull);
}
void TSQLDatabase::SetSynchronous(TSQLSynchronousMode aValue) {
  // Sent as a number, so the enumeration must keep SQLite's values: 0 for OFF, 1 for NORMAL, 2 for
  // FULL.
  PragmaSet(FormatUTF8("PRAGMA synchronous=%", {int(aValue)}));
}
TSQLLockingMode TSQLDatabase::LockingMode() {
  return SameIdentifier(PragmaText("PRAGMA locking_mode"), "EXCLUSIVE") ? lmExclusive : lmNormal;
}
void TSQLDatabase::SetLockingMode(TSQLLockingMode aValue) {
  PragmaSet(aValue == lmExclusive ? "PRAGMA locking_mode=EXCLUSIVE;" : "PRAGMA locking_mode=NORMAL;");
}
bool TSQLDatabase::WALMode() { return SameIdentifier(PragmaText("PRAGMA journal_mode"), "wal"); }
void TSQLDatabase::SetWALMode(bool aValue) {
  // SQLite may keep the old mode, as it does for an in-memory database, which has no WAL; WALMode
  // tells the outcome.
  PragmaSet(aValue ? "PRAGMA journal_mode=WAL;" : "PRAGMA journal_mode=DELETE;");
}
int TSQLDatabase::MemoryMappedMB() { return int(PragmaInt("PRAGMA mmap_size") >> 20); }
void TSQLDatabase::SetMemoryMappedMB(int aValue) {
  // Widened before the shift: 64 gives 67108864 bytes, and 2048 would already overflow a 32-bit
  // int.
  PragmaSet(FormatUTF8("PRAGMA mmap_size=%", {int64_t(aValue) << 20}));
}

void TSQLDatabase::SetBusyTimeout(int aMilliSeconds) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  // Remembered even when closed, since DBOpen applies it to the next handle.
  fBusyTimeout = aMilliSeconds;
  if (fDB) sqlite3_busy_timeout(fDB, aMilliSeconds);
}

int TSQLDatabase::Limit(TSQLLimitCategory aCategory) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  // A new value of -1 changes nothing and makes the library return the current limit. The cast
  // needs enumerators equal to SQLite's own limit numbers.
  return fDB ? sqlite3_limit(fDB, int(aCategory), -1) : 0;
}

void TSQLDatabase::SetLimit(TSQLLimitCategory aCategory, int aValue) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  // A value above the library's compiled-in maximum is lowered to it without an error, so read the
  // limit back to know the real one.
  if (fDB) sqlite3_limit(fDB, int(aCategory), aValue);
}

}  // namespace kav
