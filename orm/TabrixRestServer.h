// The REST server: the one entry of every request (URI), the registry of
// method-based services, the table storages and the main engine,
// statistics, worker-thread announcements and shut-down.
//
// Create a server, configure it completely (registry, routing class, options,
// execution modes, storages, services, authentication schemes, events), then
// Start() it: Start checks the configuration and seals it, and every setter
// raises EORMException from then on. The first call of URI starts a server
// that was not started. From then on URI may be called from any number of
// threads at once. Shutdown answers 503 to new calls and waits for the calls
// in progress; the destructor shuts the server down.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/KavException.h"
#include "orm/TabrixRecord.h"
#include "orm/TabrixRest.h"
#include "orm/TabrixRestLog.h"
#include "orm/TabrixRestMonitor.h"
#include "orm/TabrixRestSeams.h"
#include "orm/TabrixRestStat.h"
#include "orm/TabrixServiceFactory.h"

namespace kav {

class TSQLRestServerSessions;
class ISQLRestAuthUsers;
class TSQLTableJSON;

// Errors of the transports and of the thread announcements.
KAV_EXCEPTION_CLASS(ECommunicationException, EKavException);

// A method-based service callback.
using TSQLRestServerCallBack = std::function<void(TSQLRestServerURIContext&)>;

enum TSQLRestServerOption : uint8_t {
  rsoNoAJAXJSON,
  rsoGetAsJsonNotAsString,
  rsoGetID_str,
  rsoRedirectForbiddenToAuth,
  rsoHtml200WithNoBodyReturns204,
  rsoAddUpdateReturnsContent,
  rsoComputeFieldsBeforeWriteOnServerSide
};

enum TSQLRestServerMonitorLevel : uint8_t {
  mlTables,
  mlMethods,
  mlInterfaces,
  mlSessions,
  mlSQLite3
};

// A small set of enumeration values (at most 32).
template <class E>
struct TRestEnumSet {
  uint32_t Bits = 0;
  constexpr TRestEnumSet() = default;
  constexpr TRestEnumSet(std::initializer_list<E> items) {
    for (E e : items) Include(e);
  }
  constexpr void Include(E e) { Bits |= 1u << unsigned(e); }
  constexpr void Exclude(E e) { Bits &= ~(1u << unsigned(e)); }
  constexpr bool Contains(E e) const { return (Bits >> unsigned(e)) & 1u; }
  friend constexpr bool operator==(TRestEnumSet, TRestEnumSet) = default;
};
using TSQLRestServerOptions = TRestEnumSet<TSQLRestServerOption>;
using TSQLRestServerMonitorLevels = TRestEnumSet<TSQLRestServerMonitorLevel>;

// The names of the URL parameters of a paged list, each in upper case with
// its "=", matched case-insensitively.
struct TSQLRestServerURIPagingParameters {
  RawUTF8 Sort = "SORT=";                // field name(s) to order by
  RawUTF8 Dir = "DIR=";                  // "ASC" or "DESC"
  RawUTF8 StartIndex = "STARTINDEX=";    // offset of the first row
  RawUTF8 Results = "RESULTS=";          // page size; paging only when > 0
  RawUTF8 Select = "SELECT=";            // fields to return, "*" for all simple fields
  RawUTF8 Where = "WHERE=";              // the filter
  // When set, a format with one "%" receiving the total row count, added to
  // list answers (such as ',"total":%').
  RawUTF8 SendTotalRowsCountFmt;
};

// Ends, on destruction, what the server's ClientSQLScope opened.
class TSQLRestClientSQLGuard {
 public:
  virtual ~TSQLRestClientSQLGuard() = default;
};

// One method-based service.
struct TSQLRestServerMethod {
  RawUTF8 Name;
  TSQLRestServerCallBack CallBack;
  bool ByPassAuthentication = false;
  // Created by the first call when method statistics are on.
  std::atomic<TKavMonitorInputOutput*> Stats{nullptr};

