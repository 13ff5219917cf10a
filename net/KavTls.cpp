#include "net/KavTls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>

namespace kav {

namespace {

// Pieces of an answer up to this size together go out as one record.
constexpr size_t COALESCE_BYTES = 16384;

// OpenSSL's reason for the last failure of this thread, and a clean queue
// for the next connection served by it.
RawUTF8 TakeSslReason() {
  unsigned long code = ERR_get_error();
  RawUTF8 reason;
  if (code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    reason = text;
  }
  ERR_clear_error();
  return reason;
}

[[noreturn]] void RaiseContextError(const RawUTF8& what, const SockString& file) {
  RawUTF8 reason = TakeSslReason();
  throw ECrtSocket("TLS " + what + " \"" + file + "\"" + (reason.empty() ? "" : ": " + reason));
}

}  // namespace

TTlsContext::TTlsContext(const THttpsFiles& files) {
  // OpenSSL writes with plain write(2): a peer gone must not stop the process.
  SockIgnoreSigPipe();
  if (files.CertificateFile.empty() || files.PrivateKeyFile.empty())
    throw ECrtSocket("TLS needs both a certificate file and a private key file");
  ERR_clear_error();
  fCtx = SSL_CTX_new(TLS_server_method());
  if (!fCtx) RaiseContextError("context", "");
  SSL_CTX_set_min_proto_version(fCtx, TLS1_2_VERSION);
  SSL_CTX_set_options(fCtx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                SSL_OP_NO_COMPRESSION);
  // Partial writes let an answer leave record by record without waiting; an
  // idle kept-alive connection gives its record buffers back.
  SSL_CTX_set_mode(fCtx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                             SSL_MODE_RELEASE_BUFFERS);
  try {
    if (SSL_CTX_use_certificate_chain_file(fCtx, files.CertificateFile.c_str()) != 1)
      RaiseContextError("certificate", files.CertificateFile);
    if (SSL_CTX_use_PrivateKey_file(fCtx, files.PrivateKeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      RaiseContextError(ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH
                            ? "private key does not match the certificate"
                            : "private key",
                        files.PrivateKeyFile);
    if (SSL_CTX_check_private_key(fCtx) != 1)
      RaiseContextError("private key does not match the certificate", files.PrivateKeyFile);
  } catch (...) {
    SSL_CTX_free(fCtx);
    throw;
  }
}

TTlsContext::~TTlsContext() { SSL_CTX_free(fCtx); }

std::unique_ptr<TSockTransport> TTlsContext::NewTransport(int fd) const {
  return std::make_unique<TTlsTransport>(fCtx, fd);
}

TTlsTransport::TTlsTransport(ssl_ctx_st* ctx, int fd) : fSsl(SSL_new(ctx)) {
  if (!fSsl || SSL_set_fd(fSsl, fd) != 1) {
    TakeSslReason();
    SSL_free(fSsl);
    throw ECrtSocket("TLS connection could not be set up");
  }
  SSL_set_accept_state(fSsl);
}

TTlsTransport::~TTlsTransport() { SSL_free(fSsl); }

void TTlsTransport::Fail(const char* what, int sslError) {
  fBroken = true;
  int err = errno;
  RawUTF8 reason = TakeSslReason();
  RawUTF8 msg = RawUTF8(what) + " TLS";
  if (!reason.empty()) msg += " " + reason;
  if (sslError == SSL_ERROR_SYSCALL && err != 0)
    RaiseSocketError(msg, SocketErrorFromErrno(err));
  // A peer speaking something else than TLS, or breaking the protocol.
  RaiseSocketError(msg, WSAECONNABORTED);
}

ssize_t TTlsTransport::Recv(int fd, void* buf, size_t len) {
  (void)fd;
  if (fBroken) RaiseSocketError("SockRecv TLS", WSAECONNABORTED);
  fReadWantsWrite = false;
  auto* out = static_cast<char*>(buf);
  size_t got = 0;
  while (got < len) {
    size_t n = 0;
    ERR_clear_error();
    errno = 0;
    if (SSL_read_ex(fSsl, out + got, len - got, &n) == 1) {
      got += n;
      continue;
    }
    int e = SSL_get_error(fSsl, 0);
    if (got > 0 && e != SSL_ERROR_WANT_WRITE) {
      // What was read is handed over first; a failure shows at the next read.
      if (e != SSL_ERROR_WANT_READ) ERR_clear_error();
      return ssize_t(got);
    }
    switch (e) {
      case SSL_ERROR_WANT_READ:
        return -1;
      case SSL_ERROR_WANT_WRITE:
        // The handshake has bytes to send first: the next writable edge resumes.
        fReadWantsWrite = true;
        return got > 0 ? ssize_t(got) : -1;
      case SSL_ERROR_ZERO_RETURN:
        ERR_clear_error();
        return 0;  // the peer's closing alert
      default:
        if (e == SSL_ERROR_SSL &&
            ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
          // A peer that closed without the alert: an ordinary end of stream.
          fBroken = true;
          ERR_clear_error();
          return 0;
        }
        Fail("SockRecv", e);
    }
  }
  return ssize_t(got);
}

ssize_t TTlsTransport::Send(int fd, const iovec* iov, int count) {
  (void)fd;
  if (fBroken) RaiseSocketError("SndLow TLS", WSAECONNABORTED);
  if (count <= 0) return 0;
  const void* data = iov[0].iov_base;
  size_t len = iov[0].iov_len;
  char joined[COALESCE_BYTES];
  if (count > 1) {
    size_t total = 0;
    for (int i = 0; i < count; i++) total += iov[i].iov_len;
    if (total <= sizeof(joined)) {
      // The same pieces come back after a would-block, so the retry sees the same bytes.
      size_t at = 0;
      for (int i = 0; i < count; i++) {
        memcpy(joined + at, iov[i].iov_base, iov[i].iov_len);
        at += iov[i].iov_len;
      }
      data = joined;
      len = total;
    }
  }
  if (len == 0) return 0;
  size_t n = 0;
  ERR_clear_error();
  errno = 0;
  if (SSL_write_ex(fSsl, data, len, &n) == 1) return ssize_t(n);
  int e = SSL_get_error(fSsl, 0);
  if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) return -1;
  Fail("SndLow", e);
}

void TTlsTransport::Closing(int fd) noexcept {
  (void)fd;
  if (fClosed) return;
  fClosed = true;
  if (fBroken || !SSL_is_init_finished(fSsl)) return;
  ERR_clear_error();
  SSL_shutdown(fSsl);  // one attempt: the socket closes next either way
  ERR_clear_error();
}

}  // namespace kav
