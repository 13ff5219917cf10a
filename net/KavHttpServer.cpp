/*
 * Accepts connections, runs the request handler and prepares and sends the answers. The accept
 * loop passes a new socket to the worker pool if there is one, or else to a THttpServerResp thread
 * of its own, whose number is capped. Such a thread repeats read, ServeRequest, send and wait
 * until the connection ends. Process only queues an answer; its caller sends it. Settings are made
 * before Start, and Shutdown ends the threads before it frees the connections that remain.
 */
#include "net/KavHttpServer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "net/KavHttpText.h"

namespace kav {

namespace {

// Back-off when accept fails for lack of descriptors or memory: the pending
// connection stays in the backlog, so retrying at once would spin.
constexpr uint32_t ACCEPT_BACKOFF_MS = 50;
// How long a refused request may take to receive its short answer, and how
// long the rest of its upload is read and dropped (connection threads).
constexpr int REFUSE_SEND_MS = 1000;
// The drain ends at whichever of the two bounds, time or bytes, is reached first.
constexpr int REFUSE_DRAIN_MS = 50;
constexpr size_t REFUSE_DRAIN_BYTES = 65536;

// The reason phrase of a status line: the phrase of the status, so that a
// client or a log reading the line sees the outcome the code gives. The
// transport's own refusals have theirs; an unknown status gets none (the line
// then ends with the space after the code).
RawUTF8 StatusLineReason(uint32_t status) {
  switch (status) {
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    default:
      break;
  }
  RawUTF8 phrase = StatusReasonPhrase(status);
  if (!phrase.empty() && phrase[0] >= '0' && phrase[0] <= '9') phrase.clear();  // its number
  return phrase;
}

// Removes the first "Content-Type:" line from headers and returns its value.
SockString ExtractContentType(SockString& headers) {
  size_t p = 0;
  while (p < headers.size()) {
    size_t e = headers.find_first_of("\r\n", p);
    if (e == SockString::npos) e = headers.size();
    std::string_view line(headers.data() + p, e - p);
    if (StartsWithNoCase(line, "CONTENT-TYPE:")) {
      SockString value(TrimSpaces(line.substr(13)));
      size_t next = e;
      while (next < headers.size() && (headers[next] == '\r' || headers[next] == '\n')) next++;
      if (next == headers.size() && p > 0) {
        // Last line: drop the separator before it instead.
        size_t before = p;
        while (before > 0 && (headers[before - 1] == '\r' || headers[before - 1] == '\n')) before--;
        // For "A: 1\r\nContent-Type: text/css" `p` is 6 and `before` goes back to 4, leaving "A:
        // 1" without a dangling line end.
        headers.erase(before);
      } else {
        headers.erase(p, next - p);
      }
      return value;
    }
    // After a CR this lands on the LF, which reads as an empty line and matches nothing; CR, LF
    // and CRLF therefore all separate lines.
    p = e + 1;
  }
  return {};
}

}  // namespace

// A complete answer without a body, for connections that are closed right after it. The zero
// length tells the client that nothing more follows.
SockString THttpServer::RefusalAnswer(uint32_t status) {
  SockString answer = "HTTP/1.1 ";
  AppendUInt(answer, status);
  answer += ' ';
  answer += StatusLineReason(status);
  answer += "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  return answer;
}

// ---------------------------------------------------------------- pool glue

std::unique_ptr<TKavPoolLoop> TKavThreadPoolTHttpServer::NewLoop(TKavThreadPoolSubThread* worker) {
  return std::make_unique<THttpServerLoop>(fServer, worker);
}

// ---------------------------------------------------------- THttpServerResp

THttpServerResp::THttpServerResp(THttpServer* server, int clientSock)
    : fServer(server), fClientSock(clientSock) {
  SetThreadName("kav-http-conn");
}

THttpServerResp::~THttpServerResp() {
  // The thread works with the members of this object, so it must have ended before they are
  // destroyed.
  Terminate();
  WaitFor();
  if (!Started()) {
    // Never ran: give back what the creator reserved.
    fServer->fRespCount.fetch_sub(1);
    SockShutdownClose(fClientSock);
  }
}

void THttpServerResp::Execute() {
  // The start notification comes with the first request (Request()), on this
  // thread; an exception it raises then becomes that request's error page.
  try {
    // Owned here until registered: if the setup throws or the server is stopping, the object is
    // destroyed on leaving the block. Once registered it must end through CloseConnection, or be
    // deleted by Shutdown.
    auto owned = std::make_unique<THttpServerConnection>(fServer, &fServer->fLimits);
    int sock = fClientSock;
    fClientSock = -1;  // the connection object closes it from now on
    fServer->InitConnection(*owned, sock);
    owned->ConnectionID = fServer->NextConnectionID();
    owned->TCPPrefix = fServer->fTCPPrefix;
    THttpServerConnection* conn = owned.get();
    if (fServer->RegisterConnection(conn)) {
      owned.release();
      for (;;) {
        if (!conn->GetRequest(true)) {
          // Deletes `conn`, as CloseConnection does below, so the loop has to be left at once. A
          // status of 0 closes without an answer.
          fServer->RefuseAndClose(conn, conn->ErrorStatus());
          break;
        }
        if (!fServer->ServeRequest(*conn, this)) {
          fServer->RefuseAndClose(conn, conn->ErrorStatus());
          break;
        }
        try {
          // One deadline covers the whole answer, however many writes it takes. It is put back to
          // the maximum afterwards so that it does not cut into the wait for the next request.
          conn->SetDeadline(TSockClock::now() +
                            std::chrono::milliseconds(fServer->fLimits.SendTimeOutMS));
          // Process has only queued the answer; the waiting for a slow client happens here.
          conn->SockSendPendingWait();
          conn->SetDeadline(TSockClock::time_point::max());
        } catch (const std::exception& e) {
          fServer->ReportError(RawUTF8("Process: ") + e.what());
          fServer->CloseConnection(conn);
          break;
        }
        fServer->AnswerSent(*conn);
        if (!conn->KeepAliveClient || fServer->Terminated()) {
          fServer->CloseConnection(conn);
          break;
        }
        // Clears the finished request before waiting, so that nothing of it leaks into the next
        // one.
        conn->ResetForNextRequest();
        // Anything but available data, a silent client included, ends the connection and frees
        // this thread.
        if (conn->SockReceivePending(int(fServer->fServerKeepAliveTimeOut)) != cspDataAvailable ||
            fServer->Terminated()) {
          fServer->CloseConnection(conn);
          break;
        }
      }
    }
  } catch (const std::exception& e) {
    fServer->ReportError(RawUTF8("THttpServerResp: ") + e.what());
  } catch (...) {
  }
  // Still the descriptor if creating the connection object threw; -1 once that object has taken it
  // over.
  SockShutdownClose(fClientSock);
  fClientSock = -1;
  // Returns the slot reserved by the accept loop. The destructor does this only for a thread that
  // was never started, so the slot is given back once.
  fServer->fRespCount.fetch_sub(1);
}

// -------------------------------------------------------------- THttpServer

THttpServer::THttpServer(const SockString& aPort, TNotifyThreadEvent OnStart,
                         TNotifyThreadEvent OnStop, SockString ProcessName,
                         int ServerThreadPoolCount)
    : THttpServerGeneric(std::move(OnStart), std::move(OnStop), std::move(ProcessName)),
      fSock(5000),
      fPoolCount(ServerThreadPoolCount) {
  SockIgnoreSigPipe();
  SetThreadName("kav-http-accept");
  // The address is bound at construction already; connections are accepted only after Start.
  fSock.Bind(aPort.empty() ? SockString("80") : aPort, cslTCP);
}

THttpServer::~THttpServer() { Shutdown(); }

void THttpServer::Start() {
  if (Started()) return;
  // Comes before any thread is started, so that the settings guarded by CheckNotServing are
  // settled when threads read them without a lock.
  MarkServing();
  // The codecs refuse bodies decoding past this bound before allocating them.
  if (!fCompress.empty() && HttpCodecMaxDecodedSize() > fLimits.MaxDecodedBytes)
    SetHttpCodecMaxDecodedSize(size_t(fLimits.MaxDecodedBytes));
  // The pool must exist before the accept thread runs: that thread looks at `fThreadPool` to
  // decide how a connection is served.
  if (fPoolCount > 0) {
    fThreadPool = std::make_unique<TKavThreadPoolTHttpServer>(this, fPoolCount, fQueueCapacity);
    fThreadPool->Start(OnTerminate());
  }
  TKavThread::Start();
}

// The order matters. The accept thread ends first, so no new connections appear; then blocked
// threads are woken, pool and connection threads are ended, and only after that are leftover
// connections deleted. Runs once; later calls, such as the destructor's, return at once.
void THttpServer::Shutdown() {
  if (fShutdownDone) return;
  fShutdownDone = true;
  // Set before the locks are taken: RegisterConnection tests it under `fConnectionsLock`, so a
  // connection is either in the set when the sockets are shut down below, or is turned away.
  fStopping = true;
  Terminate();
  // Wakes a thread blocked in accept (closing alone would not).
  fSock.ShutdownBoth();
  WaitFor();
  {
    // Wakes every connection thread blocked on its socket.
    std::lock_guard<std::mutex> lock(fConnectionsLock);
    // The lock also keeps these pointers valid, since a registered connection is taken out of the
    // set under it before being deleted.
    for (auto* conn : fConnections) conn->ShutdownBoth();
  }
  // Each worker ends its running handler, then closes its connections.
  if (fThreadPool) fThreadPool->Stop();
  std::list<std::unique_ptr<THttpServerResp>> resps;
  {
    std::lock_guard<std::mutex> lock(fProcessCS);
    // Moved out so that the joins below run without holding the lock.
    resps.swap(fResps);
  }
  // All are told to stop before the first join, so they wind down side by side rather than one
  // after another.
  for (auto& r : resps) r->Terminate();
  resps.clear();  // joins each
  std::vector<THttpServerConnection*> left;
  {
    std::lock_guard<std::mutex> lock(fConnectionsLock);
    left.assign(fConnections.begin(), fConnections.end());
    fConnections.clear();
  }
  for (auto* conn : left) delete conn;
  fSock.Close();
}

SockString THttpServer::GetAPIVersion() const {
  utsname info{};
  if (uname(&info) != 0) return "Linux Sockets";
  return SockString("Linux Sockets ") + info.release;
}

void THttpServer::SetServerKeepAliveTimeOut(uint32_t ms) {
  CheckNotServing("ServerKeepAliveTimeOut");
  fServerKeepAliveTimeOut = ms;
}

void THttpServer::SetTCPPrefix(SockString prefix) {
  CheckNotServing("TCPPrefix");
  fTCPPrefix = std::move(prefix);
}

void THttpServer::SetLimits(const THttpServerLimits& limits) {
  CheckNotServing("Limits");
  fLimits = limits;
}

void THttpServer::SetMaxGeneratedThreads(int count) {
  CheckNotServing("MaxGeneratedThreads");
  fMaxGeneratedThreads = count;
}

void THttpServer::SetQueueCapacity(size_t capacity) {
  CheckNotServing("QueueCapacity");
  fQueueCapacity = capacity;
}

void THttpServer::SetContentionRetry(uint32_t ms, uint32_t count) {
  CheckNotServing("ContentionRetry");
  fContentionRetryMS = ms;
  fContentionRetryCount = count;
}

void THttpServer::SetOnError(std::function<void(const RawUTF8&)> hook) {
  CheckNotServing("OnError");
  fOnError = std::move(hook);
}

// The presence of the context is what turns TLS on: InitConnection then gives a connection a TLS
// transport, and Process marks its requests as SSL.
void THttpServer::SetHttps(const THttpsFiles& files) {
  CheckNotServing("Https");
  fTls = std::make_unique<TTlsContext>(files);
}

void THttpServer::InitConnection(THttpServerConnection& conn, int sock) {
  // Must come first, because the transport is created for the socket that this call sets.
  conn.InitRequest(sock);
  if (fTls) conn.SetTransport(fTls->NewTransport(conn.Sock()));
}

int THttpServer::GeneratedThreadCount() const noexcept {
  return fThreadPool ? fThreadPool->FGeneratedThreadCount.load() : fRespCount.load();
}

size_t THttpServer::ConnectionCount() const noexcept {
  std::lock_guard<std::mutex> lock(fConnectionsLock);
  return fConnectionCount.load(std::memory_order_relaxed) + fConnections.size();
}

void THttpServer::OnConnect() { fServerConnectionCount.fetch_add(1); }

void THttpServer::OnDisconnect() {}

// Called from catch blocks, and possibly from several threads at once, so the hook must be
// thread-safe. What it throws is swallowed: an exception leaving a noexcept function would end the
// process.
void THttpServer::ReportError(const RawUTF8& what) noexcept {
  if (!fOnError) return;
  try {
    fOnError(what);
  } catch (...) {
  }
}

// The accept loop, on the server's own thread.
void THttpServer::Execute() {
  NotifyThreadStart(this);
  int listening = fSock.Sock();
  if (listening < 0) return;
  while (!Terminated()) {
    int err;
    int sock = SockAccept(listening, err);
    if (sock < 0) {
      if (Terminated()) break;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        SleepOrTerminated(ACCEPT_BACKOFF_MS);
        continue;
      }
      if (err == EINVAL || err == EBADF || err == ENOTSOCK) break;  // socket shut down
      // With no new connection to trigger it, this is where finished threads are joined on a quiet
      // server.
      if (!fThreadPool) ReapResps();
      continue;  // EAGAIN every receive time-out, EINTR, aborted handshakes
    }
    // Shutdown may have begun while accept was returning this socket.
    if (Terminated()) {
      SockShutdownClose(sock);
      break;
    }
    OnConnect();
    if (!fThreadPool) {
      ReapResps();
      int limit = fMaxGeneratedThreads;
      // Reserves first and tests the old value. With a limit of 2, the third connection gets 2
      // back, returns its slot and is answered 503.
      if (fRespCount.fetch_add(1) >= limit) {
        fRespCount.fetch_sub(1);
        (void)SockSendOnce(sock, RefusalAnswer(503));
        SockShutdownClose(sock);
        continue;
      }
      // From here the object answers for the socket and the slot; if it is not started below, its
      // destructor gives both back.
      auto resp = std::make_unique<THttpServerResp>(this, sock);
      std::lock_guard<std::mutex> lock(fProcessCS);
      // Tested under the lock that Shutdown takes to empty `fResps`, so a started thread is in the
      // list that gets joined.
      if (!fStopping) {
        resp->SetOnTerminate(OnTerminate());
        resp->Start();
        fResps.push_back(std::move(resp));
      }
      continue;
    }
    bool pushed = fThreadPool->Push(sock);
    // A full queue holds up accepting: with 100 ms and 5 retries, a connection is given up after
    // about half a second, and further clients wait in the backlog meanwhile.
    for (uint32_t i = 0; !pushed && i < fContentionRetryCount && !Terminated(); i++) {
      fThreadPoolContentionCount.fetch_add(1);
      SleepOrTerminated(fContentionRetryMS);
      pushed = fThreadPool->Push(sock);
    }
    if (!pushed) {
      // The pool did not take the socket, so it is still this loop's to close.
      SockShutdownClose(sock);
      fThreadPoolContentionAbortCount.fetch_add(1);
    }
  }
}

