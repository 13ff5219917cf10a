#include "net/KavSocketError.h"

#include <cerrno>
#include <cstring>

namespace kav {

int SocketErrorFromErrno(int err, bool timedOut) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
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

RawUTF8 SocketErrorText(int code) {
  if (code == 0) code = WSAEWOULDBLOCK;
  if (code < 0) code = -code;
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* sys = strerror_r(ErrnoOfSocketError(code), buf, sizeof(buf));
  RawUTF8 result = std::to_string(code);
  result += ' ';
  result += SocketErrorName(code);
  result += " [";
  result += sys;
  result += ']';
  return result;
}

ECrtSocket SocketError(const RawUTF8& msg, int error) {
  return ECrtSocket(msg + ' ' + SocketErrorText(error), error);
}

}  // namespace kav
