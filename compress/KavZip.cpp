#include "compress/KavZip.h"

#include <zlib.h>

#include <array>
#include <climits>
#include <cstring>
#include <new>
#include <string>

namespace kav {

namespace {

using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

// Slicing-by-8 tables: table 0 is the byte-wise CRC, table k advances a byte
// through k further zero bytes. Built at compile time, so usable before any
// static initialiser runs.
constexpr CrcTables MakeCrcTables() {
  CrcTables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i)
    for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}

constexpr CrcTables kCrcTables = MakeCrcTables();
static_assert(kCrcTables[0][1] == 0x77073096u);

[[noreturn]] void RaiseZlib(int code) {
  if (code == Z_MEM_ERROR) throw std::bad_alloc();
  throw EKavZipException(code);
}

// zlib counts in uInt; the one-shot helpers accept no more than it can hold.
void CheckZlibSize(size_t n) {
  if (n > UINT_MAX) throw EKavZipException(Z_BUF_ERROR);
}

}  // namespace

EKavZipException::EKavZipException(int zlibCode)
    : EKavException("Error " + std::to_string(zlibCode) + " during zip/deflate process"),
      fZlibCode(zlibCode) {}

uint32_t Crc32(uint32_t previous, const void* data, size_t length) noexcept {
  const auto* p = static_cast<const uint8_t*>(data);
  if (p == nullptr) return previous;
  uint32_t crc = ~previous;
  const auto& t = kCrcTables;
  while (length >= 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= crc;
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    length -= 8;
  }
  while (length-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return ~crc;
}

size_t DeflateBuffer(const void* source, void* destination, size_t sourceLength,
                     size_t destCapacity, int level, bool zlibFormat) {
  CheckZlibSize(sourceLength);
  if (destCapacity > UINT_MAX) destCapacity = UINT_MAX;
  z_stream z{};
  int code = deflateInit2(&z, level, Z_DEFLATED, zlibFormat ? MAX_WBITS : -MAX_WBITS, 8,
                          Z_DEFAULT_STRATEGY);
  if (code != Z_OK) RaiseZlib(code);
  z.next_in = static_cast<Bytef*>(const_cast<void*>(source));
  z.avail_in = uInt(sourceLength);
  z.next_out = static_cast<Bytef*>(destination);
  z.avail_out = uInt(destCapacity);
  code = deflate(&z, Z_FINISH);
  const size_t written = z.total_out;
  deflateEnd(&z);
  // With Z_FINISH anything but the stream end means the output did not fit.
  if (code != Z_STREAM_END) RaiseZlib(code == Z_OK ? Z_BUF_ERROR : code);
  return written;
}

size_t InflateBuffer(const void* source, void* destination, size_t sourceLength,
                     size_t destCapacity, bool zlibFormat) {
  CheckZlibSize(sourceLength);
  if (destCapacity > UINT_MAX) destCapacity = UINT_MAX;
  z_stream z{};
  int code = inflateInit2(&z, zlibFormat ? MAX_WBITS : -MAX_WBITS);
  if (code != Z_OK) RaiseZlib(code);
  z.next_in = static_cast<Bytef*>(const_cast<void*>(source));
  z.avail_in = uInt(sourceLength);
  z.next_out = static_cast<Bytef*>(destination);
  z.avail_out = uInt(destCapacity);
  code = inflate(&z, Z_FINISH);
  const size_t written = z.total_out;
  inflateEnd(&z);
  // Z_OK or Z_BUF_ERROR after Z_FINISH: truncated input or output too small.
  if (code != Z_STREAM_END) RaiseZlib(code == Z_OK ? Z_BUF_ERROR : code);
  return written;
}

}  // namespace kav
