// TCrtSocket: one socket with a buffered reader and a buffered writer.
//
// Connection sockets are non-blocking; every wait goes through poll(2) with
// the socket's time-out (the longest gap between two transfers) and an
// optional absolute deadline for the whole operation, whichever comes first.
// Sends never raise SIGPIPE (MSG_NOSIGNAL). Errors raise ECrtSocket.
//
// Bytes travel through a transport (TSockTransport): plain socket calls by
// default, an encrypting layer when one is set. An answer may be queued
// (head, body, file) and sent piece by piece without waiting, for servers
// that drive many connections from one event loop (TSockPoller).
//
// This unit is the one place of the transport that calls the socket, poll
// and epoll functions.
//
// A socket is used by one thread at a time; only its byte counters may be
// read (or added to) from other threads.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "net/KavSocketError.h"

namespace kav {

using SockString = std::string;
using TSockClock = std::chrono::steady_clock;

enum TCrtSocketLayer { cslTCP, cslUDP, cslUNIX };
enum TCrtSocketPending { cspSocketError, cspNoData, cspDataAvailable };

// How a connection's bytes travel. The plain transport calls the socket
// directly; an encrypting layer replaces it without the HTTP code knowing.
// Used by the thread that uses the socket.
class TSockTransport {
 public:
  virtual ~TSockTransport() = default;
  // Bytes read (> 0), 0 when the peer closed, -1 when nothing can be read
  // yet; raises ECrtSocket "SockRecv" on error.
  virtual ssize_t Recv(int fd, void* buf, size_t len) = 0;
  // Bytes written (> 0), -1 when nothing can be written yet; raises
  // ECrtSocket "SndLow" on error.
  virtual ssize_t Send(int fd, const iovec* iov, int count) = 0;
  // Bytes go out as they are, so a file may be sent by the kernel.
  virtual bool Plain() const noexcept { return false; }
  // The last Recv stopped because the layer must send first: the socket
  // becoming writable, not readable, lets the next Recv go on.
  virtual bool ReadWaitsForOutput() const noexcept { return false; }
  // The connection ends (sending side shut down, or closed): the layer's
  // last words, sent without waiting. Called before the handle is closed.
  virtual void Closing(int fd) noexcept {}
};

// Accepts on a listening socket: a non-blocking connection handle, or -1
// with `err` set to the errno value.
int SockAccept(int listening, int& err) noexcept;
// Shuts the sending side of a raw handle down, then closes it.
void SockShutdownClose(int sock) noexcept;
// One send attempt on a raw handle (for a short refusal): bytes sent or -1.
ssize_t SockSendOnce(int sock, std::string_view data) noexcept;
// Ignores SIGPIPE once for the process (sendfile cannot use MSG_NOSIGNAL).
void SockIgnoreSigPipe() noexcept;

// An edge-triggered epoll set: each registered handle reports readiness
// changes (readable, writable, hung up) with its tag. One thread waits on it.
class TSockPoller {
 public:
  struct TEvent {
    void* Tag;
    bool Readable;  // data, end of stream or an error to read
    bool Writable;
  };
  TSockPoller();
  TSockPoller(const TSockPoller&) = delete;
  TSockPoller& operator=(const TSockPoller&) = delete;
  ~TSockPoller();
  // Watches a connection for input and output edges, once for its life.
  bool AddConnection(int fd, void* tag) noexcept;
  // Watches a level-triggered wake-up handle (eventfd) for input.
  bool AddWakeUp(int fd, void* tag) noexcept;
  void Remove(int fd) noexcept;
  // Waits up to timeOutMS (-1: no limit); returns how many events were
  // stored (0 on time-out or interruption).
  int Wait(TEvent* events, int max, int timeOutMS) noexcept;

 private:
  int fEpoll = -1;
};

class TCrtSocket {
 public:
  // aTimeOut (ms, 0 = none) is applied to every later transfer.
  explicit TCrtSocket(uint32_t aTimeOut = 5000);
  TCrtSocket(const TCrtSocket&) = delete;
  TCrtSocket& operator=(const TCrtSocket&) = delete;
  virtual ~TCrtSocket();

