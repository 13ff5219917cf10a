// HTTP framing over a TCrtSocket: THttpSocket holds one message's headers
// and body; THttpServerSocket is the server side of one connection, reading
// requests one after another (pipelined bytes stay buffered for the next).
//
// Reading is bounded by THttpServerLimits: absolute deadlines for the head
// and the body, caps on header bytes and lines, body, chunk and decoded
// sizes. Both readers come in a waiting form (GetRequest, GetBody) for a
// thread that owns the connection, and a non-waiting one (TryReadHead,
// TryReadBody) for an event loop. A request that fails leaves in ErrorStatus() the status to answer
// with (400, 408, 413, 431, 501) or 0 when the connection is just closed.
//
// One thread uses a connection at a time.
#pragma once

#include <vector>

#include "net/KavHttpBodyReader.h"
#include "net/KavHttpCompress.h"
#include "net/KavHttpRequestHead.h"
#include "net/KavSocket.h"

namespace kav {

class THttpServerGeneric;

class THttpSocket : public TCrtSocket {
 public:
  explicit THttpSocket(uint32_t aTimeOut = 5000) : TCrtSocket(aTimeOut) {}

  // Adds a header line; returns its index.
  size_t HeaderAdd(const SockString& aValue);
  // Replaces the headers by the lines of aText (CR LF separated), adding
  // "Content-Type: aForcedContentType" when given and none is there.
  void HeaderSetText(std::string_view aText, std::string_view aForcedContentType = {});
  // Every header line followed by CR LF.
  virtual SockString HeaderGetText() const;
  // Trimmed value of the first header named aName (case-insensitive), or "".
  SockString HeaderValue(std::string_view aName) const;
  // Registers an encoding in this socket's own registry.
  bool RegisterCompress(THttpSocketCompress aFunction, int aCompressMinSize = 1024);
  // Shares a registry that outlives the socket (a server's), instead of a copy.
  void UseCompress(const THttpSocketCompressRecDynArray* registry,
                   const SockString* acceptEncoding);
  const THttpSocketCompressRecDynArray& Compress() const { return *fCompressRef; }

  bool Chunked = false;
  SockString TCPPrefix;
  SockString Command;
  std::vector<SockString> Headers;
  SockString Content;
  int64_t ContentLength = -1;
  SockString ContentType;
  bool ConnectionClose = false;
  bool ConnectionUpgrade = false;

 protected:
  bool fBodyRetrieved = false;
  THttpSocketCompressRecDynArray fCompress;
  SockString fCompressAcceptEncoding;
  const THttpSocketCompressRecDynArray* fCompressRef = &fCompress;
  const SockString* fCompressAcceptEncodingRef = &fCompressAcceptEncoding;
  // Encodings the peer accepts.
  THttpSocketCompressSet fCompressHeader = 0;
  // Registry index of the received body's encoding, -1 when none.
  int fContentCompress = -1;
};

class THttpServerSocket : public THttpSocket {
 public:
  // aServer gives the registry and limits; it may be null (own defaults).
  explicit THttpServerSocket(THttpServerGeneric* aServer = nullptr,
                             const THttpServerLimits* aLimits = nullptr);

  // Adopts an accepted socket: non-blocking, no-delay and keep-alive, the
  // peer address in RemoteIP.
  void InitRequest(int aClientSock);
  // Reads the request line and headers (and the body withBody), waiting for
  // data: false on any failure (see ErrorStatus()).
  bool GetRequest(bool withBody);
  // Reads the head from what is buffered and what the socket has without
  // waiting: NeedMore when the client has not sent all of it yet.
  THttpHeadResult TryReadHead();
  // Reads the body of the head just read, waiting for it.
  bool GetBody();
  // Reads and decodes what has arrived of the body (sized or chunked)
  // without waiting: NeedMore until it is complete. The body deadline
  // starts with the first call; it is the caller's to enforce.
  THttpHeadResult TryReadBody();
  // A body is being read piece by piece.
  bool ReadingBody() const noexcept { return fBodyStarted && !fBodyRetrieved; }
  TSockClock::time_point BodyDeadline() const noexcept { return fBodyDeadline; }
  // Every header line followed by CR LF, then "RemoteIP: <peer>" CR LF.
  SockString HeaderGetText() const override;

  // Status the failed request should get (0: close without an answer).
  uint32_t ErrorStatus() const noexcept { return fErrorStatus; }
  // Bytes of a next request have already arrived.
  bool HasPendingInput() const noexcept { return !SockInBuffered().empty(); }
  // Part of a request head has been read.
  bool HeadStarted() const noexcept { return fHeadStarted; }
  TSockClock::time_point HeadDeadline() const noexcept { return fHeadDeadline; }
  // Starts the head timer now (a fresh connection starts it at accept).
  void StartHeadTimer() noexcept;
  // Prepares for the next request on this connection.
  void ResetForNextRequest() noexcept;
  // Frees the buffers of a connection waiting for its next request.
  void ReleaseIdleMemory() noexcept;
  const THttpServerLimits& Limits() const noexcept { return *fLimits; }
  THttpSocketCompressSet AcceptedEncodings() const noexcept { return fCompressHeader; }
  bool Expect100() const noexcept { return fHead.Expect100; }

  SockString Method;
  SockString URL;
  bool KeepAliveClient = false;
  SockString RemoteIP;

 private:
  // Copies the parsed head into the public fields.
  void ApplyHead();
  // Decodes a complete body; false (with a status) when it is refused.
  bool FinishBody();
  bool Fail(uint32_t status) noexcept {
    fErrorStatus = status;
    return false;
  }

  THttpServerGeneric* fServer;
  THttpServerLimits fOwnLimits;
  const THttpServerLimits* fLimits;
  THttpRequestHead fHead;
  THttpBodyReader fBody;
  size_t fHeadScan = 0;
  bool fHeadStarted = false;
  TSockClock::time_point fHeadDeadline = TSockClock::time_point::max();
  bool fBodyStarted = false;
  TSockClock::time_point fBodyDeadline = TSockClock::time_point::max();
  uint32_t fErrorStatus = 0;
};

}  // namespace kav
