/*
 * Opens a provider library with dlopen, resolves its functions by name into the members of a
 * binding, and turns the provider's error codes into texts and exceptions. Load() builds a
 * separate binding on each call, while HttpApi() builds one for the process from the stored name
 * and then hands out that same object. The stored name and the shared binding sit behind one
 * mutex. A name set after the shared binding has been loaded changes what HttpApiLibraryName()
 * returns, but not the binding in use.
 */
#include "net/KavHttpApiBinding.h"

#include <dlfcn.h>

#include <mutex>
#include <type_traits>

namespace kav {

const char* const HTTP_API_LIBRARY_NAME = "libkavhttpapi.so";

namespace {

struct TProcessBinding {
  std::mutex Lock;
  RawUTF8 Name = HTTP_API_LIBRARY_NAME;
  std::unique_ptr<THttpApiBinding> Loaded;
};

TProcessBinding& Process() {
  // Kept until the process ends: servers on any thread may still use it.
  static TProcessBinding* process = new TProcessBinding;
  return *process;
}

}  // namespace

std::unique_ptr<THttpApiBinding> THttpApiBinding::Load(const RawUTF8& libraryName) {
  // The object owns the library handle from here on, so a throw further down destroys it and its
  // destructor closes the library again.
  std::unique_ptr<THttpApiBinding> api(new THttpApiBinding);
  api->fLibraryName = libraryName;
  // RTLD_NOW makes unresolved symbols fail here instead of at the first call, and RTLD_LOCAL keeps
  // the library's symbols out of the lookup of libraries loaded later.
  api->fLibrary = dlopen(libraryName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!api->fLibrary) throw ECrtSocket("Unable to find " + libraryName);
  // Looks up one entry point; a missing required one fails the load, a
  // missing version 2.0 one makes the binding version 1.0.
  auto Bind = [&](auto& entry, int index) {
    void* address = dlsym(api->fLibrary, HttpApiNames[index]);
    if (!address) {
      if (index <= HTTP_API_LAST_REQUIRED)
        throw ECrtSocket(RawUTF8("Unable to find ") + HttpApiNames[index] + "() in " + libraryName);
      // One missing entry is enough to lower the whole binding, and no later lookup raises it
      // again.
      api->fVersion = {1, 0};
    }
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(address);
  };
  Bind(api->Initialize, hInitialize);
  Bind(api->Terminate, hTerminate);
  Bind(api->CreateHttpHandle, hCreateHttpHandle);
  Bind(api->AddUrl, hAddUrl);
  Bind(api->RemoveUrl, hRemoveUrl);
  Bind(api->ReceiveHttpRequest, hReceiveHttpRequest);
  Bind(api->SendHttpResponse, hSendHttpResponse);
  Bind(api->ReceiveRequestEntityBody, hReceiveRequestEntityBody);
  Bind(api->SetServiceConfiguration, hSetServiceConfiguration);
  Bind(api->DeleteServiceConfiguration, hDeleteServiceConfiguration);
  Bind(api->FlushResponseCache, hFlushResponseCache);
  Bind(api->CancelHttpRequest, hCancelHttpRequest);
  Bind(api->CreateServerSession, hCreateServerSession);
  Bind(api->CloseServerSession, hCloseServerSession);
  Bind(api->CreateRequestQueue, hCreateRequestQueue);
  Bind(api->SetServerSessionProperty, hSetServerSessionProperty);
  Bind(api->QueryServerSessionProperty, hQueryServerSessionProperty);
  Bind(api->CreateUrlGroup, hCreateUrlGroup);
  Bind(api->CloseUrlGroup, hCloseUrlGroup);
  Bind(api->AddUrlToUrlGroup, hAddUrlToUrlGroup);
  Bind(api->RemoveUrlFromUrlGroup, hRemoveUrlFromUrlGroup);
  Bind(api->SetUrlGroupProperty, hSetUrlGroupProperty);
  Bind(api->QueryUrlGroupProperty, hQueryUrlGroupProperty);
  Bind(api->SetRequestQueueProperty, hSetRequestQueueProperty);
  Bind(api->QueryRequestQueueProperty, hQueryRequestQueueProperty);
  // A library may have some of the later functions but not all. Clearing the whole group keeps
  // callers from using half of it: if just CreateUrlGroup is missing, CreateServerSession becomes
  // null too.
  if (!api->HasAPI2()) {
    // A version 1.0 binding never calls a version 2.0 function.
    api->CancelHttpRequest = nullptr;
    api->CreateServerSession = nullptr;
    api->CloseServerSession = nullptr;
    api->CreateRequestQueue = nullptr;
    api->SetServerSessionProperty = nullptr;
    api->QueryServerSessionProperty = nullptr;
    api->CreateUrlGroup = nullptr;
    api->CloseUrlGroup = nullptr;
    api->AddUrlToUrlGroup = nullptr;
    api->RemoveUrlFromUrlGroup = nullptr;
    api->SetUrlGroupProperty = nullptr;
    api->QueryUrlGroupProperty = nullptr;
    api->SetRequestQueueProperty = nullptr;
    api->QueryRequestQueueProperty = nullptr;
  }
  api->CloseHandle =
      reinterpret_cast<THttpCloseHandle>(dlsym(api->fLibrary, HTTP_API_CLOSE_HANDLE_NAME));
  if (!api->CloseHandle)
    throw ECrtSocket(RawUTF8("Unable to find ") + HTTP_API_CLOSE_HANDLE_NAME + "() in " +
                     libraryName);
  // Null is accepted here; ErrorText() then falls back to the hexadecimal form.
  api->FormatMessage =
      reinterpret_cast<THttpFormatMessage>(dlsym(api->fLibrary, HTTP_API_FORMAT_MESSAGE_NAME));
  return api;
}

THttpApiBinding::~THttpApiBinding() {
  if (fLibrary) dlclose(fLibrary);
}

RawUTF8 THttpApiBinding::APIVersion() const {
  return "HTTP API " + std::to_string(fVersion.Major) + "." + std::to_string(fVersion.Minor);
}

RawUTF8 THttpApiBinding::ErrorText(uint32_t code) const {
  RawUTF8 text;
  if (FormatMessage) {
    char buffer[512];
    uint32_t n = FormatMessage(code, HTTPAPI_MESSAGE_LANGUAGE, buffer, sizeof buffer);
    // The returned count is capped at the buffer size, so a larger one cannot make the copy read
    // past the buffer.
    text.assign(buffer, n < sizeof buffer ? n : sizeof buffer);
    while (!text.empty() && (uint8_t(text.back()) <= ' ' || text.back() == '.')) text.pop_back();
  }
  // Also reached when the message held nothing but blanks and periods. The digits are filled from
  // the last to the first, four bits at a time: code 1150 (0x47E) gives "0000047E".
  if (text.empty()) {
    static const char hex[] = "0123456789ABCDEF";
    text.resize(8);
    for (int i = 7; i >= 0; i--, code >>= 4) text[size_t(i)] = hex[code & 15];
  }
  return text;
}

EHttpApiServer THttpApiBinding::Error(THttpAPIs api, uint32_t code) const {
  return EHttpApiServer(RawUTF8(HttpApiNames[api]) + " failed: " + ErrorText(code) + " (" +
                            std::to_string(code) + ")",
                        int(code), int(api));
}

void THttpApiBinding::CheckAPI2(THttpAPIs api) const {
  if (!HasAPI2()) throw Error(api, HTTPAPI_ERROR_OLD_WIN_VERSION);
}

void SetHttpApiLibraryName(const RawUTF8& name) {
  std::lock_guard lock(Process().Lock);
  Process().Name = name;
}

// Returns a copy, because another thread may replace the name as soon as the lock is released.
RawUTF8 HttpApiLibraryName() {
  std::lock_guard lock(Process().Lock);
  return Process().Name;
}

THttpApiBinding& HttpApi() {
  TProcessBinding& process = Process();
  // The lock is held during the load, so two threads making the first call cannot both load the
  // library. If Load() throws, Loaded stays empty and the next call tries again with the name
  // stored by then.
  std::lock_guard lock(process.Lock);
  if (!process.Loaded) process.Loaded = THttpApiBinding::Load(process.Name);
  return *process.Loaded;
}

}  // namespace kav
