/*
 * Serves HTTP requests through the provider library: a main server owns the request queue, and its
 * clones receive from that same queue on their own threads. Execute() receives each request into
 * the thread's TRequestThread; ProcessRequest() then reads and decodes the body, calls the handler
 * and sends the answer. The response, header, chunk and log records hold pointers to texts stored
 * elsewhere, so those texts must stay unchanged until Send() returns. Shutdown relies on order:
 * the loops are told to end, the queue is closed to wake them, and the threads are waited for.
 */
#include "net/KavHttpApiServer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "compress/KavHttpCodecs.h"
#include "log/KavLog.h"
#include "net/KavHttpApiMapping.h"
#include "net/KavHttpText.h"

namespace kav {

namespace {

// A configured receive size below this is ignored by ReadBody(), which then asks for the whole
// rest at once.
constexpr uint32_t BODY_CHUNK_MIN = 1024;
// Largest memory chunk handed to the provider at once.
constexpr size_t MEMORY_CHUNK_MAX = 1u << 30;

// Sixteen digits with leading zeros, filled from the right: 0x1A gives "000000000000001A".
RawUTF8 Hex16(uint64_t value) {
  static const char hex[] = "0123456789ABCDEF";
  RawUTF8 text(16, '0');
  for (int i = 15; i >= 0; i--, value >>= 4) text[size_t(i)] = hex[value & 15];
  return text;
}

// The reservation's trustee: the account running this process, so that no
// other local account can serve (and so take over) the reserved prefix.
RawUTF8 OwnAccountSecurityDescriptor() {
  return "D:(A;;GA;;;UID-" + std::to_string(::geteuid()) + ")";
}

// Accepts a number that fills the whole trimmed text: " 42 " gives 42, while "42, 42", "+42", an
// empty text or a value beyond 64 bits give false. `value` may have been changed even then, so
// callers must look at the result first.
bool ParseContentLength(std::string_view text, uint64_t& value) {
  text = TrimSpaces(text);
  if (text.empty()) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = uint64_t(c - '0');
    if (value > (~uint64_t(0) - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// Stores a pointer and a length without copying, so `value` must outlive the record. Texts over
// 65535 bytes are cut, because the length field has 16 bits.
void Text(uint16_t& length, const char*& text, std::string_view value) {
  length = uint16_t(value.size() > 0xFFFF ? 0xFFFF : value.size());
  text = value.data();
}

// The raw URL of a request (path and query as sent).
std::string_view RawUrl(const THttpApiRequest& r) {
  return r.pRawUrl ? std::string_view(r.pRawUrl, r.RawUrlLength) : std::string_view();
}

struct TFileCloser {
  int fd;
  ~TFileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// One thread's buffers and records, reused for every request.
struct THttpApiServer::TRequestThread {
  // Made of 64-bit words so that the request record laid over its start is suitably aligned.
  std::vector<uint64_t> Buffer;  // the request record, then room for its texts
  uint64_t RequestId = 0;
  THttpApiResponse Response{};
  THttpApiAnswerHeaders Headers;
  std::vector<THttpApiDataChunk> Chunks;
  THttpApiLogFieldsData LogData{};
  // Reason, ClientIp, Encoding and ErrorBody are members rather than locals because the response
  // and log records point at them until the send is done.
  SockString Reason;
  SockString ClientIp;
  SockString Encoding;
  SockString ErrorBody;
  const SockString XPoweredBy = SockString("X-Powered-By: ") + XPOWEREDVALUE;

  TRequestThread() { Resize(sizeof(THttpApiRequest) + HTTP_API_REQUEST_BUFFER_ROOM); }
  // Rounds up to whole words, so 1001 bytes become 126 words or 1008 bytes. It wipes the old
  // content and may move the buffer: references from Request() and pointers into the record are
  // invalid afterwards.
  void Resize(size_t bytes) { Buffer.assign((bytes + 7) / 8, 0); }
  uint32_t Size() const { return uint32_t(Buffer.size() * 8); }
  THttpApiRequest& Request() { return *reinterpret_cast<THttpApiRequest*>(Buffer.data()); }
  // Clears the answer and sets its status line.
  void StartAnswer(uint32_t status) {
    Response = THttpApiResponse{};
    THttpApiRequest& r = Request();
    // A zero major version means the request record carries none, and the answer then uses
    // HTTP/1.1.
    Response.Version = r.Version.Major ? r.Version : THttpApiVersion{1, 1};
    Response.StatusCode = uint16_t(status);
    Reason = StatusReasonPhrase(status);
    Response.pReason = Reason.c_str();
    Response.ReasonLength = uint16_t(Reason.size());
    // Dropping headers and chunks here lets an error page replace a half-built answer without
    // sending parts of it. The log record is left alone, since its owner fields are filled
    // separately.
    Headers.Clear();
    Chunks.clear();
  }
  void AddMemoryChunks(const SockString& body) {
    // BufferLength is a 32-bit field, so large bodies are split: 2.5 GiB become chunks of 1, 1 and
    // 0.5 GiB. An empty body adds no chunk. The chunks point into `body`, which must stay alive
    // until the send.
    for (size_t p = 0; p < body.size(); p += MEMORY_CHUNK_MAX) {
      THttpApiDataChunk c{};
      c.DataChunkType = hdcFromMemory;
      c.pBuffer = body.data() + p;
      c.BufferLength = uint32_t(std::min(MEMORY_CHUNK_MAX, body.size() - p));
      Chunks.push_back(c);
    }
  }
};

// ------------------------------------------------------------ life cycle

THttpApiServer::THttpApiServer(bool CreateSuspended, const SockString& QueueName,
                               TNotifyThreadEvent OnStart, TNotifyThreadEvent OnStop,
                               SockString ProcessName, THttpApiBinding* api)
    : THttpServerGeneric(std::move(OnStart), std::move(OnStop), std::move(ProcessName)),
      fApi(api ? api : &HttpApi()) {
  SetThreadName("kav-httpapi");
  THttpApiVersion version = fApi->Version();
  try {
    // Each step needs the handle made by the one before: session, URL group, queue, then the
    // binding that ties the group to the queue. Version 1.0 has a single queue handle instead.
    fApi->Check(hInitialize, fApi->Initialize(version, HTTP_INITIALIZE_SERVER, nullptr));
    fInitialized = true;
    if (!fApi->HasAPI2()) {
      fApi->Check(hCreateHttpHandle, fApi->CreateHttpHandle(&fReqQueue, 0));
    } else {
      fApi->Check(hCreateServerSession, fApi->CreateServerSession(version, &fServerSessionID, 0));
      fApi->Check(hCreateUrlGroup, fApi->CreateUrlGroup(fServerSessionID, &fUrlGroupID, 0));
      // The session id serves as the name when the caller gives none.
      SockString name = QueueName.empty() ? Hex16(fServerSessionID) : QueueName;
      fApi->Check(hCreateRequestQueue,
                  fApi->CreateRequestQueue(version, name.c_str(), nullptr, 0, &fReqQueue));
      THttpApiBindingInfo binding{1, fReqQueue};
      fApi->Check(hSetUrlGroupProperty,
                  fApi->SetUrlGroupProperty(fUrlGroupID, hpBinding, &binding, sizeof binding));
    }
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so whatever was opened
    // so far has to be given back here.
    Release();
    throw;
  }
  if (!CreateSuspended) Start();
}

THttpApiServer::THttpApiServer(THttpApiServer* owner)
    : THttpServerGeneric(owner->fOnHttpThreadStart, owner->OnTerminate(), owner->fProcessName),
      fApi(owner->fApi),
      fReqQueue(owner->fReqQueue),
      fOwner(owner),
      fLoggingServiceName(owner->fLoggingServiceName),
      fReceiveBufferSize(owner->ReceiveBufferSize()),
      fLimits(owner->fLimits) {
  // The clone shares the owner's queue handle but does not own it. The settings are copied at this
  // moment; later changes reach it through the owner's setters, which forward to fClones. URL
  // list, group, session and authentication mask are looked up in fOwner when needed.
  SetThreadName("kav-httpapi");
  fOnRequest = owner->fOnRequest;
  fCompress = owner->fCompress;
  fCompressAcceptEncoding = owner->fCompressAcceptEncoding;
  fServerName = owner->fServerName;
  fLogging.store(owner->Logging());
}

THttpApiServer::~THttpApiServer() {
  // The order matters. The flag is set first, so a loop woken by the closing queue sees it and
  // leaves. Waiting before Release() would hang while the thread is blocked in a receive.
  Terminate();
  Release();
  WaitFor();
}

void THttpApiServer::Release() noexcept {
  // The owner closes the shared queue before it destroys its clones, so a clone waiting in a
  // receive is woken by then.
  if (fOwner) return;  // a clone never touches the queue
  if (fReqQueue) {
    // Closing the queue fails every pending receive, which ends the loops.
    if (fApi->HasAPI2()) {
      // The prefixes are removed and the group closed before the queue, so no new requests are
      // routed to a queue that is going away.
      if (fUrlGroupID) {
        fApi->RemoveUrlFromUrlGroup(fUrlGroupID, nullptr, HTTP_URL_FLAG_REMOVE_ALL);
        fApi->CloseUrlGroup(fUrlGroupID);
        fUrlGroupID = 0;
      }
      fApi->CloseHandle(fReqQueue);
    } else {
      for (const SockString& url : fRegisteredUnicodeUrl) fApi->RemoveUrl(fReqQueue, url.c_str());
      fApi->CloseHandle(fReqQueue);
    }
    fRegisteredUnicodeUrl.clear();
    fReqQueue = nullptr;
  } else if (fUrlGroupID) {
    fApi->CloseUrlGroup(fUrlGroupID);
    fUrlGroupID = 0;
  }
  if (fServerSessionID) {
    fApi->CloseServerSession(fServerSessionID);
    fServerSessionID = 0;
  }
  // Must come after the queue is closed, since each clone's destructor waits for its loop to end,
  // and before the provider is terminated, which the clones' threads still use.
  fClones.clear();  // each waits for its thread
  // Set once Initialize succeeded, so every Terminate matches one successful Initialize. Handles
  // are reset as they are released, which makes a repeated call skip them.
  if (fInitialized) {
    fApi->Terminate(HTTP_INITIALIZE_SERVER, nullptr);
    fInitialized = false;
  }
}

void THttpApiServer::Start() {
  if (Started()) return;
  // Marked before any thread starts, so that settings guarded by CheckNotServing() are closed to
  // changes by the time requests are handled.
  MarkServing();
  // The codecs refuse bodies decoding past this bound before allocating them.
  if (!fCompress.empty() && HttpCodecMaxDecodedSize() > fLimits.MaxDecodedBytes)
    SetHttpCodecMaxDecodedSize(size_t(fLimits.MaxDecodedBytes));
  TKavThread::Start();
  for (auto& clone : fClones) clone->Start();
}

void THttpApiServer::Clone(int ChildThreadCount) {
  // The queue and the handler must be set beforehand, because a clone copies both when it is
  // built. Clones cannot have clones of their own.
  if (!fReqQueue || !fOnRequest || ChildThreadCount <= 0 || fOwner) return;
  // The bound covers clones from earlier calls too. If the maximum were 256 and 250 existed,
  // asking for 10 would add 6; the excess is dropped silently.
  int room = HTTP_API_MAX_CLONES - int(fClones.size());
  for (int i = 0; i < ChildThreadCount && i < room; i++) {
    fClones.push_back(std::unique_ptr<THttpApiServer>(new THttpApiServer(this)));
    // A clone starts with its main server, or at once when that one serves.
    if (Started()) fClones.back()->Start();
  }
}

// ----------------------------------------------------------------- URLs

int THttpApiServer::AddUrl(const SockString& aRoot, const SockString& aPort, bool Https,
                           const SockString& aDomainName, bool aRegisterURI) {
  // The result is 0 on success, -1 when nothing was tried (no queue, a clone, or an empty domain),
  // and otherwise the provider's error code.
  if (!fReqQueue || fOwner) return -1;
  SockString prefix = HttpApiUrlPrefix(aRoot, aPort, Https, aDomainName);
  if (prefix.empty()) return -1;
  // The reservation's result text is not used; the registration below is tried in either case and
  // its code decides the outcome.
  if (aRegisterURI) AddUrlAuthorize(aRoot, aPort, Https, aDomainName, false, fApi);
  uint32_t code = fApi->HasAPI2() ? fApi->AddUrlToUrlGroup(fUrlGroupID, prefix.c_str(), 0, 0)
                                  : fApi->AddUrl(fReqQueue, prefix.c_str(), nullptr);
  if (code != HTTPAPI_NO_ERROR) return int(code);
  // Remembered once the provider has accepted it. RemoveUrl() searches this list, and on version
  // 1.0 Release() removes the prefixes one by one from it.
  fRegisteredUnicodeUrl.push_back(std::move(prefix));
  return 0;
}

int THttpApiServer::RemoveUrl(const SockString& aRoot, const SockString& aPort, bool Https,
                              const SockString& aDomainName) {
  if (!fReqQueue || fOwner) return -1;
  SockString prefix = HttpApiUrlPrefix(aRoot, aPort, Https, aDomainName);
  if (prefix.empty()) return -1;
  // The comparison uses the normalized prefix, so a URL added with root "app" is also found with
  // root "/app/". One that was not added through this server gives -1 without asking the provider.
  auto it = std::find(fRegisteredUnicodeUrl.begin(), fRegisteredUnicodeUrl.end(), prefix);
  if (it == fRegisteredUnicodeUrl.end()) return -1;
  uint32_t code = fApi->HasAPI2() ? fApi->RemoveUrlFromUrlGroup(fUrlGroupID, prefix.c_str(), 0)
                                  : fApi->RemoveUrl(fReqQueue, prefix.c_str());
  if (code != HTTPAPI_NO_ERROR) return int(code);
  fRegisteredUnicodeUrl.erase(it);
  return 0;
}

SockString THttpApiServer::AddUrlAuthorize(const SockString& aRoot, const SockString& aPort,
                                           bool Https, const SockString& aDomainName,
                                           bool OnlyDelete, THttpApiBinding* api) {
  // Nothing derived from std::exception leaves this method: an empty text means success, and a
  // failure comes back as its message.
  try {
    THttpApiBinding& a = api ? *api : HttpApi();
    SockString prefix = HttpApiUrlPrefix(aRoot, aPort, Https, aDomainName);
    if (prefix.empty()) return "Invalid parameters";
    a.Check(hInitialize, a.Initialize(a.Version(), HTTP_INITIALIZE_CONFIG, nullptr));
    uint32_t code;
    {
      struct TConfigMode {
        // Ends the configuration mode on every way out of the block, including an exception, so
        // the Initialize above stays paired.
        THttpApiBinding& api;
        ~TConfigMode() { api.Terminate(HTTP_INITIALIZE_CONFIG, nullptr); }
      } configMode{a};
      THttpApiServiceConfigUrlAcl acl{prefix.c_str(), nullptr};
      // The old reservation is deleted first so that the new one can replace it. This code counts
      // just for OnlyDelete; otherwise the result of setting the reservation overwrites it, and a
      // prefix that had none is no error.
      code = a.DeleteServiceConfiguration(nullptr, hscUrlAclInfo, &acl, sizeof acl, nullptr);
      if (!OnlyDelete) {
        SockString descriptor = OwnAccountSecurityDescriptor();
        acl.pStringSecurityDescriptor = descriptor.c_str();
        code = a.SetServiceConfiguration(nullptr, hscUrlAclInfo, &acl, sizeof acl, nullptr);
      }
    }
    // An existing reservation is accepted as success, since the prefix is reserved either way.
    if (code != HTTPAPI_NO_ERROR && code != HTTPAPI_ERROR_ALREADY_EXISTS)
      throw a.Error(hSetServiceConfiguration, code);
    return {};
  } catch (const std::exception& e) {
    return e.what();
  }
}

SockString THttpApiServer::RegisteredUrl() const {
  // A clone registers no URLs itself, so it reports its owner's list.
  const auto& urls = fOwner ? fOwner->fRegisteredUnicodeUrl : fRegisteredUnicodeUrl;
  SockString joined;
  for (const SockString& url : urls) {
    if (!joined.empty()) joined += ',';
    joined += url;
  }
  return joined;
}

// ------------------------------------------------------------- settings

void THttpApiServer::RegisterCompress(THttpSocketCompress aFunction, int aCompressMinSize) {
  // The clones keep their own copies of these settings, so the change is made here and then
  // repeated on each of them. The setters below follow the same pattern.
  THttpServerGeneric::RegisterCompress(aFunction, aCompressMinSize);
  for (auto& clone : fClones) clone->RegisterCompress(aFunction, aCompressMinSize);
}

void THttpApiServer::SetServerName(SockString name) {
  THttpServerGeneric::SetServerName(name);
  for (auto& clone : fClones) clone->SetServerName(name);
}

void THttpApiServer::SetOnHttpThreadTerminate(TNotifyThreadEvent event) {
  THttpServerGeneric::SetOnHttpThreadTerminate(event);
  for (auto& clone : fClones) clone->SetOnHttpThreadTerminate(event);
}

void THttpApiServer::SetLoggingServiceName(SockString name) {
  // Log records point at this text without copying it, so it must not be replaced while requests
  // are being served.
  CheckNotServing("LoggingServiceName");
  fLoggingServiceName = name;
  for (auto& clone : fClones) clone->SetLoggingServiceName(name);
}

void THttpApiServer::SetReceiveBufferSize(uint32_t value) {
  // Atomic, and read again before each receive step in ReadBody(), so a change while serving takes
  // effect in the middle of a body.
  fReceiveBufferSize.store(value);
  for (auto& clone : fClones) clone->SetReceiveBufferSize(value);
}

void THttpApiServer::SetLimits(const THttpServerLimits& limits) {
  // Execute() works out its header bound once when the thread starts, and Start() hands the
  // decoding bound to the codecs, so a change after that would be applied only in part.
  CheckNotServing("Limits");
  fLimits = limits;
  for (auto& clone : fClones) clone->SetLimits(limits);
}

SockString THttpApiServer::GetAPIVersion() const { return fApi->APIVersion(); }

uint64_t THttpApiServer::UrlGroupForProperties() const {
  // A clone has no URL group of its own; the properties belong to the owner's group.
  return fOwner ? fOwner->fUrlGroupID : fUrlGroupID;
}

uint32_t THttpApiServer::HTTPQueueLength() const {
  // Here 0 can also mean that the value is not known: version 1.0, a closed queue or a failed
  // query.
  if (!fApi->HasAPI2() || !fReqQueue) return 0;
  uint32_t value = 0, length = 0;
  if (fApi->QueryRequestQueueProperty(fReqQueue, hpQueueLength, &value, sizeof value, 0, &length,
                                      nullptr) != HTTPAPI_NO_ERROR)
    return 0;
  return value;
}

void THttpApiServer::SetHTTPQueueLength(uint32_t value) {
  fApi->CheckAPI2(hSetRequestQueueProperty);
  fApi->Check(
      hSetRequestQueueProperty,
      fApi->SetRequestQueueProperty(fReqQueue, hpQueueLength, &value, sizeof value, 0, nullptr));
}

uint32_t THttpApiServer::MaxBandwidth() const {
  uint64_t group = UrlGroupForProperties();
  if (!fApi->HasAPI2() || !group) return 0;
  // The record says which limit is wanted before the query; the provider fills in the value. As
  // with the queue length, 0 also stands for a failed or impossible query.
  THttpApiQosSetting qos{1, hqBandwidth, 0};
  uint32_t length = 0;
  if (fApi->QueryUrlGroupProperty(group, hpQos, &qos, sizeof qos, &length) != HTTPAPI_NO_ERROR)
    return 0;
  return qos.Limit;
}

void THttpApiServer::SetMaxBandwidth(uint32_t value) {
  fApi->CheckAPI2(hSetServerSessionProperty);
  // Small limits are raised to 1024, so 500 becomes 1024; 0 is passed on unchanged.
  if (value != 0 && value < 1024) value = 1024;
  THttpApiQosSetting qos{1, hqBandwidth, value};
  uint64_t session = fOwner ? fOwner->fServerSessionID : fServerSessionID;
  // Applied to the session first and then to the group. If the second call fails, the session
  // keeps the new value while MaxBandwidth(), which reads the group, still shows the old one.
  fApi->Check(hSetServerSessionProperty,
              fApi->SetServerSessionProperty(session, hpQos, &qos, sizeof qos));
  fApi->Check(hSetUrlGroupProperty,
              fApi->SetUrlGroupProperty(UrlGroupForProperties(), hpQos, &qos, sizeof qos));
}

uint32_t THttpApiServer::MaxConnections() const {
  uint64_t group = UrlGroupForProperties();
  if (!fApi->HasAPI2() || !group) return 0;
  THttpApiQosSetting qos{1, hqConnection, 0};
  uint32_t length = 0;
  if (fApi->QueryUrlGroupProperty(group, hpQos, &qos, sizeof qos, &length) != HTTPAPI_NO_ERROR)
    return 0;
  return qos.Limit;
}

void THttpApiServer::SetMaxConnections(uint32_t value) {
  fApi->CheckAPI2(hSetUrlGroupProperty);
  THttpApiQosSetting qos{1, hqConnection, value};
  fApi->Check(hSetUrlGroupProperty,
              fApi->SetUrlGroupProperty(UrlGroupForProperties(), hpQos, &qos, sizeof qos));
}

void THttpApiServer::SetTimeOutLimits(uint16_t aEntityBody, uint16_t aDrainEntityBody,
                                      uint16_t aRequestQueue, uint16_t aIdleConnection,
                                      uint16_t aHeaderWait, uint32_t aMinSendRate) {
  // On a clone the call does nothing and raises nothing; the timeouts are set through the main
  // server.
  if (fOwner) return;
  fApi->CheckAPI2(hSetUrlGroupProperty);
  // All six values travel in one record, so each call has to give the full set and not just the
  // one to change.
  THttpApiTimeoutLimitInfo info{
      1, aEntityBody, aDrainEntityBody, aRequestQueue, aIdleConnection, aHeaderWait, aMinSendRate};
  fApi->Check(hSetUrlGroupProperty,
              fApi->SetUrlGroupProperty(fUrlGroupID, hpTimeouts, &info, sizeof info));
}

void THttpApiServer::SetAuthenticationSchemes(THttpApiRequestAuthentications schemes,
                                              const SockString& DomainName,
                                              const SockString& Realm) {
  if (fOwner) return;
  fApi->CheckAPI2(hSetUrlGroupProperty);
  static const uint32_t bits[] = {HTTP_AUTH_ENABLE_BASIC, HTTP_AUTH_ENABLE_DIGEST,
                                  HTTP_AUTH_ENABLE_NTLM, HTTP_AUTH_ENABLE_NEGOTIATE,
                                  HTTP_AUTH_ENABLE_KERBEROS};
  THttpApiServerAuthenticationInfo info{};
  info.Present = 1;
  // The enumeration value is used as index into `bits`, so the table must keep the order of
  // haBasic to haKerberos. Basic and Kerberos together combine the first and last entries.
  for (int i = haBasic; i <= haKerberos; i++)
    if (schemes.Contains(THttpApiRequestAuthentication(i))) info.AuthSchemes |= bits[i];
  info.ReceiveMutualAuth = 1;
  info.BasicRealm = Realm.c_str();
  info.DigestDomainName = DomainName.c_str();
  info.DigestRealm = Realm.c_str();
  fApi->Check(hSetUrlGroupProperty,
              fApi->SetUrlGroupProperty(fUrlGroupID, hpAuthentication, &info, sizeof info));
  fAuthenticationSchemes = schemes;
  // Published after the provider has accepted the schemes. ProcessRequest() reads this mask,
  // atomically because requests may be running, and ignores authentication results while it is 0.
  fAuthenticationMask.store(uint8_t(schemes.Bits()));
  for (auto& clone : fClones) clone->fAuthenticationMask.store(uint8_t(schemes.Bits()));
}

void THttpApiServer::LogStart(const SockString& aLogFolder, THttpApiLoggingType aType,
                              const SockString& aSoftwareName,
                              THttpApiLoggingRollOver aRolloverType, uint32_t aRolloverSize,
                              THttpApiLogFields aLogFields, THttpApiLoggingFlags aFlags) {
  if (fOwner) return;
  fApi->CheckAPI2(hSetUrlGroupProperty);
  // Logging is turned off before the checks, so a call that fails below leaves it off even if it
  // was running before.
  LogStop();
  if (aLogFolder.empty()) throw EHttpApiServer("LogStart(aLogFolder=\"\")");
  if (aLogFolder.size() > HTTP_API_LOG_FOLDER_MAX)
    throw EHttpApiServer("aLogFolder is too long for LogStart(" + aLogFolder + ")");
  THttpApiLoggingInfo info{};
  info.Present = 1;
  info.LoggingFlags = uint32_t(aFlags.Bits());
  info.SoftwareName = aSoftwareName.c_str();
  info.DirectoryName = aLogFolder.c_str();
  info.Format = aType;
  // The NCSA type always gets the full field set; aLogFields has no effect for it.
  info.Fields = aType == hltNCSA ? HTTP_API_ALL_LOG_FIELDS : aLogFields;
  info.RolloverType = aRolloverType;
  // For the other rollover types the size stays 0 and the argument is ignored.
  if (aRolloverType == hlrSize) info.RolloverSize = aRolloverSize;
  fApi->Check(hSetUrlGroupProperty,
              fApi->SetUrlGroupProperty(fUrlGroupID, hpLogging, &info, sizeof info));
  // Set last, so no thread passes log records before the provider has its logging settings.
  fLogging.store(true);
  for (auto& clone : fClones) clone->fLogging.store(true);
}

void THttpApiServer::LogStop() {
  // Only the flag changes: Send() stops passing log records, while the provider keeps its logging
  // property.
  fLogging.store(false);
  for (auto& clone : fClones) clone->fLogging.store(false);
}

// --------------------------------------------------------- request loop

void THttpApiServer::Execute() {
  try {
    // An exception from the start event is logged and the thread goes on to serve.
    NotifyThreadStart(this);
  } catch (const std::exception& e) {
    TSQLLog::Add()->Log(sllError, "%: thread start event raised % %", ClassName(),
                        ExceptionClassName(e), e.what());
  }
  TRequestThread t;
  // Headers beyond this bound are answered 431 without being received.
  const size_t bufferMax =
      sizeof(THttpApiRequest) + HTTP_API_REQUEST_BUFFER_ROOM + fLimits.MaxHeaderBytes;
  // Zero asks for the next waiting request. Another value names a request whose headers did not
  // fit, to be fetched again into a larger buffer.
  uint64_t requestId = 0;
  while (!Terminated()) {
    std::memset(&t.Request(), 0, sizeof(THttpApiRequest));
    uint32_t bytes = 0;
    uint32_t code =
        fApi->ReceiveHttpRequest(fReqQueue, requestId, 0, &t.Request(), t.Size(), &bytes, nullptr);
    // Tested before the code is looked at, since closing the queue during shutdown also makes the
    // receive return.
    if (Terminated()) break;
    if (code == HTTPAPI_ERROR_MORE_DATA) {
      requestId = t.Request().RequestId;
      // A needed size that already fits would repeat the same fetch forever, so it is refused with
      // 400; one above the bound gets 431. In both cases the id goes back to 0 and the loop moves
      // on.
      if (bytes <= t.Size() || bytes > bufferMax) {
        // Too large, or a provider that cannot say how large: refuse it.
        t.RequestId = requestId;
        // The record still points at texts of the previous request, so it is emptied before the
        // error page is sent with it.
        t.LogData = THttpApiLogFieldsData{};
        SendErrorPage(t, bytes > bufferMax ? 431 : 400, "Request header too large", nullptr);
        requestId = 0;
        continue;
      }
      // The id is kept, so the next round fetches this same request. The buffer stays at its new
      // size for later requests.
      t.Resize(bytes);
      continue;
    }
    if (code == HTTPAPI_ERROR_CONNECTION_INVALID) {
      // When fetching by id, just that request is lost and the loop returns to waiting. Without an
      // id there is no request to skip, so the loop ends.
      if (requestId == 0) break;
      requestId = 0;
      continue;
    }
    if (code != HTTPAPI_NO_ERROR) break;
    t.RequestId = t.Request().RequestId;
    bool goOn = ProcessRequest(t);
    requestId = 0;
    if (!goOn) break;
  }
  fExecuteFinished.store(true);
}

uint32_t THttpApiServer::ReadBody(TRequestThread& t, SockString& content) {
  const THttpApiRequest& request = t.Request();
  // Returns 0 when processing may go on, with or without a body. Any other result is the status of
  // an error page already sent, and the caller must not answer again.
  if (!(request.Flags & HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS)) return 0;
  uint64_t length = 0;
  std::string_view lengthText = HttpApiKnownHeader(request, HTTP_REQUEST_HEADER_CONTENT_LENGTH);
  if (!ParseContentLength(lengthText, length) || length == 0) {
    // A body without a length (chunked) is not read: the handler sees none.
    TSQLLog::Add()->Log(sllWarning, "%: body without Content-Length not read for %", ClassName(),
                        RawUrl(request));
    return 0;
  }
  // Checked before the buffer is allocated, so the announced length cannot request more memory
  // than the limit.
  if (length > fLimits.MaxBodyBytes) {
    SendErrorPage(t, 413, "Request body too large", nullptr);
    return 413;
  }
  content.resize(size_t(length));
  uint64_t got = 0;
  // Version 2.0 can fill the whole piece in one call; on 1.0 a call may bring less, and the loop
  // carries on from `got`.
  uint32_t flags = fApi->HasAPI2() ? HTTP_RECEIVE_REQUEST_ENTITY_BODY_FLAG_FILL_BUFFER : 0;
  while (got < length) {
    uint64_t rest = length - got;
    uint32_t ask = rest > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(rest);
    uint32_t chunk = ReceiveBufferSize();
    // With 5000 bytes to read and a size of 2048, the loop asks for 2048, 2048 and then 904. A
    // size of 0 asks for all 5000 at once.
    if (chunk >= BODY_CHUNK_MIN && chunk < rest) ask = chunk;
    uint32_t bytes = 0;
    uint32_t code = fApi->ReceiveRequestEntityBody(fReqQueue, t.RequestId, flags,
                                                   content.data() + got, ask, &bytes, nullptr);
    // Capped at what was asked, so a larger count cannot move the write position past the end of
    // `content`. The count is added before the code is tested, because the end-of-data result may
    // come with bytes.
    got += bytes < ask ? bytes : ask;
    if (code == HTTPAPI_ERROR_HANDLE_EOF) break;
    if (code != HTTPAPI_NO_ERROR) {
      content.clear();
      SendErrorPage(t, 406, fApi->ErrorText(code), nullptr);
      return 406;
    }
    if (bytes == 0) break;  // nothing more will come
  }
  // A body that ended early is passed on with the length really received, without the zero bytes
  // that resize() put behind it.
  content.resize(size_t(got));
  return 0;
}

void THttpApiServer::FillLogData(TRequestThread& t, const THttpServerRequest& ctxt,
                                 uint16_t status) {
  // Runs after the handler, when method, URL and user are final. The record points into `ctxt` and
  // `t`, so both must stay alive and unchanged until the answer is sent.
  const THttpApiRequest& r = t.Request();
  THttpApiLogFieldsData& d = t.LogData;
  d = THttpApiLogFieldsData{};
  std::string_view url = ctxt.URL();
  // The stem is the part before the query: "/a/b?x=1" is logged as "/a/b", and a URL without "?"
  // is kept whole.
  Text(d.UriStemLength, d.UriStem, url.substr(0, url.find('?')));
  Text(d.MethodLength, d.Method, ctxt.Method());
  Text(d.HostLength, d.Host, HttpApiKnownHeader(r, HTTP_REQUEST_HEADER_HOST));
  Text(d.UserAgentLength, d.UserAgent, HttpApiKnownHeader(r, HTTP_REQUEST_HEADER_USER_AGENT));
  Text(d.ReferrerLength, d.Referrer, HttpApiKnownHeader(r, HTTP_REQUEST_HEADER_REFERER));
  // Kept in the thread's data because the address text is built here and the record stores just a
  // pointer to it.
  t.ClientIp = HttpApiRemoteIP(r.RemoteAddress);
  Text(d.ClientIpLength, d.ClientIp, t.ClientIp);
  Text(d.UserNameLength, d.UserName, ctxt.AuthenticatedUser());
  Text(d.ServerNameLength, d.ServerName, fServerName);
  Text(d.ServiceNameLength, d.ServiceName, fLoggingServiceName);
  d.ProtocolStatus = status;
  d.MethodNum = r.Verb;
}

uint32_t THttpApiServer::Send(TRequestThread& t, uint32_t flags) {
  // Links headers and chunks at the last moment, after everything was added, since adding could
  // still move the arrays. The provider's code is returned as it is, and each caller decides
  // whether a failure matters.
  t.Headers.Fill(t.Response);
  t.Response.EntityChunkCount = uint16_t(t.Chunks.size());
  t.Response.pEntityChunks = t.Chunks.empty() ? nullptr : t.Chunks.data();
  uint32_t sent = 0;
  // A null log pointer is how requests go unlogged while logging is off.
  return fApi->SendHttpResponse(fReqQueue, t.RequestId, flags, &t.Response, nullptr, &sent, nullptr,
                                0, nullptr, Logging() ? &t.LogData : nullptr);
}

void THttpApiServer::SendErrorPage(TRequestThread& t, uint32_t status, const SockString& message,
                                   const std::exception* e) {
  try {
    // Starts from an empty answer, so headers or chunks prepared before the failure are not sent
    // with the page.
    t.StartAnswer(status);
    t.ErrorBody = "<html><body style=\"font-family:verdana;\"><h1>Server Error ";
    AppendUInt(t.ErrorBody, status);
    t.ErrorBody += ": ";
    t.ErrorBody += t.Reason;
    t.ErrorBody += "</h1><p>";
    if (e) {
      t.ErrorBody += ExceptionClassName(*e);
      t.ErrorBody += " Exception raised:<br>";
    }
    // Messages can contain exception texts or parts of the request, such as an encoding name, so
    // they are escaped before going into the page.
    t.ErrorBody += HtmlEscapeText(message);
    t.ErrorBody += "</p><p><small>";
    t.ErrorBody += XPOWEREDVALUE;
    t.Headers.SetKnown(HTTP_RESPONSE_HEADER_CONTENT_TYPE, "text/html; charset=utf-8");
    t.Headers.SetKnown(HTTP_RESPONSE_HEADER_SERVER, fServerName);
    t.AddMemoryChunks(t.ErrorBody);
    // Replaces the status FillLogData() may have stored, so the log shows what the client was
    // sent.
    t.LogData.ProtocolStatus = uint16_t(status);
    Send(t, 0);
  } catch (...) {
    // The client gets nothing more for this request.
  }
}

bool THttpApiServer::ProcessRequest(TRequestThread& t) {
  const THttpApiRequest& r = t.Request();
  // Nothing of an earlier request may reach the log record of this one.
  t.LogData = THttpApiLogFieldsData{};
  Text(t.LogData.ServerNameLength, t.LogData.ServerName, fServerName);
  Text(t.LogData.ServiceNameLength, t.LogData.ServiceName, fLoggingServiceName);
  t.LogData.MethodNum = r.Verb;
  // Declared outside the try block, so the catch handlers can still send an error page while the
  // log record points into it.
  THttpServerRequest ctxt(this, int64_t(r.ConnectionId), this);
  SockString method;
  // Known verbs are indexed from hvOPTIONS in the name table. Others use the text from the
  // request, and without one the method stays empty.
  if (r.Verb >= hvOPTIONS && r.Verb < hvMaximum)
    method = HttpApiVerbName[r.Verb - hvOPTIONS];
  else if (r.pUnknownVerb)
    method.assign(r.pUnknownVerb, r.UnknownVerbLength);
  THttpSocketCompressSet accepted =
      fCompress.empty()
          ? 0
          : ComputeContentEncoding(fCompress,
                                   HttpApiKnownHeader(r, HTTP_REQUEST_HEADER_ACCEPT_ENCODING));
  // A clone reads the owner's mask, which also covers schemes set before the clone was made.
  uint8_t schemes = fOwner ? fOwner->fAuthenticationMask.load() : fAuthenticationMask.load();
  if (schemes != 0 && r.pAuthInfo)
    for (uint16_t i = 0; i < r.AuthInfoCount; i++) {
      const THttpApiRequestAuthInfo& a = r.pAuthInfo[i];
      if (a.AuthStatus == hasSuccess && a.AuthType >= hasBasic && a.AuthType <= hasKerberos) {
        SockString user;
        if (a.pAccount && a.AccountLength) {
          // Gives "CORP\bob" for domain "CORP" and account "bob", and "\bob" when there is no
          // domain.
          if (a.pDomain) user.assign(a.pDomain, a.DomainLength);
          user += '\\';
          user.append(a.pAccount, a.AccountLength);
        }
        // Relies on both enumerations listing the schemes in the same order from Basic to
        // Kerberos.
        ctxt.SetAuthentication(THttpServerRequestAuthentication(hraBasic + (a.AuthType - hasBasic)),
                               std::move(user));
      } else if (a.AuthStatus == hasFailure) {
        ctxt.SetAuthentication(hraFailed, {});
      }
    }

  SockString content;
  // The body has to be complete before the handler runs, because the handler gets it as one text.
  if (ReadBody(t, content) != 0) return true;  // answered with an error page
  std::string_view encoding = HttpApiKnownHeader(r, HTTP_REQUEST_HEADER_CONTENT_ENCODING);
  if (!encoding.empty() && !fCompress.empty()) {
    int index = FindCompressByName(fCompress, encoding);
    // An encoding without a registered codec is no error: the body stays as sent, and the handler
    // can see the Content-Encoding line among the headers. Content longer than the limit after a
    // failed decoding is answered 413, otherwise 400.
    if (index >= 0 && !DecodeContent(fCompress, index, content, fLimits.MaxDecodedBytes)) {
      bool tooLarge = content.size() > fLimits.MaxDecodedBytes;
      SendErrorPage(
          t, tooLarge ? 413 : 400,
          tooLarge ? "Decoded body too large" : "Invalid " + SockString(encoding) + " body",
          nullptr);
      return true;
    }
  }

  try {
    ctxt.Prepare(SockString(RawUrl(r)), std::move(method), HttpApiRequestHeaders(r),
                 std::move(content),
                 SockString(HttpApiKnownHeader(r, HTTP_REQUEST_HEADER_CONTENT_TYPE)));
    ctxt.SetUseSSL(r.Secure != 0);
    uint32_t status = Request(ctxt);
    // If shutdown began while the handler ran, no answer is sent and the false result ends the
    // thread's loop.
    if (Terminated()) return false;
    t.StartAnswer(status);
    if (fApi->HasAPI2()) FillLogData(t, ctxt, uint16_t(status));
    // A later known header replaces an earlier one, so the order decides: the handler's lines can
    // override what comes before them, while the Server value is set last and wins over theirs.
    t.Headers.AddLines(t.XPoweredBy);
    t.Headers.AddLines(ctxt.OutCustomHeaders());
    if (!fCompress.empty()) t.Headers.AddLines(fCompressAcceptEncoding);
    t.Headers.SetKnown(HTTP_RESPONSE_HEADER_SERVER, fServerName);
    SockString& type = ctxt.OutContentType();
    SockString& body = ctxt.OutContent();
    // For this type `body` is a file name. Leaving here keeps the name from being compressed or
    // sent, and a Content-Type can then come from the handler's header lines.
    if (type == STATICFILE_CONTENT_TYPE) return SendStaticFile(t, body);
    // The marker is not a real media type and must not appear in the headers; the status and
    // headers are still sent.
    if (type == NORESPONSE_CONTENT_TYPE) type.clear();
    // A Content-Encoding set by the handler means the body is already encoded, so it is not
    // compressed a second time.
    if (!fCompress.empty() && t.Headers.Known(HTTP_RESPONSE_HEADER_CONTENT_ENCODING).empty()) {
      t.Encoding = CompressDataAndGetHeaders(accepted, fCompress, type, body);
      if (!t.Encoding.empty())
        t.Headers.SetKnown(HTTP_RESPONSE_HEADER_CONTENT_ENCODING, t.Encoding);
    }
    if (!body.empty()) {
      t.AddMemoryChunks(body);
      // Set after the handler's lines, so with a body this type replaces a Content-Type line among
      // them. Without a body, that line is left as it is.
      t.Headers.SetKnown(HTTP_RESPONSE_HEADER_CONTENT_TYPE, type);
    }
    fApi->Check(hSendHttpResponse, Send(t, 0));
  } catch (const EHttpApiServer& e) {
    // With this code the client's connection is gone and an error page could not reach it.
    if (e.LastError() != int(HTTPAPI_ERROR_CONNECTION_INVALID)) SendErrorPage(t, 500, e.what(), &e);
  } catch (const std::exception& e) {
    SendErrorPage(t, 500, e.what(), &e);
  } catch (...) {
    SendErrorPage(t, 500, "unknown exception", nullptr);
  }
  return true;
}

bool THttpApiServer::SendStaticFile(TRequestThread& t, const SockString& fileName) {
  int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  // Saved at once, because later calls may change errno.
  int err = errno;
  // Keeps its own copy of the descriptor, so the file is closed on return even after `fd` is set
  // to -1 below. It stays open through Send(), since the chunk carries just the descriptor.
  TFileCloser closer{fd};
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    // Opening a directory for reading succeeds, so it has to be sorted out here and gets its own
    // error text.
    err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    fd = -1;
  }
  if (fd < 0) {
    char buffer[256];
    SendErrorPage(t, 404, strerror_r(err, buffer, sizeof buffer), nullptr);
    return true;
  }
  THttpApiDataChunk chunk{};
  chunk.DataChunkType = hdcFromFileHandle;
  chunk.FileHandle = fd;
  chunk.StartingOffset = 0;
  chunk.Length = HTTP_BYTE_RANGE_TO_EOF;
  uint32_t flags = 0;
  THttpApiByteRange range =
      HttpApiParseRange(HttpApiKnownHeader(t.Request(), HTTP_REQUEST_HEADER_RANGE));
  if (range.Ranged) {
    // Offsets count from 0, so a start equal to the size is already beyond the end. An empty file
    // therefore answers even "bytes=0-" with 416.
    if (range.Start >= uint64_t(st.st_size)) {
      TSQLLog::Add()->Log(sllWarning, "%: range starting at % beyond the % bytes of %", ClassName(),
                          range.Start, int64_t(st.st_size), fileName);
      SendErrorPage(t, 416, "Requested range not satisfiable", nullptr);
      return true;
    }
    flags |= HTTP_SEND_RESPONSE_FLAG_PROCESS_RANGES;
    // "bytes=100-199" sends 100 bytes from offset 100. An end beyond the file is not shortened
    // here; the length goes to the provider as asked.
    chunk.StartingOffset = range.Start;
    chunk.Length = range.Length;
  }
  t.Chunks.push_back(chunk);
  uint32_t code = Send(t, flags);
  // A closed connection is normal for downloads that a client stops, so it is neither logged nor
  // answered.
  if (code != HTTPAPI_NO_ERROR && code != HTTPAPI_ERROR_CONNECTION_INVALID) {
    TSQLLog::Add()->Log(sllLastError, "%: static file % not sent: %", ClassName(), fileName,
                        fApi->ErrorText(code));
    // Building the page clears the chunk list, so the file is not sent along with it.
    SendErrorPage(t, 500, "Static file not sent", nullptr);
  }
  return true;
}

}  // namespace kav
