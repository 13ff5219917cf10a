// The service container of a REST server and its server-side factories.
//
// Registering an implementation class for interfaces creates one
// TServiceFactoryServer per interface: it knows how to obtain the object a
// call runs on (its instance lifetime), the options and group rights of each
// method, and the contract the service publishes. The container maps the URI
// names ("Calculator", "Calculator.Add") to the factory and the method.
//
// Registration and settings (options, rights, time-outs, answer shapes) are
// made before the server answers calls and take no lock. Calls then run from
// any number of threads: each factory guards its instance list with its own
// lock, never held while user constructors or destructors run, and hands out
// counted references so that an instance in use outlives its expiry.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/KavBackgroundThread.h"
#include "core/KavException.h"
#include "core/KavInterface.h"
#include "orm/TabrixInterfaceFactory.h"
#include "orm/TabrixRestMonitor.h"
#include "orm/TabrixRestSeams.h"

namespace kav {

class TSQLRest;
class TSQLRestServer;
class TSQLRestServerURIContext;
class TServiceContainerServer;
class TServiceLogBatch;
class TServiceMethodExecute;

// Which object a call runs on.
KAV_ENUM(TServiceInstanceImplementation, uint8_t, sicSingle, sicShared, sicClientDriven,
         sicPerSession, sicPerUser, sicPerGroup, sicPerThread);

// Per-method options, bit 0 first.
KAV_ENUM(TServiceMethodOption, uint8_t, optExecLockedPerInterface, optExecInPerInterfaceThread,
         optFreeInPerInterfaceThread, optExecInMainThread, optFreeInMainThread,
         optVariantCopiedByReference, optInterceptInputOutput, optNoLogInput, optNoLogOutput,
         optErrorOnMissingParam);
using TServiceMethodOptions = TSet<TServiceMethodOption>;

// How implementation objects are created.
KAV_ENUM(TServiceImplementationClassKind, uint8_t, ickBlank, ickWithCustomCreate, ickInjectable,
         ickInjectableRest, ickFromInjectedResolver, ickFake);

// The lifetimes that keep their objects in the factory's instance list.
inline bool IsPerInstanceLifetime(TServiceInstanceImplementation aKind) {
  return aKind >= sicClientDriven;
}

// "sicShared" and the like, and the contract word ("shared", "clientdriven").
std::string_view InstanceImplementationName(TServiceInstanceImplementation aKind);
RawUTF8 InstanceImplementationContractWord(TServiceInstanceImplementation aKind);

// The highest group ID whose rights can be stored.
inline constexpr int SERVICE_MAX_GROUP_ID = 256;

// Execution settings of one interface method.
struct TServiceFactoryExecution {
  std::bitset<SERVICE_MAX_GROUP_ID> Denied;  // bit g - 1: group g may not call the method
  TServiceMethodOptions Options;
};

// Provides implementations of interfaces to injectable objects and factories.
class IServiceResolver {
 public:
  virtual ~IServiceResolver() = default;
  // True when the resolver can give an implementation of the interface.
  virtual bool CanResolve(const TInterfaceInfo& aInterface) const = 0;
  // A new (or shared) implementation; false when none.
  virtual bool TryResolve(const TInterfaceInfo& aInterface, IPtr<IInterface>& aObject) = 0;
};

// An implementation class whose instances are given the container as their
// resolver right after creation, so that they can ask for other services.
class TInjectableObject : public TInterfacedObjectWithCustomCreate {
  KAV_CLASS(TInjectableObject, TInterfacedObjectWithCustomCreate, "TabrixServiceFactory")
 public:
  IServiceResolver* Resolver() const { return fResolver; }
  // The implementation of I through the resolver; empty when none.
  template <class I>
  IPtr<I> Resolve() {
    IPtr<IInterface> obj;
    if (!fResolver || !fResolver->TryResolve(*rtti::InterfaceOf<I>(), obj) || !obj) return {};
    return QueryInterface<I>(*obj->InterfaceObject());
  }

