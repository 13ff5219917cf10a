// TSQLHttpServer publishes one or more REST servers on one HTTP port.
//
// It creates the HTTP server (the kernel-mode server when one is plugged in
// and usable, else the socket server), registers the "kavlz" and "gzip"
// encodings, forwards each request to the REST server whose root starts the
// URL, and turns the answer back into HTTP with the CORS lines and the
// "Server-InternalState" header. Each HTTP worker thread is announced to the
// REST servers (BeginCurrentThread / EndCurrentThread) on that thread.
//
// Threads: Request runs on many worker threads at once and takes no lock. The
// published configuration (servers, rights, CORS lines, virtual hosts, root
// redirections) is an immutable snapshot replaced as a whole by the setters,
// so they may be called while requests are served. The REST servers are owned
// by the caller and must outlive this object.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "net/KavCrtSock.h"
#include "orm/Tabrix.h"

namespace kav {

class TSQLRestServer;

// The kind of HTTP server.
enum TSQLHttpServerOptions : uint8_t {
  useHttpApi,                // kernel-mode server, URL prefixes registered for the account
  useHttpApiRegisteringURI,  // kernel-mode server that registers its prefixes itself
  useHttpSocket,             // socket server
  useBidirSocket,            // socket server able to upgrade connections (not served here)
};

enum TSQLHttpServerSecurity : uint8_t { secNone, secSSL, secKavShaAes };

enum TSQLHttpServerRestAuthentication : uint8_t { adDefault, adHttpBasic, adWeak, adSSPI };

// The rights given to every REST server added without explicit ones: services
// and URL-encoded SQL, deletes and table-less selects, every table for every verb.
extern const TSQLAccessRights HTTP_DEFAULT_ACCESS_RIGHTS;

// The name of an HTTP worker thread: "http", the port, then each root after a
// "/" ("http8080/root"), cut to the 15 bytes a Linux thread name keeps.
RawUTF8 HttpThreadName(std::string_view Port, std::string_view Roots);

// Settings for building a server from a configuration.
class TSQLHttpServerDefinition : public TObject {
  KAV_CLASS(TSQLHttpServerDefinition, TObject, "TabrixHttpServer")
 public:
  RawUTF8 BindPort;
  TSQLHttpServerRestAuthentication Authentication = adDefault;
  bool EnableCORS = false;
  uint8_t ThreadCount = 0;  // 0 means 32
  bool Https = false;
  // PEM files of the certificate (with its chain) and of its private key,
  // served when Https is set (the programs' --cert and --key).
  RawUTF8 CertificateFile;
  RawUTF8 PrivateKeyFile;
  RawUTF8 HttpSysQueueName;
  // Kept for the WebSocket upgrade, which this system does not serve; never logged.
  RawUTF8 WebSocketPassword;
};

class TSQLHttpServer : public TObject {
  KAV_CLASS(TSQLHttpServer, TObject, "TabrixHttpServer")
 public:
  // aPort: "8080", or "address:port" to bind one address ("0": any free port).
  // Raises EHttpServerException for missing or duplicated servers; the
  // socket error propagates when the port cannot be bound.
  TSQLHttpServer(const RawUTF8& aPort, std::vector<TSQLRestServer*> aServers,
                 const RawUTF8& aDomainName = "+",
                 TSQLHttpServerOptions aHttpServerKind = useHttpApi, int ServerThreadPoolCount = 32,
                 TSQLHttpServerSecurity aHttpServerSecurity = secNone,
                 const RawUTF8& aAdditionalURL = "", const RawUTF8& aQueueName = "",
                 const THttpsFiles& aHttpsFiles = {});
  // One server; non-null aRestAccessRights replace the default rights.
  TSQLHttpServer(const RawUTF8& aPort, TSQLRestServer* aServer, const RawUTF8& aDomainName,
                 TSQLHttpServerOptions aHttpServerKind, const TSQLAccessRights* aRestAccessRights,
                 int ServerThreadPoolCount = 32,
                 TSQLHttpServerSecurity aHttpServerSecurity = secNone,
                 const RawUTF8& aAdditionalURL = "", const RawUTF8& aQueueName = "",
                 const THttpsFiles& aHttpsFiles = {});
  TSQLHttpServer(TSQLRestServer* aServer, const TSQLHttpServerDefinition* aDefinition);
  ~TSQLHttpServer() override;
  TSQLHttpServer(const TSQLHttpServer&) = delete;
  TSQLHttpServer& operator=(const TSQLHttpServer&) = delete;

