// THttpApiServer: the HTTP server over a kernel-mode HTTP service provider
// (see KavHttpApi.h). The provider owns the listening side and delivers each
// request to a request queue; this server registers URL prefixes on it, runs
// one thread per server object (the main server and its clones) that takes
// one request at a time, reads its body, calls the handler and sends the
// answer back; static files go out as a file chunk that the provider sends.
//
// Creation fails with ECrtSocket when no provider library can be loaded:
// the bridge (TSQLHttpServer) then serves through the socket server.
//
// Life cycle: create (suspended or not), AddUrl, configure (OnRequest,
// encodings, names, thread events), Clone, Start. Settings that each thread
// reads (encodings, names, events) are applied to the main server and to
// every clone, before Start; provider properties (queue length, limits,
// time-outs, authentication, logging) may be set at any time from one
// thread. Destroying the main server closes the queue, which wakes every
// thread, then frees the clones and joins its own thread.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "core/KavRtti.h"
#include "net/KavHttpApi.h"
#include "net/KavHttpApiBinding.h"
#include "net/KavHttpRequestHead.h"
#include "net/KavHttpServerCore.h"

namespace kav {

KAV_ENUM(THttpApiRequestAuthentication, uint8_t, haBasic, haDigest, haNtlm, haNegotiate,
         haKerberos);
using THttpApiRequestAuthentications = TSet<THttpApiRequestAuthentication>;

enum THttpApiLoggingType : uint8_t { hltW3C, hltIIS, hltNCSA, hltRaw };
enum THttpApiLoggingRollOver : uint8_t { hlrSize, hlrDaily, hlrWeekly, hlrMonthly, hlrHourly };
KAV_ENUM(THttpApiLoggingFlag, uint8_t, hlfLocalTimeRollover, hlfUseUTF8Conversion, hlfLogErrorsOnly,
         hlfLogSuccessOnly);
using THttpApiLoggingFlags = TSet<THttpApiLoggingFlag>;
enum THttpApiLogField : uint8_t {
  hlfDate,
  hlfTime,
  hlfClientIP,
  hlfUserName,
  hlfSiteName,
  hlfComputerName,
  hlfServerIP,
  hlfMethod,
  hlfURIStem,
  hlfURIQuery,
  hlfStatus,
  hlfWIN32Status,
  hlfBytesSent,
  hlfBytesRecv,
  hlfTimeTaken,
  hlfServerPort,
  hlfUserAgent,
  hlfCookie,
  hlfReferer,
  hlfVersion,
  hlfHost,
  hlfSubStatus
};
using THttpApiLogFields = uint32_t;  // bit n for the n-th THttpApiLogField
constexpr THttpApiLogFields HTTP_API_ALL_LOG_FIELDS = 0x3FFFFF;

// Whether the provider serves encrypted connections: its interface binds no
// certificate, so the socket server serves TLS (the bridge picks it for secSSL).
constexpr bool HTTP_API_SERVES_TLS = false;

// The request record of a thread and the room after it for the texts.
constexpr uint32_t HTTP_API_REQUEST_BUFFER_ROOM = 16384;
// The most clones one server keeps.
constexpr int HTTP_API_MAX_CLONES = 256;
// The longest folder LogStart accepts.
constexpr size_t HTTP_API_LOG_FOLDER_MAX = 212;

class THttpApiServer : public THttpServerGeneric {
 public:
  // Loads the provider (api, or the process's one when null), initialises it
  // and creates the request queue (version 2.0: server session, URL group,
  // request queue named QueueName or the session ID in 16 hex digits, bound
  // to the group). The thread starts at once unless CreateSuspended.
  explicit THttpApiServer(bool CreateSuspended, const SockString& QueueName = {},
                          TNotifyThreadEvent OnStart = nullptr, TNotifyThreadEvent OnStop = nullptr,
                          SockString ProcessName = {}, THttpApiBinding* api = nullptr);
  ~THttpApiServer() override;

  // 0 on success, -1 when the server or the prefix is not usable, else the
  // provider's code. With aRegisterURI the prefix is reserved first (for
  // this account, see AddUrlAuthorize; its result is ignored).
  int AddUrl(const SockString& aRoot, const SockString& aPort, bool Https = false,
             const SockString& aDomainName = "*", bool aRegisterURI = false);
  int RemoveUrl(const SockString& aRoot, const SockString& aPort, bool Https = false,
                const SockString& aDomainName = "*");
  // Reserves the prefix for the account running this process (or only
  // deletes an existing reservation); empty text on success, else the error.
  static SockString AddUrlAuthorize(const SockString& aRoot, const SockString& aPort,
                                    bool Https = false, const SockString& aDomainName = "*",
                                    bool OnlyDelete = false, THttpApiBinding* api = nullptr);
  // Adds min(ChildThreadCount, 256) request threads sharing this queue; they
  // copy the handler, encodings, names, events and logging, so set those
  // first. Nothing without a queue, a handler or a positive count.
  void Clone(int ChildThreadCount);

