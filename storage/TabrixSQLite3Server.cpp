// The SQLite-backed REST server: statements, the main-engine operations,
// indexes and transactions.
#include "storage/TabrixSQLite3Server.h"
#include "storage/TabrixSQLite3VirtualTable.h"

#include <sqlite3.h>

#include <charconv>
#include <optional>

#include "core/KavCase.h"
#include "core/KavCrc.h"
#include "core/KavFormat.h"
#include "core/KavInlinedParameters.h"
#include "core/KavJSONWriter.h"
#include "core/KavNumbers.h"
#include "log/KavLog.h"
#include "orm/TabrixModel.h"
#include "orm/TabrixPropInfo.h"
#include "storage/TabrixSQLite3Values.h"

namespace kav {

namespace {

// Runs the server's SQL on one SQLite connection, shared by the calls under the database lock. A
// record operation checks its arguments, builds SQL with column names read from the schema, gets a
// statement from the cache, binds the values and steps it. One statement is current at a time and
// has to be released before the next is asked for, also on error paths. History and version
// notices follow a successful write; deletion events go out before the row is removed, those of
// other writes afterwards. While client rights are set on the thread, SQL given as text takes an
// uncached path.
TKavLog* Log() { return TSQLLog::Add(); }

// Null for the server's own SQL. While a scope is open it points to the rights that
// MainEngineSelect, MainEngineExec and GetAndPrepareStatement apply on this thread.
thread_local const TSQLClientSQLRights* tClientSQL = nullptr;
// A body being decoded and its members (each call is done with them before
// it returns).
thread_local RawUTF8 tBody;
thread_local TJSONObjectDecoder tDecoder;

// The names by which a client may address the primary key. They are written as RowID in the SQL
// and are not among a table's cached columns.
bool IsIDAlias(std::string_view Name) {
  return SameIdentifier(Name, "ID") || SameIdentifier(Name, "RowID");
}

bool IsPlainIdentifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

}  // namespace

// A name as SQL: as it is when it is a plain identifier, else quoted.
void TSQLRestServerDB::AppendSQLName(RawUTF8& SQL, std::string_view Name) {
  if (IsPlainIdentifier(Name)) {
    SQL += Name;
    return;
  }
  SQL += '"';
  for (char c : Name) {
    // A quote inside the name is doubled, so that a"b becomes "a""b" and the name does not end
    // early.
    if (c == '"') SQL += '"';
    SQL += c;
  }
  SQL += '"';
}

namespace {

// The IDs as a JSON array, bound to one parameter and read back by
// json_each: one cached statement serves every list.
RawUTF8 IDsAsJSON(const std::vector<TID>& IDs) {
  RawUTF8 json = "[";
  for (TID id : IDs) {
    json += std::to_string(id.Value);
    json += ',';
  }
  // No IDs give [], and 1, 5 and 9 give [1,5,9].
  if (json.size() > 1) json.pop_back();
  json += ']';
  return json;
}

}  // namespace

// The columns of one table, read from the database.
struct TSQLRestServerDB::TTableInfo {
  // Cleared by InvalidateTables; until Table has read the columns again, the other members
  // describe the old schema.
  bool Loaded = false;
  RawUTF8 Name;
  std::vector<RawUTF8> Columns;     // without the ID alias
  // Runs parallel to Columns: both are filled and cleared together, and Find uses one index for
  // the two.
  std::vector<bool> Blob;           // declared BLOB
  RawUTF8 SimpleFieldsWithID;       // "ID,a,b" without blob columns
  RawUTF8 FetchPrefix;              // "SELECT ID,a,b FROM T WHERE RowID=:("
  RawUTF8 FetchGeneric;             // the same statement with "?"
  std::vector<RawUTF8> InsertNames;  // the members of the last addition
  RawUTF8 InsertSQL;                 // and its statement
  // The column of that name (case-insensitive), or nullptr.
  const RawUTF8* Find(std::string_view aName, bool* aIsBlob = nullptr) const {
    for (size_t i = 0; i < Columns.size(); i++)
      if (SameIdentifier(Columns[i], aName)) {
        if (aIsBlob) *aIsBlob = Blob[i];
        return &Columns[i];
      }
    return nullptr;
  }
};

// Scopes nest: each remembers the rights set before it and puts them back when destroyed. They
// belong to one thread, so a scope has to end on the thread that opened it, the innermost first.
TSQLRestServerDB::TClientSQLScope::TClientSQLScope(const TSQLClientSQLRights& aRights)
    : fRights(aRights), fPrevious(tClientSQL) {
  tClientSQL = &fRights;
}

TSQLRestServerDB::TClientSQLScope::~TClientSQLScope() { tClientSQL = fPrevious; }

std::unique_ptr<TSQLRestClientSQLGuard> TSQLRestServerDB::ClientSQLScope(
    const TSQLAccessRights& Rights) {
  // Carries the scope behind the general guard type, so that the caller ends it by dropping the
  // pointer.
  struct TGuard : TSQLRestClientSQLGuard {
    explicit TGuard(const TSQLClientSQLRights& aRights) : Scope(aRights) {}
    TClientSQLScope Scope;
  };
  return std::make_unique<TGuard>(ClientSQLRights(Rights));
}

TSQLRestServerDB::TSQLRestServerDB(const ISQLRestServerModel* aModel,
                                   bool aHandleUserAuthentication)
    : TSQLRestServer(aModel, aHandleUserAuthentication) {
  Init(new TSQLDatabase(":memory:"), true);
}

TSQLRestServerDB::TSQLRestServerDB(const ISQLRestServerModel* aModel, const RawUTF8& aDBFileName,
                                   bool aHandleUserAuthentication, const RawUTF8& aPassword)
    : TSQLRestServer(aModel, aHandleUserAuthentication) {
  Init(new TSQLDatabase(aDBFileName, aPassword, 6, 10000), true);
}

TSQLRestServerDB::TSQLRestServerDB(const ISQLRestServerModel* aModel, TSQLDatabase* aDB,
                                   bool aHandleUserAuthentication, bool aOwnDB)
    : TSQLRestServer(aModel, aHandleUserAuthentication) {
  if (!aDB) throw EORMException("TSQLRestServerDB.Create(nil)");
  Init(aDB, aOwnDB);
}

void TSQLRestServerDB::Init(TSQLDatabase* aDB, bool aOwnDB) {
  // Taken over first, so that an exception further down still frees the database.
  if (aOwnDB) fOwnedDB.reset(aDB);
  fDB = aDB;
  fStatementCache.Init(fDB->DB());
  fDB->UseCache(true);
  // A database that already has such a pointer keeps it, and the destructor clears the pointer
  // only if it is the one of this server.
  if (!fDB->InternalState()) {
    InternalState = 1;
    fDB->SetInternalState(&InternalState);
  }
  // The vector has to keep this size afterwards, since Table hands out references into it.
  fTables.resize(size_t(Model().TablesCount()));
  for (int i = 0; i < Model().TablesCount(); i++) fTables[size_t(i)].Name = Model().TableName(i);
  InitializeEngine();
}

TSQLRestServerDB::~TSQLRestServerDB() {
  Log()->Log(sllInfo, "TSQLRestServerDB.Destroy %", fDB->FileNameWithoutPath());
  // Calls end before the statements and the connection go.
  Shutdown();
  {
    // The block gives the lock back before the members, an owned database among them, are
    // destroyed.
    TSQLDatabaseLock lock(*fDB);
    fStaticStatement.Close();
    fStatementCache.ReleaseAllDBStatements();
    // Tables still connected to the module refuse from now on.
    fRegisteredVirtualTableModules.clear();
  }
  if (fDB->InternalState() == &InternalState) fDB->SetInternalState(nullptr);
}

RawUTF8 TSQLRestServerDB::StatementLastException() const {
  TSQLDatabaseLock lock(*fDB);
  return fStatementLastException;
}

size_t TSQLRestServerDB::StatementCacheCount() const {
  TSQLDatabaseLock lock(*fDB);
  return fStatementCache.Count();
}

// -- tables --------------------------------------------------------------------

int TSQLRestServerDB::CheckTableIndex(int TableIndex) const {
  return TableIndex >= 0 && TableIndex < int(fTables.size()) ? TableIndex : -1;
}

// Loads the columns if needed. Null means an index out of range or a table for which the database
// lists no column besides the ID, such as one not created yet.
const RawUTF8* TSQLRestServerDB::LoadedTableName(int TableIndex) {
  if (CheckTableIndex(TableIndex) < 0) return nullptr;
  TTableInfo& t = Table(TableIndex);
  return t.Loaded ? &t.Name : nullptr;
}

// The index must be valid. The result points into the cached column list and is lost when the
// table is read again.
const RawUTF8* TSQLRestServerDB::TableColumn(int TableIndex, std::string_view Name) {
  return Table(TableIndex).Find(Name);
}

// Needs the database lock. Reads the columns on the first use after InvalidateTables and builds
// the texts derived from them. A table that does not exist gives no rows, so Loaded stays false,
// the record operations refuse, and the next call asks the database again.
TSQLRestServerDB::TTableInfo& TSQLRestServerDB::Table(int TableIndex) {
  TTableInfo& t = fTables[size_t(TableIndex)];
  if (t.Loaded) return t;
  t.Columns.clear();
  t.Blob.clear();
  // The remembered INSERT names columns of the old schema; with its names gone, the next addition
  // builds the statement anew.
  t.InsertNames.clear();
  t.SimpleFieldsWithID = "ID";
  // A request of its own leaves the server's current statement alone.
  TSQLRequest r;
  r.Prepare(fDB->DB(), "SELECT name, upper(type), pk FROM pragma_table_info(?);");
  r.BindText(1, t.Name);
  while (r.Step() == SQLITE_ROW) {
    RawUTF8 name = r.FieldUTF8(0);
    // The INTEGER PRIMARY KEY column is the ID itself.
    if (r.FieldInt(2) == 1 && IsIDAlias(name)) continue;
    const bool blob = r.FieldUTF8(1) == "BLOB";
    // Blob columns stay out of the list, so that fetching a record does not carry its blobs;
    // MainEngineFetchBlob reads them one at a time.
    if (!blob) {
      t.SimpleFieldsWithID += ',';
      AppendSQLName(t.SimpleFieldsWithID, name);
    }
    t.Columns.push_back(std::move(name));
    t.Blob.push_back(blob);
  }
  t.Loaded = !t.Columns.empty();
  t.FetchPrefix = "SELECT " + t.SimpleFieldsWithID + " FROM ";
  AppendSQLName(t.FetchPrefix, t.Name);
  t.FetchPrefix += " WHERE RowID=";
  t.FetchGeneric = t.FetchPrefix + "?;";
  t.FetchPrefix += ":(";
  return t;
}

// Only the flag is cleared: pointers to columns handed out earlier stay readable until Table runs
// again for that table.
void TSQLRestServerDB::InvalidateTables() {
  for (TTableInfo& t : fTables) t.Loaded = false;
}

TSQLClientSQLRights TSQLRestServerDB::ClientSQLRights(const TSQLAccessRights& Rights) const {
  TSQLClientSQLRights result;
  result.AllowWrite = Rights.AllowRemoteExecute.Contains(reSQL);
  const ISQLRestServerModel* model = &Model();
  // Copied into the function below, which may be called after Rights is gone. The model is held by
  // pointer and has to outlive it.
  const TSQLTableSet readable = Rights.GET;
  result.CanReadTable = [model, readable](std::string_view table) {
    return readable.Contains(model->GetTableIndex(table));
  };
  return result;
}

std::vector<RawUTF8> TSQLRestServerDB::TableColumns(int TableIndex) {
  if (CheckTableIndex(TableIndex) < 0) return {};
  TSQLDatabaseLock lock(*fDB);
  return Table(TableIndex).Columns;
}

// -- statements ------------------------------------------------------------------

TSQLRequest& TSQLRestServerDB::GetAndPrepareStatement(std::string_view SQL,
                                                      bool ForceCacheStatement) {
  fStatementSQL = SQL;
  std::vector<TSQLParamType> types;
  std::vector<RawUTF8> values;
  uint64_t nulls = 0;
  // Takes the inlined values out of the SQL and lists them with their types, so that statements
  // differing only in those values share one generic text and one cache entry.
  fStatementMaxParam = SplitInlinedParameters(SQL, types, values, fStatementGenericSQL, nulls);
  fStatementShownSQL = fStatementGenericSQL;
  fStatementStart = restdetail::MonotonicMicroSec();
  fStatementTimer = nullptr;
  if (tClientSQL) {
    // Client SQL is never shared through the cache: a statement prepared
    // under broader rights must not serve it.
    PrepareClientSQL(fStaticStatement, fDB->DB(), fStatementGenericSQL, *tClientSQL);
    fStatement = &fStaticStatement;
  } else if (ForceCacheStatement || fStatementMaxParam > 0) {
    bool wasPrepared = false;
    fStatement = &fStatementCache.Prepare(fStatementGenericSQL, &wasPrepared, &fStatementTimer);
    if (wasPrepared)
      Log()->Log(sllDB, "prepared % % %",
                 int64_t(restdetail::MonotonicMicroSec() - fStatementStart),
                 fDB->FileNameWithoutPath(), fStatementGenericSQL);
    // A null timer tells ReleaseStatement that no SQLite timings are collected.
    if (!StatLevels().Contains(mlSQLite3)) fStatementTimer = nullptr;
  } else {
    // SQL without parameters may carry its values as literals and would fill the cache with texts
    // used once, so it is prepared for this use and closed on release.
    fStaticStatement.Prepare(fDB->DB(), fStatementGenericSQL);
    fStatement = &fStaticStatement;
  }
  if (fStatementMaxParam == 0) return *fStatement;
  // The splitter and SQLite must agree on the count, or values would land in the wrong places.
  // fStatement is set by now, so the caller's handler has to release it.
  if (fStatement->ParamCount() != fStatementMaxParam) {
    const int expected = fStatement->ParamCount();
    throw EORMException(
        FormatUTF8("%.GetAndPrepareStatement(%) recognized % params, and % for SQLite3",
                   {ClassName(), fStatementGenericSQL, fStatementMaxParam, expected}));
  }
  for (int i = 0; i < fStatementMaxParam; i++) {
    const RawUTF8& v = values[size_t(i)];
    switch (types[size_t(i)]) {
      case sptInteger: {
        int64_t n = 0;
        std::from_chars(v.data(), v.data() + v.size(), n);
        fStatement->Bind(i + 1, n);
        break;
      }
      case sptFloat: {
        double d = 0;
        std::from_chars(v.data(), v.data() + v.size(), d);
        fStatement->Bind(i + 1, d);
        break;
      }
      case sptText:
      case sptDateTime:
        fStatement->BindText(i + 1, v);
        break;
      case sptBlob:
        fStatement->BindBlob(i + 1, v);
        break;
      default:
        fStatement->BindNull(i + 1);
    }
  }
  return *fStatement;
}

// Ends the use of the current statement, after success as well as after an error, and clears the
// state that describes it. It also works when preparing failed and no statement is current: the
// error is still logged and remembered.
void TSQLRestServerDB::ReleaseStatement(const std::exception* aError, std::string_view aLogText) {
  // The clock is read only when someone looks at the time.
  const uint64_t elapsed = fStatementStart ? restdetail::MonotonicMicroSec() - fStatementStart : 0;
  if (fStatementTimer) fStatementTimer->FromExternalMicroSeconds(elapsed);
  // The generic SQL only: the inline values may be secrets (password hashes).
  if (aError) {
    Log()->Log(sllError, "% for %", aError->what(), fStatementShownSQL);
    fStatementLastException = ExceptionClassName(*aError) + " " + aError->what();
  } else if (fStatementStart) {
    Log()->Log(sllSQL, "%us % %", int64_t(elapsed), aLogText, fStatementShownSQL);
  }
  // The static statement is closed, while a cached one goes back ready for its next user: the
  // reset ends its read of the database, and no value of this call stays bound.
  if (fStatement == &fStaticStatement) {
    fStaticStatement.Close();
  } else if (fStatement && fStatement->Request()) {
    fStatement->Reset();
    fStatement->BindReset();
  }
  fStatement = nullptr;
  fStatementTimer = nullptr;
  fStatementStart = 0;
  // This is a view, possibly into fStatementGenericSQL, so it serves the logs above and is dropped
  // before that text is cleared.
  fStatementShownSQL = {};
  if (!fStatementSQL.empty()) fStatementSQL.clear();
  if (!fStatementGenericSQL.empty()) fStatementGenericSQL.clear();
  fStatementMaxParam = 0;
}

void TSQLRestServerDB::NoteError(const std::exception& E, std::string_view SQL) {
  Log()->Log(sllError, "% for %", E.what(), SQL);
  fStatementLastException = ExceptionClassName(E) + " " + E.what();
}

// Makes the cached statement the current one; a second call before ReleaseStatement would replace
// it. If preparing throws, fStatement is not set, which is why the handlers of the callers test it
// first.
TSQLRequest& TSQLRestServerDB::Cached(const RawUTF8& SQL) {
  // SQL stays alive, unchanged, until the statement is released.
  fStatementShownSQL = SQL;
  fStatementMaxParam = 0;
  fStatement = &fStatementCache.Prepare(SQL, nullptr, &fStatementTimer);
  if (!StatLevels().Contains(mlSQLite3)) fStatementTimer = nullptr;
  // 0 stands for not timed: ReleaseStatement then neither reads the clock nor logs a successful
  // statement.
  fStatementStart =
      fStatementTimer || Log()->IsLevel(sllSQL) ? restdetail::MonotonicMicroSec() : 0;
  return *fStatement;
}

// Steps a write and releases the statement on both paths, turning a standard exception into false.
// Callers must not use Statement afterwards. A true result does not mean that a row was changed;
// Written.Changes tells that.
bool TSQLRestServerDB::StepWrite(TSQLRequest& Statement, const RawUTF8& SQL, TWritten* Written) {
  try {
    Statement.Execute();
    // Read under the lock, right after the step: another request may write
    // as soon as it is released.
    if (Written) {
      Written->LastInsertID = sqlite3_last_insert_rowid(fDB->DB());
      Written->Changes = sqlite3_changes(fDB->DB());
    }
    ReleaseStatement(nullptr, "");
    return true;
  } catch (const std::exception& e) {
    ReleaseStatement(&e);
    (void)SQL;
    return false;
  }
}

// -- main engine: SQL ------------------------------------------------------------

RawUTF8 TSQLRestServerDB::MainEngineSelect(std::string_view SQL, bool ForceAJAX,
                                           int64_t* RowCount) {
  if (RowCount) *RowCount = 0;
  if (SQL.empty()) return {};
  // The two layouts of the same SQL give different texts, so the choice is passed to LockJSON as E
  // or N along with the SQL.
  const bool expand = ForceAJAX || !Options().Contains(rsoNoAJAXJSON);
  int64_t rows = 0;
  // Client SQL answers from the cache only what its rights let it read:
  // the cache is bypassed for it.
  RawUTF8 json = tClientSQL ? (fDB->Lock(), RawUTF8()) : fDB->LockJSON(SQL, &rows, expand ? 'E' : 'N');
  // A hit returns without unlocking, so LockJSON holds the lock only when it has nothing to give.
  // From here on each way out has to unlock, in the plain or the JSON form that matches the lock
  // taken.
  if (!json.empty()) {
    if (RowCount) *RowCount = rows;
    return json;
  }
  try {
    // Declared inside the try block, so that it ends before the lock is released, on success and
    // on an exception alike.
    std::optional<TSQLClientSQLDeadline> deadline;
    if (tClientSQL) deadline.emplace(fDB->DB(), *tClientSQL);
    // Cleared before the statement runs. If it is set afterwards, an empty text goes to UnLockJSON
    // in place of the result, so that rows read from a virtual table are not kept in the cache.
    fVirtualTableRead = false;
    TSQLRequest& r = GetAndPrepareStatement(SQL, false);
    // A result may be served again from the cache without running the SQL, which suits only a
    // single statement that reads.
    if (!tClientSQL && (!r.IsReadOnly() || !r.TailIsEmpty()))
      throw ESQLite3Exception(
          SQLite3ErrorMessage(nullptr, SQLITE_MISUSE, "a SELECT is one statement reading only"),
          SQLITE_MISUSE);
    TJSONWriter w(nullptr, 8192, expand, false);
    rows = r.ExecuteToJSON(w);
    w.SetText(json);
    ReleaseStatement(nullptr, Log()->IsLevel(sllSQL)
                                  ? FormatUTF8("returned % row% as % byte%",
                                               {rows, rows > 1 ? "s" : "", int64_t(json.size()),
                                                json.size() > 1 ? "s" : ""})
                                  : RawUTF8());
  } catch (const ESQLite3Exception& e) {
    // An SQLite error is answered with an empty text, and control goes on to the common unlock
    // below.
    ReleaseStatement(&e);
    json.clear();
    rows = 0;
  } catch (...) {
    // Other exceptions, such as the parameter mismatch of GetAndPrepareStatement, go on to the
    // caller, so the lock has to be given back here.
    if (fStatement) ReleaseStatement(nullptr, "aborted");
    if (tClientSQL)
      fDB->UnLock();
    else
      fDB->UnLockJSON({}, 0);
    throw;
  }
  if (tClientSQL)
    fDB->UnLock();
  else
    fDB->UnLockJSON(fVirtualTableRead ? RawUTF8() : json, rows);
  if (RowCount) *RowCount = rows;
  return json;
}

bool TSQLRestServerDB::MainEngineExec(std::string_view SQL) {
  if (SQL.empty()) return false;
  TSQLDatabaseLock lock(*fDB, SQL);
  size_t i = 0;
  while (i < SQL.size() && uint8_t(SQL[i]) <= ' ') i++;
  // Looks at the first six characters after blanks and control characters, in upper or lower case.
  const bool vacuum = SQL.size() - i >= 6 && SameIdentifier(SQL.substr(i, 6), "VACUUM");
  try {
    if (vacuum) {
      // With a virtual table in the model, VACUUM is not run and the call still answers true.
      for (int t = 0; t < Model().TablesCount(); t++)
        if (GetVirtualStorage(t)) return true;
      // VACUUM needs no statement pending.
      fStaticStatement.Close();
      fStatementCache.ReleaseAllDBStatements();
    }
    std::optional<TSQLClientSQLDeadline> deadline;
    if (tClientSQL) deadline.emplace(fDB->DB(), *tClientSQL);
    TSQLRequest& r = GetAndPrepareStatement(SQL, false);
    if (!tClientSQL && !r.TailIsEmpty())
      throw ESQLite3Exception(
          SQLite3ErrorMessage(nullptr, SQLITE_MISUSE, "only one statement is allowed"),
          SQLITE_MISUSE);
    r.Execute();
    ReleaseStatement(nullptr, "");
  } catch (const std::exception& e) {
    if (fStatement)
      ReleaseStatement(&e);
    else
      NoteError(e, SQL);
    return false;
  }
  // The schema may have changed.
  if (!IsSelectSQL(SQL)) InvalidateTables();
  return true;
}

TID TSQLRestServerDB::TableMaxID(int TableIndex) {
  if (CheckTableIndex(TableIndex) < 0) return TID(0);
  TSQLDatabaseLock lock(*fDB);
  // The highest rowid is read from the end of the key, so the table is not scanned. An empty table
  // gives 0.
  RawUTF8 sql = "select rowid from ";
  AppendSQLName(sql, fTables[size_t(TableIndex)].Name);
  sql += " order by rowid desc limit 1";
  try {
    TSQLRequest& r = Cached(sql);
    TID id(r.Step() == SQLITE_ROW ? r.FieldInt(0) : 0);
    ReleaseStatement(nullptr, "");
    return id;
  } catch (const std::exception& e) {
    if (fStatement) ReleaseStatement(&e);
    // Not 0: a caller handing out IDs above it would reuse existing ones.
    return TID(-1);
  }
}

bool TSQLRestServerDB::StoredProcExecute(std::string_view SQL, const TOnSQLStoredProc& StoredProc) {
  if (SQL.empty() || !StoredProc) return false;
  fDB->LockAndFlushCache();
  // Separate from the shared current statement, which the callback would replace if it ran other
  // operations of the server.
  TSQLRequest r;
  bool ok = true;
  try {
    if (r.Prepare(fDB->DB(), SQL) && r.FieldCount() > 0)
      while (r.Step() == SQLITE_ROW) StoredProc(r);
  } catch (const ESQLite3Exception& e) {
    Log()->Log(sllError, "% for %", e.what(), SQL);
    ok = false;
  } catch (...) {
    // An exception thrown by the callback arrives here. The statement is closed while the lock is
    // still held, then the exception goes on.
    r.Close();
    fDB->UnLock();
    throw;
  }
  r.Close();
  fDB->UnLock();
  return ok;
}

void TSQLRestServerDB::FlushStatementCache() {
  TSQLDatabaseLock lock(*fDB);
  fStatementCache.ReleaseAllDBStatements();
}

void TSQLRestServerDB::FlushInternalDBCache() {
  TSQLDatabaseLock lock(*fDB);
  fDB->CacheFlush();
}

void TSQLRestServerDB::SetNoAJAXJSON(bool aValue) {
  TSQLRestServerOptions options = Options();
  if (aValue == options.Contains(rsoNoAJAXJSON)) return;
  if (aValue)
    options.Include(rsoNoAJAXJSON);
  else
    options.Exclude(rsoNoAJAXJSON);
  SetOptions(options);
  FlushInternalDBCache();
}

// -- main engine: records ----------------------------------------------------------

RawUTF8 TSQLRestServerDB::MainEngineFetch(int TableIndex, TID ID) {
  if (CheckTableIndex(TableIndex) < 0 || ID.Value <= 0) return {};
  RawUTF8 json;
  {
    // One row by its primary key, straight from the cached statement: the
    // JSON result cache would cost more (a lookup, then a copy of every
    // row read) than the indexed read it saves.
    TSQLDatabaseLock lock(*fDB);
    TTableInfo& t = Table(TableIndex);
    if (!t.Loaded) return {};
    try {
      TSQLRequest& statement = Cached(t.FetchGeneric);
      statement.Bind(1, ID.Value);
      // Expanded whatever the server's options say, because the trimming below relies on an array
      // with one object.
      TJSONWriter w(nullptr, 1024, true, false);
      statement.ExecuteToJSON(w);
      w.SetText(json);
      ReleaseStatement(nullptr, "fetch");
    } catch (const ESQLite3Exception& e) {
      if (fStatement) ReleaseStatement(&e);
      return {};
    } catch (...) {
      if (fStatement) ReleaseStatement(nullptr, "aborted");
      throw;
    }
  }
  // "[{...}]\n" gives the object; no row gives the non-expanded empty
  // result, hence nothing.
  if (json.size() < 4 || json[0] != '[') return {};
  // The two characters dropped from the end are the line feed and the closing bracket, in that
  // order; the opening bracket goes last.
  json.pop_back();
  json.pop_back();
  json.erase(0, 1);
  return json;
}

TID TSQLRestServerDB::MainEngineAdd(int TableIndex, std::string_view SentData) {
  if (CheckTableIndex(TableIndex) < 0) return TID(0);
  if (BatchCollecting()) return BatchAdd(TableIndex, SentData);
  // The body is decoded outside the lock, in buffers of the thread.
  TJSONObjectDecoder& d = tDecoder;
  // The decoder is reused by the thread and still holds the members of an earlier body. With the
  // count at 0, an empty body becomes an INSERT with DEFAULT VALUES.
  d.FieldCount = 0;
  const bool empty = SentData.find_first_not_of(" \t\r\n") == std::string_view::npos;
  if (!empty) {
    TID leading;
    // An ID at the head of the body is passed on to the decoding; zero or a negative number counts
    // as none.
    ReadLeadingID(SentData, leading);
    if (!DecodeBodyForBinding(SentData, tBody, d, leading.Value > 0 ? leading : TID(0)))
      return TID(0);
  }
  const TSQLPropInfo* version = VersionField(TableIndex);
  TID id(0);
  {
    TSQLDatabaseLock lock(*fDB, "INSERT");
    TTableInfo& t = Table(TableIndex);
    if (!t.Loaded) return TID(0);
    // A version sent by the client is kept. Otherwise one is added as a further member before the
    // statement is looked up, and under the lock, so that versions grow in the order of the
    // writes.
    if (version && d.FindFieldName(version->Name()) < 0)
      d.AddFieldValue(version->Name(), Int64ToText(RecordVersionCompute()), ftaNumber);
    // A buffer of the server, reused under the lock. It has to stay unchanged until StepWrite is
    // done, because the text shown for the current statement is a view of it.
    RawUTF8& sql = fSQL;
    if (d.FieldCount > 0 && d.SameFieldNames(t.InsertNames)) {
      // The same members as the previous addition: the same statement.
      sql = t.InsertSQL;
    } else {
    sql.assign("INSERT INTO ");
    AppendSQLName(sql, t.Name);
    if (d.FieldCount == 0) {
      sql += " DEFAULT VALUES;";
    } else {
      // Every member must be the ID or a column of the table: a name is never
      // taken from the body into the SQL text.
      sql += " (";
      // A body with ID and Name gives INSERT INTO T (RowID,Name) VALUES (?,?); so the parameters
      // follow the order of the members.
      for (int i = 0; i < d.FieldCount; i++) {
        const RawUTF8& name = d.DecodedFieldNames[i];
        if (IsIDAlias(name)) {
          sql += "RowID";
        } else if (const RawUTF8* column = t.Find(name)) {
          AppendSQLName(sql, *column);
        } else {
          Log()->Log(sllError, "%.MainEngineAdd: unknown field % of %", ClassName(), name, t.Name);
          return TID(0);
        }
        sql += ',';
      }
      // Replaces the comma left by the last member.
      sql.back() = ')';
      sql += " VALUES (";
      for (int i = 0; i < d.FieldCount; i++) sql += i ? ",?" : "?";
      sql += ");";
      // Remembered only when the whole list was accepted, so that a refused body cannot leave
      // names and a statement that do not belong together.
      d.AssignFieldNamesTo(t.InsertNames);
      t.InsertSQL = sql;
    }
    }
    try {
      TSQLRequest& r = Cached(sql);
      for (int i = 0; i < d.FieldCount; i++)
        if (!BindDecodedValue(r, i + 1, d.FieldValues[i], d.FieldTypeApproximation[i])) {
          // Without this release the statement would stay current, with part of its values bound.
          ReleaseStatement(nullptr, "refused value");
          return TID(0);
        }
      TWritten written;
      if (!StepWrite(r, sql, &written)) return TID(0);
      id = TID(written.LastInsertID);
    } catch (const std::exception& e) {
      if (fStatement) ReleaseStatement(&e);
      return TID(0);
    }
    if (version) TellVersionSubscribers(soInsert, TableIndex, id, d);
    WriteHistory(seAdd, TableIndex, id, SentData);
  }
  // Comes last because a listener that adds another record on this thread reuses the same body and
  // decoder.
  InternalUpdateEvent(seAdd, TableIndex, id, SentData, nullptr);
  return id;
}

bool TSQLRestServerDB::MainEngineModify(int TableIndex, TID ID, std::string_view SentData) {
  if (CheckTableIndex(TableIndex) < 0 || ID.Value <= 0) return false;
  // An empty body asks for no change and succeeds, even for an ID that no row has.
  if (SentData.find_first_not_of(" \t\r\n") == std::string_view::npos) return true;
  TJSONObjectDecoder& d = tDecoder;
  // The ID comes from the URI: an ID member of the body is dropped.
  if (!DecodeBodyForBinding(SentData, tBody, d, ID)) return false;
  const TSQLPropInfo* version = VersionField(TableIndex);
  {
    TSQLDatabaseLock lock(*fDB, "UPDATE");
    TTableInfo& t = Table(TableIndex);
    if (!t.Loaded) return false;
    RawUTF8& sql = fSQL;
    sql.assign("UPDATE ");
    AppendSQLName(sql, t.Name);
    sql += " SET ";
    // Maps each parameter to its member, because an ID member takes no parameter. Members Name, ID
    // and Age would give Name=?,Age=? with 0 and 2 in bound, and the row's ID is then parameter 3.
    int bound[MAX_DECODER_FIELDS];
    int boundCount = 0;
    for (int i = 0; i < d.FieldCount; i++) {
      const RawUTF8& name = d.DecodedFieldNames[i];
      if (IsIDAlias(name)) continue;
      const RawUTF8* column = t.Find(name);
      if (!column) {
        Log()->Log(sllError, "%.MainEngineModify: unknown field % of %", ClassName(), name,
                   t.Name);
        return false;
      }
      AppendSQLName(sql, *column);
      sql += "=?,";
      bound[boundCount++] = i;
    }
    // No column was named. Returning before the version is computed keeps a call without effect
    // from using one up.
    if (boundCount == 0) return true;
    // A new version only for a real change, appended after the checks.
    if (version && d.FindFieldName(version->Name()) < 0) {
      d.AddFieldValue(version->Name(), Int64ToText(RecordVersionCompute()), ftaNumber);
      AppendSQLName(sql, version->Name());
      sql += "=?,";
      bound[boundCount++] = d.FieldCount - 1;
    }
    sql.back() = ' ';
    sql += "WHERE RowID=?;";
    try {
      TSQLRequest& r = Cached(sql);
      for (int i = 0; i < boundCount; i++)
        if (!BindDecodedValue(r, i + 1, d.FieldValues[bound[i]],
                              d.FieldTypeApproximation[bound[i]])) {
          ReleaseStatement(nullptr, "refused value");
          return false;
        }
      r.Bind(boundCount + 1, ID.Value);
      TWritten written;
      // An update of a row that does not exist is a failure, not a success.
      if (!StepWrite(r, sql, &written) || written.Changes != 1) return false;
    } catch (const std::exception& e) {
      if (fStatement) ReleaseStatement(&e);
      return false;
    }
    if (version) TellVersionSubscribers(soUpdate, TableIndex, ID, d);
    WriteHistory(seUpdate, TableIndex, ID, SentData);
  }
  // Told only of an update that happened.
  InternalUpdateEvent(seUpdate, TableIndex, ID, SentData, nullptr);
  return true;
}

bool TSQLRestServerDB::MainEngineDelete(int TableIndex, TID ID) {
  if (CheckTableIndex(TableIndex) < 0 || ID.Value <= 0) return false;
  TSQLDatabaseLock lock(*fDB, "DELETE");
  RawUTF8 sql = "DELETE FROM ";
  AppendSQLName(sql, fTables[size_t(TableIndex)].Name);
  sql += " WHERE RowID=?;";
  if (EventsNeeded(TableIndex)) {
    // Told before the row goes, and only of a row that exists.
    std::vector<TID> ids;
    // The row is looked up only when somebody has to be told; otherwise a missing row shows in the
    // change count after the delete.
    if (!SelectIDs(TableIndex, "RowID", Int64ToText(ID.Value), ftaNumber, ids) || ids.empty())
      return false;
    InternalUpdateEvent(seDelete, TableIndex, ID, {}, nullptr);
  }
  try {
    TSQLRequest& r = Cached(sql);
    r.Bind(1, ID.Value);
    TWritten written;
    if (!StepWrite(r, sql, &written) || written.Changes != 1) return false;
  } catch (const std::exception& e) {
    if (fStatement) ReleaseStatement(&e);
    return false;
  }
  // Only now is the row known to be gone. Both calls need the current statement, which StepWrite
  // has released.
  WriteHistory(seDelete, TableIndex, ID, {});
  RecordDeletion(TableIndex, ID);
  return true;
}

bool TSQLRestServerDB::MainEngineDeleteMany(int TableIndex, std::string_view SQLWhere,
                                            const std::vector<TID>& IDs) {
  if (CheckTableIndex(TableIndex) < 0 || SQLWhere.empty() || IDs.empty()) return false;
  // The rows deleted are exactly the IDs collected for the events: the
  // client's condition is not evaluated a second time.
  TSQLDatabaseLock lock(*fDB, "DELETE");
  // Sent before the rows are removed, so that listeners can still read them.
  for (TID id : IDs) InternalUpdateEvent(seDelete, TableIndex, id, {}, nullptr);
  RawUTF8 sql = "DELETE FROM ";
  AppendSQLName(sql, fTables[size_t(TableIndex)].Name);
  sql += " WHERE RowID IN (SELECT value FROM json_each(?));";
  try {
    TSQLRequest& r = Cached(sql);
    r.BindText(1, IDsAsJSON(IDs));
    if (!StepWrite(r, sql)) return false;
  } catch (const std::exception& e) {
    if (fStatement) ReleaseStatement(&e);
    return false;
  }
  // Each row gets its own history entry and, in a table with versions, its own deletion version.
  for (TID id : IDs) {
    WriteHistory(seDelete, TableIndex, id, {});
    RecordDeletion(TableIndex, id);
  }
  return true;
}

bool TSQLRestServerDB::MainEngineFetchBlob(int TableIndex, TID ID, std::string_view BlobField,
                                           RawByteString& BlobData) {
  BlobData.clear();
  if (CheckTableIndex(TableIndex) < 0 || ID.Value <= 0) return false;
  TSQLDatabaseLock lock(*fDB);
  TTableInfo& t = Table(TableIndex);
  bool isBlob = false;
  const RawUTF8* column = t.Find(BlobField, &isBlob);
  // Limited to columns declared BLOB: the name of another column is refused although it exists.
  if (!column || !isBlob) return false;
  RawUTF8 sql = "SELECT ";
  AppendSQLName(sql, *column);
  sql += " FROM ";
  AppendSQLName(sql, t.Name);
  sql += " WHERE RowID=?";
  try {
    TSQLRequest& r = Cached(sql);
    r.Bind(1, ID.Value);
    bool found = r.FieldCount() == 1 && r.Step() == SQLITE_ROW;
    // A row whose blob is NULL counts as found as well: the result tells about the row, not about
    // its data.
    if (found) BlobData = r.FieldBlob(0);
    ReleaseStatement(nullptr, Log()->IsLevel(sllSQL)
                                  ? FormatUTF8("returned % bytes", {int64_t(BlobData.size())})
                                  : RawUTF8());
    return found;
  } catch (const std::exception& e) {
    if (fStatement) ReleaseStatement(&e);
    return false;
  }
}

bool TSQLRestServerDB::MainEngineStoreBlob(int TableIndex, TID ID, std::string_view BlobField,
                                           std::string_view BlobData) {
  if (CheckTableIndex(TableIndex) < 0 || ID.Value <= 0) return false;
  TSQLFieldBits bits;
  {
    TSQLDatabaseLock lock(*fDB, "UPDATE");
    TTableInfo& t = Table(TableIndex);
    bool isBlob = false;
    const RawUTF8* column = t.Find(BlobField, &isBlob);
    if (!column || !isBlob) return false;
    // The event sent at the end tells through these bits which blob field was changed.
    if (const TSQLModelRecordProperties* props = Model().TableProps(TableIndex))
      props->Props.FieldBitsFromBlobField(*column, bits);
    RawUTF8 sql = "UPDATE ";
    AppendSQLName(sql, t.Name);
    sql += " SET ";
    AppendSQLName(sql, *column);
    sql += "=? WHERE RowID=?;";
    try {
      TSQLRequest& r = Cached(sql);
      // An empty blob is stored as NULL, as UpdateBlobFields does.
      if (BlobData.empty())
        r.BindNull(1);
      else
        r.BindBlob(1, BlobData);
      r.Bind(2, ID.Value);
      TWritten written;
      if (!StepWrite(r, sql, &written) || written.Changes != 1) return false;
    } catch (const std::exception& e) {
      if (fStatement) ReleaseStatement(&e);
      return false;
    }
  }
  InternalUpdateEvent(seUpdateBlob, TableIndex, ID, {}, &bits);
  return true;
}

bool TSQLRestServerDB::MainEngineUpdateField(int TableIndex, std::string_view SetFieldName,
                                             std::string_view SetValue,
                                             std::string_view WhereFieldName,
                                             std::string_view WhereValue) {
  if (CheckTableIndex(TableIndex) < 0) return false;
  // Each value is exactly one scalar, bound: nothing of it reaches the SQL.
  RawUTF8 setText, whereText;
  TJSONObjectDecoderFieldType setType, whereType;
  if (!ReadSQLScalar(SetValue, setText, setType) || !ReadSQLScalar(WhereValue, whereText, whereType))
    return false;
  const TSQLPropInfo* version = VersionField(TableIndex);
  const bool events = EventsNeeded(TableIndex);
  std::vector<TID> ids;
  RawUTF8 sent;
  {
    TSQLDatabaseLock lock(*fDB, "UPDATE");
    TTableInfo& t = Table(TableIndex);
    const RawUTF8* setColumn = t.Find(SetFieldName);
    if (!setColumn) return false;
    // The rows concerned: the one of the ID, or those the condition selects
    // now (the lock keeps them so until the update). Each must be accepted
    // by RecordCanBeUpdated, whatever the condition.
    if (IsIDAlias(WhereFieldName)) {
      int64_t whereID = 0;
      // The text must be one whole positive integer: 12 is taken, while 12.5, 0 and -3 are
      // refused.
      auto r = std::from_chars(whereText.data(), whereText.data() + whereText.size(), whereID);
      if (whereType != ftaNumber || r.ec != std::errc() ||
          r.ptr != whereText.data() + whereText.size() || whereID <= 0)
        return false;
      ids.emplace_back(whereID);
    } else {
      const RawUTF8* whereColumn = t.Find(WhereFieldName);
      if (!whereColumn || !SelectIDs(TableIndex, *whereColumn, whereText, whereType, ids))
        return false;
      if (ids.empty()) return true;  // nothing to do
    }
    // Asked for all rows before the first write, so that one refusal leaves every row unchanged.
    for (TID id : ids)
      if (!RecordCanBeUpdated(TableIndex, id, seUpdate)) return false;
    RawUTF8 sql = "UPDATE ";
    AppendSQLName(sql, t.Name);
    sql += " SET ";
    AppendSQLName(sql, *setColumn);
    sql += "=?";
    if (version) {
      sql += ',';
      AppendSQLName(sql, version->Name());
      sql += "=?";
    }
    // A single row compares its RowID directly, while several come as a JSON array in one
    // parameter. The statement text thus does not depend on how many rows there are beyond one.
    sql += ids.size() == 1 ? " WHERE RowID=?" : " WHERE RowID IN (SELECT value FROM json_each(?))";
    try {
      TSQLRequest& r = Cached(sql);
      if (!BindDecodedValue(r, 1, setText, setType)) {
        ReleaseStatement(nullptr, "refused value");
        return false;
      }
      // Parameter 1 is the value. With a version, that is 2 and the ID or the list is 3; without
      // one, the ID or the list is 2.
      int param = 2;
      // Taken after the value was accepted, and once for the whole call: rows changed together
      // share the same version.
      const int64_t newVersion = version ? RecordVersionCompute() : 0;
      if (version) r.Bind(param++, newVersion);
      if (ids.size() == 1)
        r.Bind(param, ids[0].Value);
      else
        r.BindText(param, IDsAsJSON(ids));
      TWritten written;
      if (!StepWrite(r, sql, &written)) return false;
      // An ID that names no row is a failure.
      if (ids.size() == 1 && written.Changes != 1) return false;
      // The decoder is filled again for each row, work that is left out when nobody listens.
      if (version && VersionSubscribers()) {
        // Each row as if updated alone: its ID, the field set, its version.
        TJSONObjectDecoder& fields = tDecoder;
        fields.Params = pNonQuoted;
        for (TID id : ids) {
          fields.FieldCount = 0;
          fields.AddFieldValue("RowID", Int64ToText(id.Value), ftaNumber);
          fields.AddFieldValue(*setColumn, setText, setType);
          fields.AddFieldValue(version->Name(), Int64ToText(newVersion), ftaNumber);
          TellVersionSubscribers(soUpdate, TableIndex, id, fields);
        }
      }
    } catch (const std::exception& e) {
      if (fStatement) ReleaseStatement(&e);
      return false;
    }
    if (events) {
      // {"SetFieldName":value}, a text as a JSON string.
      sent = "{";
      sent += QuoteJSONText(*setColumn);
      sent += ':';
      if (setType == ftaString)
        sent += QuoteJSONText(setText);
      else if (setType == ftaNull)
        sent += "null";
      else
        sent += setText;
      sent += '}';
      for (TID id : ids) WriteHistory(seUpdate, TableIndex, id, sent);
    }
  }
  // Placed after the block above, so that listeners do not run under the lock taken there.
  if (events)
    for (TID id : ids) InternalUpdateEvent(seUpdate, TableIndex, id, sent, nullptr);
  return true;
}

bool TSQLRestServerDB::MainEngineUpdateFieldIncrement(int TableIndex, TID ID,
                                                      std::string_view FieldName,
                                                      int64_t Increment) {
  if (CheckTableIndex(TableIndex) < 0 || ID.Value <= 0 || FieldName.empty()) return false;
  TSQLDatabaseLock lock(*fDB, "UPDATE");
  TTableInfo& t = Table(TableIndex);
  const RawUTF8* column = t.Find(FieldName);
  if (!column) return false;
  if (EventsNeeded(TableIndex) || VersionField(TableIndex)) {
    // Read, then written through the field update, so that events and
    // versions follow; the lock is held across both.
    RawUTF8 sql = "SELECT ";
    AppendSQLName(sql, *column);
    sql += " FROM ";
    AppendSQLName(sql, t.Name);
    sql += " WHERE RowID=?;";
    int64_t value = 0;
    try {
      TSQLRequest& r = Cached(sql);
      r.Bind(1, ID.Value);
      const bool found = r.Step() == SQLITE_ROW;
      if (found) value = r.FieldInt(0);
      ReleaseStatement(nullptr, "");
      if (!found) return false;
    } catch (const std::exception& e) {
      if (fStatement) ReleaseStatement(&e);
      return false;
    }
    // A copy, since column points into the cached column list, which the call below may read
    // again.
    const RawUTF8 setColumn = *column;
    // Added as unsigned numbers, so that an overflow wraps round instead of being undefined:
    // 9223372036854775807 plus 1 gives -9223372036854775808. The called method asks
    // RecordCanBeUpdated itself, so it is not asked here.
    return MainEngineUpdateField(TableIndex, setColumn, Int64ToText(int64_t(uint64_t(value) + uint64_t(Increment))),
                                 "RowID", Int64ToText(ID.Value));
  }
  if (!RecordCanBeUpdated(TableIndex, ID, seUpdate)) return false;
  RawUTF8 sql = "UPDATE ";
  AppendSQLName(sql, t.Name);
  sql += " SET ";
  AppendSQLName(sql, *column);
  sql += '=';
  AppendSQLName(sql, *column);
  sql += "+? WHERE RowID=?";
  try {
    TSQLRequest& r = Cached(sql);
    r.Bind(1, Increment);
    r.Bind(2, ID.Value);
    TWritten written;
    // A count of 0 means that no row has this ID.
    return StepWrite(r, sql, &written) && written.Changes == 1;
  } catch (const std::exception& e) {
    if (fStatement) ReleaseStatement(&e);
    return false;
  }
}

// -- indexes -------------------------------------------------------------------

bool TSQLRestServerDB::CreateSQLMultiIndex(int TableIndex, const std::vector<RawUTF8>& FieldNames,
                                           bool Unique, std::string_view IndexName) {
  // An index out of range throws, unlike the refusals below, which give false.
  if (CheckTableIndex(TableIndex) < 0)
    throw EModelException(FormatUTF8("%.CreateSQLMultiIndex(%): no such table", {ClassName(), TableIndex}));
  if (FieldNames.empty()) return false;
  // The rows of such a table are not kept by SQLite itself, so it cannot index them.
  if (GetStaticStorage(TableIndex) || GetVirtualStorage(TableIndex)) return false;
  if (FieldNames.size() == 1 && IsIDAlias(FieldNames[0])) return true;  // the primary key
  // Copies made under the lock: the statement runs after it is released, when the cached columns
  // may already have been read again.
  RawUTF8 table, names, columns;
  {
    TSQLDatabaseLock lock(*fDB);
    TTableInfo& t = Table(TableIndex);
    table = t.Name;
    for (const RawUTF8& name : FieldNames) {
      const RawUTF8* column = IsIDAlias(name) ? nullptr : t.Find(name);
      if (!column && !IsIDAlias(name)) return false;
      const RawUTF8 used = column ? *column : RawUTF8("RowID");
      // The name goes unquoted into both the index name and the column list, so one that would
      // need quotes is refused.
      if (!IsPlainIdentifier(used)) return false;
      names += used;
      if (!columns.empty()) columns += ',';
      columns += used;
    }
  }
  RawUTF8 index;
  if (!IndexName.empty()) {
    if (!IsPlainIdentifier(IndexName)) return false;
    index = IndexName;
  } else if (names.size() + table.size() > 64) {
    // A long name becomes the CRCs of the table name and of the field names.
    char hex[17];
    // Two CRCs of 8 hexadecimal digits make 16 characters, plus the terminating zero. A table name
    // of 20 characters with 50 characters of field names makes 70, above 64, and is shortened this
    // way.
    snprintf(hex, sizeof hex, "%08X%08X", Crc32c(0, table), Crc32c(0, names));
    index = hex;
  } else {
    index = table + names;
  }
  // Table People with the fields Name and Age gives CREATE INDEX IF NOT EXISTS IndexPeopleNameAge
  // ON People(Name,Age); and repeating the call while that index exists changes nothing.
  return EngineExec(FormatUTF8("CREATE %INDEX IF NOT EXISTS Index% ON %(%);",
                               {Unique ? "UNIQUE " : "", index, table, columns}));
}

bool TSQLRestServerDB::CreateSQLIndex(int TableIndex, std::string_view FieldName, bool Unique,
                                      std::string_view IndexName) {
  return CreateSQLMultiIndex(TableIndex, {RawUTF8(FieldName)}, Unique, IndexName);
}

// -- transactions -------------------------------------------------------------

bool TSQLRestServerDB::TransactionBegin(int TableIndex, uint32_t SessionID) {
  (void)TableIndex;
  // 0 is the mark for no active transaction, so a call without a session goes under 1 instead.
  if (SessionID == 0) SessionID = 1;
  TSQLDatabaseLock lock(*fDB);
  // One transaction at a time, owned by its session.
  if (TransactionActiveSession() != 0) return false;
  try {
    // A deferred transaction takes no lock on the database file until its first read or write.
    fDB->TransactionBegin(tbDeferred);
  } catch (const ESQLite3Exception& e) {
    NoteError(e, "BEGIN");
    return false;
  }
  // The owner is recorded only after SQLite has accepted the BEGIN, so a failure leaves no session
  // holding a transaction that does not exist.
  SetTransactionTableIndex(TableIndex);
  SetTransactionActiveSession(SessionID);
  return true;
}

void TSQLRestServerDB::Commit(uint32_t SessionID, bool RaiseException) {
  if (SessionID == 0) SessionID = 1;
  TSQLDatabaseLock lock(*fDB);
  // A session that does not own the transaction is ignored without an error, so it cannot end the
  // work of another one.
  if (TransactionActiveSession() != SessionID) return;
  SetTransactionActiveSession(0);
  SetTransactionTableIndex(-1);
  try {
    fDB->Commit();
  } catch (const ESQLite3Exception& e) {
    NoteError(e, "COMMIT");
    if (RaiseException) throw;
  }
}

// Follows the same ownership rule as Commit, but an SQLite error is only noted and not passed on.
void TSQLRestServerDB::RollBack(uint32_t SessionID) {
  if (SessionID == 0) SessionID = 1;
  TSQLDatabaseLock lock(*fDB);
  if (TransactionActiveSession() != SessionID) return;
  SetTransactionActiveSession(0);
  SetTransactionTableIndex(-1);
  try {
    fDB->RollBack();
  } catch (const ESQLite3Exception& e) {
    NoteError(e, "ROLLBACK");
  }
}

}  // namespace kav
