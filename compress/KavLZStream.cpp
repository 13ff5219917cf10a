/*
 * Packs one buffer into a self-describing container and reads it back, from memory or from a
 * stream. Writing compresses directly into the destination string and falls back to a raw copy
 * when that is smaller. Both readers look for the magic at the current position, then through the
 * trailer at the end of the data, and hand header and body to one shared decoder. Position and
 * result change only once the decoder has accepted the container.
 */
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

// Grows destination to the worst case, compresses in place, then cuts it to the size used. The
// growth can move the string's buffer, so source must not point into destination.
size_t KavLZStreamWrite(const void* source, size_t n, std::string& destination, uint32_t magic) {
  if (n > KAVLZ_MAX_LENGTH)
    throw EKavException("StreamLZ: source exceeds the 2 GB container limit");
  const size_t start = destination.size();
  const size_t bound = KavLZCompressBound(n);
  destination.resize(start + KAVLZ_STREAM_HEADER_SIZE + bound + KAVLZ_STREAM_TRAILER_SIZE);
  auto* header = reinterpret_cast<uint8_t*>(destination.data()) + start;
  uint8_t* body = header + KAVLZ_STREAM_HEADER_SIZE;
  // An empty source may come as a null pointer; the checksum then gets a real address with length
  // 0.
  const uint32_t plainSum = ChecksumHash32(n ? source : "", n);
  size_t stored = KavLZCompress(source, n, body);
  if (stored > bound) throw EKavException("StreamLZ: KavLZ compression overflow");
  uint32_t storedSum;
  // Stores the data itself when the block came out larger: 100 bytes that compress to 104 are kept
  // as 100, a container of 128. A block of exactly 100 stays a block, so equal sizes alone do not
  // tell a reader that the body is raw.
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
  // The trailer follows the bytes actually stored, not the reserved bound, so a reader can step
  // back from the end by this total.
  Store32(body + stored, uint32_t(stored + KAVLZ_STREAM_HEADER_SIZE + KAVLZ_STREAM_TRAILER_SIZE));
  Store32(body + stored + 4, magic);
  const size_t written = KAVLZ_STREAM_HEADER_SIZE + stored + KAVLZ_STREAM_TRAILER_SIZE;
  destination.resize(start + written);
  return written;
}

namespace {

// Checks a container's header against its S stored bytes and decodes them
// into result (or copies them when stored): false on any mismatch.
bool DecodeContainer(const uint8_t* header, const uint8_t* body, RawByteString& result) {
  const size_t stored = Load32(header + 4);
  const uint32_t storedSum = Load32(header + 8);
  const size_t plain = Load32(header + 12);
  const uint32_t plainSum = Load32(header + 16);
  const bool isStored = stored == plain && storedSum == plainSum;
  // The length is checked against the header and for plausibility before plain bytes are
  // allocated. A raw body needs no such test, as its plain size equals the stored size the caller
  // has bounded.
  if (!isStored) {
    const int64_t announced = KavLZDecodedLength(body, stored);
    if (announced != int64_t(plain) ||
        !KavLZDecodedLengthPlausible(announced, stored, KAVLZ_MAX_LENGTH))
      return false;
  }
  if (ChecksumHash32(body, stored) != storedSum) return false;
  // Decoding goes to a local string, so result keeps its old content on every false return. For a
  // raw body the stored checksum already covers the plain data.
  RawByteString decoded;
  decoded.resize(plain);
  if (isStored) {
    if (plain) std::memcpy(decoded.data(), body, plain);
  } else {
    if (KavLZDecompress(body, stored, decoded.data(), plain) != int64_t(plain)) return false;
    if (ChecksumHash32(decoded.data(), plain) != plainSum) return false;
  }
  result = std::move(decoded);
  return true;
}

}  // namespace