  void Start() override;
  void RegisterCompress(THttpSocketCompress aFunction, int aCompressMinSize = 1024) override;
  void SetServerName(SockString name) override;
  void SetOnHttpThreadTerminate(TNotifyThreadEvent event) override;
  SockString GetAPIVersion() const override;
  const char* ClassName() const noexcept override { return "THttpApiServer"; }

  bool Cloned() const noexcept { return fOwner != nullptr; }
  int Clones() const noexcept { return int(fClones.size()); }
  // The registered prefixes joined by ",".
  SockString RegisteredUrl() const;
  // Version 2.0 only (else 0 / code 1150).
  uint32_t HTTPQueueLength() const;
  void SetHTTPQueueLength(uint32_t value);
  uint32_t MaxBandwidth() const;
  void SetMaxBandwidth(uint32_t value);
  uint32_t MaxConnections() const;
  void SetMaxConnections(uint32_t value);
  void SetTimeOutLimits(uint16_t aEntityBody, uint16_t aDrainEntityBody, uint16_t aRequestQueue,
                        uint16_t aIdleConnection, uint16_t aHeaderWait, uint32_t aMinSendRate);
  void SetAuthenticationSchemes(THttpApiRequestAuthentications schemes,
                                const SockString& DomainName = {}, const SockString& Realm = {});
  THttpApiRequestAuthentications AuthenticationSchemes() const { return fAuthenticationSchemes; }
  void LogStart(const SockString& aLogFolder, THttpApiLoggingType aType = hltW3C,
                const SockString& aSoftwareName = {},
                THttpApiLoggingRollOver aRolloverType = hlrDaily, uint32_t aRolloverSize = 0,
                THttpApiLogFields aLogFields = HTTP_API_ALL_LOG_FIELDS,
                THttpApiLoggingFlags aFlags = {});
  void LogStop();
  bool Logging() const noexcept { return fLogging.load(std::memory_order_acquire); }
  const SockString& LoggingServiceName() const { return fLoggingServiceName; }
  void SetLoggingServiceName(SockString name);
  uint64_t ServerSessionID() const noexcept { return fServerSessionID; }
  uint64_t UrlGroupID() const noexcept { return fUrlGroupID; }
  uint32_t ReceiveBufferSize() const noexcept { return fReceiveBufferSize.load(); }
  void SetReceiveBufferSize(uint32_t value);
  // Bounds on what clients send: header bytes, body as sent and decoded.
  const THttpServerLimits& Limits() const noexcept { return fLimits; }
  void SetLimits(const THttpServerLimits& limits);
  bool ExecuteFinished() const noexcept { return fExecuteFinished.load(); }
  THttpApiBinding& Api() const noexcept { return *fApi; }

 protected:
  // The request loop.
  void Execute() override;

 private:
  struct TRequestThread;  // one thread's buffers and records
  // A clone of owner.
  explicit THttpApiServer(THttpApiServer* owner);
  // Processes one received request; false when the loop must end.
  bool ProcessRequest(TRequestThread& t);
  // Reads the body into `content`; 0, or the status of the error page sent.
  uint32_t ReadBody(TRequestThread& t, SockString& content);
  void SendErrorPage(TRequestThread& t, uint32_t status, const SockString& message,
                     const std::exception* e);
  // Sends the answer prepared in t; returns the provider's code.
  uint32_t Send(TRequestThread& t, uint32_t flags);
  // The "!STATICFILE" answer: the file goes out as a file chunk.
  bool SendStaticFile(TRequestThread& t, const SockString& fileName);
  // Removes the URLs, closes the queue, group and session, frees the clones
  // and ends the provider's server mode (main server only).
  void Release() noexcept;
  void FillLogData(TRequestThread& t, const THttpServerRequest& ctxt, uint16_t status);
  uint64_t UrlGroupForProperties() const;

  THttpApiBinding* fApi;
  THttpApiHandle fReqQueue = nullptr;
  std::vector<std::unique_ptr<THttpApiServer>> fClones;
  THttpApiServer* fOwner = nullptr;
  std::vector<SockString> fRegisteredUnicodeUrl;
  uint64_t fServerSessionID = 0;
  uint64_t fUrlGroupID = 0;
  std::atomic<bool> fExecuteFinished{false};
  std::atomic<bool> fLogging{false};
  SockString fLoggingServiceName;
  THttpApiRequestAuthentications fAuthenticationSchemes;
  std::atomic<uint8_t> fAuthenticationMask{0};  // read by the request threads
  std::atomic<uint32_t> fReceiveBufferSize{1048576};
  THttpServerLimits fLimits;
  bool fInitialized = false;
};

}  // namespace kav
