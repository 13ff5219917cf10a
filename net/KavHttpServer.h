// THttpServer: the socket HTTP/1.0 and HTTP/1.1 server.
//
// One accept thread hands each new connection, round-robin, to a worker of
// the pool (TKavThreadPool). The worker keeps it for its whole life and
// drives it from its own event loop (THttpServerLoop): heads, bodies and
// answers move without waiting, so a slow or silent client costs a handle
// and the bytes it has sent, never a thread; a worker's thread is held only
// while a handler runs. Each phase (head, body, answer, and the wait between
// kept-alive requests) has an inactivity time-out besides its absolute
// deadline. Without a pool every connection gets its own thread
// (THttpServerResp) that waits on its socket, within MaxGeneratedThreads.
//
// Life cycle: construct (binds and listens at once, so Sock().Port() is
// known), configure (OnRequest, RegisterCompress, thread events, limits),
// Start(), and finally Shutdown() or destroy, which stops accepting, waits
// for running handlers, closes every connection and joins every thread.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "net/KavHttpServerCore.h"
#include "net/KavHttpServerLoop.h"
#include "net/KavHttpSocket.h"
#include "net/KavThreadPool.h"
#include "net/KavTls.h"

namespace kav {

class THttpServer;

// A thread owning one raw accepted socket (servers without a pool).
class THttpServerResp : public TKavThread {
 public:
  THttpServerResp(THttpServer* server, int clientSock);
  ~THttpServerResp() override;

 protected:
  void Execute() override;

 private:
  THttpServer* fServer;
  int fClientSock;
};

class THttpServer : public THttpServerGeneric {
 public:
  // aPort: "8080" or "address:port" ("0" lets the kernel choose);
  // ServerThreadPoolCount 0 serves each connection on its own thread.
  THttpServer(const SockString& aPort, TNotifyThreadEvent OnStart = nullptr,
              TNotifyThreadEvent OnStop = nullptr, SockString ProcessName = {},
              int ServerThreadPoolCount = 32);
  ~THttpServer() override;

  // Starts the pool and the accept thread.
  void Start() override;
  // Stops everything and joins every thread; safe to call twice.
  void Shutdown();

  SockString GetAPIVersion() const override;
  const char* ClassName() const noexcept override { return "THttpServer"; }

  uint32_t ServerConnectionCount() const noexcept { return fServerConnectionCount.load(); }
  uint32_t ServerKeepAliveTimeOut() const noexcept { return fServerKeepAliveTimeOut; }
  void SetServerKeepAliveTimeOut(uint32_t ms);
  const SockString& TCPPrefix() const noexcept { return fTCPPrefix; }
  void SetTCPPrefix(SockString prefix);
  uint32_t ThreadPoolContentionCount() const noexcept { return fThreadPoolContentionCount; }
  uint32_t ThreadPoolContentionAbortCount() const noexcept {
    return fThreadPoolContentionAbortCount;
  }
  TCrtSocket& Sock() noexcept { return fSock; }
  // Limits on what clients send (before Start()).
  const THttpServerLimits& Limits() const noexcept { return fLimits; }
  void SetLimits(const THttpServerLimits& limits);
  // Bound on connection threads of a server without a pool (default 100).
  int MaxGeneratedThreads() const noexcept { return fMaxGeneratedThreads; }
  void SetMaxGeneratedThreads(int count);
  // Accepted sockets waiting for a worker (default 4096, spread over the
  // workers), and the retry pace when every worker's share is full (20 ms,
  // 1500 times).
  void SetQueueCapacity(size_t capacity);
  void SetContentionRetry(uint32_t ms, uint32_t count);
  // Pool threads, or live connection threads without a pool.
  int GeneratedThreadCount() const noexcept;
  // Open connections (serving, waiting for a request, or being refused).
  size_t ConnectionCount() const noexcept;
  // Called with a description of errors swallowed on worker threads.
  void SetOnError(std::function<void(const RawUTF8&)> hook);
  // Serves every connection over TLS with this certificate and key (before
  // Start()). Raises ECrtSocket when they cannot be loaded.
  void SetHttps(const THttpsFiles& files);
  bool Https() const noexcept { return fTls != nullptr; }

  // The short answer for a request refused by the transport (408, 413...).
  static SockString RefusalAnswer(uint32_t status);

 protected:
  void Execute() override;
  // Connect notification: adds 1 to ServerConnectionCount.
  virtual void OnConnect();
  // Disconnect notification: does nothing.
  virtual void OnDisconnect();
  // Runs the handler for the request just read on ClientSock and queues the
  // answer on it (sent by the caller, see TCrtSocket::SockSendPending).
  virtual void Process(THttpServerSocket& ClientSock, int64_t ConnectionID,
                       TKavThread* ConnectionThread);

 private:
  friend class THttpServerResp;
  friend class THttpServerLoop;

  // Runs Process; false when the connection must close.
  bool ServeRequest(THttpServerConnection& conn, TKavThread* thread);
  // Adds the counters of a sent answer to those of the listening socket.
  void AnswerSent(TCrtSocket& conn) noexcept;
  void CloseConnection(THttpServerConnection* conn) noexcept;
  // Blocking refusal for connection threads: the short answer, then the
  // rest of the upload read and dropped for a moment.
  void RefuseAndClose(THttpServerConnection* conn, uint32_t status) noexcept;
  // Sets the accepted connection up (socket, peer, encryption); raises on failure.
  void InitConnection(THttpServerConnection& conn, int sock);
  bool RegisterConnection(THttpServerConnection* conn);
  void UnregisterConnection(THttpServerConnection* conn) noexcept;
  void ReapResps();
  void ReportError(const RawUTF8& what) noexcept;
  SockString ErrorPage(uint32_t status, const SockString& errorText) const;

  std::mutex fProcessCS;  // fResps
  std::list<std::unique_ptr<THttpServerResp>> fResps;
  std::atomic<int> fRespCount{0};
  std::atomic<uint32_t> fThreadPoolContentionCount{0};
  std::atomic<uint32_t> fThreadPoolContentionAbortCount{0};
  std::unique_ptr<TKavThreadPoolTHttpServer> fThreadPool;
  std::atomic<uint32_t> fServerConnectionCount{0};
  uint32_t fServerKeepAliveTimeOut = 3000;
  SockString fTCPPrefix;
  TCrtSocket fSock;
  THttpServerLimits fLimits;
  int fPoolCount;
  int fMaxGeneratedThreads = 100;
  size_t fQueueCapacity = 4096;
  uint32_t fContentionRetryMS = 20;
  uint32_t fContentionRetryCount = 1500;
  std::function<void(const RawUTF8&)> fOnError;
  std::unique_ptr<TTlsContext> fTls;

  // Connections of the workers' loops.
  std::atomic<size_t> fConnectionCount{0};
  // Connections of connection threads, woken up by Shutdown.
  mutable std::mutex fConnectionsLock;
  std::unordered_set<THttpServerConnection*> fConnections;
  std::atomic<bool> fStopping{false};
  bool fShutdownDone = false;
};

}  // namespace kav