 private:
  friend class TServiceFactoryServer;
  IServiceResolver* fResolver = nullptr;
};

// An injectable object that also knows the factory and server it serves.
class TInjectableObjectRest : public TInjectableObject {
  KAV_CLASS(TInjectableObjectRest, TInjectableObject, "TabrixServiceFactory")
 public:
  TServiceFactoryServer* Factory() const { return fFactory; }
  TSQLRestServer* Server() const { return fServer; }

 private:
  friend class TServiceFactoryServer;
  TServiceFactoryServer* fFactory = nullptr;
  TSQLRestServer* fServer = nullptr;
};

// The base shared with client-side factories.
class TServiceFactory : public TObject {
  KAV_CLASS(TServiceFactory, TObject, "TabrixServiceFactory")
 public:
  ~TServiceFactory() override;
  TServiceFactory(const TServiceFactory&) = delete;
  TServiceFactory& operator=(const TServiceFactory&) = delete;

  TInterfaceFactory* InterfaceFactory() const { return fInterface; }
  const TTypeInfo* InterfaceTypeInfo() const { return fInterface->InterfaceTypeInfo(); }
  const TGUID& InterfaceIID() const { return fInterface->InterfaceIID(); }
  const RawUTF8& InterfaceURI() const { return fInterfaceURI; }
  const RawUTF8& InterfaceMangledURI() const { return fInterfaceMangledURI; }
  TServiceInstanceImplementation InstanceCreation() const { return fInstanceCreation; }
  TSQLRest* Rest() const { return fRest; }
  const RawUTF8& Contract() const { return fContract; }
  // A JSON string of 16 hexadecimal digits.
  const RawUTF8& ContractHash() const { return fContractHash; }
  const RawUTF8& ContractExpected() const { return fContractExpected; }
  // Given without quotes, the text is quoted, so that answers stay JSON.
  void SetContractExpected(std::string_view aContract);
  const TServiceFactoryExecution& Execution(int aMethodIndex) const {
    return fExecution[size_t(aMethodIndex)];
  }

  // An implementation object in process; false when none can be given.
  virtual bool Get(IPtr<IInterface>& aObject) = 0;
  template <class I>
  bool Get(IPtr<I>& aObject) {
    IPtr<IInterface> obj;
    if (!Get(obj) || !obj) return false;
    aObject = QueryInterface<I>(*obj->InterfaceObject());
    return bool(aObject);
  }
  virtual RawUTF8 RetrieveSignature() const = 0;

 protected:
  TServiceFactory(TSQLRest* aRest, const TTypeInfo* aInterface,
                  TServiceInstanceImplementation aInstanceCreation,
                  std::string_view aContractExpected);

  TInterfaceFactory* fInterface = nullptr;
  RawUTF8 fInterfaceURI;
  RawUTF8 fInterfaceMangledURI;
  TServiceInstanceImplementation fInstanceCreation;
  TSQLRest* fRest;
  RawUTF8 fContract;
  RawUTF8 fContractHash;
  RawUTF8 fContractExpected;
  std::vector<TServiceFactoryExecution> fExecution;
};

// One entry of a factory's instance list.
struct TServiceFactoryServerInstance {
  uint32_t InstanceID = 0;  // 0: a free entry
  int64_t LastAccess64 = 0;
  IPtr<IInterface> Instance;
  // The session and user that created a client-driven instance: no other
  // caller may reach it.
  uint32_t OwnerSession = 0;
  int64_t OwnerUser = 0;
};

// Hook called before each real method call; false skips the call.
using TOnServiceMethodExecute =
    std::function<bool(TSQLRestServerURIContext& Ctxt, const TServiceMethod& Method)>;

// Steps an interceptor is called at.
KAV_ENUM(TServiceMethodExecuteEventStep, uint8_t, smsUndefined, smsBefore, smsAfter, smsError);
using TServiceMethodExecuteEvent =
    std::function<void(TServiceMethodExecute& Sender, TServiceMethodExecuteEventStep Step)>;

class TServiceFactoryServer : public TServiceFactory {
  KAV_CLASS(TServiceFactoryServer, TServiceFactory, "TabrixServiceFactory")
 public:
  // Raises EServiceException when the class, the interface or the lifetime
  // does not fit (the messages of the registration).
  TServiceFactoryServer(TServiceContainerServer& aContainer, const TTypeInfo* aInterface,
                        TServiceInstanceImplementation aInstanceCreation,
                        const TClassInfo* aImplementationClass, std::string_view aContractExpected,
                        uint32_t aTimeOutSec, IPtr<IInterface> aSharedInstance);
  ~TServiceFactoryServer() override;

