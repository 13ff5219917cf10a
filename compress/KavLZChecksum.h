// The 32-bit checksum that guards every KavLZ container: a two-accumulator
// sum over little-endian 32-bit words. It detects damage, not forgery: anyone
// can compute it. Pure function, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kav::lzdetail {

// s1 sums the words, s2 sums the running s1; the 1-3 trailing bytes are added
// to s1 as one little-endian integer. A null pointer gives 0.
uint32_t Checksum32(const void* data, size_t length) noexcept;

} // namespace kav::lzdetail
