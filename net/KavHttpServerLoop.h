// THttpServerLoop: the event loop of one worker of a THttpServer.
//
// The worker owns its connections from accept to close. Heads, bodies
// (sized or chunked) and answers are read and written without waiting,
// driven by the edges of the worker's epoll set; the worker's thread is
// held only while a handler runs. Each connection has at most two running
// time-outs: an inactivity one (ServerKeepAliveTimeOut between requests,
// SocketTimeOutMS within a head, a body or an answer) and the absolute one
// of its phase (HeaderTimeOutMS, BodyTimeOutMS, SendTimeOutMS). Each kind
// has a fixed duration, so each list of time-outs stays in deadline order
// and every timer operation is O(1). A refused request gets its short
// answer, its sending side shut down, and the rest of its upload read and
// dropped for a moment, so that the answer is not lost to a reset. A large
// answer is sent in shares of SEND_SHARE bytes per turn of the loop, so
// that the other connections of the worker are served in between.
//
// Everything here runs on the worker's thread.
#pragma once

#include "net/KavHttpSocket.h"
#include "net/KavThreadPool.h"

namespace kav {

class THttpServer;
class THttpServerConnection;
struct TLoopTimerList;

// One running time-out of a connection.
struct TLoopTimer {
  THttpServerConnection* Owner = nullptr;
  TLoopTimer* Prev = nullptr;
  TLoopTimer* Next = nullptr;
  TLoopTimerList* List = nullptr;
  TSockClock::time_point Deadline;
};

// Time-outs of one kind (one duration), in deadline order.
struct TLoopTimerList {
  TSockClock::duration Duration{};
  TLoopTimer* First = nullptr;
  TLoopTimer* Last = nullptr;
  // (Re)starts `timer` in this list, from `now`.
  void Arm(TLoopTimer& timer, TSockClock::time_point now) noexcept;
  static void Disarm(TLoopTimer& timer) noexcept;
};

// One connection of a THttpServer.
class THttpServerConnection : public THttpServerSocket {
 public:
  THttpServerConnection(THttpServer* server, const THttpServerLimits* limits);
  int64_t ConnectionID = 0;

 private:
  friend class THttpServerLoop;
  enum class TState { Head, Body, Send, Refuse, Linger };
  TState fState = TState::Head;
  bool fCloseAfterSend = false;
  size_t fDrained = 0;
  TLoopTimer fActivity;
  TLoopTimer fPhase;
  // In the loop's list of connections to move on after the current events.
  TLoopTimer fPost;
  // Links of the loop's list of connections.
  THttpServerConnection* fPrev = nullptr;
  THttpServerConnection* fNext = nullptr;
};

class THttpServerLoop final : public TKavPoolLoop {
 public:
  static constexpr size_t SEND_SHARE = 64 * 1024;

  THttpServerLoop(THttpServer* server, TKavThreadPoolSubThread* worker);
  ~THttpServerLoop() override;

  void Accepted(int sock) override;
  void Ready(const TSockPoller::TEvent& event) override;
  int NextTimeOutMS() override;
  void Expire() override;
  void CloseAll() noexcept override;

 private:
  // Moves the connection on as far as it can without waiting.
  void Drive(THttpServerConnection* conn);
  // Queues the short answer for a refused request (status 0: just closes).
  void Refuse(THttpServerConnection* conn, uint32_t status);
  // Reads and drops what a refused client still sends.
  void Drain(THttpServerConnection* conn);
  void Close(THttpServerConnection* conn) noexcept;
  // Sends a share of the queued answer.
  enum class TShare { Sent, Waiting, Closed };
  TShare SendShare(THttpServerConnection* conn);
  void TimedOut(THttpServerConnection* conn);

  THttpServer* fServer;
  TKavThreadPoolSubThread* fWorker;
  TSockPoller& fPoller;
  THttpServerConnection* fFirst = nullptr;
  TSockClock::time_point fNow;
  // Inactivity.
  TLoopTimerList fKeepAlive, fInactive;
  // Phases.
  TLoopTimerList fHead, fBody, fSend, fRefuse, fLinger;
  // Connections that used their share of a turn and go on at the next one.
  TLoopTimerList fPosted;
};

}  // namespace kav
