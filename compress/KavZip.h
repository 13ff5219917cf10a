// Buffer-level deflate and inflate over zlib, and the standard CRC-32 that
// gzip members carry. Every call creates and ends its own zlib stream, so all
// functions are reentrant and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/KavException.h"

namespace kav {

// Raised by DeflateBuffer/InflateBuffer for any zlib failure, including an
// output buffer too small for the whole result: "Error %d during
// zip/deflate process" with the zlib code. Out of memory raises std::bad_alloc.
class EKavZipException : public EKavException {
  KAV_CLASS(EKavZipException, EKavException, "KavZip")
 public:
  EKavZipException() = default;
  explicit EKavZipException(int zlibCode);
  int ZlibCode() const noexcept { return fZlibCode; }

 private:
  int fZlibCode = 0;
};

// Standard CRC-32 (reflected polynomial 0xEDB88320, value inverted on entry
// and exit), computed by zlib. Crc32(0, ...) starts a new checksum; pass
// the previous result to continue one.
uint32_t Crc32(uint32_t previous, const void* data, size_t length) noexcept;

// One-shot deflate of the whole source into destination at the given level
// (0-9): zlib format with its header and Adler-32 when zlibFormat is true,
// raw deflate data otherwise. Returns the bytes written; raises
// EKavZipException when the result does not fit in destCapacity.
size_t DeflateBuffer(const void* source, void* destination, size_t sourceLength,
                     size_t destCapacity, int level, bool zlibFormat);

// One-shot inflate of a complete deflate stream. Returns the bytes written;
// raises EKavZipException for corrupt or truncated data, or when the result
// does not fit in destCapacity.
size_t InflateBuffer(const void* source, void* destination, size_t sourceLength,
                     size_t destCapacity, bool zlibFormat);

}  // namespace kav
