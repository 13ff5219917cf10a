// Registry of HTTP content encodings and the negotiation around it.
//
// A registry lists at most 32 codecs in registration order; the encodings a
// client accepts are a 32-bit set of registry indexes. Registration happens
// while a server is configured; afterwards the registry is only read, so
// it may be shared by every connection without a lock.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "compress/KavHttpCodecs.h"
#include "core/KavTypes.h"

namespace kav {

using SockString = std::string;

struct THttpSocketCompressRec {
  SockString Name;
  THttpSocketCompress Func = nullptr;
  int CompressMinSize = 0;
};

using THttpSocketCompressRecDynArray = std::vector<THttpSocketCompressRec>;
// Bit i set: the registry entry i is accepted.
using THttpSocketCompressSet = uint32_t;

constexpr size_t HTTP_COMPRESS_MAX = 32;

// Adds `func` to `registry` and extends `acceptEncoding` ("Accept-Encoding: a,b").
// A known name with the same function only gets the new minimum size; a known
// name with another function, a full registry or no function change nothing.
// Returns true when the registry holds the entry afterwards.
bool RegisterCompressFunc(THttpSocketCompressRecDynArray& registry, THttpSocketCompress func,
                          SockString& acceptEncoding, int compressMinSize);

// The set of registry entries named in an Accept-Encoding value
// ("gzip;q=1.0, deflate"): exact, case-sensitive token match.
THttpSocketCompressSet ComputeContentEncoding(const THttpSocketCompressRecDynArray& registry,
                                              std::string_view acceptEncodingValue);

// Index of the entry named exactly `name` (leading spaces skipped), or -1.
int FindCompressByName(const THttpSocketCompressRecDynArray& registry, std::string_view name);

// True for "text/...", "image/svg...", "image/x-ico...", "application/json...",
// "application/xml...", "application/javascript..." (case-insensitive).
bool IsCompressibleContentType(std::string_view contentType);

// Encodes `content` in place with the first accepted entry that applies and
// returns its name, or "" when nothing applies.
SockString CompressDataAndGetHeaders(THttpSocketCompressSet accepted,
                                     const THttpSocketCompressRecDynArray& registry,
                                     std::string_view contentType, std::string& content);

// Decodes `content` in place with registry entry `index`. False when the codec
// reports a failure, when non-empty input decodes to nothing, or when the
// decoded size exceeds `maxDecodedSize`.
bool DecodeContent(const THttpSocketCompressRecDynArray& registry, int index, std::string& content,
                   uint64_t maxDecodedSize);

}  // namespace kav
