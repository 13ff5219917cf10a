#include "compress/KavLZStream.h"

#include <cstring>

#include "compress/KavLZBlock.h"
#include "core/KavException.h"
#include "core/KavHash.h"

namespace kav {

namespace {

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace

size_t KavLZStreamWrite(const void* source, size_t n, std::string& destination, uint32_t magic) {
  if (n > KAVLZ_MAX_LENGTH)
    throw EKavException("StreamLZ: source exceeds the 2 GB container limit");
  const size_t start = destination.size();
  const size_t bound = KavLZCompressBound(n);
  destination.resize(start + KAVLZ_STREAM_HEADER_SIZE + bound + KAVLZ_STREAM_TRAILER_SIZE);
  auto* header = reinterpret_cast<uint8_t*>(destination.data()) + start;
  uint8_t* body = header + KAVLZ_STREAM_HEADER_SIZE;
  const uint32_t plainSum = ChecksumHash32(n ? source : "", n);
  size_t stored = KavLZCompress(source, n, body);
  if (stored > bound) throw EKavException("StreamLZ: KavLZ compression overflow");
  uint32_t storedSum;
  if (stored > n) {
    stored = n;
    if (n) std::memcpy(body, source, n);
    storedSum = plainSum;
  } else {
    storedSum = ChecksumHash32(body, stored);
  }
  Store32(header, magic);
  Store32(header + 4, uint32_t(stored));
  Store32(header + 8, storedSum);
  Store32(header + 12, uint32_t(n));
  Store32(header + 16, plainSum);
  Store32(body + stored, uint32_t(stored + KAVLZ_STREAM_HEADER_SIZE + KAVLZ_STREAM_TRAILER_SIZE));
  Store32(body + stored + 4, magic);
  const size_t written = KAVLZ_STREAM_HEADER_SIZE + stored + KAVLZ_STREAM_TRAILER_SIZE;
  destination.resize(start + written);
  return written;
}

bool KavLZStreamRead(const void* data, size_t size, size_t& position, uint32_t magic,
                     RawByteString& result) {
  const auto* base = static_cast<const uint8_t*>(data);
  if (base == nullptr || position > size || size - position < KAVLZ_STREAM_HEADER_SIZE)
    return false;
  size_t at = position;
  if (Load32(base + at) != magic) {
    // Not here: maybe a container appended to the end of the data.
    if (size < KAVLZ_STREAM_TRAILER_SIZE) return false;
    const uint8_t* trailer = base + size - KAVLZ_STREAM_TRAILER_SIZE;
    if (Load32(trailer + 4) != magic) return false;
    const size_t total = Load32(trailer);
    if (total < KAVLZ_STREAM_HEADER_SIZE + KAVLZ_STREAM_TRAILER_SIZE || total > size) return false;
    at = size - total;
    if (Load32(base + at) != magic) return false;
  }
  const uint8_t* header = base + at;
  const size_t stored = Load32(header + 4);
  const uint32_t storedSum = Load32(header + 8);
  const size_t plain = Load32(header + 12);
  const uint32_t plainSum = Load32(header + 16);
  const size_t bodyAt = at + KAVLZ_STREAM_HEADER_SIZE;
  if (stored > size - bodyAt) return false;
  const uint8_t* body = base + bodyAt;
  size_t next = bodyAt + stored;
  if (size - next >= KAVLZ_STREAM_TRAILER_SIZE && Load32(base + next + 4) == magic)
    next += KAVLZ_STREAM_TRAILER_SIZE;

  const bool isStored = stored == plain && storedSum == plainSum;
  if (!isStored) {
    const int64_t announced = KavLZDecodedLength(body, stored);
    if (announced != int64_t(plain) ||
        !KavLZDecodedLengthPlausible(announced, stored, KAVLZ_MAX_LENGTH))
      return false;
  }
  if (ChecksumHash32(body, stored) != storedSum) return false;
  RawByteString decoded;
  decoded.resize(plain);
  if (isStored) {
    if (plain) std::memcpy(decoded.data(), body, plain);
  } else {
    if (KavLZDecompress(body, stored, decoded.data(), plain) != int64_t(plain)) return false;
    if (ChecksumHash32(decoded.data(), plain) != plainSum) return false;
  }
  result = std::move(decoded);
  position = next;
  return true;
}

bool KavLZStreamRead(std::string_view data, uint32_t magic, RawByteString& result) {
  size_t position = 0;
  return KavLZStreamRead(data.data(), data.size(), position, magic, result);
}

}  // namespace kav
