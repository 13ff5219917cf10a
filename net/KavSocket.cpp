/*
 * Carries bytes between memory or files and a socket, directly or through an optional transport.
 * Input passes through RecvSome into a buffer whose unread part lies between fInStart and fInEnd,
 * or straight to the caller. Output goes out as the send buffer, then the queued body, then the
 * queued file, and SockSendSome can stop and resume at any point of that sequence. The low-level
 * calls return -1 when the socket would block and throw on real errors. The waiting functions poll
 * in between, limited by fTimeOut and fDeadline, while an event loop uses the poller's edges
 * instead.
 */
#include "net/KavSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace kav {

namespace {

// First size of the input buffer; it doubles while a head does not fit.
constexpr size_t READ_CHUNK = 4096;

void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Three outcomes: a count above 0 for data, 0 for the peer's end of stream, -1 for nothing
// available now. Other errors throw, and an interrupted call is repeated.
ssize_t PlainRecv(int fd, void* buf, size_t len) {
  for (;;) {
    ssize_t n = recv(fd, buf, len, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    RaiseSocketError("SockRecv", SocketErrorFromErrno(errno));
  }
}

// May send only part of the pieces; the caller advances by the returned count. MSG_NOSIGNAL turns
// a write to a closed peer into an error instead of a signal that would end the process.
ssize_t PlainSend(int fd, const iovec* iov, int count) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(iov);
  msg.msg_iovlen = size_t(count);
  for (;;) {
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    RaiseSocketError("SndLow", SocketErrorFromErrno(errno));
  }
}

// Largest piece of a file sent by one call.
constexpr size_t SENDFILE_STEP = size_t(1) << 30;

}  // namespace

// Both flags are set by the accept itself, so there is no moment in which a child process could
// inherit the descriptor. The error is handed out in err, as errno may be overwritten before the
// caller looks.
int SockAccept(int listening, int& err) noexcept {
  int sock = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  err = sock < 0 ? errno : 0;
  return sock;
}

// The shutdown acts on the connection itself, so the peer sees the end even if another descriptor
// still refers to the socket.
void SockShutdownClose(int sock) noexcept {
  if (sock < 0) return;
  shutdown(sock, SHUT_WR);
  close(sock);
}

