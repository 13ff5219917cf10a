// Raw KavLZ blocks: exact bytes for known inputs, agreement with a plain
// transcription of the algorithm, round trips, and hostile blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "compress/KavHttpCodecs.h"
#include "compress/KavLZBlock.h"
#include "compress/KavLZFile.h"
#include "compress/KavLZStream.h"
#include "compress/KavZip.h"

namespace kav {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes FromHex(const char* hex) {
  Bytes out;
  for (const char* p = hex; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out.push_back(uint8_t(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

Bytes Compress(const Bytes& in) {
  Bytes out(KavLZCompressBound(in.size()));
  out.resize(KavLZCompress(in.data(), in.size(), out.data()));
  return out;
}

// Decodes into a buffer of exactly the announced length; fails the test when
// the block is refused.
Bytes Decompress(const Bytes& block) {
  const int64_t length = KavLZDecodedLength(block.data(), block.size());
  EXPECT_GE(length, 0);
  Bytes out(size_t(length < 0 ? 0 : length));
  EXPECT_EQ(KavLZDecompress(block.data(), block.size(), out.data(), out.size()), length);
  return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The compressor transcribed step by step, one byte compared at a time: the
// optimised one must write the very same bytes.
Bytes ReferenceCompress(const Bytes& src) {
  const size_t n = src.size();
  Bytes out;
  auto put16 = [&](uint32_t w) {
    out.push_back(uint8_t(w));
    out.push_back(uint8_t(w >> 8));
  };
  if (n < 32768) {
    put16(uint32_t(n));
  } else {
    put16((n & 0x7FFF) | 0x8000);
    put16(uint32_t(n >> 15));
  }
  if (n == 0) return out;
  size_t control = out.size();
  out.resize(out.size() + 4);
  uint32_t bits = 0, item = 0;
  std::vector<int64_t> pos(4096, -1);
  std::vector<uint32_t> val(4096, 0);
  auto endItem = [&]() {
    if (item == 31) {
      std::memcpy(&out[control], &bits, 4);
      control = out.size();
      out.resize(out.size() + 4);
      bits = 0;
      item = 0;
    } else {
      ++item;
    }
  };
  size_t p = 0;
  while (n >= 11 && p <= n - 11) {
    uint32_t v = src[p] | src[p + 1] << 8 | src[p + 2] << 16 | uint32_t(src[p + 3]) << 24;
    uint32_t h = v & 0xFFFFFF;
    uint32_t s = (h ^ (h >> 12)) & 0xFFF;
    int64_t c = pos[s];
    uint32_t cv = val[s];
    pos[s] = int64_t(p);
    val[s] = v;
    if (c >= 0 && ((cv ^ v) & 0xFFFFFF) == 0 && int64_t(p) - c >= 3) {
      bits |= 1u << item;
      size_t k = 1, limit = std::min<size_t>(n - p - 3, 271);
      while (k < limit && src[c + 2 + k] == src[p + 2 + k]) ++k;
      if (k <= 15) {
        put16(s << 4 | uint32_t(k));
      } else {
        put16(s << 4);
        out.push_back(uint8_t(k - 16));
      }
      p += k + 2;
    } else {
      out.push_back(src[p++]);
    }
    endItem();
  }
  while (p < n) {
    out.push_back(src[p++]);
    endItem();
  }
  std::memcpy(&out[control], &bits, 4);
  return out;
}

// Inputs of several kinds: random bytes, a small alphabet, and text made of
// repeated, slightly mutated pieces (long and overlapping matches).
Bytes MakeInput(std::mt19937& rng, size_t n) {
  Bytes in(n);
  switch (rng() % 4) {
    case 0:
      for (auto& b : in) b = uint8_t(rng());
      break;
    case 1: {
      const unsigned alphabet = 2 + rng() % 6;
      for (auto& b : in) b = uint8_t('a' + rng() % alphabet);
      break;
    }
    default: {
      const std::string words[] = {"{\"ID\":", "\"name\":\"", "value",  ",",     "}",       "\n",
                                   "aaaa",     "2026-12-21 ", "abcabc", "INFO ", "12345678"};
      size_t i = 0;
      while (i < n) {
        if (rng() % 16 == 0) {
          in[i++] = uint8_t(rng());
          continue;
        }
        const std::string& w = words[rng() % std::size(words)];
        for (size_t j = 0; j < w.size() && i < n; ++j) in[i++] = uint8_t(w[j]);
      }
    }
  }
  return in;
}

TEST(KavLZBlock, ExactBytes) {
  struct Case {
    const char* name;
    Bytes input;
    const char* expected;
  };
  const Case cases[] = {
      {"empty", {}, "0000"},
      {"ten bytes as literals", Text("0123456789"), "0A00 00000000 30313233343536373839"},
      {"short match", Text("abcdefabcdefghijklmnopq"),
       "1700 40000000 616263646566 7445 6768696a6b6c6d6e6f7071"},
      // abc repeated to 100 bytes: three literals, one 96-byte long match
      // three bytes back (word 4570, byte 78), one literal.
      {"overlapping long match", {}, "6400 08000000 616263 7045 4E 61"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes input = c.input;
    if (std::string(c.name) == "overlapping long match")
      for (int i = 0; i < 100; ++i) input.push_back(uint8_t("abc"[i % 3]));
    const Bytes expected = FromHex(c.expected);
    EXPECT_EQ(Compress(input), expected);
    EXPECT_EQ(Decompress(expected), input);
  }
}

TEST(KavLZBlock, HeadersRunsAndGroupBoundaries) {
  // 32768 bytes need the 4-byte header.
  const Bytes big = Compress(Bytes(32768, 'x'));
  EXPECT_EQ(Bytes(big.begin(), big.begin() + 4), FromHex("00800100"));
  EXPECT_EQ(KavLZDecodedLength(big.data(), big.size()), 32768);
  EXPECT_EQ(KavLZDecodedLength(FromHex("FF7F").data(), 2), 32767);
  EXPECT_EQ(KavLZDecodedLength(FromHex("FFFFFFFF").data(), 4), int64_t(KAVLZ_MAX_LENGTH));
  // A short length in the long header form is read as written.
  EXPECT_EQ(Decompress(FromHex("03800000 00000000 616263")), Text("abc"));

  // A run of one byte stays literals: every candidate is one byte back.
  const Bytes run = Compress(Bytes(100, 'x'));
  ASSERT_EQ(run.size(), 2 + 4 * 4 + 100u);
  for (size_t at : {2u, 2u + 36, 2u + 72, 2u + 108}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(Bytes(run.begin() + at, run.begin() + at + 4), Bytes(4, 0));
  }
  EXPECT_EQ(Decompress(run), Bytes(100, 'x'));

  // Exactly 32 items end with a fresh, empty control word.
  Bytes distinct(32);
  for (int i = 0; i < 32; ++i) distinct[i] = uint8_t(i * 7);
  const Bytes group = Compress(distinct);
  ASSERT_EQ(group.size(), 2 + 4 + 32 + 4u);
  EXPECT_EQ(Bytes(group.end() - 4, group.end()), Bytes(4, 0));
  EXPECT_EQ(Decompress(group), distinct);

  EXPECT_EQ(KavLZCompressBound(0), 16u);
  EXPECT_EQ(KavLZCompressBound(1000), 1141u);
  EXPECT_THROW(KavLZCompress(nullptr, KAVLZ_MAX_LENGTH + 1, nullptr), EKavException);
}

TEST(KavLZBlock, MatchesTheStepByStepAlgorithm) {
  std::mt19937 rng(12345);
  for (int i = 0; i < 400; ++i) {
    const size_t n = i < 300 ? rng() % 400 : rng() % 70000;
    const Bytes in = MakeInput(rng, n);
    SCOPED_TRACE(testing::Message() << "case " << i << ", " << n << " bytes");
    ASSERT_EQ(Compress(in), ReferenceCompress(in));
  }
}

TEST(KavLZBlock, RandomRoundTrips) {
  std::mt19937 rng(20261221);
  for (int i = 0; i < 10000; ++i) {
    size_t n;
    if (i % 1000 == 999)
      n = 1 + rng() % 3000000;  // a few large ones
    else if (i % 50 == 49)
      n = rng() % 70000;
    else
      n = rng() % 600;
    const Bytes in = MakeInput(rng, n);
    Bytes block(KavLZCompressBound(n));
    const size_t size = KavLZCompress(in.data(), n, block.data());
    ASSERT_LE(size, block.size());
    Bytes out(n);
    ASSERT_EQ(KavLZDecompress(block.data(), size, out.data(), out.size()), int64_t(n))
        << "case " << i << ", " << n << " bytes";
    ASSERT_TRUE(out == in) << "case " << i << ", " << n << " bytes";
  }
}

TEST(KavLZBlock, RefusesDamagedBlocks) {
  // Literal a b c then a match on slot 0x457 (abc): a valid block to break.
  struct Case {
    const char* name;
    const char* block;
    size_t capacity;
  };
  const Case cases[] = {
      {"header cut short", "05", 16},
      {"long header cut short", "0080 01", 1 << 20},
      {"announces more than the capacity", "0A00 00000000 30313233343536373839", 9},
      {"control word cut short", "0300 0000", 16},
      {"output shorter than announced", "0400 00000000 616263", 16},
      {"literal beyond the length", "0200 00000000 616263", 16},
      {"match on an empty slot", "0600 08000000 616263 3112", 16},
      {"match beyond the length", "0500 08000000 616263 7145", 16},
      {"short match word cut short", "0600 08000000 616263 71", 16},
      {"long match byte missing", "1800 08000000 616263 7045", 64},
      {"match before three bytes are known", "0600 01000000 7045 00", 16},
  };
  // The same well-formed match decodes; decoding it first also leaves its
  // slot filled on this thread, which must not leak into the next block.
  const Bytes good = FromHex("0600 08000000 616263 7145");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decompress(good), Text("abcabc"));
    const Bytes block = FromHex(c.block);
    Bytes out(c.capacity);
    EXPECT_EQ(KavLZDecompress(block.data(), block.size(), out.data(), out.size()), -1);
  }
}

TEST(KavLZBlock, DamagedBlocksNeverOverrun) {
  // Every truncation and many byte changes of valid blocks: the decoder
  // answers -1 or the length, and the sanitizers see no stray access.
  std::mt19937 rng(7);
  for (int i = 0; i < 60; ++i) {
    // Some large enough for groups far from both ends (decoded unchecked).
    const Bytes in = MakeInput(rng, i % 10 == 0 ? 100000 : 20 + rng() % 2000);
    const Bytes block = Compress(in);
    for (size_t cut = 0; cut < block.size(); cut += 1 + cut / 16) {
      const Bytes part(block.begin(), block.begin() + cut);
      std::vector<uint8_t> out(in.size());
      const int64_t r = KavLZDecompress(part.data(), part.size(), out.data(), out.size());
      ASSERT_TRUE(r == -1 || r == int64_t(in.size()));
    }
    for (int flip = 0; flip < 100; ++flip) {
      Bytes bad = block;
      bad[2 + rng() % (bad.size() - 2)] ^= uint8_t(1 + rng() % 255);
      std::vector<uint8_t> out(in.size());
      const int64_t r = KavLZDecompress(bad.data(), bad.size(), out.data(), out.size());
      ASSERT_TRUE(r == -1 || r == int64_t(in.size()));
    }
  }
}

// Found by fuzzing: long matches filled a group, then a literal run's wide
// copy read past the end of the input. The block is decoded from a heap copy
// of its exact size, so the sanitizers see any read beyond it.
TEST(KavLZBlock, WideLiteralCopiesStayInsideTheInput) {
  const std::string hex =
      "791c00280300000000000000d70000ff4100d700000000d7000000ff000000ff0000000100ff00ff00fe00000000"
      "0000"
      "00000000000000ff010500ff000000ff40fad700000000d7000000ff000000000000ffffff000000000000000000"
      "0000"
      "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "0000"
      "00000000000000000000000000000000000000000000000000000000ff000000000000000000111c1cd700";
  std::vector<uint8_t> block(hex.size() / 2);  // exactly the block's size: no spare capacity
  for (size_t i = 0; i < block.size(); i++)
    block[i] = uint8_t(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  const int64_t announced = KavLZDecodedLength(block.data(), block.size());
  ASSERT_GT(announced, 0);
  std::vector<uint8_t> out(size_t(announced) + 1);
  const int64_t got = KavLZDecompress(block.data(), block.size(), out.data(), size_t(announced));
  EXPECT_TRUE(got == -1 || got == announced);
}
}  // namespace
}  // namespace kav
