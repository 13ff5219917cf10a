#include "net/KavHttpSocket.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "net/KavHttpServerCore.h"
#include "net/KavHttpText.h"

namespace kav {

namespace {

// A body that cannot be accepted, with the status that says why.
struct TBodyRefused {
  uint32_t Status;
};

constexpr size_t CHUNK_LINE_MAX = 4096;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = char(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

size_t THttpSocket::HeaderAdd(const SockString& aValue) {
  Headers.push_back(aValue);
  return Headers.size() - 1;
}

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

SockString THttpSocket::HeaderValue(std::string_view aName) const {
  for (const auto& h : Headers) {
    if (h.size() > aName.size() && h[aName.size()] == ':' &&
        SameTextNoCase(std::string_view(h).substr(0, aName.size()), aName))
      return SockString(TrimSpaces(std::string_view(h).substr(aName.size() + 1)));
  }
  return {};
}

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

void THttpServerSocket::InitRequest(int aClientSock) {
  OpenBind("", "", false, aClientSock, cslTCP);
  RemoteIP = PeerAddress();
}

void THttpServerSocket::StartHeadTimer() noexcept {
  fHeadStarted = true;
  fHeadDeadline = TSockClock::now() + std::chrono::milliseconds(fLimits->HeaderTimeOutMS);
}

void THttpServerSocket::ResetForNextRequest() noexcept {
  fHeadStarted = false;
  fBodyStarted = false;
  fBodyGot = 0;
  fHeadScan = 0;
  fErrorStatus = 0;
  fBodyRetrieved = false;
  SetDeadline(TSockClock::time_point::max());
}

THttpHeadResult THttpServerSocket::TryReadHead() {
  fErrorStatus = 0;
  for (;;) {
    std::string_view buf = SockInBuffered();
    if (!buf.empty()) {
      if (!fHeadStarted) StartHeadTimer();
      size_t end = FindHttpHeadEnd(buf, fHeadScan);
      if (end != std::string_view::npos || buf.size() > fLimits->MaxHeaderBytes) {
        THttpHeadResult r = ParseHttpRequestHead(buf, TCPPrefix, *fLimits, fHead);
        if (r == THttpHeadResult::Complete) {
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
    SetDeadline(fHeadDeadline);
    bool ready = WaitSocket(POLLIN);
    SetDeadline(TSockClock::time_point::max());
    if (!ready) return Fail(SockInBuffered().empty() ? 0 : 408);
  }
  return withBody ? GetBody() : true;
}

bool THttpServerSocket::GetBody() {
  fErrorStatus = 0;
  if (fBodyRetrieved) return true;
  Content.clear();
  SetDeadline(TSockClock::now() + std::chrono::milliseconds(fLimits->BodyTimeOutMS));
  try {
    if (fHead.Expect100 && fHead.Http11 && (Chunked || ContentLength > 0)) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      SndLow(kContinue.data(), kContinue.size());
    }
    if (Chunked) {
      for (;;) {
        SockString line = SockRecvLn(CHUNK_LINE_MAX);
        std::string_view v = line;
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        uint64_t size = 0;
        size_t digits = 0;
        for (char c : v) {
          int h = HexValue(c);
          if (h < 0) break;  // chunk extensions follow
          size = size * 16 + uint64_t(h);
          if (size > fLimits->MaxChunkBytes) throw TBodyRefused{413};
          digits++;
        }
        if (digits == 0) throw TBodyRefused{400};
        if (size == 0) break;
        if (Content.size() + size > fLimits->MaxBodyBytes) throw TBodyRefused{413};
        SockInRead(Content, size_t(size));
        if (!SockRecvLn(2).empty()) throw TBodyRefused{400};
      }
      // Trailer lines run up to an empty line; they are read and ignored.
      size_t bytes = 0;
      for (uint32_t lines = 0;; lines++) {
        SockString line = SockRecvLn(fLimits->MaxHeaderBytes);
        if (line.empty()) break;
        bytes += line.size();
        if (lines >= fLimits->MaxHeaderLines || bytes > fLimits->MaxHeaderBytes)
          throw TBodyRefused{431};
      }
    } else if (ContentLength > 0) {
      SockInRead(Content, size_t(ContentLength));
    }
  } catch (const TBodyRefused& refused) {
    SetDeadline(TSockClock::time_point::max());
    return Fail(refused.Status);
  } catch (const ECrtSocket& e) {
    SetDeadline(TSockClock::time_point::max());
    // A body cut off by its deadline gets 408; a broken connection nothing.
    return Fail(e.LastError() == WSAETIMEDOUT ? 408 : 0);
  } catch (const std::exception&) {
    SetDeadline(TSockClock::time_point::max());
    return Fail(0);
  }
  SetDeadline(TSockClock::time_point::max());
  return FinishBody();
}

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
  if (!fBodyStarted) {
    fBodyStarted = true;
    fBodyDeadline = TSockClock::now() + std::chrono::milliseconds(fLimits->BodyTimeOutMS);
    Content.resize(size_t(ContentLength));
    fBodyGot = 0;
    if (fHead.Expect100 && fHead.Http11) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!TrySndLow(kContinue.data(), kContinue.size())) {
        Fail(0);
        return THttpHeadResult::Error;
      }
    }
  }
  size_t need = size_t(ContentLength);
  std::string_view buffered = SockInBuffered();
  size_t take = std::min(buffered.size(), need - fBodyGot);
  if (take) {
    memcpy(Content.data() + fBodyGot, buffered.data(), take);
    SockInConsume(take);
    fBodyGot += take;
  }
  while (fBodyGot < need) {
    if (TSockClock::now() >= fBodyDeadline) {
      Fail(408);
      return THttpHeadResult::Error;
    }
    ssize_t n = recv(fSock, Content.data() + fBodyGot, need - fBodyGot, 0);
    if (n > 0) {
      fBytesIn.fetch_add(n, std::memory_order_relaxed);
      fBodyGot += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return THttpHeadResult::NeedMore;
    Fail(0);  // closed or broken in the middle of the body
    return THttpHeadResult::Error;
  }
  return FinishBody() ? THttpHeadResult::Complete : THttpHeadResult::Error;
}

SockString THttpServerSocket::HeaderGetText() const {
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
