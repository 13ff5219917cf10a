/*
 * Carries a request to the handler and back, and guards the configuration the workers share.
 * Prepare() loads a request object, Request() announces the thread and runs the handler, and the
 * answer is left in the same object. Handler, encodings, thread events and name are read without a
 * lock, so their setters go through CheckNotServing() first and raise once the server serves.
 */
#include "net/KavHttpServerCore.h"

#include "net/KavHttpText.h"

namespace kav {

const char* const STATICFILE_CONTENT_TYPE = "!STATICFILE";
const char* const NORESPONSE_CONTENT_TYPE = "!NORESPONSE";
const char* const XPOWEREDVALUE = "Tabrix 0.1 https://tabrix.dravone.dev";

THttpServerRequest::THttpServerRequest(THttpServerGeneric* aServer, int64_t aConnectionID,
                                       TKavThread* aConnectionThread)
    : fServer(aServer), fConnectionID(aConnectionID), fConnectionThread(aConnectionThread) {}

void THttpServerRequest::Prepare(SockString aURL, SockString aMethod, SockString aInHeaders,
                                 SockString aInContent, SockString aInContentType) {
  fURL = std::move(aURL);
  fMethod = std::move(aMethod);
  fInHeaders = std::move(aInHeaders);
  fInContent = std::move(aInContent);
  fInContentType = std::move(aInContentType);
  // Emptied so that a field the handler leaves alone reads as empty, not as the answer to an
  // earlier Prepare().
  fOutContent.clear();
  fOutContentType.clear();
  fOutCustomHeaders.clear();
  fUseSSL = false;
}

// Bytes up to the space are cut from both ends, line ends included: " X: 1\r\n" is stored as "X:
// 1". The cast to uint8_t matters where char is signed: bytes from 0x80 up would be negative and
// cut as blanks.
void THttpServerRequest::AddInHeader(std::string_view additionalHeader) {
  while (!additionalHeader.empty() && uint8_t(additionalHeader.front()) <= ' ')
    additionalHeader.remove_prefix(1);
  while (!additionalHeader.empty() && uint8_t(additionalHeader.back()) <= ' ')
    additionalHeader.remove_suffix(1);
  if (additionalHeader.empty()) return;
  // The separator goes before the line, so this call adds no trailing line end.
  if (!fInHeaders.empty()) fInHeaders += "\r\n";
  fInHeaders += additionalHeader;
}

THttpServerGeneric::THttpServerGeneric(TNotifyThreadEvent onStart, TNotifyThreadEvent onStop,
                                       SockString processName)
    : fOnHttpThreadStart(std::move(onStart)),
      fServerName("Dravone Tabrix (Linux)"),
      fProcessName(std::move(processName)) {
  SetOnTerminate(std::move(onStop));
}

// The start event comes before the handler, which can so rely on what the event set up for its
// thread. A null connection thread raises.
uint32_t THttpServerGeneric::Request(THttpServerRequest& ctxt) {
  NotifyThreadStart(ctxt.ConnectionThread());
  if (!fOnRequest) return 404;
  return fOnRequest(ctxt);
}

uint32_t THttpServerGeneric::Callback(THttpServerRequest&, bool) {
  throw ECrtSocket(RawUTF8(ClassName()) +
                   ".Callback is not implemented: try to use another communication protocol, "
                   "e.g. WebSockets");
}

void THttpServerGeneric::RegisterCompress(THttpSocketCompress aFunction, int aCompressMinSize) {
  // Raises before the list or the accepted encodings text is touched, so the two stay in step.
  CheckNotServing("RegisterCompress");
  RegisterCompressFunc(fCompress, aFunction, fCompressAcceptEncoding, aCompressMinSize);
}

void THttpServerGeneric::NotifyThreadStart(TKavThread* sender) {
  if (sender == nullptr) throw ECrtSocket("NotifyThreadStart(nil)");
  sender->NotifyStartOnce(fOnHttpThreadStart);
}

void THttpServerGeneric::SetOnRequest(TOnHttpServerRequest handler) {
  CheckNotServing("OnRequest");
  fOnRequest = std::move(handler);
}

void THttpServerGeneric::SetOnHttpThreadStart(TNotifyThreadEvent event) {
  CheckNotServing("OnHttpThreadStart");
  fOnHttpThreadStart = std::move(event);
}

void THttpServerGeneric::SetOnHttpThreadTerminate(TNotifyThreadEvent event) {
  CheckNotServing("OnHttpThreadTerminate");
  SetOnTerminate(std::move(event));
}

void THttpServerGeneric::SetServerName(SockString name) {
  CheckNotServing("ServerName");
  fServerName = std::move(name);
}

// Reads the flag with acquire order, paired with the release store in MarkServing().
void THttpServerGeneric::CheckNotServing(const char* what) const {
  if (Serving())
    throw ECrtSocket(RawUTF8(ClassName()) + ": " + what + " must be set before the server starts");
}

}  // namespace kav
