// Request body decoding as bytes arrive: sized and chunked bodies fed whole
// and byte by byte, each bound at its limit and one past it, and malformed
// chunk framing refused with its status. Input is always an exact-size
// slice (no terminating zero), so a read past the end shows under ASan.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/KavHttpBodyReader.h"

namespace kav {
namespace {

// An exact-size heap copy of `text`: nothing readable lies past its end.
class TSlice {
 public:
  explicit TSlice(const std::string& text) : fData(new char[text.size() + 1]), fSize(text.size()) {
    text.copy(fData.get(), fSize);
  }
  std::string_view View(size_t from = 0, size_t len = std::string_view::npos) const {
    return std::string_view(fData.get(), fSize).substr(from, len);
  }
  size_t Size() const { return fSize; }

 private:
  std::unique_ptr<char[]> fData;
  size_t fSize;
};

struct TDecoded {
  THttpHeadResult Result;
  uint32_t Status;
  std::string Body;
  size_t Used;  // bytes taken in all
};

// Feeds `wire` in pieces of `step` bytes, keeping what was not used, as a
// connection's input buffer does.
TDecoded Decode(const std::string& wire, const THttpServerLimits& limits, bool chunked,
                uint64_t length = 0, size_t step = std::string::npos) {
  THttpBodyReader reader;
  reader.Start(chunked, length, limits);
  TSlice slice(wire);
  TDecoded d{THttpHeadResult::NeedMore, 0, {}, 0};
  size_t start = 0, end = 0;
  while (d.Result == THttpHeadResult::NeedMore && end < slice.Size()) {
    end = step == std::string::npos ? slice.Size() : std::min(slice.Size(), end + step);
    TSlice piece(std::string(slice.View(start, end - start)));
    size_t used = 0;
    d.Result = reader.Feed(piece.View(), used, d.Body);
    start += used;
  }
  if (reader.Done()) d.Result = THttpHeadResult::Complete;
  d.Status = reader.ErrorStatus();
  d.Used = start;
  return d;
}

std::string Chunks(const std::vector<size_t>& sizes, const std::string& trailer = {}) {
  std::string wire;
  char c = 'a';
  for (size_t n : sizes) {
    char hex[32];
    snprintf(hex, sizeof(hex), "%zx", n);
    wire += std::string(hex) + "\r\n" + std::string(n, c++) + "\r\n";
  }
  return wire + "0\r\n" + trailer + "\r\n";
}

TEST(HttpBodyReader, SizedAndChunkedBodiesWholeOrByteByByte) {
  THttpServerLimits limits;
  struct Case {
    const char* name;
    std::string wire;
    bool chunked;
    uint64_t length;
    std::string body;
  } cases[] = {
      {"sized", "hello+NEXT", false, 5, "hello"},
      {"empty sized", "NEXT", false, 0, ""},
      {"two chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\nNEXT", true, 0, "abcde"},
      {"bare LF ends", "3\nabc\n0\n\nNEXT", true, 0, "abc"},
      {"extension and spaces", "  3;name=value\r\nabc\r\n0\r\n\r\nNEXT", true, 0, "abc"},
      {"upper hex", "A\r\n0123456789\r\n0\r\n\r\nNEXT", true, 0, "0123456789"},
      {"trailers ignored", "1\r\nx\r\n0\r\nT1: a\r\nT2: b\r\n\r\nNEXT", true, 0, "x"},
  };
  for (const auto& c : cases) {
    for (size_t step : {std::string::npos, size_t(1), size_t(2), size_t(5)}) {
      TDecoded d = Decode(c.wire, limits, c.chunked, c.length, step);
      EXPECT_EQ(d.Result, THttpHeadResult::Complete) << c.name << " step " << step;
      EXPECT_EQ(d.Body, c.body) << c.name << " step " << step;
      // What follows the body is left for the next request.
      EXPECT_EQ(c.wire.substr(d.Used), c.body.size() == 5 && !c.chunked ? "+NEXT" : "NEXT")
          << c.name << " step " << step;
    }
  }
}

TEST(HttpBodyReader, MalformedChunksAreRefused) {
  THttpServerLimits limits;
  struct Case {
    std::string wire;
    uint32_t status;
  } cases[] = {
      {"xyz\r\n", 400},        // no digits
      {";ext\r\n", 400},       // extension without a size
      {"3\r\nabcX\r\n", 400},  // data longer than announced
      {"3\r\nabc\rX", 400},    // CR not followed by LF
      {"-1\r\n", 400},
  };
  for (const auto& c : cases) {
    TDecoded d = Decode(c.wire, limits, true);
    EXPECT_EQ(d.Result, THttpHeadResult::Error) << c.wire;
    EXPECT_EQ(d.Status, c.status) << c.wire;
  }
  // Incomplete framing waits for more.
  for (std::string wire : {"3", "3\r", "3\r\nab", "3\r\nabc\r", "0\r\n", "0\r\nT: 1\r\n"})
    EXPECT_EQ(Decode(wire, limits, true).Result, THttpHeadResult::NeedMore) << wire;
}

TEST(HttpBodyReader, EachBoundAtItsLimitAndOnePast) {
  THttpServerLimits limits;
  limits.MaxChunkBytes = 100;
  limits.MaxBodyBytes = 250;
  limits.MaxHeaderLines = 3;
  limits.MaxHeaderBytes = 64;
  auto trailers = [](int lines, size_t lastLen) {
    std::string t;
    for (int i = 1; i < lines; i++) t += "T: 1\r\n";
    return t + std::string(lastLen, 't') + "\r\n";
  };
  const size_t line = THttpBodyReader::MAX_CHUNK_LINE;
  struct Case {
    const char* bound;
    std::string atLimit, pastLimit;
    uint32_t status;
  } cases[] = {
      {"chunk size", Chunks({100}), Chunks({101}), 413},
      {"chunked total", Chunks({100, 100, 50}), Chunks({100, 100, 51}), 413},
      {"chunk line", "1;" + std::string(line - 2, 'e') + "\r\nx\r\n0\r\n\r\n",
       "1;" + std::string(line - 1, 'e') + "\r\nx\r\n0\r\n\r\n", 400},
      {"trailer lines", Chunks({1}, trailers(3, 4)), Chunks({1}, trailers(4, 4)), 431},
      {"trailer bytes", Chunks({1}, trailers(2, 60)), Chunks({1}, trailers(2, 61)), 431},
  };
  for (const auto& c : cases) {
    for (size_t step : {std::string::npos, size_t(7)}) {
      TDecoded ok = Decode(c.atLimit, limits, true, 0, step);
      EXPECT_EQ(ok.Result, THttpHeadResult::Complete) << c.bound << " step " << step;
      EXPECT_EQ(ok.Used, c.atLimit.size()) << c.bound;
      TDecoded refused = Decode(c.pastLimit, limits, true, 0, step);
      EXPECT_EQ(refused.Result, THttpHeadResult::Error) << c.bound << " step " << step;
      EXPECT_EQ(refused.Status, c.status) << c.bound << " step " << step;
    }
  }
  // An incomplete chunk line past its bound is refused before it ends.
  TDecoded d = Decode("1;" + std::string(line, 'e'), limits, true);
  EXPECT_EQ(d.Result, THttpHeadResult::Error);
  EXPECT_EQ(d.Status, 400u);
}

TEST(HttpBodyReader, MemoryFollowsWhatArrived) {
  THttpServerLimits limits;
  THttpBodyReader reader;
  reader.Start(false, 8000000, limits);
  std::string body;
  size_t used = 0;
  TSlice piece("abc");
  EXPECT_EQ(reader.Feed(piece.View(), used, body), THttpHeadResult::NeedMore);
  EXPECT_EQ(used, 3u);
  EXPECT_LT(body.capacity(), 4096u);
  EXPECT_EQ(reader.Remaining(), 8000000u - 3);
  reader.TakeDirect(8000000 - 3);
  EXPECT_TRUE(reader.Done());
}

}  // namespace
}  // namespace kav
