/*
 * Computes a 32-bit checksum from two sums that wrap modulo 2^32: s1 adds the data words and s2
 * adds the successive values of s1, which makes the result depend on word order.
 */
#include "compress/KavLZChecksum.h"

#include <cstring>

namespace kav::lzdetail {

uint32_t Checksum32(const void* data, size_t length) noexcept {
  if (data == nullptr) return 0;
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t s1 = 0, s2 = 0;
  size_t words = length / 4;
  // Four words per step keeps the two dependency chains busy.
  while (words >= 4) {
    uint32_t w[4];
    std::memcpy(w, p, 16);
    s1 += w[0];
    s2 += s1;
    s1 += w[1];
    s2 += s1;
    s1 += w[2];
    s2 += s1;
    s1 += w[3];
    s2 += s1;
    p += 16;
    words -= 4;
  }
  while (words-- > 0) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    s1 += w;
    s2 += s1;
    p += 4;
  }
  switch (length & 3) {
    case 3: s1 += uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16; break;
    case 2: s1 += uint32_t(p[0]) | uint32_t(p[1]) << 8; break;
    case 1: s1 += p[0]; break;
    default: break;
  }
  // Runs even without tail bytes: the byte 01 gives 0x00010001, the bytes 01 00 00 00 give
  // 0x00020001.
  s2 += s1;
  return s1 ^ (s2 << 16);
}

} // namespace kav::lzdetail