  TSQLRestServerMethod(RawUTF8 aName, TSQLRestServerCallBack aCallBack, bool aByPass)
      : Name(std::move(aName)), CallBack(std::move(aCallBack)), ByPassAuthentication(aByPass) {}
  ~TSQLRestServerMethod() { delete Stats.load(); }
  TSQLRestServerMethod(const TSQLRestServerMethod&) = delete;
  TSQLRestServerMethod& operator=(const TSQLRestServerMethod&) = delete;
};

// Told after every call that a monitor changed.
class ISQLRestStatUsage {
 public:
  virtual ~ISQLRestStatUsage() = default;
  virtual void Modified(const TKavMonitor& Monitor) = 0;
};

class TSQLRestServer : public TSQLRest {
  KAV_CLASS(TSQLRestServer, TSQLRest, "Tabrix")
 public:
  // The model must outlive the server; none raises EORMException.
  explicit TSQLRestServer(const ISQLRestServerModel* aModel,
                          bool aHandleUserAuthentication = false);
  ~TSQLRestServer() override;

  // The only entry of a request: never raises; fills the answer of Call.
  virtual void URI(TSQLRestURIParams& Call);

  // Method-based service registry. Registration raises EServiceException.
  void ServiceMethodRegister(std::string_view aMethodName, TSQLRestServerCallBack aEvent,
                             bool aByPassAuthentication = false);
  // Registers the published methods of aInstance's class, then of its
  // ancestors (class descriptors, KavRtti.h), under aPrefix + their names.
  void ServiceMethodRegisterPublishedMethods(std::string_view aPrefix, TObject* aInstance);
  // Keeps an object alive as long as the server (such as the instance whose
  // published methods it serves); freed with the server. Returns it.
  TObject* OwnObject(std::unique_ptr<TObject> aObject);
  // Marks a method (any case) as callable without a session; "" marks all.
  void ServiceMethodByPassAuthentication(std::string_view aMethodName);
  // Statistics of a method, nullptr when unknown or never called.
  const TKavMonitorInputOutput* GetServiceMethodStat(std::string_view aMethod) const;
  // Index of a registered method (any case), -1 when none.
  int PublishedMethodIndex(std::string_view aMethod) const;
  const TSQLRestServerMethod& PublishedMethod(int Index) const { return *fPublishedMethod[Index]; }
  int PublishedMethodCount() const { return int(fPublishedMethod.size()); }
  int PublishedMethodBatchIndex() const { return fPublishedMethodBatchIndex; }

  // Refuses new calls (503) and waits for those in progress, except the
  // calling thread's own; then saves the sessions to aStateFileName when given.
  virtual void Shutdown(std::string_view aStateFileName = {});
  bool ShutdownRequested() const { return fShutdownRequested.load(std::memory_order_seq_cst); }

  // A transport announces each worker thread (Sender must be the calling thread).
  void BeginCurrentThread(const IKavWorkerThread* Sender) override;
  void EndCurrentThread(const IKavWorkerThread* Sender) override;

  const ISQLRestServerModel& Model() const { return *fModel; }
  TSQLRestServerMonitor& Stats() { return *fStats; }
  const TSQLRestServerMonitor& Stats() const { return *fStats; }
  // May be set once, before Start(); a second one raises EModelException.
  void SetStatUsage(std::unique_ptr<ISQLRestStatUsage> aUsage);
  ISQLRestStatUsage* StatUsage() const { return fStatUsage.get(); }

