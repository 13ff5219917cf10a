/*
 * Converts HTTP bodies to and from their kavlz or gzip form, in place. Both public codecs hand
 * their encoder and decoder to one shared runner, which turns a false result or an exception into
 * the empty name. Encoders and decoders build their result in a separate string and swap it into
 * the caller's as the last step, so a failure part-way leaves the body as it was. The only shared
 * state is the atomic size limit, which the decoders check before they allocate.
 */
#include "compress/KavHttpCodecs.h"

#include <atomic>
#include <cstring>

#include "compress/KavLZBlock.h"
#include "compress/KavZip.h"
#include "core/KavHash.h"

namespace kav {

namespace {

std::atomic<size_t> gMaxDecodedSize{HTTP_CODEC_DEFAULT_MAX_DECODED_SIZE};

constexpr uint8_t kGzipHeader[10] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0};
constexpr size_t kGzipFrame = 18;  // header and trailer
// Deflate reaches at most about 1032:1; a larger announced size is a lie.
constexpr uint64_t kDeflateMaxExpansion = 1032;

// memcpy allows the unaligned offsets used here. The value takes the host's byte order, which
// matches gzip's little-endian trailer because KavLZBlock.cpp refuses to build on other hosts.
inline uint32_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void Store32(char* p, uint32_t v) { std::memcpy(p, &v, 4); }

bool KavLZHttpEncode(std::string& data) {
  if (data.size() > KAVLZ_MAX_LENGTH) return false;
  std::string encoded;
  encoded.resize(8 + KavLZCompressBound(data.size()));
  const size_t block = KavLZCompress(data.data(), data.size(), encoded.data() + 8);
  Store32(encoded.data(), ChecksumHash32(data.data(), data.size()));
  Store32(encoded.data() + 4, ChecksumHash32(encoded.data() + 8, block));
  encoded.resize(8 + block);
  data.swap(encoded);
  return true;
}

bool KavLZHttpDecode(std::string& data) {
  // The prefix and at least a 2-byte length header; KavLZDecodedLength checks
  // the 4-byte form.
  if (data.size() < 8 + 2) return false;
  const char* block = data.data() + 8;
  const size_t blockSize = data.size() - 8;
  // The block is verified before its length header is read, so accidental damage is caught before
  // that length can size an allocation.
  if (Load32(data.data() + 4) != ChecksumHash32(block, blockSize)) return false;
  const int64_t length = KavLZDecodedLength(block, blockSize);
  if (!KavLZDecodedLengthPlausible(length, blockSize, HttpCodecMaxDecodedSize())) return false;
  std::string decoded;
  decoded.resize(size_t(length));
  if (KavLZDecompress(block, blockSize, decoded.data(), decoded.size()) != length) return false;
  if (ChecksumHash32(decoded.data(), decoded.size()) != Load32(data.data())) return false;
  data.swap(decoded);
  return true;
}

bool GZipEncode(std::string& data) {
  const size_t n = data.size();
  std::string encoded;
  encoded.resize(n + n / 8 + 128);
  std::memcpy(encoded.data(), kGzipHeader, sizeof(kGzipHeader));
  // The 20 bytes withheld from the capacity cover the 10-byte header and the 8-byte trailer, with
  // 2 to spare.
  const size_t deflated = DeflateBuffer(data.data(), encoded.data() + 10, n, encoded.size() - 20, 1,
                                        /*zlibFormat=*/false);
  Store32(encoded.data() + 10 + deflated, Crc32(0, data.data(), n));
  Store32(encoded.data() + 14 + deflated, uint32_t(n));
  encoded.resize(10 + deflated + 8);
  data.swap(encoded);
  return true;
}

bool GZipDecode(std::string& data) {
  const size_t n = data.size();
  // Only four header bytes are compared: signature, method and flags. The time and system bytes
  // may differ, while zero flags mean no optional fields, so the deflate data starts at offset 10.
  if (n <= kGzipFrame || std::memcmp(data.data(), kGzipHeader, 4) != 0) return false;
  const uint32_t size = Load32(data.data() + n - 4);
  const uint32_t crc = Load32(data.data() + n - 8);
  // A 118-byte body holds 100 deflate bytes, so it may announce at most 103200 bytes.
  if (size == 0 || size > HttpCodecMaxDecodedSize() ||
      size > kDeflateMaxExpansion * (n - kGzipFrame))
    return false;
  std::string decoded;
  decoded.resize(size);
  const size_t got = InflateBuffer(data.data() + 10, decoded.data(), n - kGzipFrame, size,
                                   /*zlibFormat=*/false);
  if (got != size || Crc32(0, decoded.data(), size) != crc) return false;
  data.swap(decoded);
  return true;
}

// Runs one direction of a codec: the name on success or for empty data, the
// empty name on any failure (data then unchanged), never an exception.
RawUTF8 RunCodec(std::string& data, bool compress, const char* name, bool (*encode)(std::string&),
                 bool (*decode)(std::string&)) noexcept {
  if (data.empty()) return name;
  try {
    if (compress ? encode(data) : decode(data)) return name;
  } catch (...) {
    // zlib errors, allocation failures: the body is refused, not passed on.
  }
  return RawUTF8();
}

}  // namespace

void SetHttpCodecMaxDecodedSize(size_t bytes) noexcept {
  gMaxDecodedSize.store(bytes, std::memory_order_relaxed);
}

size_t HttpCodecMaxDecodedSize() noexcept {
  return gMaxDecodedSize.load(std::memory_order_relaxed);
}

RawUTF8 KavLZHttpCodec(std::string& data, bool compress) {
  return RunCodec(data, compress, "kavlz", KavLZHttpEncode, KavLZHttpDecode);
}

RawUTF8 GZipHttpCodec(std::string& data, bool compress) {
  return RunCodec(data, compress, "gzip", GZipEncode, GZipDecode);
}

}  // namespace kav