  // --- settings (before the server answers calls)
  // Replaces the options of the named methods (all for none).
  TServiceFactoryServer& SetOptions(std::initializer_list<std::string_view> aMethods,
                                    TServiceMethodOptions aOptions);
  TServiceFactoryServer& Allow(std::initializer_list<std::string_view> aMethods);
  TServiceFactoryServer& Deny(std::initializer_list<std::string_view> aMethods);
  TServiceFactoryServer& AllowAll();
  TServiceFactoryServer& DenyAll();
  // Group IDs run from 1 to 256; any other one raises EServiceException.
  TServiceFactoryServer& AllowByID(std::initializer_list<std::string_view> aMethods,
                                   std::initializer_list<int64_t> aGroupIDs);
  TServiceFactoryServer& DenyByID(std::initializer_list<std::string_view> aMethods,
                                  std::initializer_list<int64_t> aGroupIDs);
  TServiceFactoryServer& AllowAllByID(std::initializer_list<int64_t> aGroupIDs);
  TServiceFactoryServer& DenyAllByID(std::initializer_list<int64_t> aGroupIDs);
  // Group names through the container's group resolver; an unknown name raises.
  TServiceFactoryServer& AllowByName(std::initializer_list<std::string_view> aMethods,
                                     std::initializer_list<std::string_view> aGroups);
  TServiceFactoryServer& DenyByName(std::initializer_list<std::string_view> aMethods,
                                    std::initializer_list<std::string_view> aGroups);
  TServiceFactoryServer& AllowAllByName(std::initializer_list<std::string_view> aGroups);
  TServiceFactoryServer& DenyAllByName(std::initializer_list<std::string_view> aGroups);
  // Per-instance lifetimes only; 0 keeps instances until "_free_".
  TServiceFactoryServer& SetTimeoutSec(uint32_t aSeconds);
  uint32_t TimeoutSec() const;
  TServiceFactoryServer& AddInterceptor(TServiceMethodExecuteEvent aHook);

  bool ByPassAuthentication = false;
  bool ResultAsJSONObject = false;
  bool ResultAsJSONObjectWithoutResult = false;
  bool ResultAsXMLObject = false;
  bool ResultAsXMLObjectIfAcceptOnlyXML = false;
  RawUTF8 ResultAsXMLObjectNameSpace;
  TOnServiceMethodExecute OnMethodExecute;

  // --- state
  const TClassInfo* ImplementationClass() const { return fImplementationClass; }
  TServiceImplementationClassKind ImplementationClassKind() const { return fKind; }
  TServiceContainerServer& Container() const { return *fContainer; }
  TSQLRestServer* RestServer() const { return fServer; }
  const std::vector<TServiceMethodExecuteEvent>& Interceptors() const { return fInterceptors; }
  // The union of every method's options.
  TServiceMethodOptions AnyOptions() const { return fAnyOptions; }
  // The method's monitor; raises for an unknown name, null until first called
  // with interface statistics on.
  const TKavMonitorInputOutput* GetStat(std::string_view aMethod) const;
  // The same by method index (no pseudo-method), null when out of range.
  const TKavMonitorInputOutput* StatOf(int aMethodIndex) const;
  TKavMonitorInputOutput& Stat(int aMethodIndex);
  // Live entries of the instance list.
  size_t InstanceCount() const;

