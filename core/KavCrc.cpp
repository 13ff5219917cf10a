#include "core/KavCrc.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
#define KAV_CRC_X86 1
#endif

namespace kav {
namespace {

using TCrcTables = std::array<std::array<uint32_t, 256>, 8>;

// Table k gives the CRC of a byte followed by k zero bytes, so eight bytes are
// folded with eight independent lookups.
constexpr TCrcTables MakeCrcTables() {
  TCrcTables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i)
    for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}
constexpr TCrcTables CrcTables = MakeCrcTables();

inline uint64_t Load64LE(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

using TCrcFunction = uint32_t (*)(uint32_t, const void*, size_t);

TCrcFunction ChooseCrc() { return Crc32cHasHardware() ? Crc32cSse42 : Crc32cTables; }

}  // namespace

uint32_t Crc32cTables(uint32_t previous, const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t crc = ~previous;
  while (length >= 8) {
    const uint64_t v = Load64LE(p) ^ crc;
    crc = CrcTables[7][v & 0xFF] ^ CrcTables[6][(v >> 8) & 0xFF] ^ CrcTables[5][(v >> 16) & 0xFF] ^
          CrcTables[4][(v >> 24) & 0xFF] ^ CrcTables[3][(v >> 32) & 0xFF] ^
          CrcTables[2][(v >> 40) & 0xFF] ^ CrcTables[1][(v >> 48) & 0xFF] ^ CrcTables[0][v >> 56];
    p += 8;
    length -= 8;
  }
  while (length--) crc = (crc >> 8) ^ CrcTables[0][(crc ^ *p++) & 0xFF];
  return ~crc;
}

#ifdef KAV_CRC_X86
namespace {

// The crc32 instruction has a latency of three cycles but a throughput of
// one per cycle: three independent lanes keep it busy. Each lane covers
// LaneBytes of a block; the lane values are then merged by shifting the first
// two over the bytes that follow them. Shifting a CRC register over n zero
// bytes is linear, so it is four table lookups with tables built at compile
// time from x^(8n) mod P.
constexpr size_t LaneBytes = 256;
constexpr uint32_t CrcPoly = 0x82F63B78u;

// Product of two polynomials modulo P in the reflected representation
// (x^0 is the top bit).
constexpr uint32_t MultiplyModP(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if (a & m) product ^= b;
    b = b & 1 ? (b >> 1) ^ CrcPoly : b >> 1;
  }
  return product;
}

// x^(8*bytes) mod P.
constexpr uint32_t PowerOfXForBytes(size_t bytes) {
  uint32_t r = 1u << 31;         // x^0
  const uint32_t x8 = 1u << 23;  // x^8
  for (size_t i = 0; i < bytes; ++i) r = MultiplyModP(r, x8);
  return r;
}

using TShiftTables = std::array<std::array<uint32_t, 256>, 4>;

constexpr TShiftTables MakeShiftTables(size_t bytes) {
  const uint32_t k = PowerOfXForBytes(bytes);
  TShiftTables t{};
  for (int j = 0; j < 4; ++j)
    for (uint32_t v = 0; v < 256; ++v) t[j][v] = MultiplyModP(k, v << (8 * j));
  return t;
}

constexpr TShiftTables ShiftOneLane = MakeShiftTables(LaneBytes);
constexpr TShiftTables ShiftTwoLanes = MakeShiftTables(2 * LaneBytes);

inline uint32_t Shift(const TShiftTables& t, uint32_t crc) {
  return t[0][crc & 0xFF] ^ t[1][(crc >> 8) & 0xFF] ^ t[2][(crc >> 16) & 0xFF] ^ t[3][crc >> 24];
}

}  // namespace

__attribute__((target("sse4.2"))) uint32_t Crc32cSse42(uint32_t previous, const void* data,
                                                       size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint64_t crc = ~previous;
  while (length >= 3 * LaneBytes) {
    uint64_t c1 = 0, c2 = 0;
    const uint8_t* p1 = p + LaneBytes;
    const uint8_t* p2 = p + 2 * LaneBytes;
    for (size_t i = 0; i < LaneBytes; i += 8) {
      uint64_t v0, v1, v2;
      std::memcpy(&v0, p + i, 8);
      std::memcpy(&v1, p1 + i, 8);
      std::memcpy(&v2, p2 + i, 8);
      crc = _mm_crc32_u64(crc, v0);
      c1 = _mm_crc32_u64(c1, v1);
      c2 = _mm_crc32_u64(c2, v2);
    }
    crc = Shift(ShiftTwoLanes, uint32_t(crc)) ^ Shift(ShiftOneLane, uint32_t(c1)) ^ uint32_t(c2);
    p += 3 * LaneBytes;
    length -= 3 * LaneBytes;
  }
  while (length >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    crc = _mm_crc32_u64(crc, v);
    p += 8;
    length -= 8;
  }
  uint32_t c = uint32_t(crc);
  while (length--) c = _mm_crc32_u8(c, *p++);
  return ~c;
}

bool Crc32cHasHardware() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#else
uint32_t Crc32cSse42(uint32_t previous, const void* data, size_t length) {
  return Crc32cTables(previous, data, length);
}

bool Crc32cHasHardware() { return false; }
#endif

uint32_t Crc32c(uint32_t previous, const void* data, size_t length) {
  // Chosen once, thread-safely, on first use.
  static const TCrcFunction chosen = ChooseCrc();
  if (data == nullptr || length == 0) return previous;
  return chosen(previous, data, length);
}

}  // namespace kav