  // The units above the REST core plug in here (TabrixRestSeams.h), before
  // Start(); the server owns what it is given.
  void SetServices(std::unique_ptr<ISQLRestServiceContainer> aServices);
  ISQLRestServiceContainer* Services() const { return fServices.get(); }
  // The interface-based service container, created (and owned) on first use,
  // before Start(); raises EServiceException when other services were set.
  TServiceContainerServer& ServiceContainer();
  // Registers an implementation class for interfaces (the first factory, or
  // null when given nothing), or a shared object as a sicShared service.
  // Registration errors raise EServiceException.
  TServiceFactoryServer* ServiceRegister(
      const TClassInfo* aImplementationClass, std::initializer_list<const TTypeInfo*> aInterfaces,
      TServiceInstanceImplementation aInstanceCreation = sicSingle,
      std::string_view aContractExpected = {});
  TServiceFactoryServer* ServiceRegister(IPtr<IInterface> aSharedImplementation,
                                         std::initializer_list<const TTypeInfo*> aInterfaces,
                                         std::string_view aContractExpected = {});
  // The same with interfaces given by GUID (registered with
  // TInterfaceFactory::RegisterInterfaces, else EServiceException).
  TServiceFactoryServer* ServiceDefine(const TClassInfo* aImplementationClass,
                                       std::initializer_list<TGUID> aInterfaces,
                                       TServiceInstanceImplementation aInstanceCreation = sicSingle,
                                       std::string_view aContractExpected = {});
  TServiceFactoryServer* ServiceDefine(IPtr<IInterface> aSharedImplementation,
                                       std::initializer_list<TGUID> aInterfaces,
                                       std::string_view aContractExpected = {});
  // The log sink is shared (not owned) and must outlive the server; the ORM
  // log (TSQLRestSQLLogSink::Default()) by default, nullptr for none.
  void SetLogSink(ISQLRestLogSink* aSink);
  ISQLRestLogSink* LogSink() const { return fLogSink; }
  // Registers an authentication scheme (owned); switches HandleAuthentication
  // on. A scheme of a class already registered is not added: the registered
  // one is returned. On a server whose model may grow (SetGrowableModel), the
  // group and then the user table are added to the model when it holds
  // neither the class nor a descendant. When either table is new or has no
  // row, CreateMissingTables runs (it creates them and fills the default rows).
  TSQLRestServerAuthentication* AuthenticationRegister(
      std::unique_ptr<TSQLRestServerAuthentication> aScheme);
  int AuthenticationSchemesCount() const { return int(fSessionAuthentication.size()); }
  // Asks the schemes, in registration order, for the call's session (under the
  // session lock, held by the caller).
  bool RetrieveSession(TSQLRestServerURIContext& Ctxt);
  std::recursive_mutex& SessionLock() { return fSessionLock; }
  // The storage serving a table instead of the main engine (owned): a static
  // storage (sStaticDataTable) or a virtual-table storage (sVirtualTable).
  // Raises EORMException for an index outside the model, a kind that is not a
  // storage kind, or a table that already has a storage.
  void SetTableStorage(int TableIndex, std::unique_ptr<TSQLRest> aStorage,
                       TSQLRestServerKind aKind = sStaticDataTable);
  TSQLRest* GetStaticStorage(int TableIndex) const;
  TSQLRest* GetVirtualStorage(int TableIndex) const;
  // Built-in method-based services, registered first by every server
  // (TabrixRestServerStat.cpp): statistics, the clock, the record cache.
  void Stat(TSQLRestServerURIContext& Ctxt);
  void TimeStamp(TSQLRestServerURIContext& Ctxt);
  void CacheFlush(TSQLRestServerURIContext& Ctxt);
  // "Batch" (TabrixRestBatch.cpp): POST or PUT of a batch body, answered with
  // one result per command.
  void Batch(TSQLRestServerURIContext& Ctxt);
  // Runs the batch text Data (on table TableIndex, -1 for none: then every
  // command names its table after "@"), filling one result per command:
  // the new ID of an add (0 when it failed), 200 for an update or delete
  // done, 304 for one not done. Given the request's context, each command
  // passes the same rights and checks as the single write. Raises
  // EORMException on malformed input and when a command is refused; a batch
  // that raises leaves nothing of the transaction that was open behind.
  // Answers the HTTP status (200); AddCount, when given, receives the number
  // of adds among the commands.
  virtual uint32_t EngineBatchSend(int TableIndex, std::string_view Data,
                                   std::vector<int64_t>& Results,
                                   TSQLRestServerURIContext* Ctxt = nullptr,
                                   size_t* AddCount = nullptr);
  // The server time stamp (local time).
  TTimeLog ServerTimeStamp() const;
  // The "Stat?withall" answer, as JSON and as a document variant.
  RawUTF8 FullStatsAsJson();
  Variant FullStatsAsDocVariant();
  // Runs an administration command ("#help", "#stats", "#get url"...) with
  // full rights; Content holds the answer (and may hold a JSON object on entry).
  // Header, when given, may receive header lines of a content that is not
  // JSON (a file sent back).
  virtual void AdministrationExecute(std::string_view DatabaseName, std::string_view SQL,
                                     RawUTF8& Content, RawUTF8* Header = nullptr);
  TServicesPublishedInterfacesList& AssociatedServices() { return fAssociatedServices; }
  // The record cache (owned; none by default), set before Start().
  void SetRecordCache(std::unique_ptr<ISQLRestRecordCache> aCache);
  ISQLRestRecordCache* RecordCache() const { return fRecordCache.get(); }

