/*
 * Carries a REST request from its raw call record to a finished answer, and sends engine
 * operations to a table's own storage or to the main engine. Services, storages, events and
 * authentication schemes are plugged in first; the first URI call, or an explicit Start, ends that
 * phase. URI then builds a context, decodes and authenticates the call, executes it and leaves
 * statistics and logging to FinishCall. The running-request count in fStats ties calls to
 * shut-down: Shutdown raises a flag, then waits for that count to fall, and the destructor waits
 * again before it frees services and storages.
 */
#include "orm/TabrixRestServer.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/KavCase.h"
#include "core/KavFormat.h"
#include "orm/TabrixAuthSchemes.h"
#include "orm/TabrixModel.h"
#include "orm/TabrixRecordAuth.h"
#include "orm/TabrixRestText.h"
#include "orm/TabrixSession.h"

namespace kav {

namespace {

uint64_t NowMicroSec() { return restdetail::MonotonicMicroSec(); }

// Read from the steady clock, so a change of the system time cannot move it backwards. It is a
// distance from an unspecified origin, fit for comparing two moments but not for showing a date.
uint64_t TickMilliSec() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// Keeps the running-request count balanced on every path out of URI.
class TRequestCountGuard {
 public:
  explicit TRequestCountGuard(TSQLRestServerMonitor& Stats) : fStats(&Stats) {
    fStats->AddCurrentRequestCount(1);
  }
  ~TRequestCountGuard() { Release(); }
  // Clearing the pointer makes a second call do nothing, so an early Release followed by the
  // destructor still subtracts one and not two.
  void Release() {
    if (fStats) fStats->AddCurrentRequestCount(-1);
    fStats = nullptr;
  }

 private:
  TSQLRestServerMonitor* fStats;
};

// A method scope in the log: an entry line now, a leave line at the end.
class TLogScope {
 public:
  // The constructor writes nothing: the caller logs its rllEnter line itself and passes as Active
  // whether it did. A leave line is therefore attempted just for scopes that were entered in the
  // log.
  TLogScope(const TSQLRestServer& Server, bool Active) : fServer(Active ? &Server : nullptr) {}
  ~TLogScope() {
    if (fServer) fServer->LogLine(rllLeave, {});
  }
  TLogScope(const TLogScope&) = delete;
  TLogScope& operator=(const TLogScope&) = delete;