bool THttpServer::RegisterConnection(THttpServerConnection* conn) {
  std::lock_guard<std::mutex> lock(fConnectionsLock);
  if (fStopping) return false;
  fConnections.insert(conn);
  return true;
}

void THttpServer::UnregisterConnection(THttpServerConnection* conn) noexcept {
  std::lock_guard<std::mutex> lock(fConnectionsLock);
  fConnections.erase(conn);
}

void THttpServer::AnswerSent(TCrtSocket& conn) noexcept {
  int64_t in, out;
  // Moves the traffic of a connection to the listening socket, whose totals outlive it. Done after
  // an answer and once more on closing.
  conn.TakeBytes(in, out);
  fSock.AddBytes(in, out);
}

void THttpServer::CloseConnection(THttpServerConnection* conn) noexcept {
  // Has to precede the delete, because Shutdown walks the set and would otherwise reach a freed
  // object.
  if (!fThreadPool) UnregisterConnection(conn);
  OnDisconnect();
  AnswerSent(*conn);
  delete conn;  // closing the socket also drops it from the epoll set
}

void THttpServer::RefuseAndClose(THttpServerConnection* conn, uint32_t status) noexcept {
  if (status != 0 && !Terminated()) {
    try {
      conn->SetDeadline(TSockClock::now() + std::chrono::milliseconds(REFUSE_SEND_MS));
      // The failure may have left part of an answer behind; the refusal must be the first thing
      // the client reads.
      conn->SockSendDiscard();
      conn->SockSendClear();
      conn->SockSendFlush(RefusalAnswer(status));
      // Closing a socket with unread input can make TCP send a reset, which may discard the answer
      // before the client has read it. So only the sending side ends here, and the upload is read
      // for a moment longer.
      conn->ShutdownWrite();
      auto until = TSockClock::now() + std::chrono::milliseconds(REFUSE_DRAIN_MS);
      char buf[4096];
      size_t drained = 0;
      while (drained < REFUSE_DRAIN_BYTES) {
        // Computed anew in each round against a fixed end, so bytes trickling in do not prolong
        // the drain.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - TSockClock::now())
                        .count();
        if (left <= 0 || !conn->WaitReadable(int(left))) break;
        ssize_t n = conn->RecvSome(buf, sizeof(buf));
        if (n <= 0) break;
        drained += size_t(n);
      }
    } catch (...) {
    }
  }
  // Reached on every path, failed sends included; `conn` is gone when the function returns.
  CloseConnection(conn);
}

