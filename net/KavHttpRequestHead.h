// Parsing of an HTTP request head (request line and header lines) held in
// memory, and the limits a server puts on what clients send.
//
// The parser is pure: it reads a byte range and fills a THttpRequestHead,
// so it runs the same for a socket reader and for a fuzzer. Malformed input
// gives an error status (400 bad syntax, a missing or repeated Host, chunked
// coding in HTTP/1.0; 431 head too large, 413 body too large, 501 unknown
// transfer coding), never an exception.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/KavTypes.h"

namespace kav {

using SockString = std::string;

// Bounds on what a peer may make the server spend. Every value has a
// conservative default; tests shorten the times.
struct THttpServerLimits {
  // Request line and headers must be complete within this time (408).
  uint32_t HeaderTimeOutMS = 10000;
  // The whole body must arrive within this time (408).
  uint32_t BodyTimeOutMS = 120000;
  // The whole answer must be sent within this time.
  uint32_t SendTimeOutMS = 120000;
  // Longest gap between two transfers on a connection, in every phase
  // (head, body, answer).
  uint32_t SocketTimeOutMS = 5000;
  // Request line plus headers (431).
  size_t MaxHeaderBytes = 65536;
  // Number of header lines (431).
  uint32_t MaxHeaderLines = 100;
  // Body as sent, and once decoded (413).
  uint64_t MaxBodyBytes = 64u << 20;
  uint64_t MaxDecodedBytes = 64u << 20;
  // One chunk of a chunked body (413).
  uint64_t MaxChunkBytes = 16u << 20;
};

enum class THttpHeadResult { Complete, NeedMore, Error };

struct THttpRequestHead {
  SockString Command;
  SockString Method;
  SockString URL;
  // The version is HTTP/1.1 (or later 1.x).
  bool Http11 = false;
  // Header lines as received, without line ends; "RemoteIP:" lines dropped.
  std::vector<SockString> Headers;
  // -1 when not given.
  int64_t ContentLength = -1;
  SockString ContentType;
  bool Chunked = false;
  bool ConnectionClose = false;
  bool ConnectionUpgrade = false;
  bool ConnectionKeepAlive = false;
  bool Expect100 = false;
  SockString AcceptEncoding;
  SockString ContentEncoding;
  // Bytes taken by the head, final empty line included.
  size_t HeadLength = 0;
  // Set with THttpHeadResult::Error.
  uint32_t ErrorStatus = 0;
};

// Offset just past the empty line ending the head, or npos. `scanFrom` keeps
// how far a previous call got, so data arriving byte by byte is scanned once.
size_t FindHttpHeadEnd(std::string_view data, size_t& scanFrom) noexcept;

// Parses the head at the start of `data`. With a non-empty `tcpPrefix`, the
// first line must equal it. NeedMore until the head is complete.
THttpHeadResult ParseHttpRequestHead(std::string_view data, std::string_view tcpPrefix,
                                     const THttpServerLimits& limits, THttpRequestHead& head);

}  // namespace kav
