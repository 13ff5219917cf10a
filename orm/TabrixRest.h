// The base of every REST instance (servers and storages): how its commands
// run (one TSQLRestAcquireExecution per command kind) and which routing class
// serves its requests.
//
// The settings are configured before the instance is published; the execution
// objects' locks and threads are then shared by all request threads.
#pragma once

#include <memory>
#include <string_view>

#include "core/KavObject.h"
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
  TSQLRestServerAcquireMode AcquireExecutionMode(TSQLRestServerURIContextCommand Cmd) const {
    return fAcquireExecution[Cmd]->Mode;
  }
  void SetAcquireExecutionMode(TSQLRestServerURIContextCommand Cmd,
                               TSQLRestServerAcquireMode Mode) {
    fAcquireExecution[Cmd]->Mode = Mode;
  }
  uint32_t AcquireExecutionLockedTimeOut(TSQLRestServerURIContextCommand Cmd) const {
    return fAcquireExecution[Cmd]->LockedTimeOut;
  }
  void SetAcquireExecutionLockedTimeOut(TSQLRestServerURIContextCommand Cmd, uint32_t MS) {
    fAcquireExecution[Cmd]->LockedTimeOut = MS;
  }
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

 protected:
  // Stops the background threads of the commands (they call back into the
  // instance while they stop, so derived destructors call this first).
  void FreeAcquireExecutionThreads();

 private:
  std::unique_ptr<TSQLRestAcquireExecution> fAcquireExecution[TSQLRestServerURIContextCommandCount];
  const TSQLRestServerURIContextClass* fRouting;
};

}  // namespace kav