bool KavLZStreamRead(const void* data, size_t size, size_t& position, uint32_t magic,
                     RawByteString& result) {
  const auto* base = static_cast<const uint8_t*>(data);
  if (base == nullptr || position > size || size - position < KAVLZ_STREAM_HEADER_SIZE)
    return false;
  size_t at = position;
  if (Load32(base + at) != magic) {
    // Not here: maybe a container appended to the end of the data.
    if (size < KAVLZ_STREAM_TRAILER_SIZE) return false;
    // In 1000 bytes of data ending in a container of 128, the trailer is at 992 and the header at
    // 872. The search ignores position, so that header may lie before it.
    const uint8_t* trailer = base + size - KAVLZ_STREAM_TRAILER_SIZE;
    if (Load32(trailer + 4) != magic) return false;
    const size_t total = Load32(trailer);
    if (total < KAVLZ_STREAM_HEADER_SIZE + KAVLZ_STREAM_TRAILER_SIZE || total > size) return false;
    at = size - total;
    if (Load32(base + at) != magic) return false;
  }
  const uint8_t* header = base + at;
  const size_t stored = Load32(header + 4);
  const size_t bodyAt = at + KAVLZ_STREAM_HEADER_SIZE;
  if (stored > size - bodyAt) return false;
  size_t next = bodyAt + stored;
  // The trailer is optional when reading: it is skipped only if eight bytes remain and their
  // second word is the magic.
  if (size - next >= KAVLZ_STREAM_TRAILER_SIZE && Load32(base + next + 4) == magic)
    next += KAVLZ_STREAM_TRAILER_SIZE;
  if (!DecodeContainer(header, base + bodyAt, result)) return false;
  position = next;
  return true;
}

size_t KavLZStreamWrite(TMemoryStream& source, TStream* dest, uint32_t magic) {
  if (dest == nullptr) return 0;
  std::string container;
  KavLZStreamWrite(source.Memory(), size_t(source.Size()), container, magic);
  dest->WriteBuffer(container.data(), container.size());
  return container.size();
}

std::unique_ptr<TMemoryStream> KavLZStreamRead(TStream& source, uint32_t magic) {
  RawByteString plain;
  const int64_t size = source.Size();
  const int64_t start = source.Position();
  if (size < 0 || start < 0 || start > size) return nullptr;
  // A memory stream is decoded without copying the body first, and its position is set only on
  // success.
  if (auto* memory = dynamic_cast<TMemoryStream*>(&source)) {
    size_t position = size_t(start);
    if (!KavLZStreamRead(memory->Memory(), size_t(size), position, magic, plain)) return nullptr;
    source.SetPosition(int64_t(position));
  } else {
    // Reads exactly n bytes at offset; false when the stream ends early.
    auto readAt = [&](int64_t offset, void* buffer, size_t n) {
      return source.Seek(offset, TSeekOrigin::soBeginning) == offset && source.Read(buffer, n) == n;
    };
    uint8_t header[KAVLZ_STREAM_HEADER_SIZE], trailer[KAVLZ_STREAM_TRAILER_SIZE];
    int64_t at = start;
    // Each step runs only while ok holds, so header is never examined unless it was read in full.
    bool ok = size - at >= int64_t(sizeof(header)) && readAt(at, header, sizeof(header));
    if (ok && Load32(header) != magic) {
      ok = size >= int64_t(sizeof(trailer)) &&
           readAt(size - int64_t(sizeof(trailer)), trailer, sizeof(trailer)) &&
           Load32(trailer + 4) == magic && Load32(trailer) >= sizeof(header) + sizeof(trailer) &&
           int64_t(Load32(trailer)) <= size;
      if (ok) {
        at = size - Load32(trailer);
        ok = readAt(at, header, sizeof(header)) && Load32(header) == magic;
      }
    }
    const int64_t bodyAt = at + int64_t(sizeof(header));
    const int64_t stored = ok ? int64_t(Load32(header + 4)) : 0;
    RawByteString body;
    // The stored size is compared with what the stream holds before body is resized, so a damaged
    // size cannot cause a huge allocation.
    if (ok && stored <= size - bodyAt) {
      body.resize(size_t(stored));
      ok = readAt(bodyAt, body.data(), body.size());
    } else {
      ok = false;
    }
    if (!ok || !DecodeContainer(header, reinterpret_cast<const uint8_t*>(body.data()), plain)) {
      // The reads above have moved the stream, so a failure puts it back where the caller had it.
      source.SetPosition(start);
      return nullptr;
    }
    int64_t next = bodyAt + stored;
    if (size - next >= int64_t(sizeof(trailer)) && readAt(next, trailer, sizeof(trailer)) &&
        Load32(trailer + 4) == magic)
      next += int64_t(sizeof(trailer));
    // Looking for the trailer moved the stream too; the position is set explicitly whether or not
    // one was found.
    source.SetPosition(next);
  }
  auto result = std::make_unique<TMemoryStream>();
  result->WriteBuffer(plain.data(), plain.size());
  result->SetPosition(0);
  return result;
}

// Bytes after the container are ignored, as the final position is dropped. An empty view gives
// false.
bool KavLZStreamRead(std::string_view data, uint32_t magic, RawByteString& result) {
  size_t position = 0;
  return KavLZStreamRead(data.data(), data.size(), position, magic, result);
}

}  // namespace kav
