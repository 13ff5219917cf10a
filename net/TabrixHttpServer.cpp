/*
 * Publishes one or more REST servers over HTTP, through a kernel HTTP API server or a socket
 * server. The constructors lead to Construct, which checks the roots, starts the REST servers,
 * stores the first TConfig snapshot, and then creates and starts the HTTP server. HTTP threads
 * call back into HttpThreadStart, Request and HttpThreadTerminate. Setters never alter a published
 * snapshot: Update copies it, changes the copy and publishes that, while Request works on one
 * snapshot from start to end. Request finds the REST server by the root of the URL, runs the call
 * and turns its result into status, headers and body.
 */
#include "net/TabrixHttpServer.h"

#include <unistd.h>

#include <mutex>

#include "compress/KavHttpCodecs.h"
#include "core/KavCase.h"
#include "log/KavLog.h"
#include "net/KavHttpApiServer.h"
#include "net/KavHttpServer.h"
#include "net/KavHttpText.h"
#include "orm/TabrixRestServer.h"

namespace kav {

namespace {

// Default rights: the four table operations are open on every table, while remote execution is
// limited to the flags listed here.
constexpr TSQLAccessRights MakeHttpDefaultRights() {
  TSQLAccessRights r;
  r.AllowRemoteExecute = {reService, reUrlEncodedSQL, reUrlEncodedDelete, reSQLSelectWithoutTable};
  r.GET.IncludeAll();
  r.POST.IncludeAll();
  r.PUT.IncludeAll();
  r.DELETE.IncludeAll();
  return r;
}

const char* KindName(TSQLHttpServerOptions kind) {
  switch (kind) {
    case useHttpApi:
      return "useHttpApi";
    case useHttpApiRegisteringURI:
      return "useHttpApiRegisteringURI";
    case useHttpSocket:
      return "useHttpSocket";
    default:
      return "useBidirSocket";
  }
}

const char* SecurityName(TSQLHttpServerSecurity security) {
  switch (security) {
    case secNone:
      return "secNone";
    case secSSL:
      return "secSSL";
    default:
      return "secKavShaAes";
  }
}

// The second argument must already be in upper case, since only the text is folded. It is a prefix
// test, so "application/json; charset=utf-8" satisfies "APPLICATION/JSON".
bool StartsWithUpperText(std::string_view text, std::string_view upper) {
  if (text.size() < upper.size()) return false;
  for (size_t i = 0; i < upper.size(); i++)
    if (UpperWinAnsiTable[uint8_t(text[i])] != uint8_t(upper[i])) return false;
  return true;
}

enum class TRootMatch { None, Exact, CaseDiffers };

// The root starts the URL, without regard to case, and is followed by the
// end, "/" or "?".
TRootMatch MatchRoot(std::string_view url, std::string_view root) {
  // An empty root matches nothing; otherwise it could claim URLs meant for other servers.
  if (root.empty() || url.size() < root.size()) return TRootMatch::None;
  // For the root "api" this lets "api", "api/x" and "api?y" through and refuses "apix".
  if (url.size() > root.size() && url[root.size()] != '/' && url[root.size()] != '?')
    return TRootMatch::None;
  bool exact = true;
  for (size_t i = 0; i < root.size(); i++) {
    if (url[i] == root[i]) continue;
    if (UpperWinAnsiTable[uint8_t(url[i])] != UpperWinAnsiTable[uint8_t(root[i])])
      return TRootMatch::None;
    // One letter of different case is enough to lose the exact match, but the scan goes on,
    // because a later byte may still rule the root out.
    exact = false;
  }
  return exact ? TRootMatch::Exact : TRootMatch::CaseDiffers;
}

// Drops bytes up to 32 at both ends, which covers spaces, tabs and line breaks. The result is a
// view into the argument, so the text behind it must outlive it and stay unchanged.
std::string_view TrimControl(std::string_view s) {
  while (!s.empty() && uint8_t(s.front()) <= 32) s.remove_prefix(1);
  while (!s.empty() && uint8_t(s.back()) <= 32) s.remove_suffix(1);
  return s;
}

// Header names a browser asks for: only token characters, commas and spaces
// are copied back, so the value can never start a header line of its own.
RawUTF8 SanitizedHeaderList(std::string_view value) {
  // Refused characters are dropped, not replaced: "X-A", a line break and "B: 1" come out as "X-AB
  // 1".
  RawUTF8 out;
  out.reserve(value.size());
  for (char c : value) {
    bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~, ").find(c) != std::string_view::npos;
    if (token) out.push_back(c);
  }
  return out;
}

// The text opens with a line break, so it can be appended straight after an existing header line
// but can't stand first. An empty origin still yields the header, with an empty value. The origin
// is copied as it is, so callers pass it through HeaderSafe first.
RawUTF8 CorsLines(const RawUTF8& origin) {
  if (origin.empty()) return "\r\nAccess-Control-Allow-Origin: ";
  return "\r\nAccess-Control-Allow-Methods: POST, PUT, GET, DELETE, LOCK, OPTIONS"
         "\r\nAccess-Control-Max-Age: 1728000"
         "\r\nAccess-Control-Expose-Headers: content-length,location,server-internalstate"
         "\r\nAccess-Control-Allow-Origin: " +
         origin;
}

// A header value safe to place on a header line: no CR, LF or NUL.
RawUTF8 HeaderSafe(std::string_view value) {
  RawUTF8 out;
  for (char c : value)
    if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
  return out;
}

// The worker thread as the REST servers see it, one per HTTP thread.
thread_local std::unique_ptr<TKavThreadIdentity> tWorkerThread;

}  // namespace

// RootsText puts a space before each root, and each space becomes a slash: port "8080" with " api
// db" gives "http8080/api/db". Roots without a leading space get the slash inserted after the
// port, at index 4 plus the port's length. The result is cut to THREAD_NAME_MAX.
RawUTF8 HttpThreadName(std::string_view Port, std::string_view Roots) {
  RawUTF8 name = "http";
  name += Port;
  for (char c : Roots) name += c == ' ' ? '/' : c;
  if (!Roots.empty() && Roots.front() != ' ') name.insert(4 + Port.size(), 1, '/');
  return name.substr(0, THREAD_NAME_MAX);
}

// Entries keep the address of this object rather than a copy, so it has to live as long as the
// servers do.
const TSQLAccessRights HTTP_DEFAULT_ACCESS_RIGHTS = MakeHttpDefaultRights();

// Null when the socket server is in use or no HTTP server exists yet; callers take that to mean
// there are no URLs to register or remove.
THttpApiServer* TSQLHttpServer::KernelServer() const {
  return dynamic_cast<THttpApiServer*>(fHttpServer.get());
}

// Success is the error code 0. A failure is logged, then either raised or returned as false:
// Construct asks for the exception, which leads it to the socket server, while AddServer takes the
// false and leaves the server out.
bool TSQLHttpServer::HttpApiRegister(THttpApiServer& server, const RawUTF8& aRoot,
                                     bool aRegisterURI, TSQLHttpServerSecurity aSecurity,
                                     bool aRaiseExceptionOnError) {
  const char* s = aSecurity == secSSL ? "s" : "";
  TSQLLog::Add()->Log(sllHTTP, "http.sys registration of http%://%:%/%", s, fDomainName,
                      fPublicPort, aRoot);
  int error = server.AddUrl(aRoot, fPublicPort, aSecurity == secSSL, fDomainName, aRegisterURI);
  if (error == 0) return true;
  RawUTF8 message = "http.sys URI registration error #" + std::to_string(error) + " for http" + s +
                    "://" + fDomainName + ":" + fPublicPort + "/" + aRoot;
  if (error == int(HTTPAPI_ERROR_ACCESS_DENIED))
    message += aRegisterURI ? " (administrator rights needed)" : " (you need to register the URI )";
  TSQLLog::Add()->Log(sllLastError, "%", message);
  if (aRaiseExceptionOnError)
    throw EHttpServerException(std::string(ClassName()) + ": " + message);
  return false;
}

// The servers share one security mode and get the default rights, because a null rights pointer is
// passed on.
TSQLHttpServer::TSQLHttpServer(const RawUTF8& aPort, std::vector<TSQLRestServer*> aServers,
                               const RawUTF8& aDomainName, TSQLHttpServerOptions aHttpServerKind,
                               int ServerThreadPoolCount,
                               TSQLHttpServerSecurity aHttpServerSecurity,
                               const RawUTF8& aAdditionalURL, const RawUTF8& aQueueName,
                               const THttpsFiles& aHttpsFiles) {
  Construct(aPort, std::move(aServers), aDomainName, aHttpServerKind, ServerThreadPoolCount,
            aHttpServerSecurity, aAdditionalURL, aQueueName, nullptr, aHttpsFiles);
}

TSQLHttpServer::TSQLHttpServer(const RawUTF8& aPort, TSQLRestServer* aServer,
                               const RawUTF8& aDomainName, TSQLHttpServerOptions aHttpServerKind,
                               const TSQLAccessRights* aRestAccessRights, int ServerThreadPoolCount,
                               TSQLHttpServerSecurity aHttpServerSecurity,
                               const RawUTF8& aAdditionalURL, const RawUTF8& aQueueName,
                               const THttpsFiles& aHttpsFiles) {
  Construct(aPort, {aServer}, aDomainName, aHttpServerKind, ServerThreadPoolCount,
            aHttpServerSecurity, aAdditionalURL, aQueueName, aRestAccessRights, aHttpsFiles);
}

TSQLHttpServer::TSQLHttpServer(TSQLRestServer* aServer,
                               const TSQLHttpServerDefinition* aDefinition) {
  if (!aDefinition) throw EHttpServerException("TSQLHttpServer.Create(aDefinition=nil)");
  // A WebSocket password selects the socket server; without one the kernel server is tried first,
  // registering its URLs itself.
  TSQLHttpServerOptions kind =
      aDefinition->WebSocketPassword.empty() ? useHttpApiRegisteringURI : useBidirSocket;
  // A thread count of 0 stands for 32.
  int threads = aDefinition->ThreadCount ? aDefinition->ThreadCount : 32;
  if (aDefinition->Authentication != adDefault)
    TSQLLog::Add()->Log(sllWarning, "%.Create: Authentication=% Ignored", ClassName(),
                        int(aDefinition->Authentication));
  Construct(aDefinition->BindPort, {aServer}, "+", kind, threads,
            aDefinition->Https ? secSSL : secNone, "", aDefinition->HttpSysQueueName, nullptr,
            THttpsFiles{aDefinition->CertificateFile, aDefinition->PrivateKeyFile});
  // Has to follow Construct, because Update copies the snapshot that Construct stores.
  if (aDefinition->EnableCORS) SetAccessControlAllowOrigin("*");
}

void TSQLHttpServer::Construct(const RawUTF8& aPort, std::vector<TSQLRestServer*> aServers,
                               const RawUTF8& aDomainName, TSQLHttpServerOptions aHttpServerKind,
                               int ServerThreadPoolCount,
                               TSQLHttpServerSecurity aHttpServerSecurity,
                               const RawUTF8& aAdditionalURL, const RawUTF8& aQueueName,
                               const TSQLAccessRights* aRestAccessRights,
                               const THttpsFiles& aHttpsFiles) {
  auto scope =
      TSQLLog::Add()->EnterFormat(this, "Create % (%) on port %", KindName(aHttpServerKind),
                                  SecurityName(aHttpServerSecurity), aPort);
  fHttpServerKind = aHttpServerKind;
  fDomainName = aDomainName;
  fPort = aPort;
  // "localhost:8080" gives the public address "localhost" and the public port "8080", while a
  // plain "8080" takes the machine's host name as address. fPort keeps the whole text, which the
  // socket server is given to bind.
  size_t colon = aPort.find(':');
  if (colon == RawUTF8::npos) {
    fPublicPort = aPort;
    // Zero-filled and passed one byte short, so the name stays terminated even when it is cut.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) fPublicAddress = host;
  } else {
    fPublicAddress = aPort.substr(0, colon);
    fPublicPort = aPort.substr(colon + 1);
  }
  auto config = std::make_shared<TConfig>();
  config->AccessControlAllowOriginHeader = CorsLines("");
  RawUTF8 roots, error;
  // The list is built in full before the checks, so an error message names each root, with "nil"
  // for a null server.
  for (TSQLRestServer* server : aServers) {
    roots += ' ';
    roots += server ? RawUTF8(server->Model().Root()) : RawUTF8("nil");
  }
  for (size_t i = 0; i < aServers.size() && error.empty(); i++) {
    TSQLRestServer* server = aServers[i];
    if (!server) {
      error = "Invalid TSQLRestServer";
      break;
    }
    // A match between roots of equal length means the same root, whatever its case. The length
    // test is what lets "api" and "api/v2" live side by side, as MatchRoot alone would report the
    // second as lying under the first.
    for (size_t j = 0; j < i; j++)
      if (MatchRoot(server->Model().Root(), aServers[j]->Model().Root()) != TRootMatch::None &&
          server->Model().Root().size() == aServers[j]->Model().Root().size()) {
        error = "Duplicated Root URI: " + RawUTF8(aServers[j]->Model().Root()) + " and " +
                RawUTF8(server->Model().Root());
        break;
      }
    config->Servers.push_back({server,
                               aRestAccessRights ? aRestAccessRights : &HTTP_DEFAULT_ACCESS_RIGHTS,
                               aHttpServerSecurity});
  }
  // Raised before the loop that starts the servers, so a list with a null or duplicated entry
  // starts none of them.
  if (!error.empty())
    throw EHttpServerException(std::string(ClassName()) + ".Create(" + roots + " ): " + error);
  // A published server serves from now on: its configuration is checked and sealed.
  for (const TEntry& e : config->Servers) e.Server->Start();
  if (aHttpServerSecurity == secKavShaAes)
    // Serving without the encryption the caller asked for would expose the bodies.
    throw EHttpServerException(std::string(ClassName()) + ".Create(" + roots +
                               " ): the kavshaaes encoding is not available");
  if (aHttpServerSecurity == secSSL &&
      (aHttpsFiles.CertificateFile.empty() || aHttpsFiles.PrivateKeyFile.empty()))
    // Never served in the clear: the encrypted entries would be reached over plain HTTP.
    throw EHttpServerException(std::string(ClassName()) + ".Create(" + roots +
                               " ): secSSL needs a certificate file and a private key file");
  fConfig.store(config, std::memory_order_release);
  // Stored after fConfig, so that a thread which sees the new address also finds the new snapshot
  // behind it. Both stores come before the HTTP server is created, because its threads read the
  // configuration as soon as they start.
  fConfigPublished.store(config.get(), std::memory_order_release);
  SockString processName;
  for (const TEntry& e : config->Servers) {
    processName += e.Server->Model().Root();
    processName += ' ';
  }
  TNotifyThreadEvent onStart = [this](TKavThread* t) { HttpThreadStart(t); };
  TNotifyThreadEvent onStop = [this](TKavThread* t) { HttpThreadTerminate(t); };

  if (aHttpServerKind == useHttpApi || aHttpServerKind == useHttpApiRegisteringURI) {
    // Any std::exception in this block, a refused root included, is logged and ends in the socket
    // server below.
    try {
      if (aHttpServerSecurity == secSSL && !HTTP_API_SERVES_TLS)
        // The provider binds no certificate: encrypted connections are the
        // socket server's.
        throw EHttpApiServer("secSSL is served by the socket server");
      auto kernel = std::make_unique<THttpApiServer>(true, aQueueName, onStart, onStop,
                                                     processName);
      bool registerURI = aHttpServerKind == useHttpApiRegisteringURI;
      for (const TEntry& e : config->Servers)
        HttpApiRegister(*kernel, RawUTF8(e.Server->Model().Root()), registerURI, e.Security, true);
      if (!aAdditionalURL.empty())
        HttpApiRegister(*kernel, aAdditionalURL, registerURI, aHttpServerSecurity, true);
      // Handed to the member only once the URLs are registered; after a failure the local pointer
      // destroys the half-registered server.
      fHttpServer = std::move(kernel);
    } catch (const std::exception& e) {
      TSQLLog::Add()->Log(sllError, "% for % at%  -> fallback to socket-based server",
                          ExceptionClassName(e), "THttpApiServer", roots);
      fHttpServer.reset();
    }
  }
  // useHttpSocket and useBidirSocket come straight here and get the same THttpServer; the kernel
  // kinds arrive only after a failed attempt.
  if (!fHttpServer) {
    auto socketServer =
        std::make_unique<THttpServer>(fPort, onStart, onStop, processName, ServerThreadPoolCount);
    if (aHttpServerSecurity == secSSL) {
      // Unlike the kernel attempt, a failure here has no fallback: it is raised again with the
      // class name and the roots in front, so the caller learns which server could not load its
      // files.
      try {
        socketServer->SetHttps(aHttpsFiles);
      } catch (const std::exception& e) {
        throw EHttpServerException(std::string(ClassName()) + ".Create(" + roots + " ): " +
                                   e.what());
      }
    }
    fHttpServer = std::move(socketServer);
  }
  // The handler and the codecs are set before Start, since requests can arrive from then on.
  fHttpServer->SetOnRequest([this](THttpServerRequest& ctxt) { return Request(ctxt); });
  fHttpServer->RegisterCompress(KavLZHttpCodec, 1024);
  fHttpServer->RegisterCompress(GZipHttpCodec, 1024);
  // The existing server counts as one thread, so a pool of 32 asks for 31 clones.
  if (auto* kernel = KernelServer(); kernel && ServerThreadPoolCount > 1)
    kernel->Clone(ServerThreadPoolCount - 1);
  fHttpServer->Start();
  TSQLLog::Add()->Log(sllHTTP, "% initialized for%", fHttpServer->ClassName(), roots);
}

TSQLHttpServer::~TSQLHttpServer() {
  std::shared_ptr<const TConfig> config = Config();
  TSQLLog::Add()->Log(sllHTTP, "% finalized for % server(s)",
                      fHttpServer ? fHttpServer->ClassName() : "nil",
                      int(config ? config->Servers.size() : 0));
  // Done first and explicitly, because until they are joined those threads call back into this
  // object and read its configuration.
  fHttpServer.reset();  // stops and joins every HTTP thread
}

// The lock keeps two setters from copying the same snapshot and losing one of the changes. The
// function works on a private copy, so readers never see it half done, and if it throws nothing is
// published.
void TSQLHttpServer::Update(const std::function<void(TConfig&)>& change) {
  std::lock_guard lock(fUpdateLock);
  auto copy = std::make_shared<TConfig>(*Config());
  change(*copy);
  // Taken before the pointer is moved away; after the move, copy is empty.
  const TConfig* published = copy.get();
  fConfig.store(std::move(copy), std::memory_order_release);
  fConfigPublished.store(published, std::memory_order_release);
}

// The snapshot is fetched again only when the published address has changed. The reference stays
// valid until the next call on the same thread, which may release the snapshot behind it, so a
// request calls this once and keeps the result.
const TSQLHttpServer::TConfig& TSQLHttpServer::RequestConfig() const {
  // A snapshot held here cannot be freed, so its address cannot be taken by
  // a newer one: comparing addresses is enough.
  static thread_local std::shared_ptr<const TConfig> cached;
  if (cached.get() != fConfigPublished.load(std::memory_order_acquire)) cached = Config();
  return *cached;
}

RawUTF8 TSQLHttpServer::RootsText() const {
  RawUTF8 roots;
  std::shared_ptr<const TConfig> config = Config();  // held: a setter may replace it meanwhile
  for (const TEntry& e : config->Servers) {
    roots += ' ';
    roots += e.Server->Model().Root();
  }
  return roots;
}

// Works before fHttpServer is set as well: the cast of a null pointer gives null, and the port
// parsed from the constructor's argument is returned.
RawUTF8 TSQLHttpServer::BoundPort() const {
  if (auto* socketServer = dynamic_cast<THttpServer*>(fHttpServer.get()))
    return socketServer->Sock().Port();
  return fPublicPort;
}

bool TSQLHttpServer::AddServer(TSQLRestServer* aServer, const TSQLAccessRights* aRestAccessRights,
                               TSQLHttpServerSecurity aHttpServerSecurity) {
  bool result = false;
  if (aServer) {
    // Started before it is published, so no request can reach it earlier.
    aServer->Start();
    Update([&](TConfig& config) {
      // Duplicates are judged within one security mode: the same root may be served once in the
      // clear and once over TLS, as Request tells the two apart. Leaving the function here keeps
      // the result false.
      for (const TEntry& e : config.Servers)
        if (e.Security == aHttpServerSecurity &&
            MatchRoot(aServer->Model().Root(), e.Server->Model().Root()) != TRootMatch::None &&
            aServer->Model().Root().size() == e.Server->Model().Root().size())
          return;
      // The URL is registered before the entry is added; when that is refused, the entry is left
      // out and the caller gets false.
      if (THttpApiServer* kernel = KernelServer();
          kernel && !HttpApiRegister(*kernel, RawUTF8(aServer->Model().Root()),
                                     fHttpServerKind == useHttpApiRegisteringURI,
                                     aHttpServerSecurity, false))
        return;
      config.Servers.push_back({aServer,
                                aRestAccessRights ? aRestAccessRights : &HTTP_DEFAULT_ACCESS_RIGHTS,
                                aHttpServerSecurity});
      result = true;
    });
  }
  TSQLLog::Add()->Log(sllHTTP, "%.AddServer(%,Root=%,Port=%,Public=%:%)=%", ClassName(),
                      aServer ? aServer->ClassName() : "nil",
                      aServer ? RawUTF8(aServer->Model().Root()) : RawUTF8(), fPort, fPublicAddress,
                      fPublicPort, result ? "true" : "false");
  return result;
}

// Requests already running keep the snapshot they began with and may still call the server after
// this returns, so the caller must keep the object alive until they are done.
bool TSQLHttpServer::RemoveServer(TSQLRestServer* aServer) {
  bool result = false;
  Update([&](TConfig& config) {
    // Walks backwards so that erasing doesn't shift entries still to be visited; a server can be
    // listed more than once, for instance plain and over TLS.
    for (size_t i = config.Servers.size(); i-- > 0;)
      if (config.Servers[i].Server == aServer) {
        if (THttpApiServer* kernel = KernelServer()) {
          RawUTF8 root(aServer->Model().Root());
          // A failed removal is only logged, and the entry is erased all the same.
          if (kernel->RemoveUrl(root, fPublicPort, config.Servers[i].Security == secSSL,
                                fDomainName) != 0)
            TSQLLog::Add()->Log(sllLastError, "%.RemoveUrl(%)", ClassName(), root);
        }
        config.Servers.erase(config.Servers.begin() + ptrdiff_t(i));
        result = true;
      }
  });
  TSQLLog::Add()->Log(sllHTTP, "%.RemoveServer(Root=%)=%", ClassName(),
                      aServer ? RawUTF8(aServer->Model().Root()) : RawUTF8(),
                      result ? "true" : "false");
  return result;
}

// The index describes the snapshot read here and may be out of date once a server is added or
// removed.
int TSQLHttpServer::DBServerFind(const TSQLRestServer* aServer) const {
  auto config = Config();
  for (size_t i = 0; i < config->Servers.size(); i++)
    if (config->Servers[i].Server == aServer) return int(i);
  return -1;
}

TSQLRestServer* TSQLHttpServer::DBServer(int index) const {
  auto config = Config();
  return index >= 0 && size_t(index) < config->Servers.size()
             ? config->Servers[size_t(index)].Server
             : nullptr;
}

int TSQLHttpServer::DBServerCount() const { return int(Config()->Servers.size()); }

// The pointer is stored, not the rights, so they must outlive their use by the server. Null
// restores the defaults, and an index out of range changes nothing.
void TSQLHttpServer::SetDBServerAccessRight(int index, const TSQLAccessRights* rights) {
  Update([&](TConfig& config) {
    if (index >= 0 && size_t(index) < config.Servers.size())
      config.Servers[size_t(index)].RestAccessRights =
          rights ? rights : &HTTP_DEFAULT_ACCESS_RIGHTS;
  });
}

void TSQLHttpServer::SetAccessControlAllowOrigin(const RawUTF8& origin) {
  RawUTF8 safe = HeaderSafe(origin);
  Update([&](TConfig& config) {
    config.AccessControlAllowOrigin = safe;
    // The header lines are prepared here once, so that a request merely appends them.
    config.AccessControlAllowOriginHeader = CorsLines(safe);
  });
}

RawUTF8 TSQLHttpServer::AccessControlAllowOrigin() const {
  return Config()->AccessControlAllowOrigin;
}

void TSQLHttpServer::DomainHostRedirect(const RawUTF8& aDomain, const RawUTF8& aURI) {
  // Kept in upper case because Request folds the Host header the same way before comparing.
  RawUTF8 host = UpperCase(aDomain);
  Update([&](TConfig& config) {
    auto& hosts = config.Hosts;
    for (auto it = hosts.begin(); it != hosts.end(); ++it)
      if (it->first == host) {
        // The old entry goes first, so a host has at most one prefix, and an empty aURI just
        // removes it. The loop must end here, as erasing invalidates its iterator.
        hosts.erase(it);
        break;
      }
    if (!aURI.empty()) hosts.emplace_back(host, aURI);
  });
}

void TSQLHttpServer::RootRedirectToURI(const RawUTF8& aRedirectedURI, bool aRegisterURI,
                                       bool aHttps) {
  RawUTF8 target = HeaderSafe(aRedirectedURI);
  Update([&](TConfig& config) {
    // Slot 0 serves plain connections and slot 1 TLS ones. An empty target turns the redirect off,
    // and Request then answers 400 for the bare root.
    config.RootRedirectToURI[aHttps ? 1 : 0] = target;
    if (THttpApiServer* kernel = KernelServer(); kernel && !target.empty())
      kernel->AddUrl("/", fPublicPort, aHttps, "+", aRegisterURI);
  });
  const char* s = aHttps ? "s" : "";
  TSQLLog::Add()->Log(sllHTTP, "Redirect http%://localhost:% to http%://localhost:%/%", s,
                      fPublicPort, s, fPublicPort, target);
}

void TSQLHttpServer::SetOnlyJSONRequests(bool value) {
  Update([&](TConfig& config) { config.OnlyJSONRequests = value; });
}

void TSQLHttpServer::SetRedirectServerRootUriForExactCase(bool value) {
  Update([&](TConfig& config) { config.RedirectServerRootUriForExactCase = value; });
}

// Shuts down the REST servers alone; the HTTP server keeps its threads until the destructor runs.
void TSQLHttpServer::Shutdown() {
  std::shared_ptr<const TConfig> config = Config();
  for (const TEntry& e : config->Servers) e.Server->Shutdown();
}

void TSQLHttpServer::HttpThreadStart(TKavThread* Sender) {
  // Made once per thread and before the servers are told, since each of them is handed its
  // address.
  if (!tWorkerThread) tWorkerThread = std::make_unique<TKavThreadIdentity>("THttpServerThread");
  if (Sender)
    // Linux keeps 15 bytes of a thread name: "http<port>/<root>" keeps what
    // tells the threads of two servers apart.
    Sender->SetThreadName(HttpThreadName(BoundPort(), RootsText()));
  std::shared_ptr<const TConfig> config = Config();
  for (const TEntry& e : config->Servers) e.Server->BeginCurrentThread(tWorkerThread.get());
}

void TSQLHttpServer::HttpThreadTerminate(TKavThread* Sender) {
  (void)Sender;
  if (!tWorkerThread) return;  // never announced on this thread
  std::shared_ptr<const TConfig> config = Config();
  for (const TEntry& e : config->Servers) e.Server->EndCurrentThread(tWorkerThread.get());
  // Released last, because the servers were given this pointer in the loop above.
  tWorkerThread.reset();
}

uint32_t TSQLHttpServer::Request(THttpServerRequest& Ctxt) {
  const TConfig* config = &RequestConfig();
  const SockString& url = Ctxt.URL();
  const SockString& method = Ctxt.Method();
  bool ssl = Ctxt.UseSSL();
  // Only a GET of the bare root is answered here; other methods on it carry on to the matching
  // below.
  if ((url.empty() || url == "/") && method == "GET") {
    const RawUTF8& target = config->RootRedirectToURI[ssl ? 1 : 0];
    if (target.empty()) return 400;
    Ctxt.SetOutCustomHeaders("Location: " + target);
    return 307;
  }
  if (method.empty() ||
      (config->OnlyJSONRequests && !StartsWithUpperText(Ctxt.InContentType(), "APPLICATION/JSON")))
    return 400;
  // Answered without looking for a server, so it succeeds for unknown roots too. The names asked
  // for are echoed after cleaning, and the prepared lines follow directly as they bring their own
  // line break.
  if (method == "OPTIONS") {
    RawUTF8 requested =
        SanitizedHeaderList(FindHeaderValue(Ctxt.InHeaders(), "ACCESS-CONTROL-REQUEST-HEADERS: "));
    Ctxt.SetOutCustomHeaders("Access-Control-Allow-Headers: " + requested +
                             config->AccessControlAllowOriginHeader);
    return 200;
  }
  TSQLRestURIParams call;
  call.Init();
  call.LowLevelConnectionID = Ctxt.ConnectionID();
  if (ssl) call.LowLevelFlags.Include(llfSSL);
  RawUTF8 hostPrefix;
  if (!config->Hosts.empty()) {
    std::string_view host = FindHeaderValue(Ctxt.InHeaders(), "HOST: ");
    // Cuts the port off: "localhost:8080" is looked up as "LOCALHOST". Without a colon, find gives
    // npos and the whole value stays.
    host = host.substr(0, host.find(':'));
    RawUTF8 upper = UpperCase(TrimControl(host));
    for (const auto& [name, prefix] : config->Hosts)
      if (name == upper) hostPrefix = prefix;
  }
  // Roots are stored without a leading slash, so the URL is brought to that form. With the prefix
  // "api", "/x" and "x" both become "api/x" and "/" becomes "api"; without a prefix, "/api/x"
  // becomes "api/x".
  if (!hostPrefix.empty()) {
    if (url.empty() || url == "/")
      call.Url = hostPrefix;
    else if (url[0] == '/')
      call.Url = hostPrefix + url;
    else
      call.Url = hostPrefix + "/" + url;
  } else {
    call.Url = !url.empty() && url[0] == '/' ? url.substr(1) : url;
  }
  const TEntry* found = nullptr;
  TRootMatch match = TRootMatch::None;
  // The first match wins. With "api" listed ahead of "api/v2", a request for "api/v2/x" goes to
  // "api", so the longer root has to be listed first.
  for (const TEntry& e : config->Servers) {
    // An entry is reachable only over its own kind of connection; a TLS root asked for in the
    // clear ends in 404.
    if ((e.Security == secSSL) != ssl) continue;
    match = MatchRoot(call.Url, e.Server->Model().Root());
    if (match != TRootMatch::None) {
      found = &e;
      break;
    }
  }
  if (!found) return 404;
  if (match == TRootMatch::CaseDiffers && config->RedirectServerRootUriForExactCase) {
    // An absolute path, so that a browser resolves it from the site's root.
    std::string_view root = found->Server->Model().Root();
    // For the root "Api", the URL "API/x?y" is sent to "/Api/x?y". The tail comes from the client,
    // hence the filtering of line breaks. Status 307 makes the client repeat the same method and
    // body.
    Ctxt.SetOutCustomHeaders("Location: /" + RawUTF8(root) +
                             HeaderSafe(std::string_view(call.Url).substr(root.size())));
    return 307;
  }
  call.Method = method;
  // Looked up now because the next line takes the headers out of the request.
  const bool fromOrigin = !FindHeaderValue(Ctxt.InHeaders(), "ORIGIN: ").empty();
  call.InHead = Ctxt.TakeInHeaders();
  call.InBody = Ctxt.TakeInContent();
  call.RestAccessRights = found->RestAccessRights;
  found->Server->URI(call);

  std::string_view head = call.OutHead;
  // Only a content type that comes first is split off. "Content-Type: text/plain" followed by
  // "ETag: 1" gives the type "text/plain", 14 being the length of the name with its colon and
  // space, and leaves the rest with a leading line break that TrimControl removes below.
  if (StartsWithUpperText(head, "CONTENT-TYPE: ")) {
    size_t eol = head.find_first_of("\r\n");
    std::string_view line = head.substr(0, eol);
    Ctxt.SetOutContentType(RawUTF8(line.substr(14)));
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol);
  } else {
    Ctxt.SetOutContentType(RawUTF8(JSON_CONTENT_TYPE));
  }
  // The answer's headers are built in one string, handed over as they are.
  RawUTF8 headers;
  // The 48 bytes cover a line break, the 22 characters of "Server-InternalState: " and the digits,
  // at most 20 even for a 64-bit number.
  headers.reserve(head.size() + 48 +
                  (fromOrigin ? config->AccessControlAllowOriginHeader.size() : 0));
  headers.append(TrimControl(head));
  // Undoes the host mapping: with the prefix "api", a location "api/x" is sent as "/x". The
  // client's next request gets the prefix added again, so leaving it in would lead to "api/api/x".
  if (!hostPrefix.empty() && (call.OutStatus == 301 || call.OutStatus == 307)) {
    std::string_view location = FindHeaderValue(headers, "LOCATION: ");
    if (location.size() > hostPrefix.size() && location[hostPrefix.size()] == '/' &&
        StartsWithUpperText(location, UpperCase(hostPrefix)))
      headers = "Location: " + RawUTF8(location.substr(hostPrefix.size()));
  }
  // The separator is added only after existing headers, so the block never starts with an empty
  // line.
  if (!headers.empty()) headers += "\r\n";
  headers += "Server-InternalState: ";
  AppendUInt(headers, call.OutInternalState);
  if (fromOrigin) headers += config->AccessControlAllowOriginHeader;
  // With no origin configured, the appended lines end in "Access-Control-Allow-Origin: ", whose
  // last space is trimmed here. The string is copied only when there was something to trim.
  const std::string_view trimmed = TrimControl(headers);
  if (trimmed.size() != headers.size()) headers = RawUTF8(trimmed);
  Ctxt.SetOutCustomHeaders(std::move(headers));
  Ctxt.SetOutContent(std::move(call.OutBody));
  return call.OutStatus;
}

}  // namespace kav