 private:
  const TSQLRestServer* fServer;
};

// Decides whether an answer body is text that may go into the log. The type is matched by prefix,
// so parameters after it, such as a charset, do not matter. Headers without a content type give
// false, and such a body is not logged.
bool IsLoggableContentType(std::string_view head) {
  std::string_view type = FindHeaderValue(head, "CONTENT-TYPE: ");
  if (type.empty()) return false;
  for (std::string_view prefix :
       {"APPLICATION/JSON", "TEXT/", "APPLICATION/XML", "APPLICATION/JAVASCRIPT",
        "APPLICATION/X-JAVASCRIPT", "IMAGE/SVG+XML"})
    if (StartsWithUpper(type, prefix)) return true;
  return false;
}

// Strips bytes 0 to 32 at both ends. The cast to unsigned matters where char is signed: without it
// the bytes of a UTF-8 character (128 and up) would compare as negative and be cut as well.
void TrimControl(RawUTF8& s) {
  size_t b = 0, e = s.size();
  while (b < e && uint8_t(s[b]) <= 32) ++b;
  while (e > b && uint8_t(s[e - 1]) <= 32) --e;
  // The tail goes first because e is an index into the untouched string; erasing the front first
  // would shift it. For a string of blanks b has reached the end, so the second erase empties it.
  s.erase(e);
  s.erase(0, b);
}

}  // namespace

TSQLRestServer::TSQLRestServer(const ISQLRestServerModel* aModel, bool aHandleUserAuthentication)
    : fModel(aModel), fLogSink(&TSQLRestSQLLogSink::Default()) {
  if (!aModel) throw EORMException(FormatUTF8("%.Create(Model=nil)", {ClassName()}));
  // Authentication schemes register themselves through AuthenticationRegister;
  // the flag only tells that a session is required.
  fHandleAuthentication = aHandleUserAuthentication;
  // One slot per table of the model, so a table index is also the index of its storage.
  // AddAuthTablesToModel has to grow the list whenever it appends tables.
  fTableStorages.resize(size_t(aModel->TablesCount()));
  fStats = std::make_unique<TSQLRestServerMonitor>(std::string(aModel->Root()));
  fSessions = std::make_unique<TSQLRestServerSessions>(*this);
  // The built-in services come first, in this order, under their own names
  // (not as published methods: a derived server that registers its own
  // published methods and its ancestors' must not register these twice).
  ServiceMethodRegister("Stat", [this](TSQLRestServerURIContext& c) { Stat(c); });
  ServiceMethodRegister("TimeStamp", [this](TSQLRestServerURIContext& c) { TimeStamp(c); });
  ServiceMethodRegister("CacheFlush", [this](TSQLRestServerURIContext& c) { CacheFlush(c); });
  ServiceMethodRegister("Batch", [this](TSQLRestServerURIContext& c) { Batch(c); });
  ServiceMethodRegister("Auth", [this](TSQLRestServerURIContext& c) { Auth(c); });
  // While this constructor runs the object is still a plain TSQLRestServer, so the class walk
  // starts here and not at a derived class. A derived server has to register its own published
  // methods itself.
  ServiceMethodRegisterPublishedMethods("", this);
  // The session opening and the clock are reachable without a session (the
  // names are ignored while no such method is published).
  ServiceMethodByPassAuthentication("Auth");
  ServiceMethodByPassAuthentication("TimeStamp");
  fPublishedMethodBatchIndex = PublishedMethodIndex("Batch");
}

TSQLRestServer::~TSQLRestServer() {
  Shutdown();
  // Shutdown returns at once when another thread asked first: the server is
  // still not freed under calls, or shut-downs, that are running.
  WaitForRunningCalls();
  while (fShutdownCallers.load(std::memory_order_seq_cst) > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The command threads announce their end to this server while they stop.
  FreeAcquireExecutionThreads();
  // So do the services' own threads: they go while the server is still whole.
  fServiceContainer = nullptr;
  // The pointer cleared just before refers to the object owned and freed here; see
  // ServiceContainer().
  fServices.reset();
}

// Does nothing without a sink or when the level is off. The text has been built by then, so
// callers with costly text test LogEnabled first.
void TSQLRestServer::LogLine(TSQLRestLogLevel Level, std::string_view Text) const {
  if (fLogSink && fLogSink->Enabled(Level)) fLogSink->Log(Level, Text, this);
}

// Accepts one object for the life of the server. Passing null while none is set leaves the slot
// open for a later call.
void TSQLRestServer::SetStatUsage(std::unique_ptr<ISQLRestStatUsage> aUsage) {
  CheckNotServing("StatUsage");
  if (fStatUsage)
    throw EModelException(FormatUTF8("%.StatUsage should be set once", {ClassName()}));
  fStatUsage = std::move(aUsage);
}

// Adds a scheme, or returns the one already registered when its class is the same; in that case
// the object passed in is freed on return. The returned pointer stays valid as the list grows,
// because the vector moves the owning pointers and not the schemes.
TSQLRestServerAuthentication* TSQLRestServer::AuthenticationRegister(
    std::unique_ptr<TSQLRestServerAuthentication> aScheme) {
  CheckNotServing("AuthenticationRegister");
  if (!aScheme) throw EORMException(FormatUTF8("%.AuthenticationRegister(nil)", {ClassName()}));
  TSQLRestServerAuthentication* registered;
  {
    std::lock_guard lock(fSessionLock);
    // Classes are compared for identity, so a scheme derived from a registered one counts as a
    // different scheme. Returning here also skips the table set-up, which the first registration
    // has already run.
    for (auto& s : fSessionAuthentication)
      if (&s->ClassInfo() == &aScheme->ClassInfo()) return s.get();
    if (auto* scheme = aScheme->As<TSQLRestServerAuthenticationBase>()) {
      if (!scheme->Server()) scheme->SetServer(this);
      if (scheme->Is<TSQLRestServerAuthenticationNone>())
        LogLine(rllUserAuth,
                FormatUTF8("%.AuthenticationRegister(%): any user name signs in without "
                           "a password",
                           {ClassName(), scheme->ClassName()}));
    }
    fSessionAuthentication.push_back(std::move(aScheme));
    fHandleAuthentication = true;
    registered = fSessionAuthentication.back().get();
  }
  // Not serving yet (checked above): the tables are added without the lock,
  // since filling them runs the engine.
  AddAuthTablesToModel();
  return registered;
}

// fModel is a pointer to const, so this is the writable way to the same model object. A different
// model is refused, since tables added there would never show up in routing. Null is accepted and
// turns the adding of tables off.
void TSQLRestServer::SetGrowableModel(TSQLModel* aModel) {
  if (aModel && static_cast<const ISQLRestServerModel*>(aModel) != fModel)
    throw EORMException(FormatUTF8("%.SetGrowableModel: not the model of this server", {ClassName()}));
  fGrowableModel = aModel;
}

// Makes sure the group and user tables exist and hold rows. Whether the model grew is told by
// comparing its table count before and after. If a model of 3 tables gains both, fTableStorages
// goes from 3 to 5 slots and the storages already set keep theirs.
void TSQLRestServer::AddAuthTablesToModel() {
  bool added = false;
  if (fGrowableModel) {
    const int before = fGrowableModel->TablesCount();
    // Groups first: users refer to them.
    fGrowableModel->AddTableInherited(TSQLAuthGroup::StaticClassInfo());
    fGrowableModel->AddTableInherited(TSQLAuthUser::StaticClassInfo());
    added = fGrowableModel->TablesCount() != before;
    if (added) {
      fTableStorages.resize(size_t(fGrowableModel->TablesCount()));
      ModelTablesAdded();
    }
  }
  // The look-up by ancestor class needs a real TSQLModel. Any other implementation of the model
  // interface ends here, without default rows being created.
  const auto* model = dynamic_cast<const TSQLModel*>(fModel);
  if (!model) return;
  const int groups = model->GetTableIndexInheritsFrom(TSQLAuthGroup::StaticClassInfo());
  const int users = model->GetTableIndexInheritsFrom(TSQLAuthUser::StaticClassInfo());
  if (groups < 0 || users < 0) return;
  // New or empty tables get their default rows (and missing tables are
  // created) at once.
  if (added || !TableHasRows(groups) || !TableHasRows(users)) CreateMissingTables(0, {});
}

// ---------------------------------------------------------------------------
// Configuration

void TSQLRestServer::SetServices(std::unique_ptr<ISQLRestServiceContainer> aServices) {
  Configure("Services", fServices, std::move(aServices));
}

void TSQLRestServer::SetRecordCache(std::unique_ptr<ISQLRestRecordCache> aCache) {
  Configure("RecordCache", fRecordCache, std::move(aCache));
}

// Creates the interface-based container on first use. fServices owns it, while fServiceContainer
// keeps a typed pointer to the same object. If fServices is set without that pointer, somebody
// plugged in another implementation, and this accessor cannot return it.
TServiceContainerServer& TSQLRestServer::ServiceContainer() {
  if (fServiceContainer) return *fServiceContainer;
  if (fServices)
    throw EServiceException(FormatUTF8("%.ServiceContainer: other services are set", {ClassName()}));
  auto container = std::make_unique<TServiceContainerServer>(*this);
  TServiceContainerServer* raw = container.get();
  SetServices(std::move(container));
  // Stored after SetServices has accepted the container. If that call throws, the container is
  // freed and no pointer to it is left behind.
  fServiceContainer = raw;
  return *raw;
}

// Class form: the container creates the instances, following aInstanceCreation. A missing class or
// an empty interface list gives nullptr instead of an exception, so callers have to check the
// result.
TServiceFactoryServer* TSQLRestServer::ServiceRegister(
    const TClassInfo* aImplementationClass, std::initializer_list<const TTypeInfo*> aInterfaces,
    TServiceInstanceImplementation aInstanceCreation, std::string_view aContractExpected) {
  CheckNotServing("ServiceRegister");  // the lists are read without a lock once serving
  if (!aImplementationClass || aInterfaces.size() == 0) return nullptr;
  return ServiceContainer().AddImplementation(aImplementationClass, aInterfaces,
                                              aContractExpected, nullptr, aInstanceCreation);
}

// Instance form: one existing object serves the calls, hence the fixed sicShared mode. The object
// is called from many request threads and must cope with that.
TServiceFactoryServer* TSQLRestServer::ServiceRegister(
    IPtr<IInterface> aSharedImplementation, std::initializer_list<const TTypeInfo*> aInterfaces,
    std::string_view aContractExpected) {
  CheckNotServing("ServiceRegister");  // the lists are read without a lock once serving
  if (!aSharedImplementation || aInterfaces.size() == 0) return nullptr;
  return ServiceContainer().AddImplementation(nullptr, aInterfaces, aContractExpected,
                                              std::move(aSharedImplementation), sicShared);
}

TServiceFactoryServer* TSQLRestServer::ServiceDefine(const TClassInfo* aImplementationClass,
                                                     std::initializer_list<TGUID> aInterfaces,
                                                     TServiceInstanceImplementation aInstanceCreation,
                                                     std::string_view aContractExpected) {
  CheckNotServing("ServiceRegister");  // the lists are read without a lock once serving
  // The GUIDs are turned into type information first, and an empty result is treated like an empty
  // interface list: nullptr, with nothing registered.
  const std::vector<const TTypeInfo*> types =
      TInterfaceFactory::GUID2TypeInfo(std::span(aInterfaces.begin(), aInterfaces.size()));
  if (!aImplementationClass || types.empty()) return nullptr;
  return ServiceContainer().AddImplementation(aImplementationClass, types, aContractExpected,
                                              nullptr, aInstanceCreation);
}

TServiceFactoryServer* TSQLRestServer::ServiceDefine(IPtr<IInterface> aSharedImplementation,
                                                     std::initializer_list<TGUID> aInterfaces,
                                                     std::string_view aContractExpected) {
  CheckNotServing("ServiceRegister");  // the lists are read without a lock once serving
  const std::vector<const TTypeInfo*> types =
      TInterfaceFactory::GUID2TypeInfo(std::span(aInterfaces.begin(), aInterfaces.size()));
  if (!aSharedImplementation || types.empty()) return nullptr;
  return ServiceContainer().AddImplementation(nullptr, types, aContractExpected,
                                              std::move(aSharedImplementation), sicShared);
}

void TSQLRestServer::SetLogSink(ISQLRestLogSink* aSink) { Configure("LogSink", fLogSink, aSink); }

void TSQLRestServer::SetOptions(TSQLRestServerOptions aOptions) {
  Configure("Options", fOptions, aOptions);
}

void TSQLRestServer::SetRootRedirectGet(std::string_view aURI) {
  Configure("RootRedirectGet", fRootRedirectGet, aURI);
}

// AuthenticationRegister raises the same flag when it adds a scheme, so the order of the calls
// counts: a false given before a new scheme is registered is overwritten.
void TSQLRestServer::SetHandleAuthentication(bool aValue) {
  Configure("HandleAuthentication", fHandleAuthentication, aValue);
}

void TSQLRestServer::SetBypassORMAuthentication(TSQLURIMethods aMethods) {
  Configure("BypassORMAuthentication", fBypassORMAuthentication, aMethods);
}

void TSQLRestServer::SetStaticVirtualTableDirect(bool aValue) {
  Configure("StaticVirtualTableDirect", fStaticVirtualTableDirect, aValue);
}

void TSQLRestServer::SetStatLevels(TSQLRestServerMonitorLevels aLevels) {
  Configure("StatLevels", fStatLevels, aLevels);
}

void TSQLRestServer::SetOnBeforeURI(TOnBeforeURI aEvent) {
  Configure("OnBeforeURI", fOnBeforeURI, std::move(aEvent));
}

void TSQLRestServer::SetOnAfterURI(TOnAfterURI aEvent) {
  Configure("OnAfterURI", fOnAfterURI, std::move(aEvent));
}

void TSQLRestServer::SetOnErrorURI(TOnErrorURI aEvent) {
  Configure("OnErrorURI", fOnErrorURI, std::move(aEvent));
}

void TSQLRestServer::SetOnIdle(TOnIdle aEvent) { Configure("OnIdle", fOnIdle, std::move(aEvent)); }

void TSQLRestServer::SetOnAuthenticationFailed(TOnAuthenticationFailed aEvent) {
  Configure("OnAuthenticationFailed", fOnAuthenticationFailed, std::move(aEvent));
}

// Checks the values that can make every answer wrong, once, instead of in each setter. The root
// has to be a single segment: "root" passes, while "a/b", "a?b" and an empty root throw.
void TSQLRestServer::CheckConfiguration() const {
  const std::string_view root = fModel->Root();
  if (root.empty() || root.find_first_of("/?") != std::string_view::npos)
    throw EORMException(
        FormatUTF8("%.Start: the root \"%\" is not one URI segment", {ClassName(), root}));
  // The explicit length 3 keeps the zero byte in the searched set; built from the bare literal,
  // the view would end before it. The value is used as a redirect target, where a line break would
  // end the header line early.
  if (fRootRedirectGet.find_first_of(std::string_view("\r\n\0", 3)) != RawUTF8::npos)
    throw EORMException(
        FormatUTF8("%.Start: RootRedirectGet holds a line break or a zero byte", {ClassName()}));
}

// Returns at once when already serving, so an explicit Start followed by the one in URI is
// harmless. An exception from the steps below reaches the caller.
void TSQLRestServer::Start() {
  if (Serving()) return;
  AttachAuthTables();
  TSQLRest::Start();
  // Storages start last, so a server whose own start throws has not started any of them. An empty
  // slot means that the main engine answers for that table.
  for (const TTableStorage& t : fTableStorages)
    if (t.Storage) t.Storage->Start();
}

// ---------------------------------------------------------------------------
// Table storages and the engine operations

void TSQLRestServer::SetTableStorage(int TableIndex, std::unique_ptr<TSQLRest> aStorage,
                                     TSQLRestServerKind aKind) {
  CheckNotServing("TableStorage");
  // The kind has to be one of the two storage kinds, because GetStaticStorage and
  // GetVirtualStorage test for exactly these; with another kind the storage would be owned but
  // never found.
  if (TableIndex < 0 || size_t(TableIndex) >= fTableStorages.size() || !aStorage ||
      (aKind != sStaticDataTable && aKind != sVirtualTable))
    throw EORMException(
        FormatUTF8("%.SetTableStorage(%): no such table or storage", {ClassName(), TableIndex}));
  TTableStorage& t = fTableStorages[size_t(TableIndex)];
  if (t.Storage)
    throw EORMException(FormatUTF8("%.SetTableStorage(%): table % has a storage already",
                                   {ClassName(), TableIndex, fModel->TableName(TableIndex)}));
  t.Storage = std::move(aStorage);
  t.Kind = aKind;
}

// Any index outside the list gives nullptr, including the -1 that stands for no table, so callers
// may pass an unresolved index. A slot has one kind, so for a given table at most one of
// GetStaticStorage and GetVirtualStorage returns an object.
TSQLRest* TSQLRestServer::GetStaticStorage(int TableIndex) const {
  if (TableIndex < 0 || size_t(TableIndex) >= fTableStorages.size()) return nullptr;
  const TTableStorage& t = fTableStorages[size_t(TableIndex)];
  return t.Kind == sStaticDataTable ? t.Storage.get() : nullptr;
}

TSQLRest* TSQLRestServer::GetVirtualStorage(int TableIndex) const {
  if (TableIndex < 0 || size_t(TableIndex) >= fTableStorages.size()) return nullptr;
  const TTableStorage& t = fTableStorages[size_t(TableIndex)];
  return t.Kind == sVirtualTable ? t.Storage.get() : nullptr;
}

namespace {
// The storage answering for a table: its static storage, or its virtual-table
// storage when those are reached directly.
TSQLRest* StorageOf(const TSQLRestServer& Server, int TableIndex) {
  if (TSQLRest* s = Server.GetStaticStorage(TableIndex)) return s;
  // With the option off, a virtual table yields nullptr here and its operations go to the main
  // engine, although its storage stays registered.
  return Server.StaticVirtualTableDirect() ? Server.GetVirtualStorage(TableIndex) : nullptr;
}
}  // namespace

// Free SQL comes without a table index, so no storage can be picked and the main engine gets it
// directly.
bool TSQLRestServer::EngineExec(std::string_view SQL) { return MainEngineExec(SQL); }
// This and the operations below follow one pattern: ask StorageOf for the table's storage, and
// fall back to the MainEngine method of the same name. A derived server overrides the MainEngine
// methods, which keeps this routing in one place.
RawUTF8 TSQLRestServer::EngineFetch(int TableIndex, TID ID) {
  if (TSQLRest* s = StorageOf(*this, TableIndex)) return s->EngineFetch(TableIndex, ID);
  return MainEngineFetch(TableIndex, ID);
}
TID TSQLRestServer::EngineAdd(int TableIndex, std::string_view SentData) {
  if (TSQLRest* s = StorageOf(*this, TableIndex)) return s->EngineAdd(TableIndex, SentData);
  return MainEngineAdd(TableIndex, SentData);
}
bool TSQLRestServer::EngineModify(int TableIndex, TID ID, std::string_view SentData) {
  if (TSQLRest* s = StorageOf(*this, TableIndex)) return s->EngineModify(TableIndex, ID, SentData);
  return MainEngineModify(TableIndex, ID, SentData);
}
bool TSQLRestServer::EngineDelete(int TableIndex, TID ID) {
  if (TSQLRest* s = StorageOf(*this, TableIndex)) return s->EngineDelete(TableIndex, ID);
  return MainEngineDelete(TableIndex, ID);
}
bool TSQLRestServer::EngineDeleteMany(int TableIndex, std::string_view SQLWhere,
                                      const std::vector<TID>& IDs) {
  // No ID deletes nothing; one ID is an ordinary delete.
  if (IDs.empty()) return false;
  // SQLWhere is not passed on here: the ID alone selects the row.
  if (IDs.size() == 1) return EngineDelete(TableIndex, IDs[0]);
  if (TSQLRest* s = StorageOf(*this, TableIndex))
    return s->EngineDeleteMany(TableIndex, SQLWhere, IDs);
  return MainEngineDeleteMany(TableIndex, SQLWhere, IDs);
}
bool TSQLRestServer::EngineFetchBlob(int TableIndex, TID ID, std::string_view BlobField,
                                     RawByteString& BlobData) {
  if (TSQLRest* s = StorageOf(*this, TableIndex))
    return s->EngineFetchBlob(TableIndex, ID, BlobField, BlobData);
  return MainEngineFetchBlob(TableIndex, ID, BlobField, BlobData);
}
bool TSQLRestServer::EngineStoreBlob(int TableIndex, TID ID, std::string_view BlobField,
                                     std::string_view BlobData) {
  if (TSQLRest* s = StorageOf(*this, TableIndex))
    return s->EngineStoreBlob(TableIndex, ID, BlobField, BlobData);
  return MainEngineStoreBlob(TableIndex, ID, BlobField, BlobData);
}
bool TSQLRestServer::EngineUpdateField(int TableIndex, std::string_view SetFieldName,
                                       std::string_view SetValue, std::string_view WhereFieldName,
                                       std::string_view WhereValue) {
  if (TSQLRest* s = StorageOf(*this, TableIndex))
    return s->EngineUpdateField(TableIndex, SetFieldName, SetValue, WhereFieldName, WhereValue);
  return MainEngineUpdateField(TableIndex, SetFieldName, SetValue, WhereFieldName, WhereValue);
}
bool TSQLRestServer::EngineUpdateFieldIncrement(int TableIndex, TID ID, std::string_view FieldName,
                                                int64_t Increment) {
  if (TSQLRest* s = StorageOf(*this, TableIndex))
    return s->EngineUpdateFieldIncrement(TableIndex, ID, FieldName, Increment);
  return MainEngineUpdateFieldIncrement(TableIndex, ID, FieldName, Increment);
}

RawUTF8 TSQLRestServer::MainEngineSelect(std::string_view SQL, bool ForceAJAX, int64_t* RowCount) {
  return TSQLRest::EngineSelect(SQL, ForceAJAX, RowCount);
}
// These defaults are for a server without a main engine. They report failure (false, 0 or an empty
// text), so a write to a table that has no storage is refused and not silently lost.
bool TSQLRestServer::MainEngineExec(std::string_view) { return false; }
RawUTF8 TSQLRestServer::MainEngineFetch(int, TID) { return {}; }
TID TSQLRestServer::MainEngineAdd(int, std::string_view) { return 0; }
bool TSQLRestServer::MainEngineModify(int, TID, std::string_view) { return false; }
bool TSQLRestServer::MainEngineDelete(int, TID) { return false; }
bool TSQLRestServer::MainEngineDeleteMany(int, std::string_view, const std::vector<TID>&) {
  return false;
}
bool TSQLRestServer::MainEngineFetchBlob(int TableIndex, TID ID, std::string_view BlobField,
                                         RawByteString& BlobData) {
  return TSQLRest::EngineFetchBlob(TableIndex, ID, BlobField, BlobData);
}
bool TSQLRestServer::MainEngineStoreBlob(int, TID, std::string_view, std::string_view) {
  return false;
}
bool TSQLRestServer::MainEngineUpdateField(int, std::string_view, std::string_view,
                                           std::string_view, std::string_view) {
  return false;
}
bool TSQLRestServer::MainEngineUpdateFieldIncrement(int, TID, std::string_view, int64_t) {
  return false;
}

// Asks the schemes in the order they were registered, and the first one that recognises the
// request wins. No lock is taken here: the caller must hold the session lock.
bool TSQLRestServer::RetrieveSession(TSQLRestServerURIContext& Ctxt) {
  for (auto& scheme : fSessionAuthentication)
    if (scheme->RetrieveSession(Ctxt)) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Method-based service registry

void TSQLRestServer::RebuildMethodHash() {
  // The size is a power of two and at least twice the number of methods: 8 methods fit in 16
  // slots, 9 need 32. The power of two lets a mask replace the modulo, and the free half
  // guarantees that a probe meets an empty slot and ends.
  size_t size = 16;
  while (size < fPublishedMethod.size() * 2) size <<= 1;
  fPublishedMethods.assign(size, 0);
  for (size_t i = 0; i < fPublishedMethod.size(); ++i) {
    // Collisions move on to the next slot and wrap at the end: with 16 slots, slot 15 is followed
    // by slot 0. PublishedMethodIndex must probe in the same way to find the entries again.
    size_t slot = restdetail::HashIdentifier(fPublishedMethod[i]->Name) & (size - 1);
    while (fPublishedMethods[slot]) slot = (slot + 1) & (size - 1);
    // Index plus one is stored because 0 marks an empty slot; the first method is entry 1.
    fPublishedMethods[slot] = int(i + 1);
  }
}

// Follows the probe order of RebuildMethodHash and stops at the first empty slot. HashIdentifier
// must give the same hash for names that SameIdentifier calls equal, or a registered method would
// be missed. The table is still empty when the first method is registered, hence the early -1.
int TSQLRestServer::PublishedMethodIndex(std::string_view aMethod) const {
  if (aMethod.empty() || fPublishedMethods.empty()) return -1;
  const size_t mask = fPublishedMethods.size() - 1;
  size_t slot = restdetail::HashIdentifier(aMethod) & mask;
  while (int entry = fPublishedMethods[slot]) {
    if (SameIdentifier(fPublishedMethod[entry - 1]->Name, aMethod)) return entry - 1;
    slot = (slot + 1) & mask;
  }
  return -1;
}

void TSQLRestServer::ServiceMethodRegister(std::string_view aMethodName,
                                           TSQLRestServerCallBack aEvent,
                                           bool aByPassAuthentication) {
  CheckNotServing("ServiceMethodRegister");
  while (!aMethodName.empty() && uint8_t(aMethodName.front()) <= 32) aMethodName.remove_prefix(1);
  while (!aMethodName.empty() && uint8_t(aMethodName.back()) <= 32) aMethodName.remove_suffix(1);
  if (aMethodName.empty())
    throw EServiceException(FormatUTF8("%.ServiceMethodRegister('')", {ClassName()}));
  // A table and a method are both addressed by name below the root, so a shared name would make
  // the URI ambiguous.
  if (fModel->GetTableIndex(aMethodName) >= 0)
    throw EServiceException(
        FormatUTF8("Published method name %.% conflicts with a Table in the Model!",
                   {ClassName(), aMethodName}));
  if (PublishedMethodIndex(aMethodName) >= 0)
    throw EServiceException(
        FormatUTF8("Duplicated published method name %.%", {ClassName(), aMethodName}));
  // Each method is allocated on its own, so its address does not change when the vector grows.
  fPublishedMethod.push_back(std::make_unique<TSQLRestServerMethod>(
      RawUTF8(aMethodName), std::move(aEvent), aByPassAuthentication));
  RebuildMethodHash();
  // URI compares against this index to treat a batch as a write. The new method is the last one,
  // hence the count minus one.
  if (SameIdentifier(aMethodName, "Batch")) fPublishedMethodBatchIndex = PublishedMethodCount() - 1;
}

void TSQLRestServer::ServiceMethodRegisterPublishedMethods(std::string_view aPrefix,
                                                           TObject* aInstance) {
  if (!aInstance) return;
  if (aPrefix.find('/') != std::string_view::npos)
    throw EServiceException(FormatUTF8(
        "%.ServiceMethodRegisterPublishedMethods(\"%\"): prefix should not contain \"/\"",
        {ClassName(), aPrefix}));
  // The class first, then each ancestor; every signature is checked before
  // anything is registered, so a rejected class leaves the registry as it was.
  std::vector<const TPublishedMethodInfo*> methods;
  for (const TClassInfo* c = &aInstance->ClassInfo(); c; c = c->Parent)
    for (const TPublishedMethodInfo& m : c->Methods) {
      if (m.ArgKey != TypeKey<TSQLRestServerURIContext>())
        throw EServiceException(FormatUTF8(
            "Expected \"procedure %.%(Ctxt: TSQLRestServerURIContext)\" method signature",
            {c->Name, m.Name}));
      methods.push_back(&m);
    }
  // The handler captures aInstance as a plain pointer, so the object must live as long as calls
  // can arrive. An object without another owner can be handed to OwnObject.
  for (const TPublishedMethodInfo* m : methods)
    ServiceMethodRegister(
        std::string(aPrefix) + m->Name,
        [aInstance, m](TSQLRestServerURIContext& Ctxt) { m->Access->Invoke(*aInstance, &Ctxt); },
        false);
}

// The plain pointer is taken before the move empties aObject. Null is returned as it came and is
// not stored.
TObject* TSQLRestServer::OwnObject(std::unique_ptr<TObject> aObject) {
  TObject* object = aObject.get();
  if (object) fOwnedObjects.push_back(std::move(aObject));
  return object;
}

// An empty name opens all methods registered so far, the built-in ones among them; methods
// registered later keep their own setting. An unknown name is ignored.
void TSQLRestServer::ServiceMethodByPassAuthentication(std::string_view aMethodName) {
  CheckNotServing("ServiceMethodByPassAuthentication");
  if (aMethodName.empty()) {
    for (auto& m : fPublishedMethod) m->ByPassAuthentication = true;
    return;
  }
  int i = PublishedMethodIndex(aMethodName);
  if (i >= 0) fPublishedMethod[i]->ByPassAuthentication = true;
}

// Returns nullptr for an unknown method, and also for a known one that has no monitor yet. The
// acquire load lets the caller see a complete monitor when another thread has published it with a
// release store.
const TKavMonitorInputOutput* TSQLRestServer::GetServiceMethodStat(std::string_view aMethod) const {
  int i = PublishedMethodIndex(aMethod);
  return i < 0 ? nullptr : fPublishedMethod[i]->Stats.load(std::memory_order_acquire);
}

// ---------------------------------------------------------------------------
// Request processing

void TSQLRestServer::URI(TSQLRestURIParams& Call) {
  // The level is read once and kept, so the scope below knows whether the entry line was attempted
  // even if logging changes during the call.
  const bool logScope = LogEnabled(rllEnter);
  if (logScope)
    LogLine(rllEnter, FormatUTF8("URI(% % inlen=%)", {Call.Method, RedactSecretsInURL(Call.Url),
                                                      std::to_string(Call.InBody.size())}));
  TLogScope scope(*this, logScope);
  // A failed start is answered by hand, since neither the context nor the request count exists
  // yet. Later calls try again as long as the server is not serving.
  if (!Serving()) {
    // The first call serves: the configuration is checked and sealed now.
    try {
      Start();
    } catch (const std::exception& E) {
      Call.OutStatus = 500;
      Call.OutBody =
          "{\r\n\"errorCode\":500,\r\n\"errorText\":" + restdetail::JSONQuoted(E.what()) + "\r\n}";
      return;
    }
  }
  // Taken after a possible Start, so the set-up work is not counted in the time of the first
  // request.
  const uint64_t start = NowMicroSec();
  // Released last: once the count is back, Shutdown lets the server be freed.
  TRequestCountGuard running(*fStats);
  TThreadCallMark mark(this);
  Call.OutInternalState = InternalState.load(std::memory_order_relaxed);
  // Failure is the default: a path that sets no status ends as 400. When OnBeforeURI returns false
  // without answering, for example, the status stays 400 and FinishCall supplies the error body.
  Call.OutStatus = 400;
  std::unique_ptr<TSQLRestServerURIContext> ctxt;
  try {
    ctxt = ServicesRouting().Create(*this, Call);
  } catch (...) {
    // Not even a context: answer by hand (this is an out-of-memory case).
    Call.OutStatus = 500;
    Call.OutBody = "{\r\n\"errorCode\":500,\r\n\"errorText\":\"Internal Server Error\"\r\n}";
    fStats->ProcessErrorNumber(500);
    return;
  }
  TSQLRestServerURIContext& c = *ctxt;
  c.Log = fLogSink;
  c.Timing.StartMicroSec = start;
  try {
    // The running count is already up when the flag is read. Testing first and counting afterwards
    // would leave a gap in which Shutdown sees no call running while this one goes on.
    if (ShutdownRequested()) {
      c.Error("Server is shutting down", 503);
    } else if (c.Method == mNone) {
      c.Error("Unknown VERB", 400);
    } else if (!c.DecodeURI()) {
      c.Error("Invalid Root", 404);
    } else if (!fRootRedirectGet.empty() && c.Method == mGET && Call.Url == fModel->Root() &&
               Call.InBody.empty()) {
      // Reached just for the bare root: with the root "root", a GET of "root" is redirected, while
      // "root/x" and "root?x" are decoded as usual.
      c.Redirect(fRootRedirectGet);
    } else {
      c.DecodeMethodService();
      // Method-based services take precedence, and the interfaces are tried when no method
      // matched. A call on the bare root has no name to look up.
      if (c.MethodIndex < 0 && !c.In.URI.empty()) c.DecodeInterfaceService();
      // Rights are read after authentication, which may have replaced them;
      // a call record without rights grants none.
      auto serviceAllowed = [&] {
        return Call.RestAccessRights &&
               Call.RestAccessRights->AllowRemoteExecute.Contains(reService);
      };
      // Authentication comes after decoding because the method or service called may be open
      // without a session, which is not known before.
      if (!c.CheckAuthentication()) {
        c.AuthenticationFailed(afInvalidSignature);
      } else if (c.Service.Factory && !serviceAllowed()) {
        if (fOptions.Contains(rsoRedirectForbiddenToAuth) && c.ClientKind() == ckAJAX)
          c.Redirect(std::string(fModel->Root()) + "/auth");
        else
          c.AuthenticationFailed(afRemoteServiceExecutionNotAllowed);
      } else {
        // The command decides how FinishCall counts and logs the call. "Batch" is registered as a
        // method but writes to tables, so it counts as an ORM write. The verbs LOCK, UNLOCK and
        // STATE count as reads.
        if (c.MethodIndex >= 0)
          c.Command = c.MethodIndex == fPublishedMethodBatchIndex ? execORMWrite : execSOAByMethod;
        else if (c.Service.Factory)
          c.Command = execSOAByInterface;
        else if (c.Method == mGET || c.Method == mLOCK || c.Method == mUNLOCK || c.Method == mSTATE)
          c.Command = execORMGet;
        else
          c.Command = execORMWrite;
        try {
          if (!fOnBeforeURI || fOnBeforeURI(c)) c.Execute();
        } catch (const std::exception& E) {
          // A handler that returns false has dealt with the error itself, and its answer is kept;
          // true, or no handler, gives the standard 500. The handler is asked just for exceptions
          // from OnBeforeURI and Execute, not for those from decoding or authentication.
          if (!fOnErrorURI || fOnErrorURI(c, E)) c.Error(&E, {}, {}, 500);
        }
      }
    }
  } catch (const std::exception& E) {
    // Decoding, authentication or an OnErrorURI handler raised: still a JSON
    // answer, and the request count stays balanced.
    try {
      // Writing the error text can throw too, for instance when memory runs out; then the bare
      // status is all that is returned.
      c.Error(&E, {}, {}, 500);
    } catch (...) {
      Call.OutStatus = 500;
    }
  } catch (...) {
    try {
      c.Error("Unexpected exception", 500);
    } catch (...) {
      Call.OutStatus = 500;
    }
  }
  try {
    FinishCall(c, start);
  } catch (...) {
    // only an allocation can fail here; the answer stays as it is
  }
  // Runs after FinishCall, so the counters passed on include this call.
  if (fStatUsage) {
    try {
      fStatUsage->Modified(*fStats);
    } catch (...) {
    }
  }
  if (fOnAfterURI) {
    try {
      fOnAfterURI(c);
    } catch (...) {
      // an OnAfterURI failure never changes the answer
    }
  }
  // The context is released before the idle event, so a slow handler does not keep it alive.
  ctxt.reset();
  if (fOnIdle) {
    // The shift by 7 turns milliseconds into ticks of 128 ms: 900 and 1000 both give 7, 1024 gives
    // 8. The exchange lets the thread that first brings in a new tick run the event, so it fires
    // about once per tick, and just when requests arrive. It runs on the request's own thread and
    // delays that answer.
    const uint32_t tix = uint32_t(TickMilliSec() >> 7);
    if (fOnIdleLastTix.exchange(tix, std::memory_order_relaxed) != tix) {
      try {
        fOnIdle(*this);
      } catch (...) {
      }
    }
  }
}

void TSQLRestServer::FinishCall(TSQLRestServerURIContext& c, uint64_t start) {
  TSQLRestURIParams& Call = *c.Call;
  if (StatusCodeIsSuccess(Call.OutStatus)) {
    bool staticFile = false;
    if (!Call.OutBody.empty()) {
      // "CONTENT-TYPE: " is 14 characters long, so index 14 is the first character of the value,
      // and the whole marker takes 25. The tests on length and '!' are a cheap filter before the
      // full comparison.
      staticFile = Call.OutHead.size() >= 25 && Call.OutHead[14] == '!' &&
                   StartsWithUpper(Call.OutHead, "CONTENT-TYPE: !STATICFILE");
    } else if (Call.OutStatus == 200 && fOptions.Contains(rsoHtml200WithNoBodyReturns204)) {
      // Just a plain 200 without a body is changed; other success codes, such as 201, keep their
      // meaning.
      Call.OutStatus = 204;
    }
    fStats->ProcessSuccess(staticFile);
  } else {
    fStats->ProcessErrorNumber(Call.OutStatus);
    // Gives a refused call a body before the sizes are added up, so the error text is counted as
    // output.
    if (Call.OutBody.empty()) c.Error(c.Answer.CustomErrorMsg, Call.OutStatus);
  }
  fStats->AddSize(
      Call.Url.size() + Call.Method.size() + Call.InHead.size() + Call.InBody.size() + 12,
      Call.OutHead.size() + Call.OutBody.size() + 16);
  // The state is read again because the call itself may have changed it since URI stored the first
  // value. A storage that forces a refresh reports the highest 32-bit number in place of the real
  // state.
  Call.OutInternalState = c.Table.Static && c.Table.Static->ForcesClientRefresh()
                              ? 4294967295u
                              : InternalState.load(std::memory_order_relaxed);
  if (!c.OutSetCookie().empty()) {
    Call.OutHead += "\r\nSet-Cookie: ";
    Call.OutHead += c.OutSetCookie();
    Call.OutHead += "; Path=/";
    // The cookie is added with a leading line break to separate it from earlier headers. When
    // there were none, that break would open the header block with an empty line, so it is trimmed
    // off.
    TrimControl(Call.OutHead);
  }
  const uint64_t end = NowMicroSec();
  c.Timing.MicroSecondsElapsed = end - start;
  fStats->FromExternalMicroSeconds(c.Timing.MicroSecondsElapsed, end);
  if (LogEnabled(rllServer))
    LogLine(rllServer,
            FormatUTF8("% % % %/% %-> % with outlen=% in % us",
                       {c.Session.UserName, c.Session.RemoteIP, Call.Method, fModel->Root(),
                        c.In.URI, CommandLogText(c.Command), std::to_string(Call.OutStatus),
                        std::to_string(Call.OutBody.size()),
                        std::to_string(c.Timing.MicroSecondsElapsed)}));
  if (!Call.OutBody.empty() && LogEnabled(rllServiceReturn)) {
    // Session keys travel in the answers of "Auth": never written to a log.
    const bool secret =
        c.MethodIndex >= 0 && SameIdentifier(fPublishedMethod[c.MethodIndex]->Name, "Auth");
    const bool noLog = c.Command == execSOAByInterface && fServices &&
                       fServices->NoLogOutput(c.Service.Factory, c.Service.MethodIndex);
    // At most the first 2048 bytes are logged. The cut is made on a view, so the body itself is
    // neither copied nor changed.
    if (!secret && !noLog && IsLoggableContentType(Call.OutHead))
      LogLine(rllServiceReturn, std::string_view(Call.OutBody).substr(0, 2048));
  }
  // Reads are measured by the answer sent and writes by the body received. A call without a table
  // index is reported under an empty name. Service calls are not counted here.
  if (fStatLevels.Contains(mlTables)) {
    if (c.Command == execORMGet)
      fStats->NotifyORMTable(c.Table.Index,
                             c.Table.Index >= 0 ? fModel->TableName(c.Table.Index) : "",
                             Call.OutBody.size(), false, c.Timing.MicroSecondsElapsed);
    else if (c.Command == execORMWrite)
      fStats->NotifyORMTable(c.Table.Index,
                             c.Table.Index >= 0 ? fModel->TableName(c.Table.Index) : "",
                             Call.InBody.size(), true, c.Timing.MicroSecondsElapsed);
  }
}

// ---------------------------------------------------------------------------
// Shut-down and worker threads

namespace {
// Head of this thread's list of running calls. The marks live on the stack of URI and are linked
// from the innermost call outwards.
thread_local TSQLRestServer::TThreadCallMark* tlsCallMarks = nullptr;
}  // namespace

TSQLRestServer::TThreadCallMark::TThreadCallMark(const TSQLRestServer* Server)
    : fServer(Server), fPrevious(tlsCallMarks) {
  tlsCallMarks = this;
}

// Restoring the previous head is right only if marks end in the reverse order of their creation,
// on the thread that made them. They must therefore stay local variables.
TSQLRestServer::TThreadCallMark::~TThreadCallMark() { tlsCallMarks = fPrevious; }

// Counts the nested calls of this server on the current thread. If a request to server A calls
// server B, which calls A again, the result is 2 for A and 1 for B.
int TSQLRestServer::OwnRequestsOnThisThread() const {
  int n = 0;
  for (const TThreadCallMark* m = tlsCallMarks; m; m = m->fPrevious)
    if (m->fServer == this) ++n;
  return n;
}

void TSQLRestServer::Shutdown(std::string_view aStateFileName) {
  // Counted first, released last: the destructor waits for every Shutdown
  // still running on another thread before it frees anything.
  struct TCaller {
    std::atomic<int>& Count;
    explicit TCaller(std::atomic<int>& c) : Count(c) {
      Count.fetch_add(1, std::memory_order_seq_cst);
    }
    ~TCaller() { Count.fetch_sub(1, std::memory_order_seq_cst); }
  } caller(fShutdownCallers);
  const bool logScope = LogEnabled(rllEnter);
  if (logScope)
    LogLine(rllEnter, FormatUTF8("Shutdown CurrentRequestCount=% File=%",
                                 {std::to_string(fStats->CurrentRequestCount()), aStateFileName}));
  TLogScope scope(*this, logScope);
  {
    std::lock_guard lock(fSessionLock);
    // The exchange lets one caller through. Later callers return here without waiting for running
    // calls, and a state file name they pass has no effect.
    if (fShutdownRequested.exchange(true, std::memory_order_seq_cst)) return;
  }
  WaitForRunningCalls();
  // The call log's pending rows, while the log server (maybe this one) is whole.
  if (fServiceContainer) fServiceContainer->FlushServiceLog();
  // Saved after the running calls have ended, so changes they made to their sessions are in the
  // file.
  if (!aStateFileName.empty()) SessionsSaveToFile(aStateFileName);
}

// Polls every 5 ms, and sleeps once even when nothing runs. With 3 calls running and one of them
// on this thread, it returns when the count is down to 1.
void TSQLRestServer::WaitForRunningCalls() {
  // A request that shuts its own server down must not wait for itself.
  const int own = OwnRequestsOnThisThread();
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (fStats->CurrentRequestCount() > own);
}

void TSQLRestServer::BeginCurrentThread(const IKavWorkerThread* Sender) {
  if (!Sender)
    throw ECommunicationException(FormatUTF8("%.BeginCurrentThread(nil)", {ClassName()}));
  // Has to run on the worker thread itself, since the service context below belongs to the current
  // thread. The checks come before any change, so a rejected call leaves the thread count and the
  // context as they were.
  const pid_t current = CurrentThreadID();
  if (Sender->ThreadID() != current)
    throw ECommunicationException(
        FormatUTF8("%.BeginCurrentThread(Thread.ID=%) and CurrentThreadID=% should match",
                   {ClassName(), std::to_string(Sender->ThreadID()), std::to_string(current)}));
  TServiceRunningContext& ctx = CurrentServiceContext();
  if (ctx.RunningThread && ctx.RunningThread != Sender)
    throw ECommunicationException(FormatUTF8("%.BeginCurrentThread() twice", {ClassName()}));
  const int32_t count = fStats->NotifyThreadCount(1);
  if (LogEnabled(rllTrace))
    LogLine(rllTrace, FormatUTF8("BeginCurrentThread(%) root=% ThreadID=% ThreadCount=%",
                                 {Sender->ThreadClassName(), fModel->Root(),
                                  std::to_string(current), std::to_string(count)}));
  ctx.RunningThread = Sender;
  // Just virtual-table storages are told, whether or not they are reached directly.
  for (int i = 0; i < fModel->TablesCount(); ++i)
    if (TSQLRest* v = GetVirtualStorage(i)) v->BeginCurrentThread(Sender);
}

void TSQLRestServer::EndCurrentThread(const IKavWorkerThread* Sender) {
  if (!Sender) throw ECommunicationException(FormatUTF8("%.EndCurrentThread(nil)", {ClassName()}));
  const pid_t current = CurrentThreadID();
  if (Sender->ThreadID() != current)
    throw ECommunicationException(
        FormatUTF8("%.EndCurrentThread(%.ID=%) should match CurrentThreadID=%",
                   {ClassName(), Sender->ThreadClassName(), std::to_string(Sender->ThreadID()),
                    std::to_string(current)}));
  TServiceRunningContext& ctx = CurrentServiceContext();
  // A context without a running thread is accepted; a different worker is an error, because its
  // per-thread state would be released under the wrong owner.
  if (ctx.RunningThread && ctx.RunningThread != Sender)
    throw ECommunicationException(FormatUTF8("%.EndCurrentThread(%) should match RunningThread=%",
                                             {ClassName(), restdetail::PointerText(Sender),
                                              restdetail::PointerText(ctx.RunningThread)}));
  const int32_t count = fStats->NotifyThreadCount(-1);
  if (LogEnabled(rllTrace))
    LogLine(rllTrace, FormatUTF8("EndCurrentThread(%) ThreadID=% ThreadCount=%",
                                 {Sender->ThreadClassName(), std::to_string(current),
                                  std::to_string(count)}));
  for (int i = 0; i < fModel->TablesCount(); ++i)
    if (TSQLRest* v = GetVirtualStorage(i)) v->EndCurrentThread(Sender);
  if (fServices) fServices->EndThread();
  // Cleared last, so the storages and services above still find the worker in the context while
  // they release what they hold for it.
  ctx.RunningThread = nullptr;
}

}  // namespace kav
