// THttpApiBinding: a kernel-mode HTTP service provider library loaded at run
// time, its entry points and its API version; EHttpApiServer reports.
//
// Load() opens the library by name and looks up the 25 entry points in table
// order. A missing library or a missing function among 0 to 10 (or the
// handle close) raises ECrtSocket; a missing one among 11 to 24 makes the
// binding version 1.0, else it is 2.0. A failed load leaves nothing behind.
//
// The process keeps one binding (HttpApi()), loaded on first use by the
// name SetHttpApiLibraryName() gave (HTTP_API_LIBRARY_NAME by default) and
// never unloaded; a failed attempt is forgotten, so the next one starts
// again. A binding is immutable once loaded: any thread may use it.
#pragma once

#include <memory>

#include "core/KavException.h"
#include "core/KavTypes.h"
#include "net/KavHttpApi.h"

namespace kav {

// The provider library looked for when no other name was set.
extern const char* const HTTP_API_LIBRARY_NAME;

class THttpApiBinding {
 public:
  // Raises ECrtSocket "Unable to find %s" or "Unable to find %s() in %s".
  static std::unique_ptr<THttpApiBinding> Load(const RawUTF8& libraryName);
  ~THttpApiBinding();
  THttpApiBinding(const THttpApiBinding&) = delete;
  THttpApiBinding& operator=(const THttpApiBinding&) = delete;

  THttpApiVersion Version() const noexcept { return fVersion; }
  bool HasAPI2() const noexcept { return fVersion.Major >= 2; }
  // "HTTP API 2.0"
  RawUTF8 APIVersion() const;
  const RawUTF8& LibraryName() const noexcept { return fLibraryName; }

  // The text of an error code: the provider's message in US English without
  // trailing blanks, control characters and periods; else the code as 8
  // hexadecimal digits (this platform has no general message for these codes).
  RawUTF8 ErrorText(uint32_t code) const;
  // EHttpApiServer "%s failed: %s (%d)" for the function and code.
  EHttpApiServer Error(THttpAPIs api, uint32_t code) const;
  // Raises Error(api, code) when code is not 0.
  void Check(THttpAPIs api, uint32_t code) const {
    if (code != HTTPAPI_NO_ERROR) throw Error(api, code);
  }
  // Raises EHttpApiServer with code 1150 on version 1.0.
  void CheckAPI2(THttpAPIs api) const;

  THttpInitialize Initialize = nullptr;
  THttpTerminate Terminate = nullptr;
  THttpCreateHttpHandle CreateHttpHandle = nullptr;
  THttpAddUrl AddUrl = nullptr;
  THttpRemoveUrl RemoveUrl = nullptr;
  THttpReceiveHttpRequest ReceiveHttpRequest = nullptr;
  THttpSendHttpResponse SendHttpResponse = nullptr;
  THttpReceiveRequestEntityBody ReceiveRequestEntityBody = nullptr;
  THttpSetServiceConfiguration SetServiceConfiguration = nullptr;
  THttpDeleteServiceConfiguration DeleteServiceConfiguration = nullptr;
  THttpFlushResponseCache FlushResponseCache = nullptr;
  THttpCancelHttpRequest CancelHttpRequest = nullptr;
  THttpCreateServerSession CreateServerSession = nullptr;
  THttpCloseServerSession CloseServerSession = nullptr;
  THttpCreateRequestQueue CreateRequestQueue = nullptr;
  THttpSetServerSessionProperty SetServerSessionProperty = nullptr;
  THttpQueryServerSessionProperty QueryServerSessionProperty = nullptr;
  THttpCreateUrlGroup CreateUrlGroup = nullptr;
  THttpCloseUrlGroup CloseUrlGroup = nullptr;
  THttpAddUrlToUrlGroup AddUrlToUrlGroup = nullptr;
  THttpRemoveUrlFromUrlGroup RemoveUrlFromUrlGroup = nullptr;
  THttpSetUrlGroupProperty SetUrlGroupProperty = nullptr;
  THttpQueryUrlGroupProperty QueryUrlGroupProperty = nullptr;
  THttpSetRequestQueueProperty SetRequestQueueProperty = nullptr;
  THttpQueryRequestQueueProperty QueryRequestQueueProperty = nullptr;
  THttpCloseHandle CloseHandle = nullptr;
  THttpFormatMessage FormatMessage = nullptr;  // optional

 private:
  THttpApiBinding() = default;

  void* fLibrary = nullptr;
  RawUTF8 fLibraryName;
  THttpApiVersion fVersion{2, 0};
};

// The provider library of the process (before its first load).
void SetHttpApiLibraryName(const RawUTF8& name);
RawUTF8 HttpApiLibraryName();
// The process's binding, loaded on first call; raises as Load() does.
THttpApiBinding& HttpApi();

}  // namespace kav
