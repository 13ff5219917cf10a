// TSQLRestServerDB: the REST server whose main engine is one SQLite
// database. Every ORM operation on a table without a storage of its own
// becomes SQL on that database: values are always bound (never pasted into
// the SQL text), names always come from the table itself, prepared
// statements are kept by their generic SQL, SELECT results are answered from
// the connection's JSON cache until the next write, and every flush of that
// cache increments the server's InternalState.
//
// Threads: the operations may be called from many request threads at once;
// each runs under the connection's lock (TSQLDatabase), so one statement is
// in flight per server at a time.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "orm/TabrixRecord.h"
#include "orm/TabrixRestServer.h"
#include "storage/KavSQLite3ClientSQL.h"
#include "storage/KavSQLite3Database.h"
#include "storage/KavSQLite3StatementCache.h"
#include "storage/TabrixSQLite3Values.h"

namespace kav {

class TSQLModel;
class TSQLVirtualTableModuleServerDB;

// Called on each row of StoredProcExecute.
using TOnSQLStoredProc = std::function<void(TSQLRequest& Statement)>;

// Where a server's data lives: for an SQLite server, ServerName is the
// database file and Password the database password.
struct TKavConnectionDefinition {
  RawUTF8 Kind;
  RawUTF8 ServerName;
  RawUTF8 DatabaseName;
  RawUTF8 User;
  RawUTF8 Password;
};

class TSQLRestServerDB : public TSQLRestServer {
  KAV_CLASS(TSQLRestServerDB, TSQLRestServer, "Tabrix")

 public:
  // A database in memory.
  explicit TSQLRestServerDB(const ISQLRestServerModel* aModel,
                            bool aHandleUserAuthentication = false);
  // Opens (creating it when missing) the database file, owned by the server.
  // A password raises (see TSQLDatabase).
  TSQLRestServerDB(const ISQLRestServerModel* aModel, const RawUTF8& aDBFileName,
                   bool aHandleUserAuthentication = false, const RawUTF8& aPassword = {});
  // Uses an open connection, freed with the server when aOwnDB.
  TSQLRestServerDB(const ISQLRestServerModel* aModel, TSQLDatabase* aDB,
                   bool aHandleUserAuthentication, bool aOwnDB);
  // The file of Definition.ServerName, opened with its password.
  TSQLRestServerDB(const ISQLRestServerModel* aModel, const TKavConnectionDefinition& Definition,
                   bool aHandleUserAuthentication = false);
  ~TSQLRestServerDB() override;

  // A server on a model of its own (built from Tables under aRoot), freed
  // with the server: on a database file, or in memory with root "root".
  static std::unique_ptr<TSQLRestServerDB> CreateWithOwnModel(
      const std::vector<const TClassInfo*>& Tables, const RawUTF8& aDBFileName,
      bool aHandleUserAuthentication = false, std::string_view aRoot = "root",
      const RawUTF8& aPassword = {});
  static std::unique_ptr<TSQLRestServerDB> CreateWithOwnModel(
      const std::vector<const TClassInfo*>& Tables, bool aHandleUserAuthentication = false);
  // The database file name and password, for a server to be created alike.
  void DefinitionTo(TKavConnectionDefinition& Definition) const;

  // -- record versions and change tracking
  // A new version for a record-version field: above every version the
  // database holds (read once), increasing by one per call.
  virtual int64_t RecordVersionCompute();
  // Records every add, update and delete of those tables in the history
  // table (created when missing): ModifiedTable, ModifiedID, Event (the
  // TSQLEvent value), SentDataJSON and Timestamp (Unix milliseconds).
  // Writes of a tracked table raise update events. Before Start.
  void TrackChanges(const std::vector<int>& TableIndexes, std::string_view HistoryTable = "History");
  const RawUTF8& HistoryTable() const { return fHistoryTable; }
  // The table where deletions from tables with a record-version field are
  // kept (TableName, DeletedID, Deleted = the version of the deletion).
  static constexpr std::string_view RecordVersionDeletedTable = "RecordVersionDeleted";