  // Sessions (TabrixSession.h): the list, under SessionLock().
  TSQLRestServerSessions& Sessions() { return *fSessions; }
  // The user and group tables the schemes look users up in (owned), set
  // before Start().
  void SetAuthUsers(std::unique_ptr<ISQLRestAuthUsers> aUsers);
  // When the server authenticates and no user tables were set: the model's
  // user and group tables, read through the engine operations (Start()).
  void AttachAuthTables();
  // The built-in "Auth" service: each scheme in registration order, under
  // the session lock, until one handles the call.
  void Auth(TSQLRestServerURIContext& Ctxt);
  TSQLRestServerAuthentication* AuthenticationScheme(int Index) const {
    return fSessionAuthentication[size_t(Index)].get();
  }
  // "[{session},...]", empty when there is none.
  RawUTF8 SessionsAsJson();
  // Counts one call of a method-based service in the session's statistics.
  void NotifySessionMethod(uint32_t SessionID, int MethodIndex, uint64_t MicroSeconds,
                           uint64_t Incoming, uint64_t Outgoing);
  // The same for an interface method (ListIndex in the container's method
  // list, Name its "Interface.Method").
  void NotifySessionInterface(uint32_t SessionID, int ListIndex, std::string_view Name,
                              uint64_t MicroSeconds, uint64_t Incoming, uint64_t Outgoing);
  // The sessions state file (TabrixSessionFile.cpp): written at shut-down
  // when Shutdown is given a name, read back at start. Loading replaces the
  // current sessions and raises EKavException "%.SessionsLoadFromFile(\"%\")"
  // for a file that does not load.
  virtual void SessionsSaveToFile(std::string_view aFileName);
  void SessionsLoadFromFile(std::string_view aFileName, bool aDeleteAfterRead);
  // The session that owns the open transaction, 0 when none (the ORM write
  // lock waits while another session owns it).
  uint32_t TransactionActiveSession() const {
    return fTransactionActiveSession.load(std::memory_order_acquire);
  }
  // The table named when the open transaction began, -1 when none.
  int TransactionTableIndex() const {
    return fTransactionTableIndex.load(std::memory_order_acquire);
  }
  // The server's own transaction bookkeeping: Begin makes SessionID (1 for
  // 0) the owner when no transaction is open; Commit and RollBack end the
  // owner's transaction. A main engine overrides them to open and end its
  // own, keeping this bookkeeping. Closing or expiring a session rolls its
  // open transaction back.
  bool TransactionBegin(int TableIndex, uint32_t SessionID) override;
  void Commit(uint32_t SessionID, bool RaiseException = false) override;
  void RollBack(uint32_t SessionID) override;

  // --- ORM hooks and helpers (TabrixRestServerORM.cpp) ---------------------
  // Asked before every update and delete of a row, and before adds: false
  // refuses the write (ErrorMsg, when given, may receive why). Accepts by
  // default. Called from many threads at once.
  virtual bool RecordCanBeUpdated(int TableIndex, TID ID, TSQLEvent Action,
                                  RawUTF8* ErrorMsg = nullptr);
  // Told after adds and updates and before deletes (OnUpdateEvent), and
  // after blob writes (OnBlobUpdateEvent, given the blob fields written).
  using TOnUpdateEvent = std::function<bool(TSQLRestServer& Sender, TSQLEvent Event,
                                            const TClassInfo* Table, TID ID,
                                            std::string_view SentData)>;
  using TOnBlobUpdateEvent =
      std::function<bool(TSQLRestServer& Sender, TSQLEvent Event, const TClassInfo* Table, TID ID,
                         const TSQLFieldBits& BlobFields)>;
  const TOnUpdateEvent& OnUpdateEvent() const { return fOnUpdateEvent; }
  void SetOnUpdateEvent(TOnUpdateEvent aEvent);
  const TOnBlobUpdateEvent& OnBlobUpdateEvent() const { return fOnBlobUpdateEvent; }
  void SetOnBlobUpdateEvent(TOnBlobUpdateEvent aEvent);
  // Raises the event of a write: with BlobFields the blob event (as seUpdate),
  // else the update event. An ID <= 0 or an unset event does nothing (true).
  bool InternalUpdateEvent(TSQLEvent Event, int TableIndex, TID ID, std::string_view SentData,
                           const TSQLFieldBits* BlobFields);
  // Whether writes of the table must raise update events.
  bool InternalUpdateEventNeeded(int TableIndex) const;
  // The names of the paging parameters of list GETs, set before Start().
  const TSQLRestServerURIPagingParameters& URIPagingParameters() const {
    return fURIPagingParameters;
  }
  void SetURIPagingParameters(TSQLRestServerURIPagingParameters aParameters);
  // Deletes the rows of the table matching SQLWhere (a clause built by code,
  // or checked against the table before): their IDs are collected, each must
  // pass RecordCanBeUpdated, then EngineDeleteMany and, for each ID,
  // AfterDeleteForceCoherency. False when nothing matched or a step failed.
  bool Delete(int TableIndex, std::string_view SQLWhere);
  // Keeps references to a deleted row coherent: rows of fields with cascade
  // deletion are deleted, other reference fields naming it are set to 0.
  // Failures are logged; always true.
  bool AfterDeleteForceCoherency(int TableIndex, TID ID);
  // Runs a SELECT (through the engine of the first table after FROM) as a
  // result table; null when it gave nothing.
  std::unique_ptr<TSQLTableJSON> ExecuteList(const std::vector<const TClassInfo*>& Tables,
                                             std::string_view SQL);
  // Model locks on single rows: Lock is false when the row is locked already,
  // UnLock false when it was not locked.
  bool Lock(int TableIndex, TID ID);
  bool UnLock(int TableIndex, TID ID);
  bool IsLocked(int TableIndex, TID ID) const;
  // Creates what the main engine lacks for the model; nothing by default.
  virtual void CreateMissingTables(uint32_t UserVersion = 0,
                                   TSQLInitializeTableOptions Options = {});
  // The table's storage when it has one, else the main engine's answer
  // (a Count(*) through MainEngineSelect).
  int64_t TableRowCount(int TableIndex) override;
  bool TableHasRows(int TableIndex) override;
  // While the returned guard lives on the calling thread, SQL text that a
  // client sent (WHERE clauses, SQL statements) runs under the rights given
  // (a main engine that can enforce them overrides this); null by default.
  virtual std::unique_ptr<TSQLRestClientSQLGuard> ClientSQLScope(const TSQLAccessRights& Rights);

