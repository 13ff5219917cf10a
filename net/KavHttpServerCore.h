// Common ground of the HTTP servers: one request object per request, the
// handler contract and the abstract server thread.
//
// The handler (OnRequest) runs on the server's worker threads, possibly on
// many at once, each call with its own THttpServerRequest. It reads URL,
// Method, InHeaders, InContent and InContentType, fills OutContent,
// OutContentType and OutCustomHeaders, and returns the HTTP status. Two
// content types are special (compared exactly):
//   "!STATICFILE": OutContent is a file name whose bytes are sent; the real
//                  type comes from a "Content-Type:" line of OutCustomHeaders,
//                  which is removed; a missing file gives a 404 error page.
//   "!NORESPONSE": the handler answered by itself; an ordinary answer with an
//                  empty content type is still written.
// A handler exception becomes a 500 error page.
//
// A server is configured (handler, encodings, thread events, name) before
// Start(); configuration after Start() raises ECrtSocket, so the worker
// threads only ever read it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "net/KavHttpCompress.h"
#include "net/KavSocketError.h"
#include "core/KavThread.h"

namespace kav {

class THttpServerGeneric;

extern const char* const STATICFILE_CONTENT_TYPE;  // "!STATICFILE"
extern const char* const NORESPONSE_CONTENT_TYPE;  // "!NORESPONSE"
// The value of the "X-Powered-By:" banner line.
extern const char* const XPOWEREDVALUE;

enum THttpServerRequestAuthentication {
  hraNone,
  hraFailed,
  hraBasic,
  hraDigest,
  hraNtlm,
  hraNegotiate,
  hraKerberos
};

// One request and its answer, created by the server for each request.
class THttpServerRequest {
 public:
  THttpServerRequest(THttpServerGeneric* aServer, int64_t aConnectionID,
                     TKavThread* aConnectionThread);

  // Stores the five request fields, clears the answer fields and UseSSL.
  void Prepare(SockString aURL, SockString aMethod, SockString aInHeaders, SockString aInContent,
               SockString aInContentType);
  // Trims the line and appends it (after CR LF when InHeaders is not empty).
  void AddInHeader(std::string_view additionalHeader);

  const SockString& URL() const { return fURL; }
  const SockString& Method() const { return fMethod; }
  const SockString& InHeaders() const { return fInHeaders; }
  const SockString& InContent() const { return fInContent; }
  const SockString& InContentType() const { return fInContentType; }
  const SockString& OutContent() const { return fOutContent; }
  const SockString& OutContentType() const { return fOutContentType; }
  const SockString& OutCustomHeaders() const { return fOutCustomHeaders; }
  SockString& OutContent() { return fOutContent; }
  SockString& OutContentType() { return fOutContentType; }
  SockString& OutCustomHeaders() { return fOutCustomHeaders; }
  void SetOutContent(SockString v) { fOutContent = std::move(v); }
  void SetOutContentType(SockString v) { fOutContentType = std::move(v); }
  void SetOutCustomHeaders(SockString v) { fOutCustomHeaders = std::move(v); }
  // Moves the body out (the request is done with it).
  SockString TakeInContent() { return std::move(fInContent); }
  // Moves the headers out (the request is done with them).
  SockString TakeInHeaders() { return std::move(fInHeaders); }

  THttpServerGeneric* Server() const { return fServer; }
  int64_t ConnectionID() const { return fConnectionID; }
  TKavThread* ConnectionThread() const { return fConnectionThread; }
  bool UseSSL() const { return fUseSSL; }
  void SetUseSSL(bool v) { fUseSSL = v; }
  THttpServerRequestAuthentication AuthenticationStatus() const { return fAuthenticationStatus; }
  const SockString& AuthenticatedUser() const { return fAuthenticatedUser; }
  void SetAuthentication(THttpServerRequestAuthentication status, SockString user) {
    fAuthenticationStatus = status;
    fAuthenticatedUser = std::move(user);
  }

 private:
  SockString fURL;
  SockString fMethod;
  SockString fInHeaders;
  SockString fInContent;
  SockString fInContentType;
  SockString fOutContent;
  SockString fOutContentType;
  SockString fOutCustomHeaders;
  THttpServerGeneric* fServer;
  int64_t fConnectionID;
  TKavThread* fConnectionThread;
  bool fUseSSL = false;
  THttpServerRequestAuthentication fAuthenticationStatus = hraNone;
  SockString fAuthenticatedUser;
};

// The handler: returns the HTTP status.
using TOnHttpServerRequest = std::function<uint32_t(THttpServerRequest& ctxt)>;

// Base of both HTTP servers; it is itself the server's main thread.
class THttpServerGeneric : public TKavThread {
 public:
  THttpServerGeneric(TNotifyThreadEvent onStart, TNotifyThreadEvent onStop, SockString processName);

  // Called on a worker thread per request: notifies the thread start, then
  // runs OnRequest (404 when none is set).
  virtual uint32_t Request(THttpServerRequest& ctxt);
  // Requests from the server to a client need an upgraded connection: plain
  // servers raise ECrtSocket.
  virtual uint32_t Callback(THttpServerRequest& ctxt, bool aNonBlocking);
  // Adds an encoding to the registry (before Start()).
  virtual void RegisterCompress(THttpSocketCompress aFunction, int aCompressMinSize = 1024);
  virtual SockString GetAPIVersion() const = 0;
  // The class name used in error pages.
  virtual const char* ClassName() const noexcept { return "THttpServerGeneric"; }

  // Tells OnHttpThreadStart once per thread, marking the thread as notified.
  void NotifyThreadStart(TKavThread* sender);
  // 1, 2, 3...
  int64_t NextConnectionID() noexcept { return fCurrentConnectionID.fetch_add(1) + 1; }

  const TOnHttpServerRequest& OnRequest() const { return fOnRequest; }
  void SetOnRequest(TOnHttpServerRequest handler);
  const TNotifyThreadEvent& OnHttpThreadStart() const { return fOnHttpThreadStart; }
  void SetOnHttpThreadStart(TNotifyThreadEvent event);
  const TNotifyThreadEvent& OnHttpThreadTerminate() const { return OnTerminate(); }
  virtual void SetOnHttpThreadTerminate(TNotifyThreadEvent event);
  const SockString& ServerName() const { return fServerName; }
  virtual void SetServerName(SockString name);
  const SockString& ProcessName() const { return fProcessName; }
  SockString APIVersion() const { return GetAPIVersion(); }
  bool CanNotifyCallback() const { return fCanNotifyCallback; }
  const THttpSocketCompressRecDynArray& Compress() const { return fCompress; }
  const SockString& CompressAcceptEncoding() const { return fCompressAcceptEncoding; }
  // True once Start() ran: the configuration is frozen.
  bool Serving() const noexcept { return fServing.load(std::memory_order_acquire); }

 protected:
  // Raises ECrtSocket when the server already serves.
  void CheckNotServing(const char* what) const;
  void MarkServing() noexcept { fServing.store(true, std::memory_order_release); }

  TOnHttpServerRequest fOnRequest;
  THttpSocketCompressRecDynArray fCompress;
  SockString fCompressAcceptEncoding;
  TNotifyThreadEvent fOnHttpThreadStart;
  SockString fServerName;
  SockString fProcessName;
  std::atomic<int64_t> fCurrentConnectionID{0};
  bool fCanNotifyCallback = false;
  std::atomic<bool> fServing{false};
};

}  // namespace kav
