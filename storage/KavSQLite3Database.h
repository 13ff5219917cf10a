// TSQLDatabase: one SQLite connection with what the framework adds to it:
// pragmas at open, the framework's collations and SQL functions, a
// re-entrant lock that serialises every use of the connection, transactions,
// an optional JSON result cache and backups.
//
// Threads: every public method may be called from any thread; each takes the
// connection's lock (re-entrant, so a thread holding it through Lock may call
// them). LockJSON on a miss returns with the lock held until UnLockJSON.
// Backups run on a thread of their own that takes the lock for each step only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "core/KavObject.h"
#include "core/KavTypes.h"
#include "storage/KavSQLite3Error.h"
#include "storage/KavSQLite3Request.h"

struct sqlite3_context;
struct sqlite3_value;
struct sqlite3_blob;

namespace kav {

struct TTypeInfo;
class TSQLDatabaseJSONCache;
class TSQLDatabaseBackupThread;

enum TSQLDataBaseTransactionBehaviour : uint8_t { tbDeferred, tbImmediate, tbExclusive };
enum TSQLSynchronousMode : uint8_t { smOff, smNormal, smFull };
enum TSQLLockingMode : uint8_t { lmNormal, lmExclusive };
// SQLite's run-time limits, in SQLite's own order.
enum TSQLLimitCategory : uint8_t {
  lcLength, lcSQLLength, lcColumn, lcExprDepth, lcCompoundSelect, lcVDBEop,
  lcFunctionArg, lcAttached, lcLikePatternLength, lcVariableNumber, lcTriggerDepth,
};
enum TSQLDatabaseBackupEventStep : uint8_t {
  backupNone, backupStart, backupSuccess, backupFailure,
  backupStepOk, backupStepBusy, backupStepLocked, backupStepKavLz,
};

// Called at each backup event; returning false aborts the backup.
using TOnSQLDatabaseBackup = std::function<bool(TSQLDatabaseBackupThread& Sender)>;
// An SQL function in the C form of the library.
using TSQLFunctionCallback = void (*)(sqlite3_context* Context, int ArgCount,
                                      sqlite3_value** Args);

// The magic number of ".dbkavlz" backup containers.
inline constexpr uint32_t SQLITE3_KAVLZ_MAGIC = 0xABA5A5AB;

// A function registered by the application, registered again on every open.
struct TSQLDataBaseSQLFunction {
  RawUTF8 Name;
  int ArgCount = -1;
  TSQLFunctionCallback Function = nullptr;
  const TTypeInfo* DynArrayType = nullptr;  // for the *CONTAINS form
};

class TSQLDatabase : public TObject {
  KAV_CLASS(TSQLDatabase, TObject, "KavSQLite3")

 public:
  // Opens aFileName (":memory:" for a database in memory). A non-empty
  // password raises: the linked library cannot encrypt a file, and a
  // database the caller believes encrypted must never be written in clear.
  explicit TSQLDatabase(const RawUTF8& aFileName, const RawUTF8& aPassword = {},
                        int aOpenV2Flags = 6, int aDefaultCacheSize = 10000);
  ~TSQLDatabase() override;
  TSQLDatabase(const TSQLDatabase&) = delete;
  TSQLDatabase& operator=(const TSQLDatabase&) = delete;

  // Opens the connection; returns the SQLite result code (SQLITE_OK).
  virtual int DBOpen();
  // Waits for a running background backup, then closes the connection.
  void DBClose();

  // -- statements (each runs under the lock; a statement that is not a
  // SELECT flushes the JSON cache)
  void Execute(std::string_view SQL);
  // The first column of the first row (0 / empty when no row).
  void Execute(std::string_view SQL, int64_t& Value);
  void Execute(std::string_view SQL, RawUTF8& Value);
  // The first column of every row.
  void Execute(std::string_view SQL, std::vector<int64_t>& Values);
  void Execute(std::string_view SQL, std::vector<RawUTF8>& Values);
  // The result as JSON, from the cache when it holds it; empty on error.
  RawUTF8 ExecuteJSON(std::string_view SQL, bool Expand = false, int64_t* RowCount = nullptr);
  // Every statement of a multi-statement text (never for client SQL).
  void ExecuteAll(std::string_view SQL);
  bool ExecuteNoException(std::string_view SQL);
  int64_t ExecuteNoExceptionInt64(std::string_view SQL);
  RawUTF8 ExecuteNoExceptionUTF8(std::string_view SQL);