  // Engine operations: the table's storage when it has one, else the main
  // engine. EngineSelect goes to the storage of the first table after FROM,
  // EngineExec to the main engine.
  RawUTF8 EngineSelect(std::string_view SQL, bool ForceAJAX, int64_t* RowCount = nullptr) override;
  bool EngineExec(std::string_view SQL) override;
  RawUTF8 EngineFetch(int TableIndex, TID ID) override;
  TID EngineAdd(int TableIndex, std::string_view SentData) override;
  bool EngineModify(int TableIndex, TID ID, std::string_view SentData) override;
  bool EngineDelete(int TableIndex, TID ID) override;
  bool EngineDeleteMany(int TableIndex, std::string_view SQLWhere,
                        const std::vector<TID>& IDs) override;
  bool EngineFetchBlob(int TableIndex, TID ID, std::string_view BlobField,
                       RawByteString& BlobData) override;
  bool EngineStoreBlob(int TableIndex, TID ID, std::string_view BlobField,
                       std::string_view BlobData) override;
  bool EngineUpdateField(int TableIndex, std::string_view SetFieldName, std::string_view SetValue,
                         std::string_view WhereFieldName, std::string_view WhereValue) override;
  bool EngineUpdateFieldIncrement(int TableIndex, TID ID, std::string_view FieldName,
                                  int64_t Increment) override;

  // Checks the configuration, seals it and starts the table storages.
  void Start() override;

  // Marks, for its lifetime, that the calling thread serves a call of Server
  // (URI itself, and threads a call is handed to), so that Shutdown from
  // inside a call does not wait for that call.
  class TThreadCallMark {
   public:
    explicit TThreadCallMark(const TSQLRestServer* Server);
    ~TThreadCallMark();
    TThreadCallMark(const TThreadCallMark&) = delete;
    TThreadCallMark& operator=(const TThreadCallMark&) = delete;

   private:
    friend class TSQLRestServer;
    const TSQLRestServer* fServer;
    TThreadCallMark* fPrevious;
  };

  // Writes a line through the sink when it enables Level.
  bool LogEnabled(TSQLRestLogLevel Level) const { return fLogSink && fLogSink->Enabled(Level); }
  void LogLine(TSQLRestLogLevel Level, std::string_view Text) const;