  bool AddServer(TSQLRestServer* aServer, const TSQLAccessRights* aRestAccessRights = nullptr,
                 TSQLHttpServerSecurity aHttpServerSecurity = secNone);
  bool RemoveServer(TSQLRestServer* aServer);
  int DBServerFind(const TSQLRestServer* aServer) const;
  TSQLRestServer* DBServer(int index) const;
  int DBServerCount() const;
  // Null restores the default rights.
  void SetDBServerAccessRight(int index, const TSQLAccessRights* rights);

  // "*" accepts calls from any origin; empty answers an empty origin.
  void SetAccessControlAllowOrigin(const RawUTF8& origin);
  RawUTF8 AccessControlAllowOrigin() const;
  // Maps a host name to a URI prefix; an empty aURI removes the mapping.
  void DomainHostRedirect(const RawUTF8& aDomain, const RawUTF8& aURI);
  // Where "GET /" goes for plain (or encrypted) connections.
  void RootRedirectToURI(const RawUTF8& aRedirectedURI, bool aRegisterURI = true,
                         bool aHttps = false);
  void SetOnlyJSONRequests(bool value);
  void SetRedirectServerRootUriForExactCase(bool value);

  // The REST servers refuse new calls (503).
  void Shutdown();

  THttpServerGeneric* HttpServer() const { return fHttpServer.get(); }
  // The port text given at creation, and the port actually bound.
  const RawUTF8& Port() const { return fPort; }
  RawUTF8 BoundPort() const;
  const RawUTF8& DomainName() const { return fDomainName; }
  const RawUTF8& PublicAddress() const { return fPublicAddress; }
  const RawUTF8& PublicPort() const { return fPublicPort; }
  TSQLHttpServerOptions HttpServerKind() const { return fHttpServerKind; }

  // The OnRequest handler of the HTTP server.
  virtual uint32_t Request(THttpServerRequest& Ctxt);

 protected:
  virtual void HttpThreadStart(TKavThread* Sender);
  virtual void HttpThreadTerminate(TKavThread* Sender);

 private:
  struct TEntry {
    TSQLRestServer* Server = nullptr;
    const TSQLAccessRights* RestAccessRights = nullptr;
    TSQLHttpServerSecurity Security = secNone;
  };
  // Everything Request reads, replaced as a whole.
  struct TConfig {
    std::vector<TEntry> Servers;
    std::vector<std::pair<RawUTF8, RawUTF8>> Hosts;  // upper-case host -> URI prefix
    RawUTF8 AccessControlAllowOrigin;
    RawUTF8 AccessControlAllowOriginHeader;
    RawUTF8 RootRedirectToURI[2];  // plain, encrypted
    bool OnlyJSONRequests = false;
    bool RedirectServerRootUriForExactCase = false;
  };
  // The kernel-mode server, when that is the HTTP server.
  THttpApiServer* KernelServer() const;
  // Registers the URL prefix of a root with the kernel-mode server; on an
  // error logs it and raises it when asked (else returns false).
  bool HttpApiRegister(THttpApiServer& server, const RawUTF8& aRoot, bool aRegisterURI,
                       TSQLHttpServerSecurity aSecurity, bool aRaiseExceptionOnError);
  void Construct(const RawUTF8& aPort, std::vector<TSQLRestServer*> aServers,
                 const RawUTF8& aDomainName, TSQLHttpServerOptions aHttpServerKind,
                 int ServerThreadPoolCount, TSQLHttpServerSecurity aHttpServerSecurity,
                 const RawUTF8& aAdditionalURL, const RawUTF8& aQueueName,
                 const TSQLAccessRights* aRestAccessRights, const THttpsFiles& aHttpsFiles);
  // Callers keep the returned pointer for as long as they use the snapshot.
  std::shared_ptr<const TConfig> Config() const { return fConfig.load(std::memory_order_acquire); }
  // The snapshot for a request on the calling thread. Each thread keeps the
  // last one it used and takes the published one again only when a setter
  // replaced it, so that requests share no lock or counter. Valid until the
  // thread's next call.
  const TConfig& RequestConfig() const;
  // Copies the configuration, lets change edit it, publishes the copy.
  void Update(const std::function<void(TConfig&)>& change);
  RawUTF8 RootsText() const;

  std::unique_ptr<THttpServerGeneric> fHttpServer;
  RawUTF8 fPort;
  RawUTF8 fDomainName;
  RawUTF8 fPublicAddress;
  RawUTF8 fPublicPort;
  TSQLHttpServerOptions fHttpServerKind = useHttpSocket;
  std::atomic<std::shared_ptr<const TConfig>> fConfig;
  // The snapshot fConfig holds, published after it.
  std::atomic<const TConfig*> fConfigPublished{nullptr};
  std::mutex fUpdateLock;  // serialises the setters
};

}  // namespace kav
