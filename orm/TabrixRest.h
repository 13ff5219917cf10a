// The base of every REST instance (servers and table storages): how its
// commands run (one TSQLRestAcquireExecution per command kind), which routing
// class serves its requests, and the engine operations through which the ORM
// reads and writes a table.
//
// An instance is configured, then started (Start() checks the configuration
// and seals it); a setter called once it serves raises EORMException. The
// execution objects' locks and threads are then shared by all request
// threads, and the engine operations are called from many threads at once:
// a table storage locks itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/KavObject.h"
#include "orm/TabrixJSONDecoder.h"
#include "orm/TabrixRestContext.h"
#include "orm/TabrixRestExecution.h"

namespace kav {

class TSQLRest : public TObject {
  KAV_CLASS(TSQLRest, TObject, "Tabrix")
 public:
  TSQLRest();
  ~TSQLRest() override;
  TSQLRest(const TSQLRest&) = delete;
  TSQLRest& operator=(const TSQLRest&) = delete;

  // The routing class instantiated per request. Raises EServiceException when
  // given none or the abstract base context class.
  void SetRoutingClass(const TSQLRestServerURIContextClass* aClass);
  const TSQLRestServerURIContextClass& ServicesRouting() const { return *fRouting; }

  TSQLRestAcquireExecution& AcquireExecution(TSQLRestServerURIContextCommand Cmd) {
    return *fAcquireExecution[Cmd];
  }

  // Checks the configuration (CheckConfiguration raises EORMException with
  // what is wrong) and seals it: from then on the instance serves and its
  // setters raise. Calling it again does nothing.
  virtual void Start();
  bool Serving() const noexcept { return fServing.load(std::memory_order_acquire); }
  TSQLRestServerAcquireMode AcquireExecutionMode(TSQLRestServerURIContextCommand Cmd) const {
    return fAcquireExecution[Cmd]->Mode;
  }
  void SetAcquireExecutionMode(TSQLRestServerURIContextCommand Cmd, TSQLRestServerAcquireMode Mode);
  uint32_t AcquireExecutionLockedTimeOut(TSQLRestServerURIContextCommand Cmd) const {
    return fAcquireExecution[Cmd]->LockedTimeOut;
  }
  void SetAcquireExecutionLockedTimeOut(TSQLRestServerURIContextCommand Cmd, uint32_t MS);
  TSQLRestServerAcquireMode AcquireWriteMode() const { return AcquireExecutionMode(execORMWrite); }
  void SetAcquireWriteMode(TSQLRestServerAcquireMode Mode) {
    SetAcquireExecutionMode(execORMWrite, Mode);
  }
  uint32_t AcquireWriteTimeOut() const { return AcquireExecutionLockedTimeOut(execORMWrite); }
  void SetAcquireWriteTimeOut(uint32_t MS) { SetAcquireExecutionLockedTimeOut(execORMWrite, MS); }

  // True when a table storage wants its clients to refresh their caches after
  // every call (the answer then carries an internal state of all bits set).
  virtual bool ForcesClientRefresh() const { return false; }

  // Worker-thread announcements forwarded by servers to their storages.
  virtual void BeginCurrentThread(const IKavWorkerThread* Sender) { (void)Sender; }
  virtual void EndCurrentThread(const IKavWorkerThread* Sender) { (void)Sender; }

  // Engine operations: how the ORM reads and writes a table. A table storage
  // answers those of its table; the REST server dispatches each to the
  // table's storage, else to its main engine (TSQLRestServer::MainEngine*).
  // The defaults handle nothing: an empty text, false, or an ID of 0.
  // A SELECT as JSON rows; empty when not handled. RowCount, when given,
  // receives the number of rows.
  virtual RawUTF8 EngineSelect(std::string_view SQL, bool ForceAJAX, int64_t* RowCount = nullptr);
  virtual bool EngineExec(std::string_view SQL);
  // The record as a JSON object, empty when there is none.
  virtual RawUTF8 EngineFetch(int TableIndex, TID ID);
  // The new record's ID, 0 on failure.
  virtual TID EngineAdd(int TableIndex, std::string_view SentData);
  virtual bool EngineModify(int TableIndex, TID ID, std::string_view SentData);
  virtual bool EngineDelete(int TableIndex, TID ID);
  // Deletes the rows of IDs (collected from SQLWhere by the caller).
  virtual bool EngineDeleteMany(int TableIndex, std::string_view SQLWhere,
                                const std::vector<TID>& IDs);
  virtual bool EngineFetchBlob(int TableIndex, TID ID, std::string_view BlobField,
                               RawByteString& BlobData);
  virtual bool EngineStoreBlob(int TableIndex, TID ID, std::string_view BlobField,
                               std::string_view BlobData);
  virtual bool EngineUpdateField(int TableIndex, std::string_view SetFieldName,
                                 std::string_view SetValue, std::string_view WhereFieldName,
                                 std::string_view WhereValue);
  virtual bool EngineUpdateFieldIncrement(int TableIndex, TID ID, std::string_view FieldName,
                                          int64_t Increment);

  // The rows of a table, and whether it has any; 0 and false by default.
  virtual int64_t TableRowCount(int TableIndex);
  virtual bool TableHasRows(int TableIndex);
  // True once when the data changed since the last time it was asked (a
  // storage refreshed from outside, such as a file); false by default.
  virtual bool RefreshedAndModified() { return false; }

  // Transactions owned by one session: Begin succeeds only when none is
  // open; Commit and RollBack end the transaction of SessionID and do
  // nothing for another session. A storage that cannot hold a transaction
  // refuses Begin (the default) and ignores the others.
  virtual bool TransactionBegin(int TableIndex, uint32_t SessionID);
  virtual void Commit(uint32_t SessionID, bool RaiseException = false);
  virtual void RollBack(uint32_t SessionID);

  // Batches: asked when a run of batch operations of one verb (mPOST,
  // mPUT, mDELETE) begins on this engine; true when the engine collects the
  // run's operations and writes them at once in InternalBatchStop, which the
  // batch then calls when the table or the verb changes, at the end, and on
  // error. The base defers nothing, and its InternalBatchStop raises
  // EORMException "Unexpected %.InternalBatchStop".
  virtual bool StartDeferredBatch(TSQLURIMethod Method, TSQLRestBatchOptions BatchOptions);
  virtual void InternalBatchStop();

 protected:
  // Raises EORMException naming the setting when the instance already serves.
  void CheckNotServing(std::string_view Setting) const;
  // Sets a setting of the configuration, refused once the instance serves.
  template <class T, class V>
  void Configure(std::string_view Setting, T& Field, V&& Value) {
    CheckNotServing(Setting);
    Field = std::forward<V>(Value);
  }
  // Start() calls it first: raises EORMException when the configuration
  // cannot serve. The base checks nothing.
  virtual void CheckConfiguration() const {}
  // Stops the background threads of the commands (they call back into the
  // instance while they stop, so derived destructors call this first).
  void FreeAcquireExecutionThreads();

 private:
  std::unique_ptr<TSQLRestAcquireExecution> fAcquireExecution[TSQLRestServerURIContextCommandCount];
  const TSQLRestServerURIContextClass* fRouting;
  std::mutex fStartLock;  // two first calls at once start the instance once
  std::atomic<bool> fServing{false};
};

}  // namespace kav