  // Listens on "port" or "address:port" (every interface without address).
  void Bind(const SockString& aPort, TCrtSocketLayer aLayer = cslTCP);
  // Binds and listens (doBind), connects (not doBind), or adopts aSock >= 0.
  // For cslUNIX aServer is the socket path.
  void OpenBind(const SockString& aServer, const SockString& aPort, bool doBind, int aSock = -1,
                TCrtSocketLayer aLayer = cslTCP);
  // Shuts the socket down (waking a thread blocked on it) without closing it.
  void ShutdownBoth() noexcept;
  void Close() noexcept;

  // Reserves the input buffer (at least 1024 bytes).
  void CreateSockIn(size_t inputBufferSize = 1024);
  // One line without its end (CR LF or LF). Raises "SockRecvLn" on error or
  // when the line exceeds maxLength.
  SockString SockRecvLn(size_t maxLength = 65536);
  // Exactly len bytes, buffered ones first; raises "SockRecv".
  void SockRecv(void* buf, size_t len);
  bool TrySockRecv(void* buf, size_t len) noexcept;
  // Appends exactly len bytes to content.
  void SockInRead(std::string& content, size_t len);
  // cspDataAvailable at once when bytes are buffered, else waits for data.
  TCrtSocketPending SockReceivePending(int timeOutMS);
  // Bytes read from the socket but not consumed yet.
  std::string_view SockInBuffered() const noexcept {
    return {fIn.get() + fInStart, fInEnd - fInStart};
  }
  void SockInConsume(size_t len) noexcept;
  // One non-blocking read into the buffer: >0 bytes, 0 peer closed, -1 no
  // data yet; raises on a socket error.
  ssize_t SockInFill();
  // Reads into the buffer until data arrived, waiting at most the time-out
  // and the deadline: bytes read, 0 when the peer closed. Raises on error and
  // time-out (WSAETIMEDOUT).
  size_t SockInFillWait(const char* what = "SockRecv");
  // Frees the input buffer when nothing is pending (idle connections).
  void SockInRelease() noexcept;
  // Appends what has arrived, at most maxLen bytes, straight to dest (no
  // copy through the input buffer): bytes read, 0 peer closed, -1 no data
  // yet; raises on a socket error. Buffered bytes must be taken first.
  ssize_t RecvAppend(std::string& dest, size_t maxLen);
  // Event-loop reading: once a read came back short, the kernel holds
  // nothing more until the next readable edge, so reads are skipped until
  // SockInArm() (called on that edge).
  void SetEdgeTriggered(bool on) noexcept { fEdge = on; }
  void SockInArm() noexcept { fInDrained = false; }

  // Buffered output: SockSend adds CR LF, SockSendRaw adds nothing.
  void SockSend(std::string_view line);
  void SockSendRaw(std::string_view data);
  void SockSendClear() noexcept { fSndBufLen = fSndBufSent = 0; }
  // Sends the buffered output, then `body`, in one system call when possible.
  void SockSendFlush(std::string_view body = {});
  // Unbuffered send of everything; raises "SndLow".
  void SndLow(const void* p, size_t len);
  bool TrySndLow(const void* p, size_t len) noexcept;
  void Write(std::string_view data) { SndLow(data.data(), data.size()); }
  // Sends `len` bytes of an open file from `offset`, without copying them.
  void SendFile(int fileFd, off_t offset, size_t len);

  // Queued answer: the buffered output, then `body` (owned) or `len` bytes
  // of the file `fileFd` (owned, closed once sent). Nothing is sent yet.
  void SockSendQueue(SockString&& body);
  void SockSendQueueFile(int fileFd, size_t len);
  // Sends what is queued without waiting: true once all of it is out.
  // Raises "SndLow" on error.
  bool SockSendPending() { return SockSendSome(SIZE_MAX) == TSockSendResult::Sent; }
  // The same, stopping once about `budget` bytes went out, so that one
  // large answer does not hold an event loop for long.
  enum class TSockSendResult { Sent, WouldBlock, Budget };
  TSockSendResult SockSendSome(size_t budget);
  // Sends what is queued, waiting within the time-out and deadline.
  void SockSendPendingWait();
  bool HasPendingOutput() const noexcept {
    return fSndBufSent < fSndBufLen || fBodySent < fBody.size() || fFileLeft > 0;
  }
  // Drops what is queued (the file is closed).
  void SockSendDiscard() noexcept;
  // Frees the output buffer and the input buffer when they hold nothing.
  void SockReleaseBuffers() noexcept;
  // Shuts the sending side down (the peer reads the end of the stream).
  void ShutdownWrite() noexcept;
  // Shuts the receiving side down (a thread waiting to read wakes up).
  void ShutdownRead() noexcept;

