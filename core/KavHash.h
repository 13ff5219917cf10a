// Small non-cryptographic hashes over bytes (unsigned 32-bit results).
//
// ChecksumHash32 guards KavLZ containers, binary array blobs and interface
// contract hashes; Fnv1a32 and Hash31 seed identifier generators. Crc32c
// lives in KavCrc.h. Stateless and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kav {

// Two wrapping sums over little-endian 32-bit words (s1 += w; s2 += s1), the
// 1-3 trailing bytes added to s1, then s2 += s1 once more; s1 ^ (s2 << 16).
// A missing data pointer gives 0.
uint32_t ChecksumHash32(const void* data, size_t length);
inline uint32_t ChecksumHash32(std::string_view data) {
  return ChecksumHash32(data.data(), data.size());
}

// For each byte: value = (value ^ byte) * 16777619.
uint32_t Fnv1a32(uint32_t seed, const void* data, size_t length);
// For each byte: value = value * 31 + byte.
uint32_t Hash31(uint32_t seed, const void* data, size_t length);

}  // namespace kav
