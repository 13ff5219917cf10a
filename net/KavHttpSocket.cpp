/*
 * Turns the bytes of one connection into HTTP requests, one after another. The head readers gather
 * input in the socket's buffer until the parser accepts a head, ApplyHead moves the result into
 * the public fields, and the body readers then fill Content and decode it. The waiting forms are
 * loops around the Try forms, with a poll between attempts, so both share the same state and
 * failure rules. A head must be complete before its body is read, and ResetForNextRequest must run
 * before the next head, because the timers, scan position and body flags belong to one request.
 */
#include "net/KavHttpSocket.h"

#include <algorithm>
#include <new>

#include "net/KavHttpServerCore.h"
#include "net/KavHttpText.h"

namespace kav {

namespace {

// Largest piece of a sized body read by one call.
constexpr size_t BODY_READ_STEP = 256 * 1024;

}  // namespace

size_t THttpSocket::HeaderAdd(const SockString& aValue) {
  Headers.push_back(aValue);
  return Headers.size() - 1;
}

// CR and LF each end a line and empty pieces are skipped, so a CR LF pair yields no extra header.
// For "A: 1\r\nB: 2" the first line ends at 4, the piece at 5 is empty, and the second line starts
// at 6.
void THttpSocket::HeaderSetText(std::string_view aText, std::string_view aForcedContentType) {
  Headers.clear();
  bool hasType = false;
  size_t p = 0;
  while (p < aText.size()) {
    size_t e = aText.find_first_of("\r\n", p);
    if (e == std::string_view::npos) e = aText.size();
    std::string_view line = aText.substr(p, e - p);
    if (!line.empty()) {
      hasType = hasType || StartsWithNoCase(line, "CONTENT-TYPE:");
      Headers.emplace_back(line);
    }
    p = e + 1;
  }
  if (!aForcedContentType.empty() && !hasType)
    Headers.push_back("Content-Type: " + SockString(aForcedContentType));
}

SockString THttpSocket::HeaderGetText() const {
  SockString text;
  for (const auto& h : Headers) {
    text += h;
    text += "\r\n";
  }
  return text;
}

// The size test comes first because it keeps the index of the colon inside the line. The colon
// must follow the name directly, so a longer name that merely starts with aName does not match.
SockString THttpSocket::HeaderValue(std::string_view aName) const {
  for (const auto& h : Headers) {
    if (h.size() > aName.size() && h[aName.size()] == ':' &&
        SameTextNoCase(std::string_view(h).substr(0, aName.size()), aName))
      return SockString(TrimSpaces(std::string_view(h).substr(aName.size() + 1)));
  }
  return {};
}

// Fills the socket's own registry, which is not consulted while UseCompress points the socket at a
// shared one.
bool THttpSocket::RegisterCompress(THttpSocketCompress aFunction, int aCompressMinSize) {
  return RegisterCompressFunc(fCompress, aFunction, fCompressAcceptEncoding, aCompressMinSize);
}

void THttpSocket::UseCompress(const THttpSocketCompressRecDynArray* registry,
                              const SockString* acceptEncoding) {
  fCompressRef = registry ? registry : &fCompress;
  fCompressAcceptEncodingRef = acceptEncoding ? acceptEncoding : &fCompressAcceptEncoding;
}

THttpServerSocket::THttpServerSocket(THttpServerGeneric* aServer, const THttpServerLimits* aLimits)
    : THttpSocket(aLimits ? aLimits->SocketTimeOutMS : 5000),
      fServer(aServer),
      fLimits(aLimits ? aLimits : &fOwnLimits) {
  if (aServer) UseCompress(&aServer->Compress(), &aServer->CompressAcceptEncoding());
}

// The object owns the descriptor once OpenBind has stored it, so its destructor closes it even
// when a later option fails. RemoteIP stays empty for a Unix socket, and HeaderGetText then leaves
// its line out.
void THttpServerSocket::InitRequest(int aClientSock) {
  OpenBind("", "", false, aClientSock, cslTCP);
  RemoteIP = PeerAddress();
}

// The deadline is absolute: bytes arriving later do not push it back, so a head sent a byte at a
// time still has to finish within HeaderTimeOutMS.
void THttpServerSocket::StartHeadTimer() noexcept {
  fHeadStarted = true;
  fHeadDeadline = TSockClock::now() + std::chrono::milliseconds(fLimits->HeaderTimeOutMS);
}

// The input buffer is left alone, since it may already hold the next request. fHeadScan must
// return to 0 because it is a position within the previous head.
void THttpServerSocket::ResetForNextRequest() noexcept {
  fHeadStarted = false;
  fBodyStarted = false;
  fHeadScan = 0;
  fErrorStatus = 0;
  fBodyRetrieved = false;
  SetDeadline(TSockClock::time_point::max());
}

// The swap gives the memory back, where clear() would keep the capacity for as long as the
// connection idles.
void THttpServerSocket::ReleaseIdleMemory() noexcept {
  SockReleaseBuffers();
  if (Content.capacity() > 0) SockString().swap(Content);
}

// Alternates between parsing what is buffered and reading more, until the head is complete,
// refused, or the socket has nothing left. Buffered bytes are tried first, so a pipelined request
// is served without touching the socket.
THttpHeadResult THttpServerSocket::TryReadHead() {
  fErrorStatus = 0;
  for (;;) {
    std::string_view buf = SockInBuffered();
    if (!buf.empty()) {
      if (!fHeadStarted) StartHeadTimer();
      size_t end = FindHttpHeadEnd(buf, fHeadScan);
      // The parser runs only once an end was found or the size cap is passed, not after every
      // small read. If it still wants more, control falls through to the deadline check and the
      // next read.
      if (end != std::string_view::npos || buf.size() > fLimits->MaxHeaderBytes) {
        THttpHeadResult r = ParseHttpRequestHead(buf, TCPPrefix, *fLimits, fHead);
        if (r == THttpHeadResult::Complete) {
          // Only the head is taken out; what follows it is the start of the body or of the next
          // request.
          SockInConsume(fHead.HeadLength);
          ApplyHead();
          return r;
        }
        if (r == THttpHeadResult::Error) {
          fErrorStatus = fHead.ErrorStatus;
          return r;
        }
      }
    }
    if (fHeadStarted && TSockClock::now() >= fHeadDeadline) {
      // A client that sent nothing is just closed, while one that stopped inside a head is told
      // 408.
      Fail(buf.empty() ? 0 : 408);
      return THttpHeadResult::Error;
    }
    ssize_t n;
    try {
      n = SockInFill();
    } catch (const ECrtSocket&) {
      Fail(0);
      return THttpHeadResult::Error;
    }
    if (n < 0) return THttpHeadResult::NeedMore;
    if (n == 0) {
      Fail(0);
      return THttpHeadResult::Error;
    }
  }
}

// Swapping moves the strings without copying and leaves the previous request's values in fHead.
// The flags Http11 and Expect100 stay readable there, which TryReadBody relies on.
void THttpServerSocket::ApplyHead() {
  Command.swap(fHead.Command);
  Method.swap(fHead.Method);
  URL.swap(fHead.URL);
  Headers.swap(fHead.Headers);
  ContentType.swap(fHead.ContentType);
  Chunked = fHead.Chunked;
  ConnectionClose = fHead.ConnectionClose;
  ConnectionUpgrade = fHead.ConnectionUpgrade;
  KeepAliveClient = fHead.Http11 && !fHead.ConnectionClose;
  // Without a length or chunked coding a request has no body.
  ContentLength = fHead.Chunked ? -1 : (fHead.ContentLength < 0 ? 0 : fHead.ContentLength);
  Content.clear();
  fBodyRetrieved = false;
  fCompressHeader = 0;
  fContentCompress = -1;
  const auto& registry = *fCompressRef;
  // With an empty registry fContentCompress stays -1, and FinishBody then passes an encoded body
  // on as received.
  if (!registry.empty()) {
    if (!fHead.AcceptEncoding.empty())
      fCompressHeader = ComputeContentEncoding(registry, fHead.AcceptEncoding);
    if (!fHead.ContentEncoding.empty())
      fContentCompress = FindCompressByName(registry, fHead.ContentEncoding);
  }
}

bool THttpServerSocket::GetRequest(bool withBody) {
  fErrorStatus = 0;
  if (!fHeadStarted) StartHeadTimer();
  for (;;) {
    THttpHeadResult r = TryReadHead();
    if (r == THttpHeadResult::Complete) break;
    if (r == THttpHeadResult::Error) return false;
    // The head deadline applies to this wait only. It is lifted right after, so that later waits
    // on the socket are not cut short by it.
    SetDeadline(fHeadDeadline);
    bool ready = WaitInput();
    SetDeadline(TSockClock::time_point::max());
    if (!ready) return Fail(SockInBuffered().empty() ? 0 : 408);
  }
  return withBody ? GetBody() : true;
}

bool THttpServerSocket::GetBody() {
  fErrorStatus = 0;
  if (fBodyRetrieved) return true;
  SetDeadline(TSockClock::now() + std::chrono::milliseconds(fLimits->BodyTimeOutMS));
  for (;;) {
    THttpHeadResult r = TryReadBody();
    if (r != THttpHeadResult::NeedMore) {
      SetDeadline(TSockClock::time_point::max());
      return r == THttpHeadResult::Complete;
    }
    if (!WaitInput()) {
      // A body cut off by its deadline or a silent client gets 408.
      SetDeadline(TSockClock::time_point::max());
      return Fail(408);
    }
  }
}

// Content over MaxDecodedBytes after a failed decoding means 413; another decoding failure closes
// without an answer. On success ContentLength becomes the decoded size, no longer the size
// announced by the client.
bool THttpServerSocket::FinishBody() {
  if (fContentCompress >= 0 &&
      !DecodeContent(*fCompressRef, fContentCompress, Content, fLimits->MaxDecodedBytes))
    return Fail(Content.size() > fLimits->MaxDecodedBytes ? 413 : 0);
  ContentLength = int64_t(Content.size());
  fBodyRetrieved = true;
  return true;
}

THttpHeadResult THttpServerSocket::TryReadBody() {
  fErrorStatus = 0;
  if (fBodyRetrieved) return THttpHeadResult::Complete;
  if (!fBodyStarted) {
    fBodyStarted = true;
    fBodyDeadline = TSockClock::now() + std::chrono::milliseconds(fLimits->BodyTimeOutMS);
    Content.clear();
    fBody.Start(Chunked, Chunked || ContentLength < 0 ? 0 : uint64_t(ContentLength), *fLimits);
    // A sized body is read straight into Content: the input buffer is not
    // needed meanwhile unless it holds bytes already.
    if (fBody.Sized()) SockInRelease();
    if (fHead.Expect100 && fHead.Http11 && !fBody.Done()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      iovec iov{const_cast<char*>(kContinue.data()), kContinue.size()};
      ssize_t n;
      try {
        n = SendSome(&iov, 1);
      } catch (const ECrtSocket&) {
        n = -1;
      }
      // An empty socket buffer takes these few bytes at once.
      if (n != ssize_t(kContinue.size())) {
        Fail(0);
        return THttpHeadResult::Error;
      }
    }
  }
  for (;;) {
    // Tested before any read, so a finished body takes nothing more from the socket.
    if (fBody.Done()) return FinishBody() ? THttpHeadResult::Complete : THttpHeadResult::Error;
    std::string_view buffered = SockInBuffered();
    if (!buffered.empty()) {
      size_t used = 0;
      THttpHeadResult r;
      try {
        r = fBody.Feed(buffered, used, Content);
      } catch (const std::bad_alloc&) {
        r = THttpHeadResult::Error;
      }
      // Bytes the body did not use stay buffered for the next request.
      SockInConsume(used);
      if (r == THttpHeadResult::Error) {
        Fail(fBody.ErrorStatus());
        return r;
      }
      if (r == THttpHeadResult::Complete) continue;
    }
    ssize_t n;
    try {
      // The direct path needs an empty buffer, as buffered bytes come earlier in the stream. The
      // limit by Remaining() keeps the next request out of Content: with 300000 bytes left at most
      // 262144 are asked for, with 100 left at most 100.
      if (fBody.Sized() && SockInBuffered().empty()) {
        // Straight into the body, in steps, as the bytes arrive.
        n = RecvAppend(Content, size_t(std::min<uint64_t>(fBody.Remaining(), BODY_READ_STEP)));
        if (n > 0) fBody.TakeDirect(size_t(n));
      } else {
        n = SockInFill();
      }
    } catch (const std::exception&) {
      Fail(0);
      return THttpHeadResult::Error;
    }
    if (n < 0) return THttpHeadResult::NeedMore;
    if (n == 0) {
      Fail(0);  // closed or broken in the middle of the body
      return THttpHeadResult::Error;
    }
  }
}

SockString THttpServerSocket::HeaderGetText() const {
  // The 12 is the ten characters of "RemoteIP: " plus CR LF.
  size_t len = RemoteIP.size() + 12;
  for (const auto& h : Headers) len += h.size() + 2;
  SockString text;
  text.reserve(len);
  for (const auto& h : Headers) {
    text += h;
    text += "\r\n";
  }
  if (!RemoteIP.empty()) {
    text += "RemoteIP: ";
    text += RemoteIP;
    text += "\r\n";
  }
  return text;
}

}  // namespace kav
