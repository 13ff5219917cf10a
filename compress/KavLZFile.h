// KavLZ file container: a file cut into chunks of at most 128 MB, each written
// as the 20-byte stream header (magic, stored size, checksum of the stored
// block, uncompressed size, checksum of the uncompressed chunk) followed by
// its raw KavLZ block. Memory use is bounded by the chunk size.
//
// Writers replace the destination whole through core's TAtomicFileWriter,
// so a failure or a crash never leaves a truncated file over an existing
// one; the destination takes the source's access and modification times. A
// destination that is not a regular file (a device, a FIFO, a symbolic
// link, a folder) or that is the source itself is refused and left alone. Functions are safe from any thread (on distinct files).
// When error is given, a failure stores a one-line reason there.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/KavTypes.h"

namespace kav {

inline constexpr size_t KAVLZ_FILE_CHUNK_SIZE = 134217728;

// Compresses source into the container dest; false when the source does not
// exist or any error occurs.
bool KavLZFileCompress(const RawUTF8& source, const RawUTF8& dest, uint32_t magic,
                       RawUTF8* error = nullptr);

// Restores the container source into dest, checking every chunk's magic,
// sizes and both checksums; on any mismatch returns false and leaves dest as
// it was.
bool KavLZFileDecompress(const RawUTF8& source, const RawUTF8& dest, uint32_t magic,
                         RawUTF8* error = nullptr);

// Quick structural check: true when the file is a sequence of chunk headers
// of that magic whose stored blocks tile the file exactly. Reads headers only.
bool KavLZFileCheck(const RawUTF8& file, uint32_t magic);

// Full check: decodes every chunk in memory and verifies sizes and checksums,
// writing nothing.
bool KavLZFileVerify(const RawUTF8& file, uint32_t magic, RawUTF8* error = nullptr);

}  // namespace kav
