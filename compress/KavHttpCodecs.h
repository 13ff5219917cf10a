// HTTP content encodings: codec functions that the HTTP servers register by
// name ("kavlz", "gzip"), plus the one-shot deflate/inflate helpers and CRC-32
// they use.
#pragma once

#include "core/KavTypes.h"

namespace kav {

// Replaces data by its encoded form (compress true) or decoded form (false)
// and returns the content-encoding name; an empty name reports a failure.
// Called with empty data it only returns its name.
using THttpSocketCompress = RawUTF8 (*)(std::string& data, bool compress);

RawUTF8 KavLZHttpCodec(std::string& data, bool compress);
RawUTF8 GZipHttpCodec(std::string& data, bool compress);

} // namespace kav