  // -- transactions
  // An active transaction is rolled back first.
  void TransactionBegin(TSQLDataBaseTransactionBehaviour aBehaviour = tbDeferred);
  // Act only when a transaction is active; the flag is cleared even when
  // the statement fails (which then raises).
  void Commit();
  void RollBack();
  bool TransactionActive() const { return fTransactionActive; }

  int64_t LastInsertRowID();
  int LastChangeCount();
  int64_t TotalChangeCount();
  std::vector<RawUTF8> GetTableNames();
  std::vector<RawUTF8> GetFieldNames(std::string_view TableName);

  // -- lock: Lock(SQL) flushes the JSON cache unless SQL is a SELECT.
  void Lock(std::string_view SQL);
  void Lock();
  void LockAndFlushCache();
  void UnLock();
  // Enters the lock. For a SELECT found in the cache: the cached JSON, with
  // the lock released. Otherwise empty, with the lock held until UnLockJSON
  // (any other statement also flushes the cache). Layout tells the layouts
  // apart: the same SQL written expanded or not is cached twice.
  RawUTF8 LockJSON(std::string_view SQL, int64_t* RowCount = nullptr, char Layout = 0);
  // Stores JSON (when not empty) under the SQL of the last LockJSON miss,
  // then releases the lock.
  void UnLockJSON(const RawUTF8& JSON, int64_t RowCount);
  // Empties the JSON cache and increments the owner's internal state.
  void CacheFlush();
  void UseCache(bool aUse);
  bool UseCache() const { return fCache != nullptr; }
  // Counter incremented at every cache flush (owned by the REST server).
  void SetInternalState(std::atomic<uint32_t>* aCounter) { fInternalState = aCounter; }
  std::atomic<uint32_t>* InternalState() const { return fInternalState; }

  // -- backups
  // Writes a consistent copy of the database into DestFileName through the
  // online backup API, without closing the connection. False while a
  // transaction is active, when the destination exists or is the database
  // itself or one of its side files, or on any error.
  bool Backup(const RawUTF8& DestFileName);
  // Starts the backup on a thread of its own (see TSQLDatabaseBackupThread);
  // false when one is running or the destination is refused as above.
  bool BackupBackground(const RawUTF8& BackupFileName, int StepPageNumber, int StepSleepMS,
                        TOnSQLDatabaseBackup OnProgress, bool KavLZCompress = false,
                        const RawUTF8& aPassword = {});
  // Waits for the background backup; false when still running after the
  // delay.
  bool BackupBackgroundWaitUntilFinished(int TimeOutSeconds = 60);
  bool BackupBackgroundInProcess() const;
  RawUTF8 BackupBackgroundLastFileName() const;
  uint64_t BackupBackgroundLastTimeMicroSec() const { return fBackupBackgroundLastTime; }
  // Compresses a database file into a ".dbkavlz" container (the source
  // erased on success when asked).
  static bool BackupKavLZ(const RawUTF8& SourceDB, const RawUTF8& DestKavLZ, bool EraseSource);
  // Restores a container, then checks that the result is a whole SQLite
  // database (header size against the file size, quick_check): a truncated
  // backup is a failure, never a shorter database.
  static bool BackupUnKavLZ(const RawUTF8& SourceKavLZ, const RawUTF8& DestDB);
  // The first chunk carries the backup magic.
  static bool IsBackupKavLZFile(const RawUTF8& FileName);

  // -- functions
  void RegisterSQLFunction(const RawUTF8& Name, int ArgCount, TSQLFunctionCallback Function);
  // FUNCNAME(array blob, element blob): 1 when the array holds the element.
  void RegisterSQLFunction(const TTypeInfo* DynArrayType, const RawUTF8& Name);
  // Allows the two-argument fts3_tokenizer on this connection, for trusted
  // application code that registers its own tokenizer.
  void EnableCustomTokenizer();

  // A blob column of a row opened as a stream; raises on error.
  std::unique_ptr<class TSQLBlobStream> Blob(std::string_view DBName, std::string_view TableName,
                                             std::string_view ColumnName, int64_t RowID,
                                             bool ReadWrite = false);

