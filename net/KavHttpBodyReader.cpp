/*
 * Decodes one request body as a state machine that may be fed in pieces of any size. Start picks
 * the first state and clears the counters; Feed then loops, and a state either takes bytes and
 * moves on, or returns because it needs more, is finished or has failed. Between calls the object
 * keeps its state and counters but no input, so the caller must present again whatever `used` did
 * not cover. A sized body may also bypass Feed: the caller appends the bytes itself and reports
 * them through TakeDirect.
 */
#include "net/KavHttpBodyReader.h"

#include <algorithm>

namespace kav {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Setting bit 0x20 folds upper case onto lower case: 'C' (0x43) becomes 'c' (0x63) and yields
  // 12.
  c = char(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

void THttpBodyReader::Start(bool chunked, uint64_t contentLength,
                            const THttpServerLimits& limits) noexcept {
  // The address is kept, not a copy: the limits must outlive the body being read.
  fLimits = &limits;
  // An empty sized body is Done at once; in Sized with nothing left, Feed would ask for more data
  // without end.
  fState = chunked ? TState::SizeLine : (contentLength > 0 ? TState::Sized : TState::Done);
  fLeft = chunked ? 0 : contentLength;
  fTotal = 0;
  fTrailerLines = 0;
  fTrailerBytes = 0;
  fErrorStatus = 0;
}

THttpHeadResult THttpBodyReader::Fail(uint32_t status) noexcept {
  fState = TState::Failed;
  fErrorStatus = status;
  return THttpHeadResult::Error;
}

void THttpBodyReader::TakeDirect(size_t n) noexcept {
  // Clamped, so that a count above what is left gives 0 instead of wrapping the unsigned counter.
  fLeft -= std::min<uint64_t>(n, fLeft);
  fTotal += n;
  if (fState == TState::Sized && fLeft == 0) fState = TState::Done;
}

THttpHeadResult THttpBodyReader::Feed(std::string_view data, size_t& used, SockString& body) {
  used = 0;
  for (;;) {
    std::string_view rest = data.substr(used);
    switch (fState) {
      case TState::Done:
        return THttpHeadResult::Complete;
      case TState::Failed:
        return THttpHeadResult::Error;
      case TState::Sized:
      case TState::Data: {
        size_t take = size_t(std::min<uint64_t>(rest.size(), fLeft));
        if (take == 0) return THttpHeadResult::NeedMore;
        body.append(rest.data(), take);
        used += take;
        fLeft -= take;
        if (fLeft == 0) fState = fState == TState::Sized ? TState::Done : TState::DataEnd;
        break;
      }
      case TState::SizeLine: {
        size_t nl = rest.find('\n');
        size_t lineLen = nl == std::string_view::npos ? rest.size() : nl;
        if (lineLen > 0 && nl != std::string_view::npos && rest[lineLen - 1] == '\r') lineLen--;
        // Room for the CR that may still end an incomplete line.
        if (lineLen > MAX_CHUNK_LINE + (nl == std::string_view::npos ? 1 : 0)) return Fail(400);
        if (nl == std::string_view::npos) return THttpHeadResult::NeedMore;
        std::string_view line = rest.substr(0, lineLen);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        uint64_t size = 0;
        size_t digits = 0;
        for (char c : line) {
          int h = HexValue(c);
          if (h < 0) break;  // chunk extensions follow
          // "1A;x" gives 1, then 1 * 16 + 10 = 26, and stops at ';'. Testing the cap after each
          // digit ends a long run of digits before it can overflow 64 bits, given a cap below
          // 2^60.
          size = size * 16 + uint64_t(h);
          if (size > fLimits->MaxChunkBytes) return Fail(413);
          digits++;
        }
        if (digits == 0) return Fail(400);
        // The whole chunk is charged to the body when its size is read, before any of its data is
        // accepted.
        if (fTotal + size > fLimits->MaxBodyBytes) return Fail(413);
        used += nl + 1;
        fTotal += size;
        fLeft = size;
        fState = size == 0 ? TState::Trailer : TState::Data;
        break;
      }
      case TState::DataEnd: {
        if (rest.empty()) return THttpHeadResult::NeedMore;
        if (rest[0] == '\n') {
          used += 1;
        } else if (rest[0] == '\r') {
          // Nothing is taken for a lone CR, so it comes back in front of the LF with the next
          // feed.
          if (rest.size() < 2) return THttpHeadResult::NeedMore;
          if (rest[1] != '\n') return Fail(400);
          used += 2;
        } else {
          return Fail(400);
        }
        fState = TState::SizeLine;
        break;
      }
      case TState::Trailer: {
        // Trailer lines run up to an empty line; they are read and ignored.
        size_t nl = rest.find('\n');
        if (nl == std::string_view::npos) {
          // The unfinished line counts against the cap while it is still growing; the extra byte
          // leaves room for its CR.
          if (fTrailerBytes + rest.size() > fLimits->MaxHeaderBytes + 1) return Fail(431);
          return THttpHeadResult::NeedMore;
        }
        size_t lineLen = nl > 0 && rest[nl - 1] == '\r' ? nl - 1 : nl;
        used += nl + 1;
        if (lineLen == 0) {
          fState = TState::Done;
          break;
        }
        fTrailerBytes += lineLen;
        // Incremented before the test: with MaxHeaderLines at 100, the 100th trailer line passes
        // and the 101st is refused.
        if (++fTrailerLines > fLimits->MaxHeaderLines || fTrailerBytes > fLimits->MaxHeaderBytes)
          return Fail(431);
        break;
      }
    }
  }
}

}  // namespace kav
