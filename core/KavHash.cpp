/*
 * Folds a byte buffer into one 32-bit value with wrapping unsigned arithmetic, building words byte
 * by byte so that results depend on neither alignment nor host byte order.
 */
#include "core/KavHash.h"

#include <cstring>

namespace kav {

uint32_t ChecksumHash32(const void* data, size_t length) {
  if (data == nullptr) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t s1 = 0, s2 = 0;
  for (; length >= 4; length -= 4, p += 4) {
    const uint32_t w =
        uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    s1 += w;
    s2 += s1;
  }
  if (length != 0) {
    uint32_t t = 0;
    for (size_t i = 0; i < length; ++i) t |= uint32_t(p[i]) << (8 * i);
    s1 += t;
  }
  // Runs even without trailing bytes: a single word w ends with s1 = w and s2 = 2w.
  s2 += s1;
  return s1 ^ (s2 << 16);
}

// Passing a previous result as seed continues the hash over the next chunk.
uint32_t Fnv1a32(uint32_t seed, const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t v = seed;
  for (size_t i = 0; i < length; ++i) v = (v ^ p[i]) * 16777619u;
  return v;
}

uint32_t Hash31(uint32_t seed, const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t v = seed;
  for (size_t i = 0; i < length; ++i) v = v * 31u + p[i];
  return v;
}

}  // namespace kav
