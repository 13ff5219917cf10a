// The points where the units built on top of the REST core plug into it: the
// data model (root and tables), the interface-based service container and the
// authentication schemes. Table storages are the third kind: they derive from
// TSQLRest and answer its engine operations (orm/TabrixRest.h).
//
// One extension mechanism throughout: an abstract class with virtual methods.
// A unit above the core derives from the class the core names here (or from
// TSQLRest for a table storage, or from TSQLRestServer for a main engine) and
// plugs the object into a server before TSQLRestServer::Start(); the server
// owns what is plugged into it (std::unique_ptr) until it is freed, except the
// model, which may be shared and must outlive the server. std::function is
// kept for the application's events (OnBeforeURI...), never for extension.
//
// Implementations are called from many request threads at once and must be
// thread-safe for the calls documented as such.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core/KavObject.h"
#include "core/KavTypes.h"
#include "orm/TabrixFieldKinds.h"
#include "orm/TabrixRestURIParams.h"

namespace kav {

struct TClassInfo;
class TSQLRestServerURIContext;
class TServiceFactoryServer;
class TKavMonitorInputOutput;
struct TSQLModelRecordProperties;
struct TJSONObjectDecoder;

// What routing needs from a data model. Read-only once the server runs.
class ISQLRestServerModel {
 public:
  virtual ~ISQLRestServerModel() = default;
  // The first URI segment the server answers to, e.g. "root".
  virtual std::string_view Root() const = 0;
  // Index of the table of that name (case-insensitive), -1 when none.
  virtual int GetTableIndex(std::string_view TableName) const = 0;
  virtual int TablesCount() const = 0;
  virtual std::string_view TableName(int Index) const = 0;
  // The table's record class and its model-level properties.
  virtual const TClassInfo* TableClass(int Index) const = 0;
  virtual const TSQLModelRecordProperties* TableProps(int Index) const {
    (void)Index;
    return nullptr;
  }
};

// An authentication scheme, asked for the session of each request under the
// server's session lock (AuthenticationRegister; the server owns it).
class TSQLRestServerAuthentication : public TObject {
  KAV_CLASS(TSQLRestServerAuthentication, TObject, "Tabrix")
 public:
  // When the request belongs to a session of this scheme: calls
  // Ctxt.SetFoundSession(...) and returns true.
  virtual bool RetrieveSession(TSQLRestServerURIContext& Ctxt) = 0;
  // The "Auth" service: true when this scheme handled the call (opened or
  // closed a session, answered a challenge or refused).
  virtual bool Auth(TSQLRestServerURIContext& Ctxt) {
    (void)Ctxt;
    return false;
  }
};

// One input argument of an interface method, as the URL-parameter form of a
// call needs it.
struct TSQLRestServiceArgument {
  std::string_view Name;
  bool TextLike = false;         // written between quotes with JSON escaping
  std::string_view DefaultJSON;  // written when the URL does not give it
};

// What routing needs from the interface-based service container (SetServices;
// the server owns it).
class ISQLRestServiceContainer {
 public:
  virtual ~ISQLRestServiceContainer() = default;
  // "Interface.Method" (or a pseudo-method): the service, the service method
  // index (pseudo-methods first) and the index in the container's list.
  virtual bool FindInterfaceDotMethod(std::string_view Name, TServiceFactoryServer*& Service,
                                      int& ServiceMethodIndex, int& ListIndex) const = 0;
  // A registered interface by its name.
  virtual TServiceFactoryServer* FindInterface(std::string_view Name) const = 0;
  // Index of a method within the interface (case-insensitive), -1 when none.
  virtual int FindMethod(TServiceFactoryServer* Service, std::string_view Method) const = 0;
  // The input arguments of a service method, in declaration order, output-only
  // ones left out; false when the index is not a method.
  virtual bool MethodInputs(TServiceFactoryServer* Service, int ServiceMethodIndex,
                            std::vector<TSQLRestServiceArgument>& Inputs) const = 0;
  // Whether the service may be called without a session.
  virtual bool ByPassAuthentication(TServiceFactoryServer* Service) const = 0;
  // Whether the answer of that method must stay out of the logs.
  virtual bool NoLogOutput(TServiceFactoryServer* Service, int ServiceMethodIndex) const = 0;
  // Runs the decoded call (Ctxt.ServiceParameters holds the JSON arguments).
  virtual void ExecuteMethod(TSQLRestServerURIContext& Ctxt) = 0;
  // A worker thread ends: per-thread service instances of it are released.
  virtual void EndThread() {}
  // Statistics: Visit is called for each interface method that has a
  // monitor, in service then method order, with "Interface.Method".
  virtual void ForEachMethodStats(
      const std::function<void(std::string_view Name, const TKavMonitorInputOutput& Stats)>& Visit)
      const {
    (void)Visit;
  }
  // The monitor of one interface method, nullptr when none.
  virtual const TKavMonitorInputOutput* MethodStats(std::string_view Interface,
                                                    std::string_view Method) const {
    (void)Interface;
    (void)Method;
    return nullptr;
  }
  // A session ended: its per-session service instances are released.
  virtual void SessionClosed(uint32_t SessionID) { (void)SessionID; }
  // Releases the client callbacks named in the body of "CacheFlush/_callback_".
  virtual void ReleaseCallbacks(TSQLRestServerURIContext& Ctxt) { (void)Ctxt; }
  // The published interface names as a JSON array, and all service
  // contracts as JSON (administration).
  virtual RawUTF8 InterfaceNamesJSON() const { return "[]"; }
  virtual RawUTF8 ContractsJSON() const { return "[]"; }
  // Record versions: whether anyone listens, and a write that gave a row of
  // a table with a record-version field a new version (soInsert or soUpdate,
  // the row's ID, the fields written, the version among them). Engines call
  // it after the write succeeded, under their write lock, so that listeners
  // see the versions in the order they were given.
  virtual bool HasRecordVersionSubscribers() const { return false; }
  virtual void RecordVersionChanged(TSQLOccasion Occasion, int TableIndex, TID ID,
                                    const TJSONObjectDecoder& Fields) {
    (void)Occasion;
    (void)TableIndex;
    (void)ID;
    (void)Fields;
  }
};

}  // namespace kav