  // -- whole records' blobs (every blob field of the class, in field order):
  // read into Value / written from it (a field without bytes becomes NULL).
  // False without a row of that ID; UpdateBlobFields raises EModelException
  // for a class outside the model and answers true for a class without
  // blob fields.
  virtual bool RetrieveBlobFields(TSQLRecord& Value);
  virtual bool UpdateBlobFields(const TSQLRecord& Value);

  // -- tables served by a storage of their own (owned), reached by URIs
  // directly and by SQL on the database (joins, client SQL, SQL writes)
  // through the virtual-table module "Storage" (TabrixSQLite3VirtualTable.h).
  // A table of a plain record class becomes a virtual table of the model:
  // rCustomAutoID, or rCustomForcedID when SQL must give the ID of each row
  // it adds. Before Start and before CreateMissingTables (which creates the
  // virtual table when the database lacks it). Raises EORMException for a
  // table outside the model, of a full-text or R-Tree kind, or that already
  // has a storage.
  void VirtualTableRegister(int TableIndex, std::unique_ptr<TSQLRest> Storage,
                            bool ForcedID = false);
  // Told by the module that the running statement reads a storage: its
  // answer is not kept in the JSON cache. Under the lock.
  void VirtualTableRead() { fVirtualTableRead = true; }

  TSQLDatabase& DB() const { return *fDB; }
  // The class name and JSON of the last statement error.
  RawUTF8 StatementLastException() const;

  // -- statements
  // The largest ID of the table: 0 when it is empty or not in the model,
  // -1 when it cannot be read (a busy or failing database).
  TID TableMaxID(int TableIndex);
  // Runs SQL (one use, under the lock, flushing the cache) and calls
  // StoredProc on each row; false on error.
  bool StoredProcExecute(std::string_view SQL, const TOnSQLStoredProc& StoredProc);
  // Releases every cached statement / empties the JSON result cache.
  void FlushStatementCache();
  void FlushInternalDBCache();
  size_t StatementCacheCount() const;

  // -- schema from the model (a TSQLModel): each missing table is created,
  // each missing field added, in one transaction with the records'
  // InitializeTable; user_version is written (when not 0) only when
  // something changed. Raises EBusinessLayerException inside a transaction;
  // any error rolls everything back and is raised again.
  void CreateMissingTables(uint32_t user_version = 0,
                           TSQLInitializeTableOptions Options = {}) override;

  // -- indexes: named "Index" + table + field names (or a CRC-based name
  // when that gets long); one on the ID alone creates nothing.
  bool CreateSQLMultiIndex(int TableIndex, const std::vector<RawUTF8>& FieldNames, bool Unique,
                           std::string_view IndexName = {});
  bool CreateSQLIndex(int TableIndex, std::string_view FieldName, bool Unique,
                      std::string_view IndexName = {});

  // -- transactions owned by one session
  bool TransactionBegin(int TableIndex, uint32_t SessionID) override;
  void Commit(uint32_t SessionID, bool RaiseException = false) override;
  void RollBack(uint32_t SessionID) override;

  // -- batches (TabrixSQLite3Batch.cpp): the additions of a batch run to
  // one table are only given their IDs (above both the table's largest ID
  // and its AUTOINCREMENT counter) while the run collects; InternalBatchStop
  // writes them as multi-row INSERTs inside one savepoint, so that a group
  // that fails leaves none of the run behind, and raises the events once
  // the statements are released. Only the thread that started the run
  // collects: additions from other threads are written as usual.
  bool StartDeferredBatch(TSQLURIMethod Method, TSQLRestBatchOptions BatchOptions) override;
  void InternalBatchStop() override;
  // At most this many values are bound to one multi-row INSERT.
  static constexpr int BatchMaxValues = 500;

  // -- administration (TabrixSQLite3Admin.cpp): "#version", "#help", "#db"
  // and "#backup" after the base commands; the statements' statistics with
  // "Stat?withsqlite3" (or withall); the database file in the information.
  // Files are read and written only inside the database's folder, under a
  // plain name, and the live database is never read as a file, deleted or
  // overwritten.
  void AdministrationExecute(std::string_view DatabaseName, std::string_view SQL,
                             RawUTF8& Content, RawUTF8* Header = nullptr) override;

