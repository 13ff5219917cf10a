/*
 * Drives many connections on one worker thread, each as a small state machine: Head, Body, Send,
 * then Head again, or Refuse and Linger when a request is turned down. Accepted() takes a socket
 * in, Ready() reacts to poller events, and both end in Drive(), which advances a connection until
 * it must wait or is closed. NextTimeOutMS() tells how long the poller may sleep and Expire() then
 * handles deadlines and posted sends. The connection and timer lists have no lock, so they rely on
 * being used from a single thread. Close() ends a connection, so its pointer must not be used
 * after a call that may reach it.
 */
#include "net/KavHttpServerLoop.h"

#include <algorithm>

#include "net/KavHttpServer.h"

namespace kav {

namespace {

// How long a refused request may take to receive its short answer, and how
// long (and how much of) the rest of its upload is read and dropped.
constexpr auto REFUSE_SEND = std::chrono::milliseconds(1000);
constexpr auto REFUSE_DRAIN = std::chrono::milliseconds(50);
constexpr size_t REFUSE_DRAIN_BYTES = 65536;

std::chrono::milliseconds Ms(uint32_t ms) { return std::chrono::milliseconds(ms); }

}  // namespace

// Appends at the end. As a list has one Duration for its timers, it stays sorted by deadline while
// callers pass times that do not go back: with 3000 ms, timers armed at 0 and 10 expire at 3000
// and 3010. Only First ever needs checking.
void TLoopTimerList::Arm(TLoopTimer& timer, TSockClock::time_point now) noexcept {
  Disarm(timer);
  timer.Deadline = now + Duration;
  timer.List = this;
  timer.Prev = Last;
  timer.Next = nullptr;
  if (Last)
    Last->Next = &timer;
  else
    First = &timer;
  Last = &timer;
}

// Works on the list the timer is in, whichever that is, and does nothing for a timer in none.
// Arm() relies on this to move a timer between lists.
void TLoopTimerList::Disarm(TLoopTimer& timer) noexcept {
  TLoopTimerList* list = timer.List;
  if (!list) return;
  if (timer.Prev)
    timer.Prev->Next = timer.Next;
  else
    list->First = timer.Next;
  if (timer.Next)
    timer.Next->Prev = timer.Prev;
  else
    list->Last = timer.Prev;
  timer.List = nullptr;
  timer.Prev = timer.Next = nullptr;
}

THttpServerConnection::THttpServerConnection(THttpServer* server, const THttpServerLimits* limits)
    : THttpServerSocket(server, limits) {
  // Expire() finds only a timer in a list; Owner leads it back to the connection.
  fActivity.Owner = fPhase.Owner = fPost.Owner = this;
}

THttpServerLoop::THttpServerLoop(THttpServer* server, TKavThreadPoolSubThread* worker)
    : fServer(server), fWorker(worker), fPoller(worker->Poller()) {
  const THttpServerLimits& limits = server->fLimits;
  fKeepAlive.Duration = Ms(server->fServerKeepAliveTimeOut);
  // Zero means no practical limit: UINT32_MAX / 2 ms is almost 25 days.
  fInactive.Duration = Ms(limits.SocketTimeOutMS == 0 ? UINT32_MAX / 2 : limits.SocketTimeOutMS);
  fHead.Duration = Ms(limits.HeaderTimeOutMS);
  fBody.Duration = Ms(limits.BodyTimeOutMS);
  fSend.Duration = Ms(limits.SendTimeOutMS);
  fRefuse.Duration = REFUSE_SEND;
  fLinger.Duration = REFUSE_DRAIN;
  fNow = TSockClock::now();
}

THttpServerLoop::~THttpServerLoop() { CloseAll(); }

void THttpServerLoop::Accepted(int sock) {
  fNow = TSockClock::now();
  auto owned = std::make_unique<THttpServerConnection>(fServer, &fServer->fLimits);
  try {
    fServer->InitConnection(*owned, sock);
  } catch (...) {
    return;  // the connection object owns and closes the socket
  }
  // Until here the unique_ptr owns the connection, so this return destroys it. It is not linked or
  // counted yet, hence no Close().
  if (fServer->Terminated() || !fPoller.AddConnection(owned->Sock(), owned.get())) return;
  THttpServerConnection* conn = owned.release();
  conn->ConnectionID = fServer->NextConnectionID();
  conn->TCPPrefix = fServer->fTCPPrefix;
  conn->SetEdgeTriggered(true);
  conn->fNext = fFirst;
  if (fFirst) fFirst->fPrev = conn;
  fFirst = conn;
  fServer->fConnectionCount.fetch_add(1, std::memory_order_relaxed);
  // A fresh connection's head is timed from the accept.
  conn->StartHeadTimer();
  fHead.Arm(conn->fPhase, fNow);
  fInactive.Arm(conn->fActivity, fNow);
  // The first read is tried at once instead of waiting for an event. The connection may be closed
  // when this returns.
  Drive(conn);
}

void THttpServerLoop::Ready(const TSockPoller::TEvent& event) {
  auto* conn = static_cast<THttpServerConnection*>(event.Tag);
  if (event.Readable) conn->SockInArm();
  if (conn->fState == THttpServerConnection::TState::Linger) {
    Drain(conn);
    return;
  }
  // Any edge is the peer's doing (bytes sent, or bytes of ours taken).
  if (conn->fActivity.List == &fInactive) {
    // Only a timer already in fInactive is pushed back. Activity does not extend the phase
    // deadline, nor the time given to a refusal.
    fNow = TSockClock::now();
    fInactive.Arm(conn->fActivity, fNow);
  }
  Drive(conn);
}

// Loops so that requests already received are served in turn without a new event. It returns when
// the connection waits, with a timer or a post to resume it, or is closed.
void THttpServerLoop::Drive(THttpServerConnection* conn) {
  using TState = THttpServerConnection::TState;
  for (;;) {
    if (fServer->Terminated()) {
      Close(conn);
      return;
    }
    switch (conn->fState) {
      case TState::Send:
      case TState::Refuse: {
        // Covers both a wait and a close; after a close the connection must not be touched.
        if (SendShare(conn) != TShare::Sent) return;
        if (conn->fState == TState::Refuse) {
          // Closing a TCP socket with unread input can reset it and lose the answer before the
          // client reads it. So only the sending side is shut, and the upload is drained for a
          // while.
          conn->ShutdownWrite();
          conn->fState = TState::Linger;
          fNow = TSockClock::now();
          TLoopTimerList::Disarm(conn->fActivity);
          fLinger.Arm(conn->fPhase, fNow);
          Drain(conn);
          return;
        }
        fServer->AnswerSent(*conn);
        if (conn->fCloseAfterSend) {
          Close(conn);
          return;
        }
        conn->ResetForNextRequest();
        conn->fState = TState::Head;
        // Otherwise the deadline of the sent answer could strike during the next head.
        TLoopTimerList::Disarm(conn->fPhase);
        break;
      }
      case TState::Head: {
        THttpHeadResult r = conn->TryReadHead();
        if (r == THttpHeadResult::NeedMore) {
          fNow = TSockClock::now();
          if (conn->HeadStarted()) {
            // Armed once per head, so a client sending a byte at a time cannot push the deadline
            // back.
            if (conn->fPhase.List != &fHead) fHead.Arm(conn->fPhase, fNow);
            if (conn->fActivity.List != &fInactive) fInactive.Arm(conn->fActivity, fNow);
          } else {
            // Between requests: the connection costs a handle and little else.
            TLoopTimerList::Disarm(conn->fPhase);
            fKeepAlive.Arm(conn->fActivity, fNow);
            conn->ReleaseIdleMemory();
          }
          return;
        }
        if (r == THttpHeadResult::Error) {
          Refuse(conn, conn->ErrorStatus());
          return;
        }
        conn->fState = TState::Body;
        TLoopTimerList::Disarm(conn->fPhase);
        break;
      }
      case TState::Body: {
        THttpHeadResult r = conn->TryReadBody();
        if (r == THttpHeadResult::NeedMore) {
          fNow = TSockClock::now();
          // As for the head, the deadline counts from the first wait and later bytes do not move
          // it.
          if (conn->fPhase.List != &fBody) fBody.Arm(conn->fPhase, fNow);
          if (conn->fActivity.List != &fInactive) fInactive.Arm(conn->fActivity, fNow);
          return;
        }
        if (r == THttpHeadResult::Error) {
          Refuse(conn, conn->ErrorStatus());
          return;
        }
        // The handler runs here, on this worker; its answer is queued.
        if (!fServer->ServeRequest(*conn, fWorker)) {
          Refuse(conn, conn->ErrorStatus());
          return;
        }
        // Decided after the handler has run, so a stop requested meanwhile also ends the
        // connection.
        conn->fCloseAfterSend = !conn->KeepAliveClient || fServer->Terminated();
        conn->fState = TState::Send;
        // Most answers leave at once; the clock is read only for those that wait.
        TShare share = SendShare(conn);
        if (share == TShare::Closed) return;
        if (share == TShare::Waiting) {
          fNow = TSockClock::now();
          fSend.Arm(conn->fPhase, fNow);
          fInactive.Arm(conn->fActivity, fNow);
          return;
        }
        // The state is still Send, so the next round does the counting, closing or reset in that
        // case.
        break;
      }
      case TState::Linger:
        Drain(conn);
        return;
    }
  }
}

// Sends at most SEND_SHARE bytes so that one large answer cannot hold up the other connections. A
// send error closes the connection and returns Closed.
THttpServerLoop::TShare THttpServerLoop::SendShare(THttpServerConnection* conn) {
  TCrtSocket::TSockSendResult r;
  try {
    r = conn->SockSendSome(SEND_SHARE);
  } catch (...) {
    Close(conn);
    return TShare::Closed;
  }
  if (r == TCrtSocket::TSockSendResult::Sent) return TShare::Sent;
  // Out of its share: it goes on after the other connections' events.
  if (r == TCrtSocket::TSockSendResult::Budget) {
    // The socket may still be writable, and an edge-triggered poller would then report nothing
    // new. Posting makes NextTimeOutMS() return 0 and Expire() resume the send.
    fPosted.Arm(conn->fPost, fNow);
    if (conn->fActivity.List == &fInactive) fInactive.Arm(conn->fActivity, fNow);
  }
  return TShare::Waiting;
}

// Status 0 closes without an answer. Drive() calls this and is called back here, but the recursion
// ends there, since the Refuse state never leads to Refuse() again.
void THttpServerLoop::Refuse(THttpServerConnection* conn, uint32_t status) {
  if (status == 0 || fServer->Terminated()) {
    Close(conn);
    return;
  }
  conn->SockSendDiscard();
  conn->SockSendClear();
  conn->SockSendRaw(THttpServer::RefusalAnswer(status));
  conn->SockSendQueue({});
  conn->fState = THttpServerConnection::TState::Refuse;
  fNow = TSockClock::now();
  TLoopTimerList::Disarm(conn->fActivity);
  fRefuse.Arm(conn->fPhase, fNow);
  Drive(conn);
}

// A negative count means no input for now, zero the end of the stream; a receive error is treated
// as the end. The limit is tested after each read: with full buffers, the 16th read of 4096 bytes
// reaches 65536 and closes.
void THttpServerLoop::Drain(THttpServerConnection* conn) {
  char buf[4096];
  for (;;) {
    ssize_t n;
    try {
      n = conn->RecvSome(buf, sizeof(buf));
    } catch (...) {
      n = 0;
    }
    if (n < 0) return;  // the linger time-out ends it
    conn->fDrained += size_t(n);
    if (n == 0 || conn->fDrained >= REFUSE_DRAIN_BYTES) {
      Close(conn);
      return;
    }
  }
}

void THttpServerLoop::Close(THttpServerConnection* conn) noexcept {
  // The timers live inside the connection, so they must leave their lists before it goes. This
  // also works for a post held in the local list of Expire().
  TLoopTimerList::Disarm(conn->fActivity);
  TLoopTimerList::Disarm(conn->fPhase);
  TLoopTimerList::Disarm(conn->fPost);
  if (conn->fPrev)
    conn->fPrev->fNext = conn->fNext;
  else
    fFirst = conn->fNext;
  if (conn->fNext) conn->fNext->fPrev = conn->fPrev;
  fServer->fConnectionCount.fetch_sub(1, std::memory_order_relaxed);
  // Removed before the close: a process forked meanwhile (popen) still holds
  // the handle, and the set would report it for the freed connection.
  fPoller.Remove(conn->Sock());
  fServer->CloseConnection(conn);
}

// Called with the expired timer already disarmed. An answer that the client takes too slowly is
// cut off, as part of it may already be sent.
void THttpServerLoop::TimedOut(THttpServerConnection* conn) {
  using TState = THttpServerConnection::TState;
  switch (conn->fState) {
    case TState::Head:
      // A head begun but not finished in time gets 408; a silent one is closed.
      Refuse(conn, conn->HasPendingInput() ? 408 : 0);
      return;
    case TState::Body:
      Refuse(conn, 408);
      return;
    default:
      Close(conn);
      return;
  }
}

// Returns 0 when a send is posted, -1 when no timer is armed, else the milliseconds to the nearest
// deadline: 12.4 ms left gives 13. The first timer of each list is enough, as the lists are
// sorted.
int THttpServerLoop::NextTimeOutMS() {
  if (fPosted.First) return 0;
  TSockClock::time_point next = TSockClock::time_point::max();
  for (TLoopTimerList* list : {&fKeepAlive, &fInactive, &fHead, &fBody, &fSend, &fRefuse, &fLinger})
    if (list->First && list->First->Deadline < next) next = list->First->Deadline;
  if (next == TSockClock::time_point::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - TSockClock::now());
  // Rounded up, so that the wait does not end just before the deadline.
  return left.count() < 0 ? 0 : int(std::min<int64_t>(left.count() + 1, INT32_MAX));
}

void THttpServerLoop::Expire() {
  fNow = TSockClock::now();
  // One more share for each connection posted before this turn; those that
  // post themselves again wait for the next turn.
  TLoopTimerList turn;
  // With A and B posted, both move to turn; if A uses up its share again it lands in fPosted, and
  // the loop below still ends after B.
  while (TLoopTimer* t = fPosted.First) {
    TLoopTimerList::Disarm(*t);
    turn.Arm(*t, fNow);
  }
  while (turn.First) {
    THttpServerConnection* conn = turn.First->Owner;
    TLoopTimerList::Disarm(conn->fPost);
    Drive(conn);
  }
  // Each pass unlinks the first timer, so the list moves on. An idle kept-alive connection is
  // closed without an answer, as no request is waiting for one.
  for (TLoopTimerList* list : {&fKeepAlive, &fInactive})
    while (list->First && list->First->Deadline <= fNow) {
      THttpServerConnection* conn = list->First->Owner;
      TLoopTimerList::Disarm(conn->fActivity);
      if (list == &fKeepAlive)
        Close(conn);
      else
        TimedOut(conn);
    }
  // A connection whose two timers expired together is not handled twice: the pass above closed it
  // or moved its phase timer to fRefuse.
  for (TLoopTimerList* list : {&fHead, &fBody, &fSend, &fRefuse, &fLinger})
    while (list->First && list->First->Deadline <= fNow) {
      THttpServerConnection* conn = list->First->Owner;
      TLoopTimerList::Disarm(conn->fPhase);
      if (list == &fRefuse || list == &fLinger)
        Close(conn);
      else
        TimedOut(conn);
    }
}

// Close() moves fFirst to the next connection, which ends the loop.
void THttpServerLoop::CloseAll() noexcept {
  while (fFirst) Close(fFirst);
}

}  // namespace kav
