/*
 * Keeps a REST server's registry of interface-based services. The container checks a registration,
 * builds one factory per interface and indexes service and method names, so that a name in a
 * request leads to the factory that runs the call. A factory keeps contract, options, rights,
 * statistics and log targets by method index, and supplies implementation objects by lifetime: one
 * shared, a fresh one, or one stored under an ID with an idle timeout. Stored objects leave the
 * list under its lock but are released after it. The container's lists have no lock, so
 * registration must be over before calls run concurrently.
 */
#include "orm/TabrixServiceFactory.h"

#include <sys/random.h>
#include <zlib.h>

#include <chrono>
#include <cstring>

#include "core/KavCase.h"
#include "core/KavClock.h"
#include "core/KavEncoding.h"
#include "core/KavFormat.h"
#include "core/KavHash.h"
#include "core/KavJSONReader.h"
#include "core/KavMainThread.h"
#include "core/KavTextWriter.h"
#include "core/KavThread.h"
#include "orm/TabrixRestContext.h"
#include "orm/TabrixRestServer.h"
#include "orm/TabrixRestText.h"
#include "orm/TabrixServiceLog.h"

namespace kav {

namespace {

// Marked noreturn because callers go on to use what they have just checked, such as a pointer
// found non-null.
[[noreturn]] void Raise(std::string message) { throw EServiceException(std::move(message)); }

// Uses the steady clock, so changing the system time neither expires an instance nor prolongs it.
// Only the difference between two results has a meaning.
int64_t TickMS() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Fills the text from the right, one nibble per turn, and keeps the leading zeros: 0x1F puts F in
// r[7], 1 in r[6] and leaves "0000001F". The fixed width lets two results be joined without a
// separator.
RawUTF8 Hex8(uint32_t v) {
  static constexpr char digits[] = "0123456789ABCDEF";
  RawUTF8 r(8, '0');
  for (int i = 7; i >= 0; i--, v >>= 4) r[size_t(i)] = digits[v & 15];
  return r;
}

}  // namespace

std::string_view InstanceImplementationName(TServiceInstanceImplementation aKind) {
  const TEnumInfo& e = *TypeInfo<TServiceInstanceImplementation>()->Enum;
  return e.NameOf(aKind);
}

// Drops the three-letter prefix of the enum name and lowers the rest: sicClientDriven gives
// "clientdriven". The word goes into the contract, so renaming an enum value changes the contract
// hash that is compared with the expected one. A name shorter than three characters would make
// substr throw.
RawUTF8 InstanceImplementationContractWord(TServiceInstanceImplementation aKind) {
  return LowerCase(InstanceImplementationName(aKind).substr(3));
}

// ---------------------------------------------------------------------------
// TServiceFactory

TServiceFactory::TServiceFactory(TSQLRest* aRest, const TTypeInfo* aInterface,
                                 TServiceInstanceImplementation aInstanceCreation,
                                 std::string_view aContractExpected)
    : fInstanceCreation(aInstanceCreation), fRest(aRest) {
  // The steps below depend on each other: the URI and method contracts feed fContract, the hashes
  // read fContract, and SetContractExpected falls back on fContractHash, so it has to come last.
  fInterface = TInterfaceFactory::Get(aInterface);
  const RawUTF8& name = fInterface->InterfaceName();
  fInterfaceURI = (!name.empty() && (name[0] == 'I' || name[0] == 'i')) ? name.substr(1) : name;
  const TGUID& g = fInterface->InterfaceIID();
  // Encodes the 16 bytes of the GUID as they lie in memory, so the result depends on the field
  // layout and byte order of TGUID.
  fInterfaceMangledURI = Base64UriEncode(std::string_view(reinterpret_cast<const char*>(&g), 16));
  // One execution entry per interface method, in method order. SetOptions and ChangeRights use
  // this size as the bound of their loops.
  fExecution.resize(size_t(fInterface->MethodsCount()));
  // For a shared ICalculator this gives
  // {"contract":"Calculator","implementation":"shared","methods":...}, with the interface's own
  // contract text as the last value.
  fContract = FormatUTF8("{\"contract\":\"%\",\"implementation\":\"%\",\"methods\":%}",
                         {fInterfaceURI, InstanceImplementationContractWord(aInstanceCreation),
                          fInterface->Contract()});
  const uint32_t crc =
      uint32_t(crc32(0, reinterpret_cast<const Bytef*>(fContract.data()), uInt(fContract.size())));
  // Joins two different 32-bit hashes of the same text into 16 hexadecimal digits. The quotes are
  // part of the value, which is therefore a complete JSON string of 18 characters.
  fContractHash = "\"" + Hex8(ChecksumHash32(fContract)) + Hex8(crc) + "\"";
  SetContractExpected(aContractExpected);
}

TServiceFactory::~TServiceFactory() = default;

// Stores the expected contract in JSON string form. Empty text means the computed hash, text
// already between quotes is kept as it is, and other text is quoted: v2 becomes "v2". The size
// test keeps a single quote character from passing as both the opening and the closing one.
void TServiceFactory::SetContractExpected(std::string_view aContract) {
  if (aContract.empty())
    fContractExpected = fContractHash;
  else if (aContract.size() >= 2 && aContract.front() == '"' && aContract.back() == '"')
    fContractExpected = aContract;
  else  // written as is into answers: it must stay a JSON string
    fContractExpected = QuoteJSONText(aContract);
}

// ---------------------------------------------------------------------------
// TServiceFactoryServer

TServiceFactoryServer::TServiceFactoryServer(TServiceContainerServer& aContainer,
                                             const TTypeInfo* aInterface,
                                             TServiceInstanceImplementation aInstanceCreation,
                                             const TClassInfo* aImplementationClass,
                                             std::string_view aContractExpected,
                                             uint32_t aTimeOutSec, IPtr<IInterface> aSharedInstance)
    : TServiceFactory(&aContainer.Server(), aInterface, aInstanceCreation, aContractExpected),
      fContainer(&aContainer),
      fServer(&aContainer.Server()),
      fImplementationClass(aImplementationClass) {
  // The constructor first refuses registrations that cannot work, then settles how objects are
  // created, then fills the per-method tables, and creates a shared object only at the end. That
  // order matters because CreateInstance reads fKind and fContainer and passes this factory to the
  // container's creation hook.
  const std::string_view cls = ClassName();
  if (!aImplementationClass && !aSharedInstance)
    Raise(FormatUTF8("Invalid %.Create(%,%)", {cls, fServer->ClassName(), fInterfaceURI}));
  const TInterfaceFactory& f = *fInterface;
  // Tables, published methods and services must not share a name. The table names are checked here
  // and the published methods further down, both with the URI without its leading I.
  if (fServer->Model().GetTableIndex(fInterfaceURI) >= 0)
    Raise(FormatUTF8("%.Create: \"%\" interface name is already used by a SQL table name",
                     {cls, fInterfaceURI}));
  // A TServiceCustomAnswer result is recognised by the address of its type information, not by its
  // name. Such a method may have no other output and cannot be client-driven. Methods without a
  // result are left out of these checks.
  const TTypeInfo* customAnswer = TypeInfo<TServiceCustomAnswer>();
  for (const TServiceMethod& m : f.Methods()) {
    if (m.ArgsResultIndex < 0) continue;
    const TServiceMethodArgument& r = m.Args[size_t(m.ArgsResultIndex)];
    if (r.ValueType == smvNone || r.ValueType == smvObject || r.ValueType == smvInterface)
      Raise(FormatUTF8("%.Create: %.% unexpected result type %",
                       {cls, f.InterfaceName(), m.URI, r.ArgTypeName}));
    if (r.ArgTypeInfo != customAnswer) continue;
    if (aInstanceCreation == sicClientDriven)
      Raise(
          FormatUTF8("%.Create: %.% sicClientDriven mode not allowed with TServiceCustomAnswer "
                     "result",
                     {cls, f.InterfaceName(), m.URI}));
    // The range may also hold arguments that are not outputs, so each one is tested. The result
    // itself lies outside the range.
    for (int a = m.ArgsOutFirst; a <= m.ArgsOutNotResultLast; a++)
      if (m.Args[size_t(a)].IsOutput())
        Raise(
            FormatUTF8("%.Create: %.% var/out parameter \"%\" not allowed with "
                       "TServiceCustomAnswer result",
                       {cls, f.InterfaceName(), m.URI, m.Args[size_t(a)].ParamName}));
  }
  if (fServer->PublishedMethodIndex(fInterfaceURI) >= 0)
    Raise(FormatUTF8("%.Create: I% already exposed as % published method",
                     {cls, fInterfaceURI, fServer->ClassName()}));

  // Without a class, the first check has made sure that there is a shared instance, and its actual
  // class is used from here on.
  if (!fImplementationClass)
    fImplementationClass = &aSharedInstance->InterfaceObject()->ClassInfo();
  const TInterfaceInfo& intf = f.InterfaceInfo();
  // The first match wins, so a class that passes several of these tests gets the earliest kind. An
  // injected resolver comes before the class itself; in that case the class need not implement the
  // interface, since CreateInstance will not use it.
  if (aContainer.ExternalCanResolve(intf))
    fKind = ickFromInjectedResolver;
  else if (fImplementationClass->InheritsFrom(&TInjectableObjectRest::StaticClassInfo()))
    fKind = ickInjectableRest;
  else if (fImplementationClass->InheritsFrom(&TInjectableObject::StaticClassInfo()))
    fKind = ickInjectable;
  else if (fImplementationClass->InheritsFrom(
               &TInterfacedObjectWithCustomCreate::StaticClassInfo()))
    fKind = ickWithCustomCreate;
  else
    fKind = ickBlank;
  if (fKind != ickFromInjectedResolver && !fImplementationClass->Implements(intf))
    Raise(FormatUTF8("%.Create: % does not implement I%",
                     {cls, fImplementationClass->Name, fInterfaceURI}));
  // An interface with a callback-released method is accepted only as sicShared, where the
  // notification reaches the same object as the other calls.
  if (f.MethodIndexCallbackReleased() >= 0 && aInstanceCreation != sicShared)
    Raise(FormatUTF8(
        "%.Create: I%() should be run as sicShared",
        {cls, f.Methods()[size_t(f.MethodIndexCallbackReleased())].InterfaceDotMethodName}));

  // The JSON defaults of the inputs, for calls given as URL parameters.
  fArgDefaults.resize(f.Methods().size());
  // Argument 0 is Self and has no default, so its entry stays empty and the others keep their
  // argument index. MethodInputs reads the texts back by the same two indexes.
  for (size_t mi = 0; mi < f.Methods().size(); mi++) {
    const TServiceMethod& m = f.Methods()[mi];
    fArgDefaults[mi].resize(m.Args.size());
    for (size_t a = 1; a < m.Args.size(); a++) {
      auto w = TTextWriter::CreateOwnedStream(256);
      m.Args[a].AddDefaultJSON(*w);
      // The default may be written with a trailing comma, as inside a list. It is removed so that
      // the stored text is the value alone.
      w->CancelLastComma();
      fArgDefaults[mi][a] = w->Text();
    }
  }
  fStats.resize(f.Methods().size());
  // Each slot is allocated on its own because an atomic can be neither copied nor moved, which
  // growing a vector of atomics would need. A null pointer means that no statistics exist yet for
  // the method; Stat creates them on first use.
  for (auto& s : fStats) s = std::make_unique<std::atomic<TKavMonitorInputOutput*>>(nullptr);
  // make_unique value-initialises the array, so each method starts with a null batch, that is,
  // without logging.
  fMethodLog = std::make_unique<std::atomic<TServiceLogBatch*>[]>(f.Methods().size());

  if (aInstanceCreation == sicShared) {
    // A supplied object must derive from the registered class and also give out the interface. The
    // second check matters for the resolver kind, where the class was not tested for the interface
    // above.
    if (aSharedInstance) {
      TObject* obj = aSharedInstance->InterfaceObject();
      if (!obj->ClassInfo().InheritsFrom(fImplementationClass))
        Raise(FormatUTF8("%.Create: % shared instance does not inherit from %",
                         {cls, obj->ClassName(), fImplementationClass->Name}));
      if (!obj->ClassInfo().GetInterface(*obj, intf))
        Raise(FormatUTF8("%.Create: % is no implementation of I%",
                         {cls, obj->ClassName(), fInterfaceURI}));
      fSharedInstance = std::move(aSharedInstance);
    } else {
      // Without a supplied object the single instance is created now, so a failing creation stops
      // the registration instead of the first call.
      fSharedInstance = CreateInstance();
    }
  } else if (IsPerInstanceLifetime(aInstanceCreation)) {
    // A zero timeout turns the stored lifetimes into sicSingle, a new object for each request.
    // Per-thread instances are the exception: they stay stored and simply do not expire. Otherwise
    // seconds become milliseconds, so 1800 is kept as 1800000.
    if (aTimeOutSec == 0 && aInstanceCreation != sicPerThread)
      fInstanceCreation = sicSingle;
    else
      fInstanceTimeOut = int64_t(aTimeOutSec) * 1000;
  }
}

// Empties the list under the lock but releases the objects outside it, because their destructors
// may run arbitrary code, including calls that come back here.
TServiceFactoryServer::~TServiceFactoryServer() {
  // Pending log rows go out, except to the own server, which is being
  // destroyed when its factories are (flushed at its Shutdown instead).
  for (const auto& b : fLogBatches)
    if (&b->Rest() != fServer) b->Flush();
  std::vector<IPtr<IInterface>> left;
  {
    std::lock_guard lock(fInstanceLock);
    // An entry with ID 0 is a free slot whose reference has already been moved away.
    for (TServiceFactoryServerInstance& e : fInstances)
      if (e.InstanceID) left.push_back(std::move(e.Instance));
    fInstances.clear();
    fInstanceIndex.clear();
  }
  try {
    ReleaseInstances(left);
  } catch (...) {  // a failing destructor stops the releasing, as documented
  }
  // The thread goes only after the instances, because ReleaseInstances may have to run their
  // destructors in it.
  fBackgroundThread.reset();
  fSharedInstance.Reset();
  // Stat gives up ownership of the object when it stores the pointer, so the slots own their
  // statistics and must delete them. Deleting null, for a method without statistics, does nothing.
  for (auto& s : fStats) delete s->load();
}

// Returns a new, counted object that is not yet in any list. It comes either from an external
// resolver or from the implementation class, and in both cases the container's hook sees it before
// the caller does. Failure raises an exception; an empty result is not returned.
IPtr<IInterface> TServiceFactoryServer::CreateInstance() {
  IPtr<IInterface> result;
  if (fKind == ickFromInjectedResolver) {
    // A resolver that reports success but leaves the reference empty counts as a failure, since
    // the code below dereferences the result.
    if (!fContainer->ExternalTryResolve(fInterface->InterfaceInfo(), result) || !result)
      throw EInterfaceFactoryException(FormatUTF8(
          "ickFromInjectedResolver: TryResolveInternal(%)=false", {fInterface->InterfaceName()}));
  } else {
    std::unique_ptr<TObject> obj = fImplementationClass->CreateInstance();
    TInterfacedObject* io = obj ? obj->As<TInterfacedObject>() : nullptr;
    // Until the reference count takes over, the unique_ptr owns the object, so raising here also
    // frees it.
    if (!io)
      Raise(FormatUTF8("%.CreateInstance: % has no virtual constructor or is not interfaced",
                       {ClassName(), fImplementationClass->Name}));
    // The resolver, factory and server are set after construction. A constructor of an injectable
    // class therefore cannot use them, whereas the creation hook below can.
    if (TInjectableObject* inj = obj->As<TInjectableObject>()) inj->fResolver = fContainer;
    if (TInjectableObjectRest* rest = obj->As<TInjectableObjectRest>()) {
      rest->fFactory = this;
      rest->fServer = fServer;
    }
    // Both owners must not exist together: if the unique_ptr kept the object, it would delete it
    // at the end of this block while the returned reference still pointed to it.
    obj.release();  // the reference count owns it from now on
    result = IPtr<IInterface>(static_cast<IInterface*>(io));
  }
  if (fContainer->OnServiceCreateInstance)
    fContainer->OnServiceCreateInstance(*this, *result->InterfaceObject());
  return result;
}

// Gives an object to code on the server, outside a remote call. Shared and per-thread services
// return their stored object; the other lifetimes get a new one that is not stored and lives as
// long as the caller's references.
bool TServiceFactoryServer::Get(IPtr<IInterface>& aObject) {
  switch (fInstanceCreation) {
    case sicShared:
      aObject = fSharedInstance;
      break;
    case sicPerThread: {
      // The thread ID, cut to 32 bits, serves as the instance ID. EndThread must cut it in the
      // same way or it would not find the instance. Method index 0 is passed because only a valid
      // index lets a missing instance be created.
      uint32_t id = uint32_t(CurrentThreadID());
      bool released = false;
      aObject = InternalInstanceRetrieve(id, 0, 0, 0, released);
      break;
    }
    default:
      aObject = CreateInstance();
      break;
  }
  if (!aObject) return false;
  TServiceRunningContext& ctx = CurrentServiceContext();
  // Only an empty context is filled. When a service asks for another one during a call, the
  // factory of the outer call stays recorded.
  if (!ctx.Factory) ctx.Factory = this;
  return true;
}

// Must be called with fInstanceLock held, as it reads fInstanceIndex, and the lock must stay held
// until the new ID is stored; otherwise two callers could be given the same one.
uint32_t TServiceFactoryServer::NewClientDrivenID() const {
  // Unguessable, never 0 and never an ID still in use: one client cannot
  // reach another's instance by counting.
  for (;;) {
    uint32_t id = 0;
    // A short or failed read is replaced by a counter that all factories share. Its start comes
    // from the clock, each step adds a large odd constant, and the shift takes the result from the
    // higher bits.
    if (getrandom(&id, sizeof id, 0) != ssize_t(sizeof id)) {
      static std::atomic<uint64_t> fallback{uint64_t(TickMS()) * 2654435761u};
      id = uint32_t(fallback.fetch_add(0x9E3779B97F4A7C15ull) >> 17);
    }
    if (id != 0 && !fInstanceIndex.contains(id)) return id;
  }
}

// Finds, creates or releases a stored instance. aID is the client's, session's, user's, group's or
// thread's key; for a client-driven service, 0 asks for a new instance and the new ID is written
// back to aID. Method index -1 releases the instance: the result is then empty and aReleased is
// true. An empty result with aReleased false means that there is no such instance, or that the
// request may not create one.
IPtr<IInterface> TServiceFactoryServer::InternalInstanceRetrieve(uint32_t& aID, int aMethodIndex,
                                                                 uint32_t aSession, int64_t aUser,
                                                                 bool& aReleased) {
  aReleased = false;
  std::vector<IPtr<IInterface>> expired;  // dropped once the lock is left
  IPtr<IInterface> result;
  // Locals are destroyed in reverse order. This guard is declared after the expired list and
  // before the locks, so on each return the lock is left first, then the destructor releases the
  // objects, while the list still exists. Moving the declaration below a lock would run object
  // destructors with the lock held.
  struct Release {
    TServiceFactoryServer& F;
    std::vector<IPtr<IInterface>>& List;
    ~Release() {
      if (!List.empty()) F.ReleaseInstances(List);
    }
  } release{*this, expired};
  const int64_t now = TickMS();
  // Frees an entry without shrinking fInstances, since fInstanceIndex holds positions in that
  // vector. The log line comes first because it needs the object and its ID. The caller must hold
  // the lock and must not use the entry's index iterator afterwards.
  auto drop = [&](size_t entry) {
    TServiceFactoryServerInstance& e = fInstances[entry];
    if (TSQLRestServer* s = fServer; s && s->LogEnabled(rllDebug))
      s->LogLine(rllDebug,
                 FormatUTF8("%.InternalInstanceRetrieve: Deleted %(%) instance (id=%) after % ms "
                            "timeout (max % ms)",
                            {ClassName(), fInterfaceURI,
                             restdetail::PointerText(e.Instance->InterfaceObject()), e.InstanceID,
                             now - e.LastAccess64, fInstanceTimeOut}));
    fInstanceIndex.erase(e.InstanceID);
    e.InstanceID = 0;
    expired.push_back(std::move(e.Instance));
    fFreeEntries.push_back(entry);
  };
  // An instance expires when its idle time exceeds the timeout. With 1800000 ms and a last access
  // at 5000, it is still valid at 1805000 and expired at 1805001. A timeout of 0 turns expiry off.
  auto expiredEntry = [&](const TServiceFactoryServerInstance& e) {
    return fInstanceTimeOut != 0 && e.LastAccess64 + fInstanceTimeOut < now;
  };
  const bool clientDriven = fInstanceCreation == sicClientDriven;
  // Only a valid method index may lead to a new instance, so a release with -1 cannot create an
  // object just to drop it.
  const bool realMethod = aMethodIndex >= 0 && aMethodIndex < fInterface->MethodsCount();
  {
    std::lock_guard lock(fInstanceLock);
    // Idle instances are looked for at most once a second: the scan costs the
    // whole list, and the instance asked for is checked on its own below.
    if (fInstanceTimeOut != 0 && now - fLastExpiryScan >= 1000) {
      fLastExpiryScan = now;
      // Dropped entries stay in the vector as free slots, so its size does not change during the
      // scan. Slots that are already free have ID 0 and are passed over.
      for (size_t i = fInstances.size(); i-- > 0;)
        if (fInstances[i].InstanceID && expiredEntry(fInstances[i])) drop(i);
    }
    if (aID != 0) {
      auto it = fInstanceIndex.find(aID);
      if (it != fInstanceIndex.end()) {
        TServiceFactoryServerInstance& e = fInstances[it->second];
        // Tested before expiry and release, so a caller that is not the owner can neither use the
        // instance, nor renew its timeout, nor drop it.
        if (clientDriven && (e.OwnerSession != aSession || e.OwnerUser != aUser)) {
          return {};  // another client's instance: as if it did not exist
        }
        // After this drop the code goes on below. A session, user, group or thread gets a new
        // object under the same ID, while a client-driven caller gets an empty result, as its
        // state is gone.
        if (expiredEntry(e)) {
          drop(it->second);
        } else if (aMethodIndex == -1) {
          drop(it->second);
          aReleased = true;
          return {};
        } else {
          // Each use restarts the idle time. The caller's own reference keeps the object alive
          // even if another thread removes it from the list during the call.
          e.LastAccess64 = now;
          return e.Instance;  // one more counted reference, held by the call
        }
      }
      // The ID is not in the list. For a session, user, group or thread this is the normal first
      // call and goes on to the creation; a client-driven ID must have been given out before.
      if (clientDriven || !realMethod) return {};  // unknown IDs are not recreated
    } else if (!clientDriven || !realMethod) {
      return {};
    }
  }
  // A new instance, created outside the lock: a constructor may call back
  // into the server (sessions, other services) without deadlocking.
  IPtr<IInterface> created = CreateInstance();
  // The lock was left during creation, so nothing read before it can be relied on: the ID is
  // looked up again before anything is stored.
  std::lock_guard lock(fInstanceLock);
  if (aID == 0) {
    aID = NewClientDrivenID();
  } else if (auto it = fInstanceIndex.find(aID); it != fInstanceIndex.end()) {
    // Another call of the same session, user, group or thread won the race.
    expired.push_back(std::move(created));
    // The caller gets the object that was stored first, so both calls share the same state. The
    // surplus one waits in the expired list until the lock is left.
    fInstances[it->second].LastAccess64 = now;
    return fInstances[it->second].Instance;
  }
  size_t entry;
  // Slots freed by earlier drops are reused before the vector grows, which keeps its size near the
  // highest number of instances alive at once.
  if (!fFreeEntries.empty()) {
    entry = fFreeEntries.back();
    fFreeEntries.pop_back();
  } else {
    entry = fInstances.size();
    fInstances.emplace_back();
  }
  TServiceFactoryServerInstance& e = fInstances[entry];
  e.InstanceID = aID;
  e.LastAccess64 = now;
  e.Instance = created;
  // Only client-driven instances have an owner to compare later. For the other lifetimes the ID
  // itself already says whom the object belongs to.
  e.OwnerSession = clientDriven ? aSession : 0;
  e.OwnerUser = clientDriven ? aUser : 0;
  fInstanceIndex[aID] = entry;
  if (fServer->LogEnabled(rllDebug))
    fServer->LogLine(rllDebug,
                     FormatUTF8("%.InternalInstanceRetrieve: Adding %(%) instance (id=%)",
                                {ClassName(), fInterfaceURI,
                                 restdetail::PointerText(created->InterfaceObject()), aID}));
  result = std::move(created);
  return result;
}

// Removes one instance at the end of its session or thread. An unknown ID is ignored, which is
// normal when the service was not used there or the instance has expired. The object is released
// after the inner block, once the lock is left.
void TServiceFactoryServer::ReleaseInstance(uint32_t aID) {
  std::vector<IPtr<IInterface>> released;
  {
    std::lock_guard lock(fInstanceLock);
    auto it = fInstanceIndex.find(aID);
    if (it == fInstanceIndex.end()) return;
    TServiceFactoryServerInstance& e = fInstances[it->second];
    released.push_back(std::move(e.Instance));
    e.InstanceID = 0;
    fFreeEntries.push_back(it->second);
    fInstanceIndex.erase(it);
  }
  ReleaseInstances(released);
}

// Counts the index rather than fInstances, which also holds the free slots. Instances that have
// expired but were not yet dropped are included.
size_t TServiceFactoryServer::InstanceCount() const {
  std::lock_guard lock(fInstanceLock);
  return fInstanceIndex.size();
}

// Drops the given references, in the thread the options ask for, and leaves the list empty. An
// object is destroyed here only if no running call still holds a reference to it. Must be called
// without fInstanceLock, as the destructors run inside.
void TServiceFactoryServer::ReleaseInstances(std::vector<IPtr<IInterface>>& aInstances) {
  auto drop = [&aInstances] {
    for (IPtr<IInterface>& p : aInstances) p.Reset();
    aInstances.clear();
  };
  if (fAnyOptions.Contains(optFreeInMainThread) && !IsMainThread()) {
    try {
      RunInMainThread(drop);
      return;
    } catch (const EMainThreadNotPumped&) {
      // Nothing pumps the main thread: released here rather than never.
    }
  } else if (fAnyOptions.Contains(optFreeInPerInterfaceThread)) {
    // Asks for the thread without creating it: if no call has started one, the objects are
    // released in the calling thread below.
    if (TKavBackgroundThreadMethod* t = BackgroundThread(false)) {
      t->RunAndWait(drop);
      return;
    }
  }
  drop();
}

// Returns the factory's own thread, or null if there is none and aCreate is false. The lock keeps
// two first calls from starting two threads. The two callbacks capture the server pointer, so the
// server has to outlive the thread, which the factory's destructor ends.
TKavBackgroundThreadMethod* TServiceFactoryServer::BackgroundThread(bool aCreate) {
  std::lock_guard lock(fThreadLock);
  if (!fBackgroundThread && aCreate) {
    TSQLRestServer* server = fServer;
    fBackgroundThread = std::make_unique<TKavBackgroundThreadMethod>(
        FormatUTF8("% %", {ClassName(), fInterface->InterfaceName()}),
        [server](TKavBackgroundThreadMethod& t) { server->BeginCurrentThread(&t); },
        [server](TKavBackgroundThreadMethod& t) { server->EndCurrentThread(&t); });
  }
  return fBackgroundThread.get();
}

// --- settings

TServiceFactoryServer& TServiceFactoryServer::SetOptions(
    std::initializer_list<std::string_view> aMethods, TServiceMethodOptions aOptions) {
  // The given options replace those of the named methods instead of being added to them. The
  // checks before the assignment concern this call alone; those after it look at the options of
  // all methods together.
  const std::string_view cls = ClassName();
  const TServiceMethodOptions threads{optExecInPerInterfaceThread, optFreeInPerInterfaceThread,
                                      optExecInMainThread, optFreeInMainThread};
  // A per-thread instance belongs to the thread that asked for it, so options that run or free it
  // in another thread contradict the lifetime, and a lock for the whole interface is refused as
  // well.
  if (fInstanceCreation == sicPerThread) {
    if (aOptions.Contains(optExecLockedPerInterface))
      Raise(
          FormatUTF8("%.SetOptions(I%,optExecLockedPerInterface) not compatible with sicPerThread",
                     {cls, fInterfaceURI}));
    if (!(aOptions & threads).IsEmpty())
      Raise(FormatUTF8("%.SetOptions(I%,opt*In*Thread) not compatible with sicPerThread",
                       {cls, fInterfaceURI}));
  }
  if (aOptions.Contains(optExecLockedPerInterface) && !(aOptions & threads).IsEmpty())
    Raise(FormatUTF8("%.SetOptions(I%,optExecLockedPerInterface) with opt*In*Thread options",
                     {cls, fInterfaceURI}));
  const TInterfaceFactoryMethodBits bits =
      fInterface->CheckMethodIndexes(std::span(aMethods.begin(), aMethods.size()), true);
  for (size_t i = 0; i < fExecution.size(); i++)
    if (bits.test(i)) fExecution[i].Options = aOptions;
  // Rebuilt from all the methods because a replaced option may have been the last of its kind.
  // ReleaseInstances uses this union, as an instance is not tied to one method when it is freed.
  fAnyOptions = {};
  for (const TServiceFactoryExecution& e : fExecution) fAnyOptions = fAnyOptions | e.Options;
  // Freeing in the interface thread needs at least one method that runs there, though not
  // necessarily the same one. When two calls set the two options, the one with
  // optExecInPerInterfaceThread must come first.
  if (fAnyOptions.Contains(optFreeInPerInterfaceThread) &&
      !fAnyOptions.Contains(optExecInPerInterfaceThread))
    Raise(
        FormatUTF8("%.SetOptions(I%,optFreeInPerInterfaceThread) without "
                   "optExecInPerInterfaceThread",
                   {cls, fInterfaceURI}));
  if ((fAnyOptions.Contains(optExecInMainThread) || fAnyOptions.Contains(optFreeInMainThread)) &&
      (fAnyOptions.Contains(optExecInPerInterfaceThread) ||
       fAnyOptions.Contains(optFreeInPerInterfaceThread)))
    Raise(FormatUTF8("%.SetOptions(I%): concurrent opt*InMainThread and opt*InPerInterfaceThread",
                     {cls, fInterfaceURI}));
  return *this;
}

// Group IDs start at 1 and bits at 0, so group 1 is bit 0 and group 8 is bit 7. The range is not
// checked here; ChangeRights does that before it calls this.
void TServiceFactoryServer::SetRight(int aMethodIndex, int64_t aGroupID, bool aDenied) {
  fExecution[size_t(aMethodIndex)].Denied.set(size_t(aGroupID - 1), aDenied);
}

// Resolves the whole list before returning. The ByName methods change rights only afterwards, so
// one unknown name leaves all rights as they were.
std::vector<int64_t> TServiceFactoryServer::GroupIDs(
    std::initializer_list<std::string_view> aGroups) const {
  std::vector<int64_t> ids;
  for (std::string_view name : aGroups) {
    int64_t id = 0;
    // A misspelt group must not leave a method open while the call succeeds.
    if (!fContainer->GroupResolver || !fContainer->GroupResolver(name, id))
      Raise(FormatUTF8("%: unknown group \"%\" for I%", {ClassName(), name, fInterfaceURI}));
    ids.push_back(id);
  }
  return ids;
}

// All the Allow and Deny variants that follow end here. The flags for all methods and all groups
// take precedence over the matching list, which is then empty. Rights are stored as denials, so
// allowing clears bits and denying sets them, and later calls override earlier ones.
TServiceFactoryServer& TServiceFactoryServer::ChangeRights(
    std::initializer_list<std::string_view> aMethods, bool aAllMethods,
    std::initializer_list<int64_t> aIDs, bool aAllGroups, bool aDenied) {
  // The IDs are checked before the first change, so an ID out of range does not leave the rights
  // half changed.
  for (int64_t id : aIDs)
    if (id < 1 || id > SERVICE_MAX_GROUP_ID)
      Raise(FormatUTF8("%: group ID % of I% is outside 1..%",
                       {ClassName(), id, fInterfaceURI, SERVICE_MAX_GROUP_ID}));
  TInterfaceFactoryMethodBits bits;
  if (aAllMethods)
    bits.set();
  else
    bits = fInterface->CheckMethodIndexes(std::span(aMethods.begin(), aMethods.size()), false);
  // Bounded by the number of methods, since bits.set() also sets the bits beyond the last one.
  for (size_t m = 0; m < fExecution.size(); m++) {
    if (!bits.test(m)) continue;
    if (aAllGroups) {
      if (aDenied)
        fExecution[m].Denied.set();
      else
        fExecution[m].Denied.reset();
    } else {
      for (int64_t id : aIDs) SetRight(int(m), id, aDenied);
    }
  }
  return *this;
}

TServiceFactoryServer& TServiceFactoryServer::Allow(std::initializer_list<std::string_view> m) {
  return ChangeRights(m, false, {}, true, false);
}
TServiceFactoryServer& TServiceFactoryServer::Deny(std::initializer_list<std::string_view> m) {
  return ChangeRights(m, false, {}, true, true);
}
TServiceFactoryServer& TServiceFactoryServer::AllowAll() {
  return ChangeRights({}, true, {}, true, false);
}
TServiceFactoryServer& TServiceFactoryServer::DenyAll() {
  return ChangeRights({}, true, {}, true, true);
}
TServiceFactoryServer& TServiceFactoryServer::AllowByID(std::initializer_list<std::string_view> m,
                                                        std::initializer_list<int64_t> ids) {
  return ChangeRights(m, false, ids, false, false);
}
TServiceFactoryServer& TServiceFactoryServer::DenyByID(std::initializer_list<std::string_view> m,
                                                       std::initializer_list<int64_t> ids) {
  return ChangeRights(m, false, ids, false, true);
}
TServiceFactoryServer& TServiceFactoryServer::AllowAllByID(std::initializer_list<int64_t> ids) {
  return ChangeRights({}, true, ids, false, false);
}
TServiceFactoryServer& TServiceFactoryServer::DenyAllByID(std::initializer_list<int64_t> ids) {
  return ChangeRights({}, true, ids, false, true);
}

namespace {
// initializer_list cannot be built at run time: rights by name go through
// the same code one ID at a time.
template <class F>
void ForEachID(const std::vector<int64_t>& ids, F f) {
  for (int64_t id : ids) f(id);
}
}  // namespace

TServiceFactoryServer& TServiceFactoryServer::AllowByName(
    std::initializer_list<std::string_view> m, std::initializer_list<std::string_view> g) {
  ForEachID(GroupIDs(g), [&](int64_t id) { ChangeRights(m, false, {id}, false, false); });
  return *this;
}
TServiceFactoryServer& TServiceFactoryServer::DenyByName(
    std::initializer_list<std::string_view> m, std::initializer_list<std::string_view> g) {
  ForEachID(GroupIDs(g), [&](int64_t id) { ChangeRights(m, false, {id}, false, true); });
  return *this;
}
TServiceFactoryServer& TServiceFactoryServer::AllowAllByName(
    std::initializer_list<std::string_view> g) {
  ForEachID(GroupIDs(g), [&](int64_t id) { ChangeRights({}, true, {id}, false, false); });
  return *this;
}
TServiceFactoryServer& TServiceFactoryServer::DenyAllByName(
    std::initializer_list<std::string_view> g) {
  ForEachID(GroupIDs(g), [&](int64_t id) { ChangeRights({}, true, {id}, false, true); });
  return *this;
}

// Applies to stored instances as well, because expiry is computed from the last access at each
// check and no deadline is stored. Taken under the instance lock, which also covers those checks.
// A value of 0 stops the expiry.
TServiceFactoryServer& TServiceFactoryServer::SetTimeoutSec(uint32_t aSeconds) {
  if (!IsPerInstanceLifetime(fInstanceCreation))
    Raise(FormatUTF8("%.SetTimeoutSecInt() with %",
                     {ClassName(), InstanceImplementationName(fInstanceCreation)}));
  std::lock_guard lock(fInstanceLock);
  fInstanceTimeOut = int64_t(aSeconds) * 1000;
  return *this;
}

uint32_t TServiceFactoryServer::TimeoutSec() const {
  return IsPerInstanceLifetime(fInstanceCreation) ? uint32_t(fInstanceTimeOut / 1000) : 0;
}

TServiceFactoryServer& TServiceFactoryServer::AddInterceptor(TServiceMethodExecuteEvent aHook) {
  fInterceptors.push_back(std::move(aHook));
  return *this;
}

const TKavMonitorInputOutput* TServiceFactoryServer::GetStat(std::string_view aMethod) const {
  return fStats[size_t(fInterface->CheckMethodIndex(aMethod))]->load(std::memory_order_acquire);
}

void TServiceFactoryServer::SetServiceLog(const std::vector<RawUTF8>& aMethods,
                                          TSQLRestServer* aLogRest,
                                          const TClassInfo* aLogClass) {
  // Looks up the log table first and raises if the model has none, so a wrong setup changes
  // nothing. Without aLogClass the first table derived from TSQLRecordServiceLog is taken; with
  // it, the class must match exactly. A null aLogRest skips the search and turns logging off for
  // the chosen methods.
  int table = -1;
  if (aLogRest) {
    const ISQLRestServerModel& model = aLogRest->Model();
    const TClassInfo& base = TSQLRecordServiceLog::StaticClassInfo();
    for (int t = 0; t < model.TablesCount() && table < 0; ++t) {
      const TClassInfo* c = model.TableClass(t);
      if (c && c->InheritsFrom(&base) && (!aLogClass || c == aLogClass))
        table = t;
    }
    if (table < 0)
      throw EModelException(FormatUTF8("%.SetServiceLog: Missing TSQLRecordServiceLog class in %.Model",
                                       {ClassName(), aLogRest->ClassName()}));
  }
  std::vector<int> methods;
  // An empty list stands for all methods of the interface. Names are turned into indexes before
  // the lock is taken and before any method is switched.
  if (aMethods.empty()) {
    for (int m = 0; m < fInterface->MethodsCount(); ++m) methods.push_back(m);
  } else {
    for (const RawUTF8& name : aMethods) methods.push_back(fInterface->CheckMethodIndex(name));
  }
  std::lock_guard lock(fLogLock);
  TServiceLogBatch* batch = nullptr;
  if (aLogRest) {
    // Methods that log to the same server and table share one batch. Batches are not removed when
    // a method changes its target, so a pointer obtained from LogBatch just before the change
    // stays valid.
    for (const auto& b : fLogBatches)
      if (&b->Rest() == aLogRest && b->TableIndex() == table) batch = b.get();
    if (!batch) {
      fLogBatches.push_back(std::make_unique<TServiceLogBatch>(*aLogRest, table));
      batch = fLogBatches.back().get();
    }
  }
  for (int m : methods) {
    TServiceLogBatch* former = fMethodLog[size_t(m)].load(std::memory_order_acquire);
    // Pending rows of the former target are written before the method is switched. Setting the
    // same target again flushes nothing.
    if (former && former != batch) former->Flush();
    fMethodLog[size_t(m)].store(batch, std::memory_order_release);
  }
}

// Reads the pointer without fLogLock, so a call does not wait for SetServiceLog. The acquire here
// pairs with the release store there, which makes a newly built batch visible in full. Null means
// that the method is not logged.
TServiceLogBatch* TServiceFactoryServer::LogBatch(int aMethodIndex) const {
  if (aMethodIndex < 0 || aMethodIndex >= fInterface->MethodsCount()) return nullptr;
  return fMethodLog[size_t(aMethodIndex)].load(std::memory_order_acquire);
}

void TServiceFactoryServer::FlushServiceLog() {
  std::lock_guard lock(fLogLock);
  for (const auto& b : fLogBatches) b->Flush();
}

const TKavMonitorInputOutput* TServiceFactoryServer::StatOf(int aMethodIndex) const {
  if (aMethodIndex < 0 || size_t(aMethodIndex) >= fStats.size()) return nullptr;
  return fStats[size_t(aMethodIndex)]->load(std::memory_order_acquire);
}

// Creates the statistics on first use without a lock. Threads may each build an object, but the
// exchange lets one of them store its own. For the others it fails and loads the stored pointer
// into m, and their unique_ptr frees the surplus object. The index must be valid, unlike in
// StatOf.
TKavMonitorInputOutput& TServiceFactoryServer::Stat(int aMethodIndex) {
  std::atomic<TKavMonitorInputOutput*>& slot = *fStats[size_t(aMethodIndex)];
  TKavMonitorInputOutput* m = slot.load(std::memory_order_acquire);
  if (m) return *m;
  auto created = std::make_unique<TKavMonitorInputOutput>(
      fInterface->Methods()[size_t(aMethodIndex)].InterfaceDotMethodName);
  if (slot.compare_exchange_strong(m, created.get(), std::memory_order_acq_rel))
    return *created.release();
  return *m;  // another thread created it first
}

// ---------------------------------------------------------------------------
// TServiceContainerServer

TServiceContainerServer::TServiceContainerServer(TSQLRestServer& aServer) : fServer(&aServer) {}

// The loop is explicit because a vector's own destructor does not promise an order for its
// elements.
TServiceContainerServer::~TServiceContainerServer() {
  // Factories go last registered first: later ones may use earlier ones.
  while (!fServices.empty()) fServices.pop_back();
}

TServiceFactoryServer* TServiceContainerServer::AddImplementation(
    const TClassInfo* aClass, std::span<const TTypeInfo* const> aInterfaces,
    std::string_view aContractExpected, IPtr<IInterface> aSharedInstance,
    TServiceInstanceImplementation aInstanceCreation) {
  // With neither class nor object, or without interfaces, nothing is registered and the result is
  // null. The errors below raise instead.
  if ((!aClass && !aSharedInstance) || aInterfaces.size() == 0) return nullptr;
  const std::string_view cls = ClassName();
  if (aSharedInstance) {
    const TClassInfo& shared = aSharedInstance->InterfaceObject()->ClassInfo();
    // A ready-made object can serve only as sicShared, and if a class is given too, it must be
    // exactly the object's class, not an ancestor.
    if ((aClass && &shared != aClass) || aInstanceCreation != sicShared)
      Raise(FormatUTF8("%.AddImplementation: invalid % class", {cls, shared.Name}));
    aClass = &shared;
  }
  size_t position = 0;
  // All interfaces pass these checks before the first factory is built. An error found here
  // therefore registers none of them.
  for (const TTypeInfo* t : aInterfaces) {
    if (!t) Raise(FormatUTF8("%: aInterfaces[%]=nil", {cls, position}));
    if (t->Kind != TTypeKind::tkInterface || !t->InterfaceType())
      Raise(FormatUTF8("%: % is not an interface", {cls, t->Name}));
    const TInterfaceInfo& intf = *t->InterfaceType();
    if (intf.IID.IsNull()) Raise(FormatUTF8("%: % interface has no GUID", {cls, t->Name}));
    if (Info(intf.IID)) Raise(FormatUTF8("%: % GUID already registered", {cls, t->Name}));
    if (!ExternalCanResolve(intf) && !aClass->Implements(intf))
      Raise(FormatUTF8("%.AddImplementation: % not found in %", {cls, t->Name, aClass->Name}));
    position++;
  }
  TServiceFactoryServer* first = nullptr;
  // The timeout passed is 1800 seconds, half an hour of idle time for the stored lifetimes;
  // SetTimeoutSec can change it. The first factory is returned, so settings chained on the result
  // concern that interface only.
  for (const TTypeInfo* t : aInterfaces) {
    auto f = std::make_unique<TServiceFactoryServer>(*this, t, aInstanceCreation, aClass,
                                                     aContractExpected, 1800, aSharedInstance);
    // One object shared by every interface of one registration.
    if (aInstanceCreation == sicShared && !aSharedInstance) f->Get(aSharedInstance);
    TServiceFactoryServer* raw = f.get();
    // The factory has to be in fServices before AddToLists, which rebuilds the index over that
    // vector. Moving the unique_ptr leaves the factory at its address, so the raw pointer stays
    // valid.
    fServices.push_back(std::move(f));
    AddToLists(raw);
    if (!first) first = raw;
  }
  CurrentServiceContext().Factory = nullptr;  // Get above recorded the factory
  return first;
}

// Chooses the one name by which a service can be reached. The indexes are built from these names,
// so changing fExpectMangledURI requires a rebuild, as SetExpectMangledURI does.
const RawUTF8& TServiceContainerServer::ServiceName(const TServiceFactoryServer& f) const {
  return fExpectMangledURI ? f.InterfaceMangledURI() : f.InterfaceURI();
}

namespace {

// Hash and comparison must follow the same rule: names that SameName takes as equal need equal
// hashes, or a search would begin at the wrong slot. Mangled names are compared exactly, as they
// are encoded bytes, the others as identifiers.
uint32_t NameHash(std::string_view name, bool exact) {
  return exact ? Fnv1a32(2166136261u, name.data(), name.size()) : restdetail::HashIdentifier(name);
}

bool SameName(std::string_view a, std::string_view b, bool exact) {
  return exact ? a == b : SameIdentifier(a, b);
}

// Rebuilds an open-addressing index of count names (index + 1, 0 free).
template <class NameOf>
void BuildIndex(std::vector<int>& hash, size_t count, bool exact, NameOf nameOf) {
  // The size is a power of two, so a mask can replace the division, and at least twice the count:
  // 20 names go from 16 to 32 to 64 slots. At least half the slots stay free, which is what ends
  // the probing loops.
  size_t size = 16;
  while (size < count * 2) size <<= 1;
  hash.assign(size, 0);
  for (size_t i = 0; i < count; i++) {
    size_t slot = NameHash(nameOf(i), exact) & (size - 1);
    while (hash[slot]) slot = (slot + 1) & (size - 1);
    // Stored as index + 1 because 0 marks a free slot. Of two equal names, the one added first
    // comes first on the probe path and is the one found.
    hash[slot] = int(i + 1);
  }
}

template <class NameOf>
int FindInIndex(const std::vector<int>& hash, std::string_view name, bool exact, NameOf nameOf) {
  // An index that was never built has no slots, and its mask would be meaningless, so it is
  // handled before the probing. An empty name matches nothing.
  if (hash.empty() || name.empty()) return -1;
  const size_t mask = hash.size() - 1;
  for (size_t slot = NameHash(name, exact) & mask; hash[slot]; slot = (slot + 1) & mask)
    if (SameName(nameOf(size_t(hash[slot] - 1)), name, exact)) return hash[slot] - 1;
  return -1;
}

}  // namespace

// Appends a factory's names: first the pseudo-methods, then the interface methods, whose index is
// shifted by SERVICE_PSEUDO_METHOD_COUNT. MethodListIndex computes positions from this order and
// SetExpectMangledURI repeats it, so the three have to change together.
void TServiceContainerServer::AddToLists(TServiceFactoryServer* aFactory) {
  const RawUTF8& name = ServiceName(*aFactory);
  for (int i = 0; i < SERVICE_PSEUDO_METHOD_COUNT; i++)
    fMethods.push_back({name + "." + RawUTF8(SERVICE_PSEUDO_METHOD[i]), aFactory, i});
  const std::vector<TServiceMethod>& methods = aFactory->InterfaceFactory()->Methods();
  for (size_t i = 0; i < methods.size(); i++)
    fMethods.push_back(
        {name + "." + methods[i].URI, aFactory, int(i) + SERVICE_PSEUDO_METHOD_COUNT});
  RebuildLists();
}

// Computes a position in fMethods without a search, by adding up the entries of the factories
// registered before. If the first service has 3 methods, index 1 of the second one lies at
// SERVICE_PSEUDO_METHOD_COUNT + 3 + 1. An unknown factory or an index out of range gives -1.
int TServiceContainerServer::MethodListIndex(const TServiceFactoryServer* aFactory,
                                             int aServiceMethodIndex) const {
  int offset = 0;
  for (const auto& f : fServices) {
    const int count = SERVICE_PSEUDO_METHOD_COUNT + f->InterfaceFactory()->MethodsCount();
    if (f.get() == aFactory)
      return aServiceMethodIndex >= 0 && aServiceMethodIndex < count ? offset + aServiceMethodIndex
                                                                     : -1;
    offset += count;
  }
  return -1;
}

void TServiceContainerServer::RebuildLists() {
  const bool exact = fExpectMangledURI;
  BuildIndex(fServiceHash, fServices.size(), exact,
             [&](size_t i) -> std::string_view { return ServiceName(*fServices[i]); });
  BuildIndex(fMethodHash, fMethods.size(), exact,
             [&](size_t i) -> std::string_view { return fMethods[i].InterfaceDotMethodName; });
}

// The method names contain the service name, so all of them are built again. The order stays the
// same, and positions obtained earlier from MethodListIndex remain right.
void TServiceContainerServer::SetExpectMangledURI(bool aValue) {
  if (aValue == fExpectMangledURI) return;
  fExpectMangledURI = aValue;
  fMethods.clear();
  for (const auto& f : fServices) {
    const RawUTF8& name = ServiceName(*f);
    for (int i = 0; i < SERVICE_PSEUDO_METHOD_COUNT; i++)
      fMethods.push_back({name + "." + RawUTF8(SERVICE_PSEUDO_METHOD[i]), f.get(), i});
    const std::vector<TServiceMethod>& methods = f->InterfaceFactory()->Methods();
    for (size_t i = 0; i < methods.size(); i++)
      fMethods.push_back(
          {name + "." + methods[i].URI, f.get(), int(i) + SERVICE_PSEUDO_METHOD_COUNT});
  }
  RebuildLists();
}

// Compares addresses, so it finds the service only through the same type information object. The
// overload below compares GUID values.
TServiceFactoryServer* TServiceContainerServer::Info(const TTypeInfo* aInterface) const {
  for (const auto& f : fServices)
    if (f->InterfaceTypeInfo() == aInterface) return f.get();
  return nullptr;
}

TServiceFactoryServer* TServiceContainerServer::Info(const TGUID& aGUID) const {
  for (const auto& f : fServices)
    if (f->InterfaceIID() == aGUID) return f.get();
  return nullptr;
}

TServiceFactoryServer* TServiceContainerServer::GetService(std::string_view aName) const {
  const int i =
      FindInIndex(fServiceHash, aName, fExpectMangledURI,
                  [&](size_t k) -> std::string_view { return ServiceName(*fServices[k]); });
  return i < 0 ? nullptr : fServices[size_t(i)].get();
}

std::vector<TGUID> TServiceContainerServer::SetGUIDs() const {
  std::vector<TGUID> r;
  for (const auto& f : fServices) r.push_back(f->InterfaceIID());
  return r;
}

std::vector<RawUTF8> TServiceContainerServer::SetInterfaceNames() const {
  std::vector<RawUTF8> r;
  for (const auto& f : fServices) r.push_back(f->InterfaceURI());
  return r;
}

RawUTF8 TServiceContainerServer::AsJson() const {
  if (fServices.empty()) return {};
  RawUTF8 r = "[";
  for (const auto& f : fServices) {
    r += f->Contract();
    r += ',';
  }
  // Each contract was followed by a comma, and the last comma becomes the closing bracket. That
  // needs at least one service, hence the early return with an empty text, which ContractsJSON
  // turns into [].
  r.back() = ']';
  return r;
}

void TServiceContainerServer::SetServiceLog(TSQLRestServer* aLogRest, const TClassInfo* aLogClass,
                                            std::string_view aExcludedMethodNamesCSV) {
  std::vector<std::string_view> excluded;
  // Splits at commas and trims spaces; empty parts are skipped. " Add, Calculator.Sub," gives Add
  // and Calculator.Sub.
  for (std::string_view csv = aExcludedMethodNamesCSV; !csv.empty();) {
    const size_t comma = csv.find(',');
    std::string_view name = csv.substr(0, comma);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (!name.empty()) excluded.push_back(name);
    csv = comma == std::string_view::npos ? std::string_view() : csv.substr(comma + 1);
  }
  if (excluded.empty()) {
    for (const auto& f : fServices) f->SetServiceLog({}, aLogRest, aLogClass);
    return;
  }
  const bool exact = fExpectMangledURI;
  for (const auto& f : fServices) {
    const RawUTF8& service = ServiceName(*f);
    std::vector<RawUTF8> left;
    for (const TServiceMethod& m : f->InterfaceFactory()->Methods()) {
      const RawUTF8 key = service + "." + m.URI;
      bool skip = false;
      // A name with a dot excludes the method of one service, a name without a dot the method of
      // that name in each service: Add matches Calculator.Add and any other Add. The service part
      // follows the current naming, mangled or not.
      for (std::string_view name : excluded)
        skip = skip || (name.find('.') != std::string_view::npos ? SameName(key, name, exact)
                                                                 : SameIdentifier(m.URI, name));
      if (!skip) left.push_back(m.URI);
    }
    // The call must be left out when all methods are excluded, because the factory reads an empty
    // list as all of them. Excluded methods keep the log target they had before.
    if (!left.empty()) f->SetServiceLog(left, aLogRest, aLogClass);
  }
}

void TServiceContainerServer::FlushServiceLog() {
  for (const auto& f : fServices) f->FlushServiceLog();
}

RawUTF8 TServiceContainerServer::InterfaceNamesJSON() const {
  auto W = TTextWriter::CreateOwnedStream(256);
  W->Add('[');
  for (const auto& f : fServices) {
    W->Add('"');
    W->AddJSONEscape(f->InterfaceURI());
    W->Add('"', ',');
  }
  W->CancelLastComma();
  W->Add(']');
  return W->Text();
}

RawUTF8 TServiceContainerServer::ContractsJSON() const {
  RawUTF8 r = AsJson();
  return r.empty() ? RawUTF8("[]") : r;
}

void TServiceContainerServer::ForEachMethodStats(
    const std::function<void(std::string_view Name, const TKavMonitorInputOutput& Stats)>& Visit)
    const {
  // Methods that have no statistics yet are passed over, as StatOf returns null for them.
  for (const auto& f : fServices) {
    const std::vector<TServiceMethod>& methods = f->InterfaceFactory()->Methods();
    for (size_t m = 0; m < methods.size(); m++)
      if (const TKavMonitorInputOutput* stats = f->StatOf(int(m)))
        Visit(methods[m].InterfaceDotMethodName, *stats);
  }
}

const TKavMonitorInputOutput* TServiceContainerServer::MethodStats(std::string_view Interface,
                                                                   std::string_view Method) const {
  // An unknown service or method and a method without statistics all give null, so the caller
  // cannot tell these cases apart.
  const TServiceFactoryServer* f = GetService(Interface);
  if (!f) return nullptr;
  return f->StatOf(f->InterfaceFactory()->FindMethodIndex(Method));
}

void TServiceContainerServer::ReleaseCallbacks(TSQLRestServerURIContext& Ctxt) {
  // The body names the callbacks to release: {"ICallback":id,...}. Every
  // value must be a callback identifier.
  std::vector<std::pair<RawUTF8, RawUTF8>> pairs;
  bool valid = ListJSONNameValues(Ctxt.Call->InBody, pairs);
  for (const auto& [name, id] : pairs) {
    bool integer = false;
    valid = valid && !name.empty() && IsJSONNumber(id, &integer) && integer;
  }
  if (valid)
    Ctxt.Success();
  else
    Ctxt.Error("Invalid callback release list");
}

// Stored instances of sicPerSession services have the session ID as their key. Services that this
// session did not use have no such entry and are left unchanged.
void TServiceContainerServer::OnCloseSession(uint32_t aSessionID) {
  for (const auto& f : fServices)
    if (f->InstanceCreation() == sicPerSession) f->ReleaseInstance(aSessionID);
}

void TServiceContainerServer::RecordVersionSubscribe(TRecordVersionSubscriber aSubscriber) {
  if (!aSubscriber) return;
  std::lock_guard<std::mutex> guard(fVersionLock);
  // Copies the list instead of extending it, since RecordVersionChanged may be reading the current
  // one without the lock. A published list is not modified any more; its last reader frees it.
  auto list = fVersionSubscribers
                  ? std::make_shared<std::vector<TRecordVersionSubscriber>>(*fVersionSubscribers)
                  : std::make_shared<std::vector<TRecordVersionSubscriber>>();
  list->push_back(std::move(aSubscriber));
  fVersionSubscribers = std::move(list);
}

bool TServiceContainerServer::HasRecordVersionSubscribers() const {
  std::lock_guard<std::mutex> guard(fVersionLock);
  // The pointer is set with the first subscriber, so being non-null is the same as having at least
  // one.
  return fVersionSubscribers != nullptr;
}

void TServiceContainerServer::RecordVersionChanged(TSQLOccasion Occasion, int TableIndex, TID ID,
                                                   const TJSONObjectDecoder& Fields) {
  std::shared_ptr<const std::vector<TRecordVersionSubscriber>> list;
  {
    std::lock_guard<std::mutex> guard(fVersionLock);
    // Takes a reference to the current list and calls the subscribers without the lock, so that
    // one of them may subscribe another without a deadlock. A subscriber added meanwhile sees the
    // next change, not this one.
    list = fVersionSubscribers;
  }
  if (list)
    for (const TRecordVersionSubscriber& s : *list) s(Occasion, TableIndex, ID, Fields);
}

// Has to run in the thread that is ending, because the key is taken from the current thread, in
// the same 32-bit form that Get uses.
void TServiceContainerServer::EndThread() {
  const uint32_t id = uint32_t(CurrentThreadID());
  for (const auto& f : fServices)
    if (f->InstanceCreation() == sicPerThread) f->ReleaseInstance(id);
}

bool TServiceContainerServer::ExternalCanResolve(const TInterfaceInfo& aInterface) const {
  for (IServiceResolver* r : fResolvers)
    if (r->CanResolve(aInterface)) return true;
  return false;
}

bool TServiceContainerServer::ExternalTryResolve(const TInterfaceInfo& aInterface,
                                                 IPtr<IInterface>& aObject) {
  // Resolvers are asked in order until one gives a real object. One that reports success with an
  // empty reference is passed over.
  for (IServiceResolver* r : fResolvers)
    if (r->TryResolve(aInterface, aObject) && aObject) return true;
  return false;
}

bool TServiceContainerServer::CanResolve(const TInterfaceInfo& aInterface) const {
  for (const auto& f : fServices)
    if (&f->InterfaceFactory()->InterfaceInfo() == &aInterface) return true;
  return ExternalCanResolve(aInterface);
}

bool TServiceContainerServer::TryResolve(const TInterfaceInfo& aInterface,
                                         IPtr<IInterface>& aObject) {
  // Registered services come before the external resolvers. If the service's own factory gives no
  // object, the result is false and the resolvers are not asked.
  for (const auto& f : fServices)
    if (&f->InterfaceFactory()->InterfaceInfo() == &aInterface) return f->Get(aObject);
  return ExternalTryResolve(aInterface, aObject);
}

bool TServiceContainerServer::FindInterfaceDotMethod(std::string_view Name,
                                                     TServiceFactoryServer*& Service,
                                                     int& ServiceMethodIndex,
                                                     int& ListIndex) const {
  // Finds a full name such as Calculator.Add in one lookup. The returned method index counts the
  // pseudo-methods first, while ListIndex is the position in fMethods. On failure the outputs keep
  // their former values.
  const int i =
      FindInIndex(fMethodHash, Name, fExpectMangledURI,
                  [&](size_t k) -> std::string_view { return fMethods[k].InterfaceDotMethodName; });
  if (i < 0) return false;
  Service = fMethods[size_t(i)].InterfaceService;
  ServiceMethodIndex = fMethods[size_t(i)].InterfaceMethodIndex;
  ListIndex = i;
  return true;
}

TServiceFactoryServer* TServiceContainerServer::FindInterface(std::string_view Name) const {
  return GetService(Name);
}

int TServiceContainerServer::FindMethod(TServiceFactoryServer* Service,
                                        std::string_view Method) const {
  return Service ? Service->InterfaceFactory()->FindMethodIndex(Method) : -1;
}

bool TServiceContainerServer::MethodInputs(TServiceFactoryServer* Service, int ServiceMethodIndex,
                                           std::vector<TSQLRestServiceArgument>& Inputs) const {
  // Pseudo-methods come first in the numbering, so subtracting their count gives the interface
  // method; a negative result means a pseudo-method, which has no inputs described here. On false,
  // Inputs is left as it was.
  const int m = ServiceMethodIndex - SERVICE_PSEUDO_METHOD_COUNT;
  if (!Service || m < 0 || m >= Service->InterfaceFactory()->MethodsCount()) return false;
  const TServiceMethod& method = Service->InterfaceFactory()->Methods()[size_t(m)];
  Inputs.clear();
  for (int a = method.ArgsInFirst; a <= method.ArgsInLast; a++) {
    const TServiceMethodArgument& arg = method.Args[size_t(a)];
    // The range from the first to the last input may also contain pure outputs, which are skipped.
    // The default is looked up with the original argument index, not with the position in Inputs.
    if (!arg.IsInput()) continue;
    Inputs.push_back({arg.ParamName, arg.ValueIsString, Service->ArgDefaultJSON(m, a)});
  }
  return true;
}

bool TServiceContainerServer::ByPassAuthentication(TServiceFactoryServer* Service) const {
  return Service && Service->ByPassAuthentication;
}

bool TServiceContainerServer::NoLogOutput(TServiceFactoryServer* Service,
                                          int ServiceMethodIndex) const {
  // Uses the same shift as MethodInputs. Pseudo-methods have no execution options, so the answer
  // for them is false.
  const int m = ServiceMethodIndex - SERVICE_PSEUDO_METHOD_COUNT;
  return Service && m >= 0 && m < Service->InterfaceFactory()->MethodsCount() &&
         Service->Execution(m).Options.Contains(optNoLogOutput);
}

void TServiceContainerServer::ExecuteMethod(TSQLRestServerURIContext& Ctxt) {
  // The routing must have set the factory before this point. Without one, the request is refused
  // with an exception instead of a null dereference.
  if (!Ctxt.Service.Factory)
    Raise(FormatUTF8("%.ExecuteSOAByInterface invalid call", {Ctxt.ClassName()}));
  Ctxt.Service.Factory->ExecuteMethod(Ctxt);
}

}  // namespace kav