  // Sets rsoNoAJAXJSON (before Start) and empties the JSON cache, whose
  // results were written in the other layout.
  void SetNoAJAXJSON(bool aValue);

  // While alive on a thread, SQL text reaching the engine on that thread is
  // client SQL: prepared under the client rule (one statement, writes only
  // with AllowWrite, reads only the tables the rights allow) and never taken
  // from or put in the statement cache.
  class TClientSQLScope {
   public:
    explicit TClientSQLScope(const TSQLClientSQLRights& aRights);
    ~TClientSQLScope();
    TClientSQLScope(const TClientSQLScope&) = delete;
    TClientSQLScope& operator=(const TClientSQLScope&) = delete;

   private:
    TSQLClientSQLRights fRights;  // a copy: the scope may be given a temporary
    const TSQLClientSQLRights* fPrevious;
  };

  // The client SQL rule of a call's rights: reads of the tables its GET set
  // holds, writes with reSQL.
  TSQLClientSQLRights ClientSQLRights(const TSQLAccessRights& Rights) const;
  // A TClientSQLScope of ClientSQLRights(Rights), for the ORM requests that
  // carry client SQL text.
  std::unique_ptr<TSQLRestClientSQLGuard> ClientSQLScope(const TSQLAccessRights& Rights) override;

  // The table's columns as the database has them (refreshed after schema
  // changes), used to check every name a client sends.
  std::vector<RawUTF8> TableColumns(int TableIndex);

 protected:
  RawUTF8 MainEngineSelect(std::string_view SQL, bool ForceAJAX, int64_t* RowCount) override;
  bool MainEngineExec(std::string_view SQL) override;
  RawUTF8 MainEngineFetch(int TableIndex, TID ID) override;
  TID MainEngineAdd(int TableIndex, std::string_view SentData) override;
  bool MainEngineModify(int TableIndex, TID ID, std::string_view SentData) override;
  bool MainEngineDelete(int TableIndex, TID ID) override;
  bool MainEngineDeleteMany(int TableIndex, std::string_view SQLWhere,
                            const std::vector<TID>& IDs) override;
  bool MainEngineFetchBlob(int TableIndex, TID ID, std::string_view BlobField,
                           RawByteString& BlobData) override;
  bool MainEngineStoreBlob(int TableIndex, TID ID, std::string_view BlobField,
                           std::string_view BlobData) override;
  bool MainEngineUpdateField(int TableIndex, std::string_view SetFieldName,
                             std::string_view SetValue, std::string_view WhereFieldName,
                             std::string_view WhereValue) override;
  bool MainEngineUpdateFieldIncrement(int TableIndex, TID ID, std::string_view FieldName,
                                      int64_t Increment) override;
  void StatEngineTo(TTextWriter& W, TSQLRestServerURIContext& Ctxt) override;
  void InfoEngineTo(TTextWriter& W) override;

  // The statement for SQL, bound: the cached one of its generic text when
  // forced or when it has inline values, else one prepared for this use.
  // Raises EORMException when the inline values do not match the
  // statement's parameters. Called under the lock.
  TSQLRequest& GetAndPrepareStatement(std::string_view SQL, bool ForceCacheStatement);
  // Ends the statement: logged, reset (a cached statement never keeps a read
  // transaction open), bindings cleared, the one-use statement closed.
  void ReleaseStatement(const std::exception* aError = nullptr, std::string_view aLogText = {});

