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
    crc = CrcTables[7][v & 0xFF] ^ CrcTables[6][(v >> 8) & 0xFF] ^
          CrcTables[5][(v >> 16) & 0xFF] ^ CrcTables[4][(v >> 24) & 0xFF] ^
          CrcTables[3][(v >> 32) & 0xFF] ^ CrcTables[2][(v >> 40) & 0xFF] ^
          CrcTables[1][(v >> 48) & 0xFF] ^ CrcTables[0][v >> 56];
    p += 8;
    length -= 8;
  }
  while (length--) crc = (crc >> 8) ^ CrcTables[0][(crc ^ *p++) & 0xFF];
  return ~crc;
}

#ifdef KAV_CRC_X86
__attribute__((target("sse4.2"))) uint32_t Crc32cSse42(uint32_t previous, const void* data,
                                                       size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint64_t crc = ~previous;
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

} // namespace kav
