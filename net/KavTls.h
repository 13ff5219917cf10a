// TLS for the socket HTTP server, through OpenSSL's libssl.
//
// TTlsContext holds a server's certificate chain and private key (PEM files)
// and the protocol settings shared by all its connections; it is built once,
// before the server serves, and is then only read, by any thread.
// TTlsTransport encrypts one connection: it is the TSockTransport of that
// connection's socket and is used by the thread that uses the socket. The
// handshake happens inside the first reads, without waiting, so a connection
// that stalls or sends garbage during it costs a handle and the time-outs of
// a request head, never a thread.
#pragma once

#include <memory>

#include "net/KavSocket.h"

struct ssl_ctx_st;
struct ssl_st;

namespace kav {

// The files a server's TLS context is loaded from.
struct THttpsFiles {
  SockString CertificateFile;  // PEM: the server's certificate, then its chain
  SockString PrivateKeyFile;   // PEM: the key of that certificate
  bool Empty() const noexcept { return CertificateFile.empty() && PrivateKeyFile.empty(); }
};

class TTlsContext {
 public:
  // Loads both files and checks that the key matches the certificate;
  // raises ECrtSocket "TLS ..." naming the file and OpenSSL's reason.
  explicit TTlsContext(const THttpsFiles& files);
  TTlsContext(const TTlsContext&) = delete;
  TTlsContext& operator=(const TTlsContext&) = delete;
  ~TTlsContext();
  // The server side of a new connection on `fd` (not owned).
  std::unique_ptr<TSockTransport> NewTransport(int fd) const;

 private:
  ssl_ctx_st* fCtx = nullptr;
};

class TTlsTransport final : public TSockTransport {
 public:
  TTlsTransport(ssl_ctx_st* ctx, int fd);
  TTlsTransport(const TTlsTransport&) = delete;
  TTlsTransport& operator=(const TTlsTransport&) = delete;
  ~TTlsTransport() override;

  // Reads until `len` plaintext bytes are taken or the socket holds no more,
  // so that a short read means the kernel was emptied, as for plain sockets.
  ssize_t Recv(int fd, void* buf, size_t len) override;
  // Small pieces are sent as one record (a head and a short body together).
  ssize_t Send(int fd, const iovec* iov, int count) override;
  bool ReadWaitsForOutput() const noexcept override { return fReadWantsWrite; }
  // Sends the closing alert once, without waiting, when the session is sound.
  void Closing(int fd) noexcept override;

 private:
  [[noreturn]] void Fail(const char* what, int sslError);
  ssl_st* fSsl = nullptr;
  bool fReadWantsWrite = false;
  bool fBroken = false;
  bool fClosed = false;
};

}  // namespace kav
