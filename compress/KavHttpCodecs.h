// HTTP content encodings: codec functions that the HTTP servers register by
// name ("kavlz", "gzip"), plus the one-shot deflate/inflate helpers and CRC-32
// they use.
//
// The codecs are stateless and reentrant. Request bodies are hostile: a
// decoder refuses any body that would decode past a bound derived from its
// size or past HttpCodecMaxDecodedSize(), and reports every damaged body by
// the empty name, leaving the data unchanged. No exception escapes a codec.
#pragma once

#include <cstddef>

#include "core/KavTypes.h"

namespace kav {

// Replaces data by its encoded form (compress true) or decoded form (false)
// and returns the content-encoding name; an empty name reports a failure.
// Called with empty data it only returns its name.
using THttpSocketCompress = RawUTF8 (*)(std::string& data, bool compress);

// "kavlz": checksum of the data, checksum of the raw block, raw KavLZ block.
RawUTF8 KavLZHttpCodec(std::string& data, bool compress);
// "gzip": one RFC 1952 member with the fixed 10-byte header 1F 8B 08 00 00 00
// 00 00 00 00 (no optional fields: other members are refused), deflate level
// 1, then CRC-32 and size.
RawUTF8 GZipHttpCodec(std::string& data, bool compress);

// The HTTP servers register "kavlz" (preferred between framework peers) and
// then "gzip", each with this minimum size: smaller bodies travel as they are.
inline constexpr size_t HTTP_CODEC_MIN_SIZE = 1024;

// Largest body the decoders produce (default 128 MB); set it once while the
// server is configured (the value is read atomically by every call).
inline constexpr size_t HTTP_CODEC_DEFAULT_MAX_DECODED_SIZE = size_t(128) << 20;
void SetHttpCodecMaxDecodedSize(size_t bytes) noexcept;
size_t HttpCodecMaxDecodedSize() noexcept;

}  // namespace kav