  // --- call log
  // Logs the calls of the named methods (every method when none is named)
  // to a table of aLogRest: aLogClass, else the first table of its model that
  // is or inherits from TSQLRecordServiceLog (EModelException "%.SetServiceLog:
  // Missing TSQLRecordServiceLog class in %.Model" when there is none). Rows
  // pending for a method's former log server are sent first. A null
  // aLogRest stops logging those methods. aLogRest must outlive the factory
  // or a later SetServiceLog.
  void SetServiceLog(const std::vector<RawUTF8>& aMethods, TSQLRestServer* aLogRest,
                     const TClassInfo* aLogClass = nullptr);
  // The batch a method logs to, null when not logged.
  TServiceLogBatch* LogBatch(int aMethodIndex) const;
  // Sends every pending row now.
  void FlushServiceLog();
  // The JSON default of input argument a of a method, as URL parameters use it.
  std::string_view ArgDefaultJSON(int aMethodIndex, int aArg) const {
    return fArgDefaults[size_t(aMethodIndex)][size_t(aArg)];
  }

  using TServiceFactory::Get;
  bool Get(IPtr<IInterface>& aObject) override;
  RawUTF8 RetrieveSignature() const override { return fContract; }

  // --- calls
  // A new implementation object (not under any lock; may raise).
  IPtr<IInterface> CreateInstance();
  // The object of a per-instance lifetime: looks the ID up (0 creates a new
  // client-driven instance and sets aID), expires idle instances, and adds a
  // new one for the other lifetimes. aMethodIndex -1 is "_free_": the entry
  // is released and aReleased set. Empty when there is none.
  IPtr<IInterface> InternalInstanceRetrieve(uint32_t& aID, int aMethodIndex, uint32_t aSession,
                                            int64_t aUser, bool& aReleased);
  // Releases the instance of that ID (session closed, thread ended).
  void ReleaseInstance(uint32_t aID);
  // The factory's own thread (created on first need).
  TKavBackgroundThreadMethod* BackgroundThread(bool aCreate);
  std::recursive_mutex& Lock() { return fInstanceLock; }
  // Runs the decoded call of Ctxt (the execution unit).
  void ExecuteMethod(TSQLRestServerURIContext& Ctxt);

 private:
  // The call with a JSON answer, which ExecuteMethod may then turn into XML.
  void ExecuteMethodJSON(TSQLRestServerURIContext& Ctxt);
  void SetRight(int aMethodIndex, int64_t aGroupID, bool aDenied);
  TServiceFactoryServer& ChangeRights(std::initializer_list<std::string_view> aMethods,
                                      bool aAllMethods, std::initializer_list<int64_t> aIDs,
                                      bool aAllGroups, bool aDenied);
  std::vector<int64_t> GroupIDs(std::initializer_list<std::string_view> aGroups) const;
  // Drops references gathered under the lock, in the thread the options ask for.
  void ReleaseInstances(std::vector<IPtr<IInterface>>& aInstances);
  uint32_t NewClientDrivenID() const;

