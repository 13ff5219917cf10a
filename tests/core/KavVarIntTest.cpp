/*
 * Checks the variable-length integer format: exact bytes for known values, round trips at the
 * edges of each range, and refusal of malformed input. Encoders return the position after their
 * last byte, and decoders return the position after the last byte read, or null when they refuse.
 * Most tests encode through one helper and compare whole byte vectors.
 */
#include "core/KavVarInt.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace kav {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
  return std::vector<uint8_t>(list.begin(), list.end());
}

template <class T, class Encode>
std::vector<uint8_t> Encoded(T value, Encode encode) {
  // Seven bits go into each byte, so even a 65-bit value needs only ten bytes.
  uint8_t buf[16];
  uint8_t* end = encode(value, buf);
  return std::vector<uint8_t>(buf, end);
}

TEST(KavVarInt, KnownEncodings) {
  EXPECT_EQ(Encoded<uint32_t>(0, EncodeVarUInt32), Bytes({0x00}));
  EXPECT_EQ(Encoded<uint32_t>(127, EncodeVarUInt32), Bytes({0x7f}));
  // 300 is 2 * 128 + 44: the low part comes first as 44 with the continuation bit, 0xac, then 2.
  EXPECT_EQ(Encoded<uint32_t>(300, EncodeVarUInt32), Bytes({0xac, 0x02}));
  EXPECT_EQ(Encoded<uint32_t>(UINT32_MAX, EncodeVarUInt32), Bytes({0xff, 0xff, 0xff, 0xff, 0x0f}));
  EXPECT_EQ(Encoded<int32_t>(0, EncodeVarInt32), Bytes({0x00}));
  EXPECT_EQ(Encoded<int32_t>(1, EncodeVarInt32), Bytes({0x01}));
  // Positive v is stored as 2v - 1 and the others as -2v, so 1, -1, 2 become 1, 2, 3.
  EXPECT_EQ(Encoded<int32_t>(-1, EncodeVarInt32), Bytes({0x02}));
  EXPECT_EQ(Encoded<int32_t>(2, EncodeVarInt32), Bytes({0x03}));
  EXPECT_EQ(VarUInt32Length(300), 2u);
}

TEST(KavVarInt, MinimumIntegersStayDistinctFromZero) {
  // Doubling INT32_MIN gives 2^32, which would wrap to 0 in 32 bits and read back as zero.
  EXPECT_NE(Encoded<int32_t>(INT32_MIN, EncodeVarInt32), Bytes({0x00}));
  EXPECT_NE(Encoded<int64_t>(INT64_MIN, EncodeVarInt64), Bytes({0x00}));
}

TEST(KavVarInt, SignedValuesRoundTrip) {
  // 63 and 64 map to 125 and 127 and fit one byte, while -64 maps to 128 and needs two.
  for (int32_t v : {0, 1, -1, 63, -64, 64, 1000000, -1000000, INT32_MAX, INT32_MIN}) {
    std::vector<uint8_t> e = Encoded(v, EncodeVarInt32);
    int32_t back = 12345;
    ASSERT_EQ(DecodeVarInt32(e.data(), e.data() + e.size(), back), e.data() + e.size()) << v;
    EXPECT_EQ(back, v);
  }
  for (int64_t v :
       {int64_t(0), int64_t(-1), int64_t(INT32_MIN) - 1, INT64_MAX, INT64_MIN, INT64_MIN + 1}) {
    std::vector<uint8_t> e = Encoded(v, EncodeVarInt64);
    int64_t back = 12345;
    ASSERT_EQ(DecodeVarInt64(e.data(), e.data() + e.size(), back), e.data() + e.size()) << v;
    EXPECT_EQ(back, v);
  }
  for (uint64_t v : {uint64_t(0), uint64_t(UINT32_MAX) + 1, UINT64_MAX}) {
    std::vector<uint8_t> e = Encoded(v, EncodeVarUInt64);
    uint64_t back = 1;
    ASSERT_NE(DecodeVarUInt64(e.data(), e.data() + e.size(), back), nullptr);
    EXPECT_EQ(back, v);
  }
}

TEST(KavVarInt, HostileInputIsRejectedWithoutReadingPastTheEnd) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // In the last case the fifth byte, 0x1f, sets bit 32, one more than the type holds.
  const Case cases[] = {
      {"empty", {}},
      {"truncated continuation", {0x80}},
      {"six bytes for a 32-bit value", {0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
      {"above 32 bits", {0xff, 0xff, 0xff, 0xff, 0x1f}},
  };
  for (const Case& c : cases) {
    // A copy on the heap lets AddressSanitizer catch any read past the end.
    std::vector<uint8_t> input(c.bytes);
    const uint8_t* begin = input.data();
    const uint8_t* end = begin + input.size();
    // A preset value shows that a refused decode leaves the output untouched.
    uint32_t u = 7;
    EXPECT_EQ(DecodeVarUInt32(begin, end, u), nullptr) << c.what;
    EXPECT_EQ(u, 7u) << c.what;
  }
  std::vector<uint8_t> elevenBytes(11, 0x80);
  uint64_t u64 = 0;
  EXPECT_EQ(DecodeVarUInt64(elevenBytes.data(), elevenBytes.data() + 11, u64), nullptr);
  // INT64_MIN is stored as 2^64, which the signed decoder accepts but an unsigned 64-bit result
  // cannot hold.
  std::vector<uint8_t> twoToThe64 = Encoded<int64_t>(INT64_MIN, EncodeVarInt64);
  EXPECT_EQ(DecodeVarUInt64(twoToThe64.data(), twoToThe64.data() + twoToThe64.size(), u64),
            nullptr);
}

}  // namespace
}  // namespace kav
