// Socket errors of the HTTP transport.
//
// ECrtSocket (core/KavException.h) carries the last socket error. Raised
// through SocketError(), its message is the given text,
// a space, then "<code> <name> [<system message>]", where the code uses the
// classic socket numbering (10035 would block, 10050 network down, 10053
// connection aborted, 10054 connection reset, 10060 timed out) so that the
// texts are the same on every platform. errno values without such a number
// are reported as they are, with an empty name.
//
// Instances are immutable once built; they may be thrown across threads.
#pragma once

#include "core/KavException.h"
#include "core/KavTypes.h"

namespace kav {

// Socket error numbers shared by every platform.
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAETIMEDOUT = 10060;

// Maps an errno value to the socket error number above (EAGAIN becomes
// WSAETIMEDOUT when `timedOut`, else WSAEWOULDBLOCK); other values are kept.
int SocketErrorFromErrno(int err, bool timedOut = false);
// "WSAECONNRESET"... for the five mapped numbers, "" otherwise.
const char* SocketErrorName(int code);
// The system's message for a socket error number ("Address already in use").
RawUTF8 SocketErrorMessage(int code);
// "<code> <name> [<message>]"; 0 is reported as 10035, a negative code by its
// absolute value.
RawUTF8 SocketErrorText(int code);

// ECrtSocket with the message msg + " " + SocketErrorText(error).
ECrtSocket SocketError(const RawUTF8& msg, int error);

// A peer that reset or aborted its connection, broke the pipe or stopped
// answering within the time-out. For a server this is a client going away,
// an ordinary event: a program's log can leave the class out of its
// exception lines (TKavLogFamily::ExceptionIgnore).
class ESocketPeerGone : public ECrtSocket {
  KAV_CLASS(ESocketPeerGone, ECrtSocket, "KavSocket")
 public:
  using ECrtSocket::ECrtSocket;
};
// True for the errors above (reset, abort, time-out, broken pipe).
bool IsPeerGoneError(int code);
// Raises SocketError(msg, error), or for a peer that went away an
// ESocketPeerGone with the same message, after one debug line in the log.
[[noreturn]] void RaiseSocketError(const RawUTF8& msg, int error);

}  // namespace kav
