// Short human texts of durations and byte sizes, as statistics show them
// ("1.23ms", "2.50s", "1.5 MB"). Pure functions, safe from any thread.
#pragma once

#include <cstdint>

#include "core/KavTypes.h"

namespace kav {

// "0us", "999us", "1.23ms", "999.99ms", "1.00s", "2.50s"...
RawUTF8 MicroSecText(uint64_t MicroSec);
// "9207 B", "8 KB", "1 MB", "1.5 MB", "2 GB", "3.2 TB"...
RawUTF8 ByteSizeText(uint64_t Bytes);

}  // namespace kav
