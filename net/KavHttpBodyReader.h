// Decoding of a request body as its bytes arrive: sized (Content-Length) or
// chunked, within the limits a server puts on what clients send.
//
// The reader is pure: it is fed byte ranges, appends the body it decodes
// and says how much it used, so it runs the same for a socket, an event
// loop and a fuzzer, and never waits. Memory grows with what has arrived,
// never with what was announced. Refusals come with their status: 400 bad
// chunk syntax (a chunk line longer than MAX_CHUNK_LINE included), 413 a
// chunk or the whole body above its cap, 431 trailers above the head caps.
//
// One reader serves one body at a time; it is used by one thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "net/KavHttpRequestHead.h"

namespace kav {

class THttpBodyReader {
 public:
  // Longest chunk-size line (size and extensions, without its end).
  static constexpr size_t MAX_CHUNK_LINE = 4096;

  // Starts a body: chunked, or `contentLength` bytes (0 or more).
  void Start(bool chunked, uint64_t contentLength, const THttpServerLimits& limits) noexcept;
  // Decodes what it can of `data`, appending to `body`; `used` tells how
  // many bytes of `data` were taken (the rest must be fed again with what
  // follows). NeedMore until the body is complete.
  THttpHeadResult Feed(std::string_view data, size_t& used, SockString& body);
  // A sized body: bytes still to come (they may be read straight into the
  // body, see TakeDirect).
  bool Sized() const noexcept { return fState == TState::Sized; }
  uint64_t Remaining() const noexcept { return fLeft; }
  // Counts `n` bytes appended to the body by the caller (sized bodies).
  void TakeDirect(size_t n) noexcept;
  bool Done() const noexcept { return fState == TState::Done; }
  // Status of the refusal after an Error.
  uint32_t ErrorStatus() const noexcept { return fErrorStatus; }

 private:
  enum class TState { Sized, SizeLine, Data, DataEnd, Trailer, Done, Failed };
  THttpHeadResult Fail(uint32_t status) noexcept;

  const THttpServerLimits* fLimits = nullptr;
  TState fState = TState::Done;
  uint64_t fLeft = 0;
  uint64_t fTotal = 0;
  uint32_t fTrailerLines = 0;
  size_t fTrailerBytes = 0;
  uint32_t fErrorStatus = 0;
};

}  // namespace kav
