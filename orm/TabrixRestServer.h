// The REST server: the one entry of every request (URI), the registry of
// method-based services, statistics, worker-thread announcements and
// shut-down.
//
// Configure a server completely (registry, routing class, options, execution
// modes, seams, events) before publishing it; from then on URI may be called
// from any number of threads at once. Shutdown answers 503 to new calls and
// waits for the calls in progress; the destructor shuts the server down.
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
#include "orm/TabrixRest.h"
#include "orm/TabrixRestLog.h"
#include "orm/TabrixRestMonitor.h"
#include "orm/TabrixRestSeams.h"

namespace kav {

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
  // May be set once; a second one raises EModelException.
  void SetStatUsage(std::unique_ptr<ISQLRestStatUsage> aUsage);
  ISQLRestStatUsage* StatUsage() const { return fStatUsage.get(); }

  // Seams filled by the units above the REST core: not owned, set before
  // publishing, and alive until the server is freed.
  void SetORM(ISQLRestORMCommands* aORM) { fORM = aORM; }
  ISQLRestORMCommands* ORM() const { return fORM; }
  void SetServices(ISQLRestServiceContainer* aServices) { fServices = aServices; }
  ISQLRestServiceContainer* Services() const { return fServices; }
  void SetLogSink(ISQLRestLogSink* aSink) { fLogSink = aSink; }
  ISQLRestLogSink* LogSink() const { return fLogSink; }
  // Registers an authentication scheme (owned); switches HandleAuthentication on.
  TSQLRestServerAuthentication* AuthenticationRegister(
      std::unique_ptr<TSQLRestServerAuthentication> aScheme);
  int AuthenticationSchemesCount() const { return int(fSessionAuthentication.size()); }
  // Asks the schemes, in registration order, for the call's session (under the
  // session lock, held by the caller).
  bool RetrieveSession(TSQLRestServerURIContext& Ctxt);
  std::recursive_mutex& SessionLock() { return fSessionLock; }
  // Static storage and virtual-table storage serving a table (none by default).
  virtual TSQLRest* GetStaticStorage(int TableIndex) const {
    (void)TableIndex;
    return nullptr;
  }
  virtual TSQLRest* GetVirtualStorage(int TableIndex) const {
    (void)TableIndex;
    return nullptr;
  }
  // Saves the sessions at shut-down (sessions unit).
  virtual void SessionsSaveToFile(std::string_view aFileName) { (void)aFileName; }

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

  // Settings.
  TSQLRestServerOptions Options;
  RawUTF8 RootRedirectGet;
  bool HandleAuthentication = false;
  TSQLURIMethods BypassORMAuthentication;
  bool StaticVirtualTableDirect = true;
  TSQLRestServerMonitorLevels StatLevels{mlTables, mlMethods, mlInterfaces, mlSQLite3};
  // Increased by writes; read and written without a lock.
  std::atomic<uint32_t> InternalState{0};

  // Events, unset by default.
  std::function<bool(TSQLRestServerURIContext& Ctxt)> OnBeforeURI;
  std::function<void(TSQLRestServerURIContext& Ctxt)> OnAfterURI;
  std::function<bool(TSQLRestServerURIContext& Ctxt, const std::exception& E)> OnErrorURI;
  std::function<void(TSQLRestServer& Sender)> OnIdle;
  std::function<void(TSQLRestServer& Sender, TNotifyAuthenticationFailedReason Reason,
                     TAuthSession* Session, TSQLRestServerURIContext* Ctxt)>
      OnAuthenticationFailed;

 private:
  void RebuildMethodHash();
  void FinishCall(TSQLRestServerURIContext& Ctxt, uint64_t StartMicroSec);
  int OwnRequestsOnThisThread() const;
  // Sleeps until no call but the calling thread's own is running.
  void WaitForRunningCalls();

  const ISQLRestServerModel* fModel;
  std::unique_ptr<TSQLRestServerMonitor> fStats;
  std::unique_ptr<ISQLRestStatUsage> fStatUsage;
  ISQLRestORMCommands* fORM = nullptr;
  ISQLRestServiceContainer* fServices = nullptr;
  ISQLRestLogSink* fLogSink = nullptr;
  std::recursive_mutex fSessionLock;
  std::vector<std::unique_ptr<TSQLRestServerAuthentication>> fSessionAuthentication;
  std::vector<std::unique_ptr<TSQLRestServerMethod>> fPublishedMethod;
  // Open-addressing hash of fPublishedMethod by case-folded name: index + 1, 0 free.
  std::vector<int> fPublishedMethods;
  int fPublishedMethodBatchIndex = -1;
  std::atomic<bool> fShutdownRequested{false};
  std::atomic<int> fShutdownCallers{0};
  std::atomic<uint32_t> fOnIdleLastTix{0};
};

}  // namespace kav
