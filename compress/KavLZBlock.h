// The raw KavLZ block: a single-pass LZ77 coder whose matches name the 12-bit
// hash slot where the earlier occurrence was found, not an offset; the decoder
// rebuilds the same slot table while it writes. The byte format is fixed, so
// blocks move between implementations unchanged.
//
// Block: length header (2 bytes when L < 32768, else 4), then groups of one
// 32-bit control word and up to 32 items (literal byte, 2-byte short match,
// 3-byte long match). All functions are pure and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kav {

// Largest length a block header can carry (31 bits).
inline constexpr size_t KAVLZ_MAX_LENGTH = 0x7FFFFFFF;

// A valid block of B bytes decodes to at most 32 long matches of 273 bytes
// per 100 bytes of block (87.4 x B); decoders refuse headers announcing more.
inline constexpr size_t KAVLZ_MAX_EXPANSION = 88;

// Destination size KavLZCompress needs for n source bytes.
constexpr size_t KavLZCompressBound(size_t n) { return n + n / 8 + 16; }

// Compresses n bytes of src into dst, which holds KavLZCompressBound(n)
// bytes; returns the block size, header included. Raises EKavException when
// n exceeds KAVLZ_MAX_LENGTH (the header cannot carry it).
size_t KavLZCompress(const void* src, size_t n, void* dst);

// The uncompressed length announced by a block header, or -1 when the block
// is too short to hold its header.
int64_t KavLZDecodedLength(const void* block, size_t blockSize) noexcept;

// Decodes a block into dst (dstCapacity bytes). Returns the uncompressed
// length, or -1 when the block is damaged: header or item cut short, a match
// naming an empty slot, output beyond the announced length or the capacity,
// or an output shorter than announced. Never reads or writes out of bounds,
// whatever the block holds; valid blocks decode exactly.
int64_t KavLZDecompress(const void* block, size_t blockSize, void* dst,
                        size_t dstCapacity) noexcept;

// True when a decoded length is plausible for a block of blockSize bytes and
// within maxDecoded: what decoders check before allocating.
constexpr bool KavLZDecodedLengthPlausible(int64_t decoded, size_t blockSize, size_t maxDecoded) {
  return decoded >= 0 && uint64_t(decoded) <= maxDecoded &&
         uint64_t(decoded) <= uint64_t(blockSize) * KAVLZ_MAX_EXPANSION;
}

}  // namespace kav
