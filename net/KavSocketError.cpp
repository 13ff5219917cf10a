/*
 * Converts between the system's errno values and the socket numbers the transport reports, and
 * builds the error texts and exceptions from them. SocketErrorFromErrno goes one way; the message
 * functions go back to errno, because strerror_r knows just the system's numbers. RaiseSocketError
 * then picks the exception class by asking IsPeerGoneError.
 */
#include "net/KavSocketError.h"

#include <cerrno>
#include <cstring>

#include "log/KavLog.h"

namespace kav {

int SocketErrorFromErrno(int err, bool timedOut) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two constants differ, since a duplicate case label is an error.
    case EWOULDBLOCK:
#endif
      return timedOut ? WSAETIMEDOUT : WSAEWOULDBLOCK;
    case ENETDOWN:
      return WSAENETDOWN;
    case ECONNABORTED:
      return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE:
      return WSAECONNRESET;
    case ETIMEDOUT:
      return WSAETIMEDOUT;
    default:
      return err;
  }
}

const char* SocketErrorName(int code) {
  switch (code) {
    case WSAEWOULDBLOCK:
      return "WSAEWOULDBLOCK";
    case WSAENETDOWN:
      return "WSAENETDOWN";
    case WSAECONNABORTED:
      return "WSAECONNABORTED";
    case WSAECONNRESET:
      return "WSAECONNRESET";
    case WSAETIMEDOUT:
      return "WSAETIMEDOUT";
    default:
      return "";
  }
}

namespace {

// Not an exact inverse: EPIPE was mapped to WSAECONNRESET, so it comes back here as ECONNRESET.
int ErrnoOfSocketError(int code) {
  switch (code) {
    case WSAEWOULDBLOCK:
      return EWOULDBLOCK;
    case WSAENETDOWN:
      return ENETDOWN;
    case WSAECONNABORTED:
      return ECONNABORTED;
    case WSAECONNRESET:
      return ECONNRESET;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    default:
      return code;
  }
}

}  // namespace

RawUTF8 SocketErrorMessage(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  return strerror_r(ErrnoOfSocketError(code < 0 ? -code : code), buf, sizeof(buf));
}

RawUTF8 SocketErrorText(int code) {
  // Both adjustments come before the name lookup, so -10054 is reported as "10054 WSAECONNRESET
  // [...]".
  if (code == 0) code = WSAEWOULDBLOCK;
  if (code < 0) code = -code;
  RawUTF8 result = std::to_string(code);
  result += ' ';
  result += SocketErrorName(code);
  result += " [";
  result += SocketErrorMessage(code);
  result += ']';
  return result;
}

ECrtSocket SocketError(const RawUTF8& msg, int error) {
  return ECrtSocket(msg + ' ' + SocketErrorText(error), error);
}

bool IsPeerGoneError(int code) {
  // EPIPE is tested as well, for callers that pass an errno value they did not map.
  return code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAETIMEDOUT || code == EPIPE;
}

void RaiseSocketError(const RawUTF8& msg, int error) {
  if (!IsPeerGoneError(error)) throw SocketError(msg, error);
  TSQLLog::Add()->Log(sllDebug, "Connection closed by the peer (%: %)", msg,
                      SocketErrorMessage(error));
  throw ESocketPeerGone(msg + ' ' + SocketErrorText(error), error);
}

}  // namespace kav