// Process turns a handler's exception into a 500 page itself. What is caught here arose around
// that, while preparing the request or building the answer, so false tells the caller to refuse
// and close instead of sending.
bool THttpServer::ServeRequest(THttpServerConnection& conn, TKavThread* thread) {
  try {
    Process(conn, conn.ConnectionID, thread);
  } catch (const std::exception& e) {
    ReportError(RawUTF8("Process: ") + e.what());
    return false;
  } catch (...) {
    return false;
  }
  return true;
}

void THttpServer::ReapResps() {
  std::list<std::unique_ptr<THttpServerResp>> done;
  {
    std::lock_guard<std::mutex> lock(fProcessCS);
    for (auto it = fResps.begin(); it != fResps.end();) {
      // Takes only threads that are through, so that joining them hardly delays the accept loop.
      if ((*it)->Finished()) {
        done.push_back(std::move(*it));
        it = fResps.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined outside the lock.
}

SockString THttpServer::ErrorPage(uint32_t status, const SockString& errorText) const {
  SockString page = "<body style=\"font-family:verdana\">\r<h1>";
  page += ClassName();
  page += " Server Error ";
  AppendUInt(page, status);
  page += "</h1><hr><p>HTTP ";
  AppendUInt(page, status);
  page += ' ';
  page += StatusReasonPhrase(status);
  page += "<p>";
  // Exception texts may hold characters such as '<', which would otherwise become markup.
  page += HtmlEscapeText(errorText);
  page += "<p><small>";
  page += fServerName;
  return page;
}

// Runs the handler, settles status, type and body, then writes the head and queues the body. If
// the server is stopping, or the method is empty, it returns without queuing anything.
void THttpServer::Process(THttpServerSocket& ClientSock, int64_t ConnectionID,
                          TKavThread* ConnectionThread) {
  if (ClientSock.Method.empty() || Terminated()) return;
  THttpServerRequest ctxt(this, ConnectionID, ConnectionThread);
  ctxt.Prepare(ClientSock.URL, ClientSock.Method, ClientSock.HeaderGetText(),
               std::move(ClientSock.Content), ClientSock.ContentType);
  // A moved-from string has an unspecified value; this makes it empty for certain.
  ClientSock.Content.clear();
  ctxt.SetUseSSL(fTls != nullptr);
  SockString errorText;
  uint32_t status;
  try {
    status = Request(ctxt);
  } catch (const std::exception& e) {
    status = 500;
    errorText = ExceptionClassName(e) + ": " + e.what();
  } catch (...) {
    status = 500;
    errorText = "Exception: unknown exception";
  }
  if (Terminated()) return;

  SockString& body = ctxt.OutContent();
  SockString& type = ctxt.OutContentType();
  SockString& custom = ctxt.OutCustomHeaders();
  bool isHead = ClientSock.Method == "HEAD";
  int fileFd = -1;
  size_t fileSize = 0;
  // Closes the file on every way out, exceptions included. It refers to `fileFd` itself, so
  // setting that to -1 is how the descriptor is released from its care.
  struct FileCloser {
    int& fd;
    ~FileCloser() {
      if (fd >= 0) close(fd);
    }
  } fileCloser{fileFd};

  // A handler sends a file by giving this type and the path as body; the real media type then
  // comes out of its custom headers.
  if (errorText.empty() && !body.empty() && type == STATICFILE_CONTENT_TYPE) {
    type = ExtractContentType(custom);
    int fd = open(body.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // Tests the open descriptor, not the path, so the file examined is the one that is sent. A
    // directory can be opened for reading but fails S_ISREG and gives 404.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) close(fd);
      status = 404;
      errorText = "ECrtSocket: file not found";
    } else {
      fileFd = fd;
      fileSize = size_t(st.st_size);
      body.clear();
      // Compression needs the bytes in memory; otherwise the kernel sends them.
      if (!isHead && ClientSock.AcceptedEncodings() != 0 && !fCompress.empty() && !type.empty()) {
        body.resize(fileSize);
        size_t got = 0;
        while (got < fileSize) {
          ssize_t n = pread(fileFd, body.data() + got, fileSize - got, off_t(got));
          if (n <= 0) break;
          got += size_t(n);
        }
        // If the file has shrunk since fstat, the body is cut to what was read, and the length
        // announced later still matches.
        body.resize(got);
        close(fileFd);
        // From here on the answer is treated as an ordinary body in memory.
        fileFd = -1;
      }
    }
  }
  if (type == NORESPONSE_CONTENT_TYPE) type.clear();
  // An answer needs a final status, so a 1xx value or one left at 0 becomes 404.
  if (status < 200) status = 404;
  if (!errorText.empty()) {
    // The handler's headers described a different body; a Content-Encoding among them would make
    // the error page unreadable. After a failed open the body still holds the path, which the page
    // replaces.
    custom.clear();
    type = "text/html; charset=utf-8";
    body = ErrorPage(status, errorText);
  }

  TCrtSocket& s = ClientSock;
  s.SockSendClear();
  if (!fTCPPrefix.empty()) s.SockSend(fTCPPrefix);
  // SockSendRaw leaves the line open for the SockSend that completes it. HTTP/1.0 without a
  // keep-alive header tells the client that the connection will close.
  s.SockSendRaw(ClientSock.KeepAliveClient ? "HTTP/1.1 " : "HTTP/1.0 ");
  SockString line;
  AppendUInt(line, status);
  line += ' ';
  line += StatusLineReason(status);
  s.SockSend(line);
  bool compress = true;
  for (size_t p = 0; p < custom.size();) {
    size_t e = custom.find_first_of("\r\n", p);
    if (e == SockString::npos) e = custom.size();
    std::string_view h(custom.data() + p, e - p);
    // Empty pieces, such as those between CR and LF, must be skipped: an empty line sent here
    // would end the head early.
    if (!h.empty()) {
      // The handler has encoded the body itself; compressing it again would not match the header.
      if (StartsWithNoCase(h, "CONTENT-ENCODING:")) compress = false;
      s.SockSend(h);
    }
    p = e + 1;
  }
  s.SockSendRaw("X-Powered-By: ");
  s.SockSend(XPOWEREDVALUE);
  s.SockSendRaw("Server: ");
  s.SockSend(fServerName);
  // Has to come before Content-Length, since it replaces the body in place and the length must be
  // the encoded one. A file still open is sent as it is.
  if (compress && fileFd < 0) {
    SockString encoding =
        CompressDataAndGetHeaders(ClientSock.AcceptedEncodings(), fCompress, type, body);
    if (!encoding.empty()) {
      s.SockSendRaw("Content-Encoding: ");
      s.SockSend(encoding);
    }
  }
  size_t length = fileFd >= 0 ? fileSize : body.size();
  line = "Content-Length: ";
  AppendUInt(line, length);
  s.SockSend(line);
  if (length > 0 && !type.empty()) {
    s.SockSendRaw("Content-Type: ");
    s.SockSend(type);
  }
  if (ClientSock.KeepAliveClient) {
    if (!fCompressAcceptEncoding.empty()) s.SockSend(fCompressAcceptEncoding);
    s.SockSend("Connection: Keep-Alive");
  }
  s.SockSend("");
  // A HEAD answer announces the entity's length but carries no body.
  if (isHead || length == 0) {
    // For a HEAD request on a file the descriptor was not handed over, so FileCloser closes it.
    s.SockSendQueue({});
  } else if (fileFd >= 0) {
    s.SockSendQueueFile(fileFd, fileSize);
    fileFd = -1;  // the socket closes it once sent
  } else {
    s.SockSendQueue(std::move(body));
  }
}

}  // namespace kav