// Makes a single attempt: the result may be short, or -1 with the reason in errno.
ssize_t SockSendOnce(int sock, std::string_view data) noexcept {
  return send(sock, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Needed besides MSG_NOSIGNAL because sendfile has no such flag. The static initializer runs once,
// even with several threads calling.
void SockIgnoreSigPipe() noexcept {
  static const bool done = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

TSockPoller::TSockPoller() : fEpoll(epoll_create1(EPOLL_CLOEXEC)) {
  if (fEpoll < 0) RaiseSocketError("TSockPoller epoll", SocketErrorFromErrno(errno));
}

TSockPoller::~TSockPoller() { close(fEpoll); }

// One registration serves both directions for the life of the connection. Being edge-triggered, it
// reports changes only: after an event the owner must read or write until the socket would block,
// or remember that it stopped early, else no further event may come.
bool TSockPoller::AddConnection(int fd, void* tag) noexcept {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = tag;
  return epoll_ctl(fEpoll, EPOLL_CTL_ADD, fd, &ev) == 0;
}

// Level-triggered, unlike a connection: the event is reported again by each wait until the
// descriptor has been read.
bool TSockPoller::AddWakeUp(int fd, void* tag) noexcept {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = tag;
  return epoll_ctl(fEpoll, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void TSockPoller::Remove(int fd) noexcept { epoll_ctl(fEpoll, EPOLL_CTL_DEL, fd, nullptr); }

// Hands out at most 64 events per call; others remain for the next one. An interruption returns 0
// just like a time-out, so the caller cannot take 0 as proof that the time has passed.
int TSockPoller::Wait(TEvent* events, int max, int timeOutMS) noexcept {
  constexpr int STEP = 64;
  epoll_event raw[STEP];
  int n = epoll_wait(fEpoll, raw, std::min(max, STEP), timeOutMS);
  if (n <= 0) return 0;
  for (int i = 0; i < n; i++) {
    uint32_t e = raw[i].events;
    events[i].Tag = raw[i].data.ptr;
    // Hang-ups and errors count as readable and writable, so that the next call on the socket runs
    // and finds out what happened.
    events[i].Readable = (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    events[i].Writable = (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0;
  }
  return n;
}

TCrtSocket::TCrtSocket(uint32_t aTimeOut) : fTimeOut(aTimeOut) {}

// Discarding first closes a queued file that was not fully sent. Pending output is dropped, not
// flushed.
TCrtSocket::~TCrtSocket() {
  SockSendDiscard();
  Close();
}

// Belongs before any output is queued, since SockSendQueueFile chooses between memory and sendfile
// by the transport present at that moment.
void TCrtSocket::SetTransport(std::unique_ptr<TSockTransport> transport) noexcept {
  fTransport = std::move(transport);
}

// The single gate for input, which also keeps the byte count and the drained and end-of-stream
// marks. In edge mode a drained socket answers -1 without a system call until the mark is cleared.
ssize_t TCrtSocket::RecvSome(void* buf, size_t len) {
  if (fSock < 0) RaiseSocketError("SockRecv", WSAECONNABORTED);
  if (fEdge && fInDrained) return -1;
  ssize_t n = fTransport ? fTransport->Recv(fSock, buf, len) : PlainRecv(fSock, buf, len);
  // A short read emptied the socket: the next bytes come with an edge (unless
  // the transport waits to send, which a writable edge resumes).
  bool drained = !fTransport || !fTransport->ReadWaitsForOutput();
  if (n > 0) {
    fBytesIn.fetch_add(n, std::memory_order_relaxed);
    // With room for 4096 bytes, a read of 1000 marks the socket drained, while a full 4096 leaves
    // it open whether more is waiting.
    if (size_t(n) < len && drained) fInDrained = true;
  } else if (n == 0) {
    fSockInEof = true;
  } else if (drained) {
    fInDrained = true;
  }
  return n;
}

ssize_t TCrtSocket::SendSome(const iovec* iov, int count) {
  if (fSock < 0) RaiseSocketError("SndLow", WSAECONNABORTED);
  ssize_t n = fTransport ? fTransport->Send(fSock, iov, count) : PlainSend(fSock, iov, count);
  if (n > 0) fBytesOut.fetch_add(n, std::memory_order_relaxed);
  return n;
}

void TCrtSocket::ShutdownWrite() noexcept {
  if (fSock < 0) return;
  // The transport is told while the sending side is still open.
  if (fTransport) fTransport->Closing(fSock);
  shutdown(fSock, SHUT_WR);
}

void TCrtSocket::ShutdownRead() noexcept {
  if (fSock >= 0) shutdown(fSock, SHUT_RD);
}

bool TCrtSocket::WaitInput() { return WaitSocket(POLLIN); }

bool TCrtSocket::WaitOutput() { return WaitSocket(POLLOUT); }

// Uses only its own time-out, ignoring fTimeOut and fDeadline, and does not look at bytes already
// buffered.
bool TCrtSocket::WaitReadable(int timeOutMS) noexcept {
  if (fSock < 0) return false;
  pollfd p{fSock, POLLIN, 0};
  int rc;
  do {
    rc = poll(&p, 1, timeOutMS);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

// Splits at the last colon, so "localhost:8080" gives host and port, while a plain "8080" listens
// on all IPv4 interfaces.
void TCrtSocket::Bind(const SockString& aPort, TCrtSocketLayer aLayer) {
  SockString server = "0.0.0.0";
  SockString port = aPort;
  auto colon = aPort.rfind(':');
  if (colon != SockString::npos) {
    server = aPort.substr(0, colon);
    port = aPort.substr(colon + 1);
  }
  OpenBind(server, port, true, -1, aLayer);
}

// Works in three ways: adopts the descriptor aSock, opens a Unix socket with aServer as its path,
// or resolves a host and uses the first address found. Failures of the last two close the new
// socket before throwing.
void TCrtSocket::OpenBind(const SockString& aServer, const SockString& aPort, bool doBind,
                          int aSock, TCrtSocketLayer aLayer) {
  fSocketLayer = aLayer;
  fServer = aServer;
  fPort = aPort.empty() ? SockString("80") : aPort;
  if (aSock >= 0) {
    fSock = aSock;
    SetNonBlocking(fSock);
    sockaddr_storage own{};
    socklen_t len = sizeof(own);
    if (getsockname(fSock, reinterpret_cast<sockaddr*>(&own), &len) == 0 &&
        own.ss_family == AF_UNIX)
      fSocketLayer = aLayer = cslUNIX;  // e.g. one end of a socket pair
  } else if (aLayer == cslUNIX) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (aServer.size() >= sizeof(addr.sun_path))
      throw ECrtSocket("Socket path creation error on " + aServer + ":" + fPort + " (0)");
    // The length check above leaves at least one byte of the zeroed path free, which serves as its
    // terminator.
    memcpy(addr.sun_path, aServer.data(), aServer.size());
    fSock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = fSock < 0 ? -1
             : doBind  ? bind(fSock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr))
                       : connect(fSock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    if (rc == 0 && doBind) rc = listen(fSock, SOMAXCONN);
    if (rc != 0) {
      // Saved before Close, which may overwrite errno.
      int err = errno;
      Close();
      throw ECrtSocket("Socket " + SockString(doBind ? "bind" : "connect") + " creation error on " +
                       aServer + ":" + fPort + " (" + std::to_string(SocketErrorFromErrno(err)) +
                       ")");
    }
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = aLayer == cslUDP ? SOCK_DGRAM : SOCK_STREAM;
    hints.ai_flags = (doBind ? AI_PASSIVE : 0) | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const char* host = aServer.empty() ? nullptr : aServer.c_str();
    if (getaddrinfo(host, fPort.c_str(), &hints, &res) != 0 || res == nullptr)
      throw ECrtSocket("Socket resolve creation error on " + aServer + ":" + fPort + " (0)");
    const char* step = "socket";
    int err = 0;
    fSock = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    if (fSock < 0) {
      err = errno;
    } else if (doBind) {
      int on = 1;
      // Restarts must not wait for TIME_WAIT connections to clear.
      setsockopt(fSock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
      if (bind(fSock, res->ai_addr, res->ai_addrlen) != 0) {
        step = "bind";
        err = errno;
      } else if (aLayer == cslTCP && listen(fSock, SOMAXCONN) != 0) {
        step = "listen";
        err = errno;
      }
    } else {
      // A non-blocking connect returns at once, so that the wait below can apply fTimeOut to it.
      SetNonBlocking(fSock);
      if (connect(fSock, res->ai_addr, res->ai_addrlen) != 0) {
        // The socket becomes writable when the attempt ends, whether it succeeded or not; SO_ERROR
        // then tells which, with 0 for success.
        if (errno == EINPROGRESS) {
          socklen_t len = sizeof(err);
          if (!WaitSocket(POLLOUT))
            err = ETIMEDOUT;
          else if (getsockopt(fSock, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            err = errno;
        } else {
          err = errno;
        }
        if (err != 0) step = "connect";
      }
    }
    freeaddrinfo(res);
    if (err != 0) {
      Close();
      throw ECrtSocket("Socket " + SockString(step) + " creation error on " + aServer + ":" +
                           fPort + " (" + std::to_string(SocketErrorFromErrno(err)) + ")",
                       SocketErrorFromErrno(err));
    }
    if (doBind) {
      // Asks for the real port: when bound to port 0 the system picks one, and fPort must show
      // that number.
      sockaddr_storage bound{};
      socklen_t len = sizeof(bound);
      if (getsockname(fSock, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
        int port = bound.ss_family == AF_INET6
                       ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                       : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        fPort = std::to_string(port);
      }
    }
  }
  if (fTimeOut != 0 && (doBind || aSock < 0)) {
    // Only blocking calls (accept on a listening socket) use these; connection
    // sockets are non-blocking and wait through poll with the same time-out.
    SetReceiveTimeout(fTimeOut);
    SetSendTimeout(fTimeOut);
  }
  // A Unix socket adopted above has changed aLayer, so it skips this step.
  if (aLayer == cslTCP && !doBind) {
    SetTCPNoDelay(true);
    SetKeepAlive(true);
  }
}

// The descriptor stays open and fSock keeps its value; releasing it is left to Close.
void TCrtSocket::ShutdownBoth() noexcept {
  if (fSock >= 0) shutdown(fSock, SHUT_RDWR);
}

// Setting fSock to -1 makes a second call harmless and lets later reads and sends fail with an
// error instead of reaching a reused descriptor number.
void TCrtSocket::Close() noexcept {
  if (fSock >= 0) {
    if (fTransport) fTransport->Closing(fSock);
    close(fSock);
    fSock = -1;
  }
}

// Only ever enlarges the buffer. Unread bytes move to the front of the new block, so views
// obtained from SockInBuffered before the call are no longer valid.
void TCrtSocket::CreateSockIn(size_t inputBufferSize) {
  inputBufferSize = std::max<size_t>(inputBufferSize, 1024);
  if (fInCap >= inputBufferSize) return;
  std::unique_ptr<char[]> buf(new char[inputBufferSize]);
  size_t pending = fInEnd - fInStart;
  if (pending) memcpy(buf.get(), fIn.get() + fInStart, pending);
  fIn = std::move(buf);
  fInCap = inputBufferSize;
  fInStart = 0;
  fInEnd = pending;
}

// Does nothing while unread bytes remain. A capacity of 0 makes SockInFill allocate a new buffer
// when one is needed.
void TCrtSocket::SockInRelease() noexcept {
  if (fInStart != fInEnd) return;
  fIn.reset();
  fInCap = fInStart = fInEnd = 0;
}

void TCrtSocket::SockInConsume(size_t len) noexcept {
  fInStart += std::min(len, fInEnd - fInStart);
  // An emptied buffer restarts at the front, which saves moving bytes later.
  if (fInStart == fInEnd) fInStart = fInEnd = 0;
}

// Waits for the shorter of the inactivity time and what is left to the deadline: with fTimeOut
// 5000 and 1200 ms left it polls for 1200. With neither set it waits without end. False means a
// time-out or a failed poll.
bool TCrtSocket::WaitSocket(short events) {
  for (;;) {
    int timeout = fTimeOut == 0 ? -1 : int(fTimeOut);
    if (fDeadline != TSockClock::time_point::max()) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(fDeadline - TSockClock::now())
              .count();
      if (left <= 0) return false;
      if (timeout < 0 || left < timeout) timeout = int(left);
    }
    pollfd p{fSock, events, 0};
    int rc = poll(&p, 1, timeout);
    if (rc > 0) return true;  // errors and hang-ups show up in the next call
    if (rc == 0) {
      // The remaining time was rounded down to whole milliseconds, so the poll can end slightly
      // before the deadline. The loop then measures again.
      if (fDeadline != TSockClock::time_point::max() && TSockClock::now() < fDeadline &&
          fTimeOut == 0)
        continue;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

// Makes room only when the buffer is full at its end: first by moving the unread bytes to the
// front, then, if there was nothing to gain, by doubling, for example from 4096 to 8192. Returned
// counts are those of RecvSome, and earlier views of the buffer become invalid.
ssize_t TCrtSocket::SockInFill() {
  if (fInCap == 0) CreateSockIn(READ_CHUNK);
  if (fInStart > 0 && fInEnd == fInCap) {
    memmove(fIn.get(), fIn.get() + fInStart, fInEnd - fInStart);
    fInEnd -= fInStart;
    fInStart = 0;
  }
  if (fInEnd == fInCap) CreateSockIn(fInCap * 2);
  ssize_t n = RecvSome(fIn.get() + fInEnd, fInCap - fInEnd);
  if (n > 0) fInEnd += size_t(n);
  return n;
}

// Appends at most maxLen bytes with one read. With 100000 bytes of spare capacity and maxLen
// 262144 the room is 65536; an empty string goes through the 16384-byte scratch area instead.
ssize_t TCrtSocket::RecvAppend(std::string& dest, size_t maxLen) {
  size_t old = dest.size();
  size_t spare = dest.capacity() - old;
  if (spare < std::min(maxLen, READ_CHUNK * 4)) {
    // Little room: the bytes go through the stack, and the body grows by
    // what arrived, never by what was announced.
    char scratch[READ_CHUNK * 4];
    ssize_t n = RecvSome(scratch, std::min(maxLen, sizeof(scratch)));
    if (n > 0) dest.append(scratch, size_t(n));
    return n;
  }
  // The room is zero-filled before the read: a few pages at a time.
  size_t room = std::min({maxLen, spare, READ_CHUNK * 16});
  dest.resize(old + room);
  ssize_t n;
  try {
    n = RecvSome(dest.data() + old, room);
  } catch (...) {
    // Restores the old length, so that no zero-filled bytes are left looking like received data.
    dest.resize(old);
    throw;
  }
  dest.resize(old + size_t(n > 0 ? n : 0));
  return n;
}

// Returns 0 at the end of the stream. Errors are thrown again under the caller's operation name,
// with a vanished peer keeping its own exception type.
size_t TCrtSocket::SockInFillWait(const char* what) {
  for (;;) {
    ssize_t n;
    try {
      n = SockInFill();
    } catch (const ESocketPeerGone& e) {
      throw ESocketPeerGone(what + (' ' + SocketErrorText(e.LastError())), e.LastError());
    } catch (const ECrtSocket& e) {
      RaiseSocketError(what, e.LastError());
    }
    if (n >= 0) return size_t(n);
    if (!WaitSocket(POLLIN)) RaiseSocketError(what, WSAETIMEDOUT);
  }
}

// Each round searches only the bytes that are new since the last one, and fetches the view again
// because filling may move the buffer. maxLength limits what may pile up without a line feed, and
// an end of stream before one is an error.
SockString TCrtSocket::SockRecvLn(size_t maxLength) {
  size_t scanned = 0;
  for (;;) {
    std::string_view buf = SockInBuffered();
    auto nl = buf.find('\n', scanned);
    if (nl != std::string_view::npos) {
      size_t len = nl;
      if (len > 0 && buf[len - 1] == '\r') len--;
      SockString line(buf.substr(0, len));
      SockInConsume(nl + 1);
      return line;
    }
    scanned = buf.size();
    if (scanned > maxLength) throw ECrtSocket("SockRecvLn line too long");
    if (SockInFillWait("SockRecvLn") == 0) RaiseSocketError("SockRecvLn", WSAECONNRESET);
  }
}

// Delivers exactly len bytes or throws. Buffered bytes go first to keep the stream order, the rest
// is read directly into the caller's memory.
void TCrtSocket::SockRecv(void* buf, size_t len) {
  char* dest = static_cast<char*>(buf);
  size_t buffered = std::min(len, fInEnd - fInStart);
  if (buffered) {
    memcpy(dest, fIn.get() + fInStart, buffered);
    SockInConsume(buffered);
    dest += buffered;
    len -= buffered;
  }
  while (len > 0) {
    ssize_t n = RecvSome(dest, len);
    if (n > 0) {
      dest += n;
      len -= size_t(n);
      continue;
    }
    if (n == 0) RaiseSocketError("SockRecv", WSAECONNRESET);
    // The poll below takes the place of an edge, so the mark must go or RecvSome would keep
    // refusing to read in edge mode.
    fInDrained = false;
    if (!WaitSocket(POLLIN)) RaiseSocketError("SockRecv", WSAETIMEDOUT);
  }
}

bool TCrtSocket::TrySockRecv(void* buf, size_t len) noexcept {
  try {
    SockRecv(buf, len);
    return true;
  } catch (...) {
    return false;
  }
}

void TCrtSocket::SockInRead(std::string& content, size_t len) {
  size_t old = content.size();
  // The string grows before the read, so after an exception its length does not tell how much
  // arrived.
  content.resize(old + len);
  SockRecv(content.data() + old, len);
}

// Buffered bytes count as available without asking the system, since poll knows nothing of them.
TCrtSocketPending TCrtSocket::SockReceivePending(int timeOutMS) {
  if (fInEnd > fInStart) return cspDataAvailable;
  if (fSock < 0) return cspSocketError;
  fInDrained = false;
  pollfd p{fSock, POLLIN, 0};
  int rc;
  do {
    rc = poll(&p, 1, timeOutMS);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return cspSocketError;
  if (rc == 0) return cspNoData;
  // A hang-up may come with data still to read: the reader sees the end.
  if (p.revents & (POLLIN | POLLHUP)) return cspDataAvailable;
  return cspSocketError;
}

// Grows by at least doubling: with 1000 of 1024 bytes used, adding 100 leads to 2048. Already sent
// bytes are copied too, so that fSndBufSent stays a valid offset. `data` must not point into this
// buffer, which is freed before the copy.
void TCrtSocket::SockSendRaw(std::string_view data) {
  if (fSndBufLen + data.size() > fSndBufCap) {
    size_t cap = std::max<size_t>({fSndBufCap * 2, fSndBufLen + data.size(), 1024});
    std::unique_ptr<char[]> buf(new char[cap]);
    if (fSndBufLen) memcpy(buf.get(), fSndBuf.get(), fSndBufLen);
    fSndBuf = std::move(buf);
    fSndBufCap = cap;
  }
  memcpy(fSndBuf.get() + fSndBufLen, data.data(), data.size());
  fSndBufLen += data.size();
}

void TCrtSocket::SockSend(std::string_view line) {
  SockSendRaw(line);
  SockSendRaw("\r\n");
}

// Sends the buffered head and the body together, waiting whenever the socket is full. A body
// queued with SockSendQueue is not part of it.
void TCrtSocket::SockSendFlush(std::string_view body) {
  iovec iov[2];
  int count = 0;
  if (fSndBufLen > fSndBufSent)
    iov[count++] = {fSndBuf.get() + fSndBufSent, fSndBufLen - fSndBufSent};
  if (!body.empty()) iov[count++] = {const_cast<char*>(body.data()), body.size()};
  // The counters are cleared early, but the memory stays in place for the pieces that point to it.
  // After a failure the unsent head is therefore gone.
  fSndBufLen = fSndBufSent = 0;
  int first = 0;
  while (first < count) {
    ssize_t n = SendSome(iov + first, count - first);
    if (n < 0) {
      if (!WaitSocket(POLLOUT)) RaiseSocketError("SndLow", WSAETIMEDOUT);
      continue;
    }
    // With a head of 200 and a body of 1000 bytes, sending 500 finishes the head, leaves 300, and
    // moves the body piece on to its last 700.
    size_t sent = size_t(n);
    while (first < count && sent >= iov[first].iov_len) sent -= iov[first++].iov_len;
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
      iov[first].iov_len -= sent;
    }
  }
}

// Replaces a body or file queued before, but keeps what is in the send buffer, normally the head
// that goes out first.
void TCrtSocket::SockSendQueue(SockString&& body) {
  SockSendDiscard();
  fBody = std::move(body);
  fBodySent = 0;
}

// The socket takes over fileFd: it is closed here when the file is empty or was read into memory,
// else kept until sent or discarded. Sending starts at the beginning of the file.
void TCrtSocket::SockSendQueueFile(int fileFd, size_t len) {
  SockSendDiscard();
  if (len == 0) {
    close(fileFd);
    return;
  }
  if (fTransport && !fTransport->Plain()) {
    // The transport changes the bytes: they go through memory.
    fBody.resize(len);
    size_t got = 0;
    while (got < len) {
      ssize_t n = pread(fileFd, fBody.data() + got, len - got, off_t(got));
      // An interrupted read is repeated; an end or error before len bytes leads to the exception
      // below, with no partial body left queued.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += size_t(n);
    }
    close(fileFd);
    if (got < len) {
      fBody.clear();
      throw ECrtSocket("SndLow file shorter than announced");
    }
    return;
  }
  fFile = fileFd;
  fFileOffset = 0;
  fFileLeft = len;
}

void TCrtSocket::SockSendDiscard() noexcept {
  fBody.clear();
  fBodySent = 0;
  if (fFile >= 0) close(fFile);
  fFile = -1;
  fFileLeft = 0;
}

// Sends queued output without waiting and keeps all positions in members, so the next call resumes
// where this one stopped. Budget means there is more to send although the socket did not refuse,
// so the caller must come back by itself: no writable edge need follow.
TCrtSocket::TSockSendResult TCrtSocket::SockSendSome(size_t budget) {
  size_t done = 0;
  while (fSndBufSent < fSndBufLen || fBodySent < fBody.size()) {
    if (done >= budget) return TSockSendResult::Budget;
    iovec iov[2];
    int count = 0;
    if (fSndBufSent < fSndBufLen)
      iov[count++] = {fSndBuf.get() + fSndBufSent, fSndBufLen - fSndBufSent};
    // The budget caps the body piece, not the head. With 65536, a head of 200 and a body of
    // 100000, one call can send 65736 bytes and return Budget, leaving 34464 for the next.
    if (fBodySent < fBody.size())
      iov[count++] = {fBody.data() + fBodySent, std::min(fBody.size() - fBodySent, budget)};
    ssize_t n = SendSome(iov, count);
    if (n < 0) return TSockSendResult::WouldBlock;
    size_t sent = size_t(n);
    // Sent bytes are credited to the head first, as it was first in the list; only the excess
    // belongs to the body.
    size_t head = std::min(sent, fSndBufLen - fSndBufSent);
    fSndBufSent += head;
    fBodySent += sent - head;
    done += sent;
  }
  fSndBufLen = fSndBufSent = 0;
  if (!fBody.empty()) {
    // A large answer is not kept for the next one.
    if (fBody.capacity() > 65536)
      SockString().swap(fBody);
    else
      fBody.clear();
    fBodySent = 0;
  }
  // Starts only after head and body are out, because sendfile writes straight to the socket and
  // would overtake them. It advances fFileOffset itself.
  while (fFileLeft > 0) {
    if (done >= budget) return TSockSendResult::Budget;
    ssize_t n = sendfile(fSock, fFile, &fFileOffset, std::min({fFileLeft, budget, SENDFILE_STEP}));
    if (n > 0) {
      fBytesOut.fetch_add(n, std::memory_order_relaxed);
      fFileLeft -= size_t(n);
      done += size_t(n);
      continue;
    }
    if (n == 0) {
      // The file shrank after its length was queued, so the rest cannot be delivered.
      SockSendDiscard();
      throw ECrtSocket("SndLow file shorter than announced");
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return TSockSendResult::WouldBlock;
    // Discarding closes the file, which may change errno.
    int err = errno;
    SockSendDiscard();
    RaiseSocketError("SndLow", SocketErrorFromErrno(err));
  }
  if (fFile >= 0) {
    close(fFile);
    fFile = -1;
  }
  return TSockSendResult::Sent;
}

void TCrtSocket::SockSendPendingWait() {
  while (!SockSendPending())
    if (!WaitSocket(POLLOUT)) RaiseSocketError("SndLow", WSAETIMEDOUT);
}

// Gives back the input buffer when nothing unread is in it, and the output buffers when nothing is
// left to send.
void TCrtSocket::SockReleaseBuffers() noexcept {
  SockInRelease();
  if (!HasPendingOutput()) {
    fSndBuf.reset();
    fSndBufCap = fSndBufLen = fSndBufSent = 0;
    SockString().swap(fBody);
  }
}

// Sends at once, ahead of buffered output, by making the send buffer look empty to SockSendFlush.
// Its counters are put back on success and failure alike.
void TCrtSocket::SndLow(const void* p, size_t len) {
  size_t keep = fSndBufLen, keepSent = fSndBufSent;
  fSndBufLen = fSndBufSent = 0;  // unbuffered: pending output stays pending
  try {
    SockSendFlush({static_cast<const char*>(p), len});
  } catch (...) {
    fSndBufLen = keep;
    fSndBufSent = keepSent;
    throw;
  }
  fSndBufLen = keep;
  fSndBufSent = keepSent;
}

bool TCrtSocket::TrySndLow(const void* p, size_t len) noexcept {
  try {
    SndLow(p, len);
    return true;
  } catch (...) {
    return false;
  }
}

// The caller keeps fileFd and must have flushed any head first. The offset is a local copy that
// sendfile moves, so the file's own position does not change.
void TCrtSocket::SendFile(int fileFd, off_t offset, size_t len) {
  while (len > 0) {
    ssize_t n = sendfile(fSock, fileFd, &offset, std::min(len, SENDFILE_STEP));
    if (n > 0) {
      fBytesOut.fetch_add(n, std::memory_order_relaxed);
      len -= size_t(n);
      continue;
    }
    if (n == 0) throw ECrtSocket("SndLow file shorter than announced");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      RaiseSocketError("SndLow", SocketErrorFromErrno(errno));
    if (!WaitSocket(POLLOUT)) RaiseSocketError("SndLow", WSAETIMEDOUT);
  }
}

// Returns an empty string when the peer is unknown or has no IP address, as on a Unix socket.
SockString TCrtSocket::PeerAddress() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (fSock < 0 || getpeername(fSock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof(text));
    return text;
  }
  if (addr.ss_family == AF_INET6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (IN6_IS_ADDR_LOOPBACK(&a6->sin6_addr)) return "127.0.0.1";
    // An IPv4 client on an IPv6 socket is shown in IPv4 form, taken from the last four of the 16
    // address bytes, hence index 12.
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
      inet_ntop(AF_INET, &a6->sin6_addr.s6_addr[12], text, sizeof(text));
      return text;
    }
    inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof(text));
    return text;
  }
  return {};
}

int TCrtSocket::PeerPort() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (fSock < 0 || getpeername(fSock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

void TCrtSocket::SetIntOption(int level, int option, int value) {
  if (fSock < 0)
    throw ECrtSocket("Unexpected SetOption(" + std::to_string(level) + "," +
                     std::to_string(option) + ")");
  if (setsockopt(fSock, level, option, &value, sizeof(value)) != 0)
    throw ECrtSocket("Error " + std::to_string(SocketErrorFromErrno(errno)) + " for SetOption(" +
                     std::to_string(level) + "," + std::to_string(option) + ")");
}

void TCrtSocket::SetTCPNoDelay(bool on) {
  // The option exists for TCP only, so other layers are passed over instead of throwing.
  if (fSocketLayer == cslTCP) SetIntOption(IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

void TCrtSocket::SetKeepAlive(bool on) { SetIntOption(SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0); }

namespace {
void SetTimeOption(int sock, int option, uint32_t ms) {
  if (sock < 0)
    throw ECrtSocket("Unexpected SetOption(" + std::to_string(SOL_SOCKET) + "," +
                     std::to_string(option) + ")");
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
  timeval tv{time_t(ms / 1000), suseconds_t((ms % 1000) * 1000)};
  if (setsockopt(sock, SOL_SOCKET, option, &tv, sizeof(tv)) != 0)
    throw ECrtSocket("Error " + std::to_string(SocketErrorFromErrno(errno)) + " for SetOption(" +
                     std::to_string(SOL_SOCKET) + "," + std::to_string(option) + ")");
}
}  // namespace

void TCrtSocket::SetSendTimeout(uint32_t ms) { SetTimeOption(fSock, SO_SNDTIMEO, ms); }

void TCrtSocket::SetReceiveTimeout(uint32_t ms) { SetTimeOption(fSock, SO_RCVTIMEO, ms); }

// A negative value turns lingering off, so close returns at once and the system sends the rest in
// the background. Zero makes close drop unsent data and reset the connection.
void TCrtSocket::SetLinger(int seconds) {
  if (fSock < 0) throw ECrtSocket("Unexpected SetOption(1,13)");
  linger l{seconds >= 0 ? 1 : 0, seconds >= 0 ? seconds : 0};
  if (setsockopt(fSock, SOL_SOCKET, SO_LINGER, &l, sizeof(l)) != 0)
    throw ECrtSocket("Error " + std::to_string(SocketErrorFromErrno(errno)) +
                     " for SetOption(1,13)");
}

}  // namespace kav