  // Settings: read at any time, set before Start().
  TSQLRestServerOptions Options() const { return fOptions; }
  void SetOptions(TSQLRestServerOptions aOptions);
  const RawUTF8& RootRedirectGet() const { return fRootRedirectGet; }
  // A target holding CR, LF or NUL is refused by Start(): it goes on a header line.
  void SetRootRedirectGet(std::string_view aURI);
  bool HandleAuthentication() const { return fHandleAuthentication; }
  void SetHandleAuthentication(bool aValue);
  TSQLURIMethods BypassORMAuthentication() const { return fBypassORMAuthentication; }
  void SetBypassORMAuthentication(TSQLURIMethods aMethods);
  bool StaticVirtualTableDirect() const { return fStaticVirtualTableDirect; }
  void SetStaticVirtualTableDirect(bool aValue);
  TSQLRestServerMonitorLevels StatLevels() const { return fStatLevels; }
  void SetStatLevels(TSQLRestServerMonitorLevels aLevels);
  // Increased by writes; read and written without a lock.
  std::atomic<uint32_t> InternalState{0};

  // Events of the application, unset by default; set before Start().
  using TOnBeforeURI = std::function<bool(TSQLRestServerURIContext& Ctxt)>;
  using TOnAfterURI = std::function<void(TSQLRestServerURIContext& Ctxt)>;
  using TOnErrorURI = std::function<bool(TSQLRestServerURIContext& Ctxt, const std::exception& E)>;
  using TOnIdle = std::function<void(TSQLRestServer& Sender)>;
  using TOnAuthenticationFailed =
      std::function<void(TSQLRestServer& Sender, TNotifyAuthenticationFailedReason Reason,
                         TAuthSession* Session, TSQLRestServerURIContext* Ctxt)>;
  const TOnBeforeURI& OnBeforeURI() const { return fOnBeforeURI; }
  void SetOnBeforeURI(TOnBeforeURI aEvent);
  const TOnAfterURI& OnAfterURI() const { return fOnAfterURI; }
  void SetOnAfterURI(TOnAfterURI aEvent);
  const TOnErrorURI& OnErrorURI() const { return fOnErrorURI; }
  void SetOnErrorURI(TOnErrorURI aEvent);
  const TOnIdle& OnIdle() const { return fOnIdle; }
  void SetOnIdle(TOnIdle aEvent);
  const TOnAuthenticationFailed& OnAuthenticationFailed() const { return fOnAuthenticationFailed; }
  void SetOnAuthenticationFailed(TOnAuthenticationFailed aEvent);

 protected:
  // The main engine: what the server itself answers for a table without a
  // storage (an in-memory or SQLite server overrides them). The defaults
  // handle nothing.
  virtual RawUTF8 MainEngineSelect(std::string_view SQL, bool ForceAJAX, int64_t* RowCount);
  virtual bool MainEngineExec(std::string_view SQL);
  virtual RawUTF8 MainEngineFetch(int TableIndex, TID ID);
  virtual TID MainEngineAdd(int TableIndex, std::string_view SentData);
  virtual bool MainEngineModify(int TableIndex, TID ID, std::string_view SentData);
  virtual bool MainEngineDelete(int TableIndex, TID ID);
  virtual bool MainEngineDeleteMany(int TableIndex, std::string_view SQLWhere,
                                    const std::vector<TID>& IDs);
  virtual bool MainEngineFetchBlob(int TableIndex, TID ID, std::string_view BlobField,
                                   RawByteString& BlobData);
  virtual bool MainEngineStoreBlob(int TableIndex, TID ID, std::string_view BlobField,
                                   std::string_view BlobData);
  virtual bool MainEngineUpdateField(int TableIndex, std::string_view SetFieldName,
                                     std::string_view SetValue, std::string_view WhereFieldName,
                                     std::string_view WhereValue);
  virtual bool MainEngineUpdateFieldIncrement(int TableIndex, TID ID, std::string_view FieldName,
                                              int64_t Increment);
  // The transaction owner, set by the ORM's BEGIN and cleared by END/ABORT.
  void SetTransactionActiveSession(uint32_t aSession) {
    fTransactionActiveSession.store(aSession, std::memory_order_release);
  }
  void SetTransactionTableIndex(int aTableIndex) {
    fTransactionTableIndex.store(aTableIndex, std::memory_order_release);
  }
  // Refuses a root that is not one path segment and a redirect target that
  // would break its header line.
  void CheckConfiguration() const override;