 private:
  struct TTableInfo;
  struct TWritten {
    int64_t LastInsertID = 0;
    int Changes = 0;
  };
  class TRecordAccess;
  void Init(TSQLDatabase* aDB, bool aOwnDB);
  // Registers the functions the model's tables need (the R-Tree "_in"
  // functions) and, for custom virtual tables, the virtual-table module on
  // the connection.
  void InitializeEngine();
  // The table of a record's class, -1 when the model has none.
  int RecordTableIndex(const TSQLRecord& Value) const;
  // The record-version field of the table's class, or nullptr.
  const TSQLPropInfo* VersionField(int TableIndex) const;
  // Whether writes of the table raise events (a listener, or tracking).
  bool EventsNeeded(int TableIndex) const;
  bool Tracked(int TableIndex) const {
    return TableIndex >= 0 && size_t(TableIndex) < fTracked.size() && fTracked[size_t(TableIndex)];
  }
  // Writes the history row of a change of a tracked table (under the lock).
  void WriteHistory(TSQLEvent Event, int TableIndex, TID ID, std::string_view SentData);
  // Keeps the deletion of a row of a versioned table (under the lock).
  void RecordDeletion(int TableIndex, TID ID);
  // The service container's record-version listeners, told of a write done.
  bool VersionSubscribers() const;
  void TellVersionSubscribers(TSQLOccasion Occasion, int TableIndex, TID ID,
                              const TJSONObjectDecoder& Fields);
  // The IDs of the rows whose Column equals the bound value (under the lock).
  bool SelectIDs(int TableIndex, std::string_view Column, const RawUTF8& Value,
                 TJSONObjectDecoderFieldType Type, std::vector<TID>& IDs);
  static void AppendSQLName(RawUTF8& SQL, std::string_view Name);
  int CheckTableIndex(int TableIndex) const;
  TTableInfo& Table(int TableIndex);
  // Under the lock: the table's name once its columns are read (nullptr
  // otherwise, or outside the model), and the column of that name in the
  // table's own spelling (nullptr when none; the table must be loaded).
  const RawUTF8* LoadedTableName(int TableIndex);
  const RawUTF8* TableColumn(int TableIndex, std::string_view Name);
  void InvalidateTables();
  // Prepares a generated statement from the cache (the lock is held).
  TSQLRequest& Cached(const RawUTF8& SQL);
  // Steps a generated, bound statement to its end under the lock; false on
  // error (logged, kept as the last exception).
  bool StepWrite(TSQLRequest& Statement, const RawUTF8& SQL, TWritten* Written = nullptr);
  void NoteError(const std::exception& E, std::string_view SQL);
  // The collecting branch of MainEngineAdd: the ID the addition will get,
  // 0 when it cannot be collected.
  TID BatchAdd(int TableIndex, std::string_view SentData);
  bool BatchCollecting() const;
  // Writes the collected additions (under the lock, inside a savepoint).
  void BatchWrite();
  // The table's AUTOINCREMENT counter, 0 when it has none (under the lock).
  int64_t TableSequence(int TableIndex);

  // Declared first: freed last, after every member that may use the model.
  std::unique_ptr<TSQLModel> fOwnModel;
  std::unique_ptr<TSQLDatabase> fOwnedDB;
  TSQLDatabase* fDB = nullptr;
  TSQLStatementCached fStatementCache;
  TSQLRequest fStaticStatement;
  TSQLRequest* fStatement = nullptr;
  TKavMonitor* fStatementTimer = nullptr;
  uint64_t fStatementStart = 0;
  RawUTF8 fStatementSQL;
  RawUTF8 fStatementGenericSQL;
  std::string_view fStatementShownSQL;  // what the log shows of the statement
  int fStatementMaxParam = 0;
  RawUTF8 fStatementLastException;
  RawUTF8 fSQL;       // generated SQL, reused under the lock
  std::vector<TTableInfo> fTables;
  std::vector<bool> fTracked;
  RawUTF8 fHistoryTable;
  int64_t fRecordVersion = -1;  // the last version given, read on first use
  bool fDeletedTableReady = false;
  // The run of batch additions being collected (one thread: fBatchThread).
  TSQLURIMethod fBatchMethod = mNone;
  TSQLRestBatchOptions fBatchOptions;
  int fBatchTableIndex = -1;
  std::vector<TID> fBatchID;
  TID fBatchIDMax = 0;
  std::vector<RawUTF8> fBatchValues;
  std::thread::id fBatchThread;
  std::vector<std::unique_ptr<TSQLVirtualTableModuleServerDB>> fRegisteredVirtualTableModules;
  bool fVirtualTableRead = false;  // set while a statement reads a storage
};

}  // namespace kav
