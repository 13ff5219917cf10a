#include "core/KavCrc.h"
#include "core/KavHash.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace kav {
namespace {

TEST(KavCrc, KnownValues) {
  EXPECT_EQ(Crc32c(0, "123456789"), 0xE3069283u);
  EXPECT_EQ(Crc32cTables(0, "123456789", 9), 0xE3069283u);
  EXPECT_EQ(Crc32c(0, std::string(32, '\0')), 0x8A9136AAu);
  EXPECT_EQ(Crc32c(0, std::string(32, '\xFF')), 0x62A8AB43u);
  EXPECT_EQ(Crc32c(0x1234, nullptr, 0), 0x1234u);
}

TEST(KavCrc, HardwareAndTablePathsAgreeAndChain) {
  std::mt19937 rng(7);
  std::string data(100000, '\0');
  for (char& c : data) c = char(rng());
  // Every length and alignment near the 8-byte steps.
  for (size_t offset = 0; offset < 9; ++offset) {
    for (size_t n :
         {0u, 1u, 7u, 8u, 9u, 15u, 16u, 63u, 64u, 767u, 768u, 769u, 1000u, 4090u, 99990u}) {
      const char* p = data.data() + offset;
      const uint32_t tables = Crc32cTables(0, p, n);
      EXPECT_EQ(Crc32c(0, p, n), n == 0 ? 0u : tables);
      if (Crc32cHasHardware()) {
        EXPECT_EQ(Crc32cSse42(0, p, n), tables) << offset << " " << n;
      }
      // Chaining: the CRC of a whole equals the CRC of its parts in order.
      const size_t half = n / 3;
      EXPECT_EQ(Crc32cTables(Crc32cTables(0, p, half), p + half, n - half), tables);
      if (Crc32cHasHardware()) {
        EXPECT_EQ(Crc32cSse42(Crc32cSse42(0, p, half), p + half, n - half), tables);
      }
    }
  }
}

TEST(KavHash, SmallHashes) {
  EXPECT_EQ(ChecksumHash32("abc"), 0x62026261u);
  EXPECT_EQ(ChecksumHash32(nullptr, 4), 0u);
  EXPECT_EQ(ChecksumHash32("", 0), 0u);
  // One word: s1 = s2 = w, then s2 += s1 -> 2w.
  EXPECT_EQ(ChecksumHash32("\x01\x00\x00\x00", 4), 1u ^ (2u << 16));
  // FNV-1a with its usual offset basis.
  EXPECT_EQ(Fnv1a32(2166136261u, "a", 1), 0xE40C292Cu);
  EXPECT_EQ(Fnv1a32(2166136261u, "foobar", 6), 0xBF9CF968u);
  EXPECT_EQ(Hash31(0, "abc", 3), uint32_t(('a' * 31 + 'b') * 31 + 'c'));
}

}  // namespace
}  // namespace kav
