#include "compress/KavZip.h"

#include <zlib.h>

#include <climits>
#include <new>
#include <string>

namespace kav {

namespace {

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
  // zlib's folding implementation computes the same checksum, several times
  // faster than table lookups; it counts in uInt, so huge buffers go in shares.
  const auto* p = static_cast<const Bytef*>(data);
  if (p == nullptr) return previous;
  uLong crc = previous;
  constexpr size_t Share = size_t(1) << 30;
  while (length > Share) {
    crc = crc32(crc, p, uInt(Share));
    p += Share;
    length -= Share;
  }
  return uint32_t(crc32(crc, p, uInt(length)));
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
