// THttpServer: the socket HTTP/1.0 and HTTP/1.1 server.
//
// One accept thread hands each new connection to a bounded queue; a pool of
// worker threads (TKavThreadPool) reads requests, runs the handler and writes
// the answers. Between two requests a kept-alive connection is parked in an
// epoll set and costs no thread; a worker picks it up when bytes arrive, or
// it is closed after ServerKeepAliveTimeOut ms. Request heads are read
// without blocking, so a slow client is parked too, until its head deadline.
// A request announcing more than 1 MB of body gets a connection thread
// (THttpServerResp) for the transfer, within MaxGeneratedThreads. Without a
// pool every connection gets its own thread, within the same bound.
//
// Life cycle: construct (binds and listens at once, so Sock().Port() is
// known), configure (OnRequest, RegisterCompress, thread events, limits),
// Start(), and finally Shutdown() or destroy, which stops accepting, wakes
// every blocked transfer, waits for running handlers and joins every thread.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "net/KavHttpServerCore.h"
#include "net/KavHttpSocket.h"
#include "net/KavThreadPool.h"

namespace kav {

class THttpServer;
class TKeepAliveWatcher;
struct TParkList;
struct TParkShard;

// One connection of a THttpServer, with what parking it needs.
class THttpServerConnection : public THttpServerSocket {
 public:
  THttpServerConnection(THttpServer* server, const THttpServerLimits* limits);
  int64_t ConnectionID = 0;

 private:
  friend class THttpServer;
  friend struct TParkShard;
  // Links of the parking list holding the connection (fParkList != nullptr).
  THttpServerConnection* fParkPrev = nullptr;
  THttpServerConnection* fParkNext = nullptr;
  TParkList* fParkList = nullptr;
  TSockClock::time_point fParkDeadline;
  bool fParked = false;
  bool fWatched = false;
  // Set by the keep-alive watcher when the parking deadline passed.
  std::atomic<bool> fExpired{false};
  // Release/acquire pair around the epoll hand-off between workers.
  std::atomic<uint32_t> fHandOff{0};
};

// A thread owning one connection: a raw socket (no pool) or a connection
// handed over by the pool with its head read and its body still to read.
class THttpServerResp : public TKavThread {
 public:
  THttpServerResp(THttpServer* server, int clientSock);
  THttpServerResp(THttpServer* server, std::unique_ptr<THttpServerConnection> conn,
                  TKavThreadPool* pool);
  ~THttpServerResp() override;

 protected:
  void Execute() override;

 private:
  THttpServer* fServer;
  std::unique_ptr<THttpServerConnection> fServerSock;
  TKavThreadPool* fThreadPool;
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

  // Starts the pool, the keep-alive watcher and the accept thread.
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
  // Bound on pool threads plus connection threads (default 100).
  int MaxGeneratedThreads() const noexcept { return fMaxGeneratedThreads; }
  void SetMaxGeneratedThreads(int count);
  // Accepted sockets waiting for a worker (default 4096), and the retry
  // pace when that queue is full (20 ms, 1500 times).
  void SetQueueCapacity(size_t capacity);
  void SetContentionRetry(uint32_t ms, uint32_t count);
  // Bodies above this size get a connection thread (default 1 MB).
  void SetBigBodySize(int64_t bytes);
  // Pool threads plus live connection threads.
  int GeneratedThreadCount() const noexcept;
  // Open connections (serving or parked).
  size_t ConnectionCount() const;
  // Called with a description of errors swallowed on worker threads.
  void SetOnError(std::function<void(const RawUTF8&)> hook);

 protected:
  void Execute() override;
  // Connect notification: adds 1 to ServerConnectionCount.
  virtual void OnConnect();
  // Disconnect notification: does nothing.
  virtual void OnDisconnect();
  // Answers the request just read on ClientSock; raises on send errors.
  virtual void Process(THttpServerSocket& ClientSock, int64_t ConnectionID,
                       TKavThread* ConnectionThread);

 private:
  friend class TKavThreadPoolTHttpServer;
  friend class THttpServerResp;
  friend class TKeepAliveWatcher;

  // Worker side.
  void ServeNewSocket(int sock, TKavThread* thread);
  void ServeConnection(THttpServerConnection* conn, TKavThread* thread);
  void ResumeConnection(THttpServerConnection* conn, TKavThread* thread);
  void GiveBackConnection(THttpServerConnection* conn);
  // Reads the body and answers; false when the connection must close.
  bool ServeRequest(THttpServerConnection& conn, TKavThread* thread);
  void Park(THttpServerConnection* conn, TSockClock::time_point deadline, bool keepAlive);
  void Unpark(THttpServerConnection* conn);
  void ExpireParked();
  void CloseConnection(THttpServerConnection* conn) noexcept;
  // Sends a short answer for a refused request, then closes.
  void RefuseAndClose(THttpServerConnection* conn, uint32_t status) noexcept;
  bool RegisterConnection(THttpServerConnection* conn);
  void UnregisterConnection(THttpServerConnection* conn) noexcept;
  bool TryStartResp(std::unique_ptr<THttpServerResp> resp);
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
  int64_t fBigBodySize = 1048576;
  std::function<void(const RawUTF8&)> fOnError;

  mutable std::mutex fConnectionsLock;
  std::unordered_set<THttpServerConnection*> fConnections;
  // Parked connections, spread over shards to keep the locks cold.
  static constexpr size_t PARK_SHARDS = 16;
  std::unique_ptr<TParkShard[]> fParkShards;
  std::unique_ptr<TKeepAliveWatcher> fWatcher;
  std::atomic<bool> fStopping{false};
  bool fShutdownDone = false;
};

}  // namespace kav