  TServiceContainerServer* fContainer;
  TSQLRestServer* fServer;
  const TClassInfo* fImplementationClass;
  TServiceImplementationClassKind fKind = ickBlank;
  IPtr<IInterface> fSharedInstance;
  std::vector<TServiceFactoryServerInstance> fInstances;
  std::unordered_map<uint32_t, size_t> fInstanceIndex;  // ID -> entry
  std::vector<size_t> fFreeEntries;
  int64_t fInstanceTimeOut = 0;  // milliseconds
  int64_t fLastExpiryScan = 0;
  mutable std::recursive_mutex fInstanceLock;
  std::vector<TServiceMethodExecuteEvent> fInterceptors;
  TServiceMethodOptions fAnyOptions;
  std::vector<std::unique_ptr<std::atomic<TKavMonitorInputOutput*>>> fStats;
  std::mutex fThreadLock;
  std::unique_ptr<TKavBackgroundThreadMethod> fBackgroundThread;
  std::vector<std::vector<RawUTF8>> fArgDefaults;
  // One batch per log server, kept until the factory ends (so that a call
  // holding one never sees it freed); per method the batch it logs to.
  std::mutex fLogLock;
  std::vector<std::unique_ptr<TServiceLogBatch>> fLogBatches;
  std::unique_ptr<std::atomic<TServiceLogBatch*>[]> fMethodLog;
};

// Told of every new record version (see ISQLRestServiceContainer).
using TRecordVersionSubscriber = std::function<void(TSQLOccasion Occasion, int TableIndex, TID ID,
                                                    const TJSONObjectDecoder& Fields)>;

// Resolves a group name to its ID (the user-group table of the sessions).
using TServiceGroupResolver = std::function<bool(std::string_view Name, int64_t& ID)>;

// The container of a REST server: its services and its method list.
class TServiceContainerServer : public TObject,
                                public ISQLRestServiceContainer,
                                public IServiceResolver {
  KAV_CLASS(TServiceContainerServer, TObject, "TabrixServiceFactory")
 public:
  // The container of aServer, which owns it (TSQLRestServer::ServiceContainer).
  explicit TServiceContainerServer(TSQLRestServer& aServer);
  ~TServiceContainerServer() override;
  TServiceContainerServer(const TServiceContainerServer&) = delete;
  TServiceContainerServer& operator=(const TServiceContainerServer&) = delete;

  // Registers aClass (or, for sicShared, aSharedInstance) for each interface:
  // the first factory, or null when nothing is given. Factories created
  // before a failing interface stay registered.
  TServiceFactoryServer* AddImplementation(const TClassInfo* aClass,
                                           std::span<const TTypeInfo* const> aInterfaces,
                                           std::string_view aContractExpected,
                                           IPtr<IInterface> aSharedInstance,
                                           TServiceInstanceImplementation aInstanceCreation);
  TServiceFactoryServer* AddImplementation(const TClassInfo* aClass,
                                           std::initializer_list<const TTypeInfo*> aInterfaces,
                                           std::string_view aContractExpected,
                                           IPtr<IInterface> aSharedInstance,
                                           TServiceInstanceImplementation aInstanceCreation) {
    return AddImplementation(aClass, std::span(aInterfaces.begin(), aInterfaces.size()),
                             aContractExpected, std::move(aSharedInstance), aInstanceCreation);
  }

  int Count() const { return int(fServices.size()); }
  TServiceFactoryServer* Index(int aIndex) const { return fServices[size_t(aIndex)].get(); }
  TServiceFactoryServer* Info(const TTypeInfo* aInterface) const;
  TServiceFactoryServer* Info(const TGUID& aGUID) const;
  TServiceFactoryServer* GetService(std::string_view aName) const;
  std::vector<TGUID> SetGUIDs() const;
  std::vector<RawUTF8> SetInterfaceNames() const;
  // [contract,...] of every service; "" when none.
  RawUTF8 AsJson() const;

  bool ExpectMangledURI() const { return fExpectMangledURI; }
  void SetExpectMangledURI(bool aValue);
  bool PublishSignature = false;
  TServiceGroupResolver GroupResolver;
  // Called with every new implementation object.
  std::function<void(TServiceFactoryServer& Factory, TObject& Instance)> OnServiceCreateInstance;
  // Further resolvers asked for interfaces no service implements (not owned).
  void AddResolver(IServiceResolver* aResolver) { fResolvers.push_back(aResolver); }
  // A session closed: its sicPerSession instances are released.
  void OnCloseSession(uint32_t aSessionID);
  // Logs every method of every service to aLogRest (null: no log), except
  // the excluded ones (comma-separated): "Interface.Method" keys of the
  // method list, or method names excluded in every service. With exclusions
  // only services with a method left to log are changed, and excluded
  // methods keep their former settings. See TServiceFactoryServer.
  void SetServiceLog(TSQLRestServer* aLogRest, const TClassInfo* aLogClass = nullptr,
                     std::string_view aExcludedMethodNamesCSV = {});
  // Sends the pending call-log rows of every service.
  void FlushServiceLog();
  // Adds a listener of record versions; any thread, at any time. Listeners
  // run on the writing thread while the engine holds its write lock: they
  // must be quick and must not wait for another thread's write.
  void RecordVersionSubscribe(TRecordVersionSubscriber aSubscriber);
  TSQLRestServer& Server() const { return *fServer; }

  // IServiceResolver
  bool CanResolve(const TInterfaceInfo& aInterface) const override;
  bool TryResolve(const TInterfaceInfo& aInterface, IPtr<IInterface>& aObject) override;
  // Only the resolvers added with AddResolver.
  bool ExternalCanResolve(const TInterfaceInfo& aInterface) const;
  bool ExternalTryResolve(const TInterfaceInfo& aInterface, IPtr<IInterface>& aObject);

  // ISQLRestServiceContainer
  bool FindInterfaceDotMethod(std::string_view Name, TServiceFactoryServer*& Service,
                              int& ServiceMethodIndex, int& ListIndex) const override;
  TServiceFactoryServer* FindInterface(std::string_view Name) const override;
  int FindMethod(TServiceFactoryServer* Service, std::string_view Method) const override;
  bool MethodInputs(TServiceFactoryServer* Service, int ServiceMethodIndex,
                    std::vector<TSQLRestServiceArgument>& Inputs) const override;
  bool ByPassAuthentication(TServiceFactoryServer* Service) const override;
  bool NoLogOutput(TServiceFactoryServer* Service, int ServiceMethodIndex) const override;
  void ExecuteMethod(TSQLRestServerURIContext& Ctxt) override;
  void EndThread() override;
  void SessionClosed(uint32_t SessionID) override { OnCloseSession(SessionID); }
  void ForEachMethodStats(
      const std::function<void(std::string_view Name, const TKavMonitorInputOutput& Stats)>& Visit)
      const override;
  const TKavMonitorInputOutput* MethodStats(std::string_view Interface,
                                            std::string_view Method) const override;
  // No transport of this container calls back: a well-formed release list
  // answers 200 and releases nothing, anything else is refused with 400.
  void ReleaseCallbacks(TSQLRestServerURIContext& Ctxt) override;
  RawUTF8 InterfaceNamesJSON() const override;
  RawUTF8 ContractsJSON() const override;
  bool HasRecordVersionSubscribers() const override;
  void RecordVersionChanged(TSQLOccasion Occasion, int TableIndex, TID ID,
                            const TJSONObjectDecoder& Fields) override;

  // Entries of the method list: the pseudo-methods then the methods of each
  // service, contiguously.
  struct TMethodEntry {
    RawUTF8 InterfaceDotMethodName;
    TServiceFactoryServer* InterfaceService;
    int InterfaceMethodIndex;
  };
  const std::vector<TMethodEntry>& MethodList() const { return fMethods; }
  // The entry of a service method (pseudo-methods first) in that list, -1
  // when the factory is not part of this container.
  int MethodListIndex(const TServiceFactoryServer* aFactory, int aServiceMethodIndex) const;

 private:
  void AddToLists(TServiceFactoryServer* aFactory);
  void RebuildLists();
  const RawUTF8& ServiceName(const TServiceFactoryServer& aFactory) const;

  TSQLRestServer* fServer;
  std::vector<std::unique_ptr<TServiceFactoryServer>> fServices;
  std::vector<TMethodEntry> fMethods;
  // Hashes by folded (or exact, with mangled URIs) name: index + 1, 0 free.
  std::vector<int> fServiceHash;
  std::vector<int> fMethodHash;
  bool fExpectMangledURI = false;
  std::vector<IServiceResolver*> fResolvers;
  // Replaced whole on each subscription, so that a write reads a list no
  // one changes under it.
  mutable std::mutex fVersionLock;
  std::shared_ptr<const std::vector<TRecordVersionSubscriber>> fVersionSubscribers;
};

}  // namespace kav
