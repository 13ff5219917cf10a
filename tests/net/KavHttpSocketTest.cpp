// HTTP framing over one end of a socket pair: bodies (sized, chunked, none),
// limits and deadlines, pipelined requests; the socket layer's reader and
// writer; the bounded queue.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "net/KavCrtSock.h"

namespace kav {
namespace {

using Clock = std::chrono::steady_clock;

// The cast drops fractions of a millisecond, so 49.9 ms reads as 49. Lower bounds checked against
// this need some slack.
long MsSince(Clock::time_point t0) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// A server-side HTTP socket on one end of a pair; the test writes the other.
struct Pair {
  // The server is given the address of the copy in this object, not of the caller's aLimits, so a
  // temporary or the default argument is fine. Member order matters: limits is declared first, so
  // it is built before server and destroyed after it.
  explicit Pair(const THttpServerLimits& aLimits = {}) : limits(aLimits), server(nullptr, &limits) {
    int fds[2];
    // A constructor cannot use ASSERT_EQ, which returns a value-less failure from the function, so
    // a failed socketpair is recorded and construction goes on.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server.InitRequest(fds[0]);
    peer = fds[1];
  }
  ~Pair() {
    if (peer >= 0) close(peer);
  }
  // The ASSERT only leaves Send, not the calling test. Requests here are small enough for the
  // socket buffer, which lets a test write a whole request before the server reads on the same
  // thread.
  void Send(std::string_view data) {
    ASSERT_EQ(write(peer, data.data(), data.size()), ssize_t(data.size()));
  }
  // Does a single blocking read of at most 256 bytes. End of stream and a read error both come
  // back as an empty string.
  std::string ReadPeer() {
    char buf[256];
    ssize_t n = read(peer, buf, sizeof(buf));
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }
  void ClosePeer() {
    close(peer);
    // The -1 keeps the destructor from closing the same descriptor number a second time.
    peer = -1;
  }
  THttpServerLimits limits;  // the socket keeps a pointer to it
  THttpServerSocket server;
  int peer = -1;
};

TEST(HttpFraming, BodiesAndPipelinedRequests) {
  THttpServerLimits limits;
  // Limits are kept small so short requests can cross them. Hex 41 is 65, one over the chunk
  // limit; two chunks of hex 40 are 64 bytes each and pass that limit, but total 128 against the
  // body limit of 100. Trailers are not added to the head's lines: "chunked" has two of each and
  // passes with a limit of 3, while four trailers fail.
  limits.MaxChunkBytes = 64;
  limits.MaxBodyBytes = 100;
  limits.MaxHeaderLines = 3;
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    bool ok;
    std::string content;  // or the expected status as text when !ok
  } cases[] = {
      {"sized", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", true, "hello"},
      {"chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4;ext=1\r\nWiki\r\n"
       "5\r\npedia\r\n0\r\nTrailer: x\r\nT2: y\r\n\r\n",
       true, "Wikipedia"},
      {"chunk size with spaces",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n  3\r\n"
       "abc\r\n0\r\n\r\n",
       true, "abc"},
      {"no length on 1.1", "POST / HTTP/1.1\r\nHost: x\r\n\r\n", true, ""},
      {"upgrade reads its body",
       "POST / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nContent-Length: 2"
       "\r\n\r\nhi",
       true, "hi"},
      {"not hex", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       "400"},
      {"no CRLF after data",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n"
       "0\r\n\r\n",
       false, "400"},
      {"chunk too large", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n41\r\n",
       false, "413"},
      {"size overflow",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "ffffffffffffffffffffffff\r\n",
       false, "413"},
      {"chunks past the body limit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string("40\r\n") +
           std::string(64, 'a') + "\r\n" + "40\r\n",
       false, "413"},
      {"too many trailers",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nA: 1\r\n"
       "B: 2\r\nC: 3\r\nD: 4\r\n\r\n",
       false, "431"},
  };
  for (const auto& c : cases) {
    Pair p(limits);
    // Only accepted requests are followed by another one; after a refusal the loop never reads
    // from that socket again.
    p.Send(c.request + (c.ok ? next : ""));
    EXPECT_EQ(p.server.GetRequest(true), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(std::to_string(p.server.ErrorStatus()), c.content) << c.name;
      continue;
    }
    EXPECT_EQ(p.server.Content, c.content) << c.name;
    // For chunked bodies this is the decoded size, 9 for "Wikipedia", without chunk headers or
    // trailers. With no length given it is 0.
    EXPECT_EQ(p.server.ContentLength, int64_t(c.content.size())) << c.name;
    // Whatever followed the body is the next request, intact.
    p.server.ResetForNextRequest();
    ASSERT_TRUE(p.server.GetRequest(true)) << c.name;
    EXPECT_EQ(p.server.URL, "/next") << c.name;
  }
}

// The peer stays open throughout, so a server that read the body until end of stream would hang
// here instead of returning an empty body.
TEST(HttpFraming, RequestWithoutLengthDoesNotWaitForClose) {
  Pair p;
  auto t0 = Clock::now();
  p.Send("POST /x HTTP/1.0\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(p.server.GetRequest(true));
  EXPECT_LT(MsSince(t0), 1000);
  EXPECT_EQ(p.server.Content, "");
  EXPECT_FALSE(p.server.KeepAliveClient);
}

// HTTP/1.1 keeps the connection unless told to close. HTTP/1.0 does not keep it even when the
// client asks for keep-alive, and the protocol name matches in any case.
TEST(HttpFraming, KeepAliveRules) {
  struct Case {
    const char* head;
    bool keepAlive;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
      {"GET / http/1.1\r\nHost: x\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    Pair p;
    p.Send(c.head);
    ASSERT_TRUE(p.server.GetRequest(true)) << c.head;
    EXPECT_EQ(p.server.KeepAliveClient, c.keepAlive) << c.head;
  }
}

TEST(HttpFraming, DeadlinesAndEarlyClose) {
  THttpServerLimits limits;
  limits.HeaderTimeOutMS = 200;
  limits.BodyTimeOutMS = 200;
  {
    // A head trickling in is cut off by its absolute deadline.
    Pair p(limits);
    auto t0 = Clock::now();
    std::thread trickle([&] {
      // 26 characters at 30 ms apiece take about 780 ms and never reach the blank line. A timeout
      // restarted by each byte would not fire during that time; a 200 ms limit on the whole head
      // does.
      for (char c : std::string("GET / HTTP/1.1\r\nHost: slow")) {
        if (p.peer < 0 || write(p.peer, &c, 1) != 1) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
    });
    // These checks are EXPECT, not ASSERT, so that a failure still reaches the join. The thread
    // uses p by reference, and destroying an unjoined thread ends the process.
    EXPECT_FALSE(p.server.GetRequest(true));
    EXPECT_EQ(p.server.ErrorStatus(), 408u);
    EXPECT_LT(MsSince(t0), 2000);
    trickle.join();
  }
  {
    Pair p(limits);
    // The head is complete and 9 of the 100 body bytes arrive, so it is the body deadline that
    // runs out.
    p.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly part");
    auto t0 = Clock::now();
    EXPECT_FALSE(p.server.GetRequest(true));
    EXPECT_EQ(p.server.ErrorStatus(), 408u);
    EXPECT_LT(MsSince(t0), 2000);
  }
  {
    Pair p(limits);
    p.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly part");
    p.ClosePeer();
    EXPECT_FALSE(p.server.GetRequest(true));
    // Status 0 means there is nothing to answer: the client left mid-body, unlike the stalled
    // client above, which gets 408.
    EXPECT_EQ(p.server.ErrorStatus(), 0u);
  }
  {
    // A client that never sends anything is not answered.
    Pair p(limits);
    EXPECT_FALSE(p.server.GetRequest(true));
    EXPECT_EQ(p.server.ErrorStatus(), 0u);
  }
}

TEST(HttpFraming, ExpectContinue) {
  Pair p;
  // The client needs its own thread because GetRequest sends the interim answer and then waits for
  // the body within one call. The body is sent only after that answer has been read.
  std::thread client([&] {
    p.Send("PUT / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    EXPECT_EQ(p.ReadPeer(), "HTTP/1.1 100 Continue\r\n\r\n");
    p.Send("abc");
  });
  ASSERT_TRUE(p.server.GetRequest(true));
  EXPECT_EQ(p.server.Content, "abc");
  client.join();
}

// Works in place and returns the codec's name, or an empty string when it rejects the data.
// Compressing "abc" gives "Rcba". Empty data is left alone and still yields the name.
RawUTF8 RevCodec(std::string& data, bool compress) {
  if (data.empty()) return "rev";
  if (compress) {
    data = "R" + std::string(data.rbegin(), data.rend());
    return "rev";
  }
  if (data[0] != 'R') return "";
  // Stopping one short of rend() leaves out the first byte, the 'R' marker: "Rcba" becomes "abc".
  data = std::string(data.rbegin(), data.rend() - 1);
  return "rev";
}

TEST(HttpFraming, EncodedBodiesAndHeaderText) {
  {
    Pair p;
    p.server.RegisterCompress(RevCodec, 0);
    p.Send(
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Encoding: rev\r\nAccept-Encoding: x, rev\r\n"
        "Content-Length: 4\r\n\r\nRcba");
    ASSERT_TRUE(p.server.GetRequest(true));
    EXPECT_EQ(p.server.Content, "abc");
    // The length follows the decoded body, while the header text and HeaderValue below still give
    // the 4 that was sent.
    EXPECT_EQ(p.server.ContentLength, 3);
    EXPECT_EQ(p.server.AcceptedEncodings(), 1u);
    // Set by hand so that HeaderGetText has an address to append as its RemoteIP line.
    p.server.RemoteIP = "10.1.2.3";
    EXPECT_EQ(p.server.HeaderGetText(),
              "Host: x\r\nContent-Encoding: rev\r\nAccept-Encoding: x, rev\r\n"
              "Content-Length: 4\r\nRemoteIP: 10.1.2.3\r\n");
    EXPECT_EQ(p.server.HeaderValue("content-length"), "4");
  }
  {
    // A body the codec rejects is dropped without an answer.
    Pair p;
    p.server.RegisterCompress(RevCodec, 0);
    // "xyz" lacks the leading 'R', so RevCodec returns an empty string.
    p.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Encoding: rev\r\nContent-Length: 3\r\n\r\nxyz");
    EXPECT_FALSE(p.server.GetRequest(true));
    EXPECT_EQ(p.server.ErrorStatus(), 0u);
  }
}

TEST(CrtSocket, LinesPendingAndLargeWrites) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  TCrtSocket a(2000), b(2000);
  a.OpenBind("", "", false, fds[0]);
  b.OpenBind("", "", false, fds[1]);
  EXPECT_EQ(b.SockReceivePending(10), cspNoData);
  a.SockSend("first line");
  a.SockSendRaw("second");
  // SockSend ends its text with CRLF and SockSendRaw adds nothing, so this empty line is what
  // terminates "second".
  a.SockSend("");
  a.SockSendFlush("bare\nrest");
  EXPECT_EQ(b.SockReceivePending(1000), cspDataAvailable);
  EXPECT_EQ(b.SockRecvLn(), "first line");
  EXPECT_EQ(b.SockRecvLn(), "second");
  // A lone LF ends a line as well as CRLF does, and the bytes after it stay available to SockRecv.
  EXPECT_EQ(b.SockRecvLn(), "bare");
  char rest[4];
  b.SockRecv(rest, 4);
  EXPECT_EQ(std::string(rest, 4), "rest");
  // Far more than the socket buffers hold: partial sends are resumed.
  std::string big(4 << 20, 'q');
  // One odd byte among 4 MiB of equal ones makes a shifted or repeated piece show up in the
  // comparison.
  big[12345] = 'Z';
  // Write cannot finish until the other end reads, so doing both on one thread would block.
  std::thread writer([&] { a.Write(big); });
  std::string got;
  b.SockInRead(got, big.size());
  writer.join();
  EXPECT_EQ(got, big);
  // The 29 bytes are the earlier sends: 12 for "first line" with CRLF, 6 for "second", 2 for the
  // empty line and 9 for "bare\nrest".
  EXPECT_EQ(a.BytesOut(), int64_t(big.size() + 29));
  a.Close();
  EXPECT_EQ(b.SockReceivePending(1000), cspDataAvailable);  // the end shows as readable
  // At end of stream the line reader throws, while TrySockRecv reports it by returning false.
  EXPECT_THROW(b.SockRecvLn(), ECrtSocket);
  EXPECT_FALSE(b.TrySockRecv(rest, 1));
}

// Flips every byte both ways: what a peer that does not flip reads is not
// what the socket was given, so only the transport can have carried it.
class TFlipTransport final : public TSockTransport {
 public:
  // Returns -1 when no data is ready and 0 at end of stream; other errors throw.
  ssize_t Recv(int fd, void* buf, size_t len) override {
    ssize_t n = read(fd, buf, len);
    if (n < 0) return errno == EAGAIN ? -1 : throw SocketError("SockRecv", errno);
    for (ssize_t i = 0; i < n; i++) static_cast<char*>(buf)[i] ^= 0x5A;
    return n;
  }
  // Flips a joined copy, leaving the caller's buffers as they were. After a partial write the
  // remainder can then be passed in again without being flipped twice.
  ssize_t Send(int fd, const iovec* iov, int count) override {
    std::string out;
    for (int i = 0; i < count; i++) out.append(static_cast<char*>(iov[i].iov_base), iov[i].iov_len);
    for (char& c : out) c ^= 0x5A;
    ssize_t n = write(fd, out.data(), out.size());
    return n < 0 && errno == EAGAIN ? -1 : n;
  }
};

// XOR with the same value undoes itself, so this both encodes the request and decodes the answer.
std::string Flip(std::string s) {
  for (char& c : s) c ^= 0x5A;
  return s;
}

TEST(CrtSocket, EveryByteGoesThroughTheTransport) {
  Pair p;
  p.server.SetTransport(std::make_unique<TFlipTransport>());
  p.Send(
      Flip("POST /t HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
           "3\r\nabc\r\n0\r\n\r\n"));
  ASSERT_TRUE(p.server.GetRequest(true));
  EXPECT_EQ(p.server.URL, "/t");
  EXPECT_EQ(p.server.Content, "abc");
  // A queued answer, head and file, through the transport too (a file is
  // then read, since the kernel cannot send bytes a transport changes).
  char path[] = "/tmp/kav_transport_XXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  // The file stays usable through its descriptor and vanishes once that is closed, even if the
  // test fails.
  unlink(path);
  // This leaves the file offset at 10, yet the answer below must hold the file's bytes from the
  // start.
  ASSERT_EQ(write(file, "file bytes", 10), 10);
  p.server.SockSendRaw("head|");
  p.server.SockSendQueueFile(file, 10);
  p.server.SockSendPendingWait();
  EXPECT_EQ(Flip(p.ReadPeer()), "head|file bytes");
}

TEST(BlockingQueue, BoundedPushPopAndClose) {
  TKavBlockingQueue q(2);
  EXPECT_TRUE(q.TryPush(5));
  EXPECT_TRUE(q.TryPush(0));  // 0 is a valid descriptor
  EXPECT_FALSE(q.TryPush(7));
  EXPECT_FALSE(q.TryPush(-1));
  // TakeReady uses up one count of the eventfd and removes no item: 5 and 0 are still there to
  // pop, in the order pushed.
  EXPECT_TRUE(q.TakeReady());
  EXPECT_TRUE(q.TakeReady());
  EXPECT_FALSE(q.TakeReady());  // the eventfd counts queued items
  EXPECT_EQ(q.TryPop(), 5);
  EXPECT_EQ(q.Pop(100), 0);
  auto t0 = Clock::now();
  EXPECT_EQ(q.Pop(50), -1);
  // Asks for 40 rather than 50 to allow for timer and rounding differences.
  EXPECT_GE(MsSince(t0), 40);
  // A timeout of -1 waits without limit. The sleep below gives this thread time to block, so that
  // the push has to wake it.
  std::thread waiter([&] { EXPECT_EQ(q.Pop(-1), 9); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(q.TryPush(9));
  waiter.join();
  EXPECT_TRUE(q.TryPush(11));
  // Close hands back what was still queued, leaving those descriptors to the caller. Afterwards
  // pushes are refused and even an unlimited Pop returns -1 at once.
  EXPECT_EQ(q.Close(), std::vector<int>{11});
  EXPECT_FALSE(q.TryPush(12));
  EXPECT_EQ(q.Pop(-1), -1);
}

}  // namespace
}  // namespace kav