  // Replaces the transport (nullptr: plain socket calls).
  void SetTransport(std::unique_ptr<TSockTransport> transport) noexcept;
  // One read or write through the transport; see TSockTransport.
  ssize_t RecvSome(void* buf, size_t len);
  ssize_t SendSome(const iovec* iov, int count);

  SockString PeerAddress() const;
  int PeerPort() const;

  void SetTCPNoDelay(bool on);
  void SetSendTimeout(uint32_t ms);
  void SetReceiveTimeout(uint32_t ms);
  void SetKeepAlive(bool on);
  void SetLinger(int seconds);

  // Absolute limit for the transfers that follow (time_point::max() = none).
  void SetDeadline(TSockClock::time_point deadline) noexcept { fDeadline = deadline; }
  TSockClock::time_point Deadline() const noexcept { return fDeadline; }

  int Sock() const noexcept { return fSock; }
  TCrtSocketLayer SocketLayer() const noexcept { return fSocketLayer; }
  const SockString& Server() const noexcept { return fServer; }
  // The bound port (the one the kernel chose for "0").
  const SockString& Port() const noexcept { return fPort; }
  uint32_t TimeOut() const noexcept { return fTimeOut; }
  void SetTimeOut(uint32_t ms) noexcept { fTimeOut = ms; }
  int64_t BytesIn() const noexcept { return fBytesIn.load(std::memory_order_relaxed); }
  int64_t BytesOut() const noexcept { return fBytesOut.load(std::memory_order_relaxed); }
  void AddBytes(int64_t in, int64_t out) noexcept {
    fBytesIn.fetch_add(in, std::memory_order_relaxed);
    fBytesOut.fetch_add(out, std::memory_order_relaxed);
  }
  // Returns the counters and resets them.
  void TakeBytes(int64_t& in, int64_t& out) noexcept {
    in = fBytesIn.exchange(0, std::memory_order_relaxed);
    out = fBytesOut.exchange(0, std::memory_order_relaxed);
  }
  bool SockInEof() const noexcept { return fSockInEof; }

  // Waits for `events` (POLLIN/POLLOUT); false on time-out or deadline.
  bool WaitSocket(short events);
  // WaitSocket for input, for output.
  bool WaitInput();
  bool WaitOutput();
  // Waits for input at most timeOutMS (no deadline, no socket time-out).
  bool WaitReadable(int timeOutMS) noexcept;

 protected:
  void SetIntOption(int level, int option, int value);

  int fSock = -1;
  SockString fServer;
  SockString fPort;
  uint32_t fTimeOut;
  std::atomic<int64_t> fBytesIn{0};
  std::atomic<int64_t> fBytesOut{0};
  TCrtSocketLayer fSocketLayer = cslTCP;
  bool fSockInEof = false;
  TSockClock::time_point fDeadline = TSockClock::time_point::max();
  // Input buffer: bytes [fInStart, fInEnd) are pending.
  std::unique_ptr<char[]> fIn;
  size_t fInCap = 0;
  size_t fInStart = 0;
  size_t fInEnd = 0;
  // Output buffer; bytes [0, fSndBufSent) of a queued answer are out.
  std::unique_ptr<char[]> fSndBuf;
  size_t fSndBufCap = 0;
  size_t fSndBufLen = 0;
  size_t fSndBufSent = 0;
  // Queued body or file.
  SockString fBody;
  size_t fBodySent = 0;
  int fFile = -1;
  off_t fFileOffset = 0;
  size_t fFileLeft = 0;
  // Null: plain socket calls.
  std::unique_ptr<TSockTransport> fTransport;
  bool fEdge = false;
  bool fInDrained = false;
};

}  // namespace kav