  // -- pragmas (setters never raise)
  uint32_t user_version();
  void SetUserVersion(uint32_t aValue);
  int CacheSize();
  void SetCacheSize(int aValue);
  int PageSize();
  void SetPageSize(int aValue);
  int64_t PageCount();
  int64_t FileSize();
  TSQLSynchronousMode Synchronous();
  void SetSynchronous(TSQLSynchronousMode aValue);
  TSQLLockingMode LockingMode();
  void SetLockingMode(TSQLLockingMode aValue);
  bool WALMode();
  void SetWALMode(bool aValue);
  int MemoryMappedMB();
  void SetMemoryMappedMB(int aValue);
  int BusyTimeout() const { return fBusyTimeout; }
  void SetBusyTimeout(int aMilliSeconds);
  int Limit(TSQLLimitCategory aCategory);
  void SetLimit(TSQLLimitCategory aCategory, int aValue);

  const RawUTF8& FileName() const { return fFileName; }
  const RawUTF8& FileNameWithoutPath() const { return fFileNameWithoutPath; }
  const RawUTF8& Password() const { return fPassword; }
  bool IsMemory() const { return fIsMemory; }
  sqlite3* DB() const { return fDB; }
  size_t LogResultMaximumSize() const { return fLogResultMaximumSize; }
  void SetLogResultMaximumSize(size_t aValue) { fLogResultMaximumSize = aValue; }
  // Bytes of JSON the cache may hold.
  static constexpr size_t JSONCacheBudget = 16 * 1024 * 1024;

 private:
  friend class TSQLDatabaseBackupThread;
  sqlite3* RequireDB(std::string_view aWhat) const;
  void CloseHandle();
  void RegisterFunctions();
  void RegisterUserFunction(const TSQLDataBaseSQLFunction& aFunction);
  void LogSQL(std::string_view SQL, uint64_t aStartMicroSec);
  int64_t PragmaInt(std::string_view aPragma);
  RawUTF8 PragmaText(std::string_view aPragma);
  void PragmaSet(const RawUTF8& aStatement);
  // Refuses a backup destination that exists or is the database or one of
  // its side files.
  bool BackupDestinationAllowed(const RawUTF8& aDest) const;

  sqlite3* fDB = nullptr;
  RawUTF8 fFileName;
  RawUTF8 fFileNameWithoutPath;
  int fFileDefaultCacheSize = 10000;
  bool fIsMemory = false;
  RawUTF8 fPassword;
  bool fTransactionActive = false;
  std::recursive_mutex fLock;
  std::unique_ptr<TSQLDatabaseJSONCache> fCache;
  RawUTF8 fCacheLastSQL;  // key of the last LockJSON miss
  int64_t fCacheLastRowCount = 0;
  bool fCacheLastSelect = false;
  std::atomic<uint32_t>* fInternalState = nullptr;
  int fBusyTimeout = 0;
  int fOpenV2Flags = 6;
  std::unique_ptr<TSQLDatabaseBackupThread> fBackupBackground;
  mutable std::mutex fBackupLock;
  uint64_t fBackupBackgroundLastTime = 0;
  RawUTF8 fBackupBackgroundLastFileName;
  std::vector<TSQLDataBaseSQLFunction> fSQLFunctions;
  bool fCustomTokenizer = false;
  size_t fLogResultMaximumSize = 512;
};

// The spelling used elsewhere in the framework.
using TSQLDataBase = TSQLDatabase;

// RAII hold of a connection's lock: Lock(SQL) at construction, UnLock at
// the end of the scope.
class TSQLDatabaseLock {
 public:
  TSQLDatabaseLock(TSQLDatabase& aDB, std::string_view SQL) : fDB(aDB) { fDB.Lock(SQL); }
  explicit TSQLDatabaseLock(TSQLDatabase& aDB) : fDB(aDB) { fDB.Lock(); }
  ~TSQLDatabaseLock() { fDB.UnLock(); }
  TSQLDatabaseLock(const TSQLDatabaseLock&) = delete;
  TSQLDatabaseLock& operator=(const TSQLDatabaseLock&) = delete;

 private:
  TSQLDatabase& fDB;
};

// True when SQL begins, after blanks, with SELECT (any case).
bool IsSelectSQL(std::string_view SQL);

}  // namespace kav