 protected:
  // The model of this server (the one given to the constructor) may receive
  // tables: a server built on a model it may change says so here.
  void SetGrowableModel(TSQLModel* aModel);
  // Tables were appended to the model (by AuthenticationRegister): a server
  // keeping per-table state extends it here; the table storages list of the
  // base is already extended.
  virtual void ModelTablesAdded() {}
  // Writes ,"sessions":[...] into the "Stat" answer (sessions unit); only
  // administrators see every session.
  virtual void StatSessionsTo(TTextWriter& W, TSQLRestServerURIContext& Ctxt);
  // Appends ,"member":value pairs of the main engine to the "Stat" answer
  // (before its closing "}") and to the information document (each pair
  // followed by ","); nothing by default.
  virtual void StatEngineTo(TTextWriter& W, TSQLRestServerURIContext& Ctxt);
  virtual void InfoEngineTo(TTextWriter& W);
  // The "#sessions" administration answer.
  virtual RawUTF8 AdministrationSessionsJSON() { return SessionsAsJson(); }

 private:
  void RebuildMethodHash();
  void FinishCall(TSQLRestServerURIContext& Ctxt, uint64_t StartMicroSec);
  int OwnRequestsOnThisThread() const;
  // Sleeps until no call but the calling thread's own is running.
  void WaitForRunningCalls();

  // Adds the user and group tables to a growable model lacking them.
  void AddAuthTablesToModel();

  const ISQLRestServerModel* fModel;
  TSQLModel* fGrowableModel = nullptr;  // fModel, when the server may add tables to it
  std::unique_ptr<TSQLRestServerMonitor> fStats;
  std::unique_ptr<ISQLRestStatUsage> fStatUsage;
  std::unique_ptr<ISQLRestServiceContainer> fServices;
  TServiceContainerServer* fServiceContainer =
      nullptr;  // fServices, when created by ServiceContainer()
  // Table storages by table index, with their kind.
  struct TTableStorage {
    std::unique_ptr<TSQLRest> Storage;
    TSQLRestServerKind Kind = sMainEngine;
  };
  std::vector<TTableStorage> fTableStorages;
  ISQLRestLogSink* fLogSink;
  std::unique_ptr<ISQLRestRecordCache> fRecordCache;
  TServicesPublishedInterfacesList fAssociatedServices;
  std::recursive_mutex fSessionLock;
  std::unique_ptr<ISQLRestAuthUsers> fAuthUsers;
  std::unique_ptr<TSQLRestServerSessions> fSessions;
  std::vector<std::unique_ptr<TSQLRestServerAuthentication>> fSessionAuthentication;
  std::vector<std::unique_ptr<TObject>> fOwnedObjects;
  std::vector<std::unique_ptr<TSQLRestServerMethod>> fPublishedMethod;
  // Open-addressing hash of fPublishedMethod by case-folded name: index + 1, 0 free.
  std::vector<int> fPublishedMethods;
  int fPublishedMethodBatchIndex = -1;
  std::atomic<bool> fShutdownRequested{false};
  std::atomic<int> fShutdownCallers{0};
  std::atomic<uint32_t> fOnIdleLastTix{0};
  std::atomic<uint32_t> fTransactionActiveSession{0};
  std::atomic<int> fTransactionTableIndex{-1};
  std::mutex fTransactionLock;  // Begin/Commit/RollBack bookkeeping of the base
  TSQLRestServerURIPagingParameters fURIPagingParameters;
  TOnUpdateEvent fOnUpdateEvent;
  TOnBlobUpdateEvent fOnBlobUpdateEvent;
  mutable std::mutex fLocksLock;
  std::vector<std::pair<int, int64_t>> fLocks;  // sorted (table, ID) pairs
  TSQLRestServerOptions fOptions;
  RawUTF8 fRootRedirectGet;
  bool fHandleAuthentication = false;
  TSQLURIMethods fBypassORMAuthentication;
  bool fStaticVirtualTableDirect = true;
  TSQLRestServerMonitorLevels fStatLevels{mlTables, mlMethods, mlInterfaces, mlSQLite3};
  TOnBeforeURI fOnBeforeURI;
  TOnAfterURI fOnAfterURI;
  TOnErrorURI fOnErrorURI;
  TOnIdle fOnIdle;
  TOnAuthenticationFailed fOnAuthenticationFailed;
};

namespace restdetail {
// Whether the call carries the parameter at all: "name=value", or "name"
// alone ("Stat?withall").
bool HasURIParameter(TSQLRestServerURIContext& Ctxt, std::string_view Name);
}  // namespace restdetail

}  // namespace kav
