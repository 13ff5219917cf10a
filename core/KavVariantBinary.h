// The binary form of variants, used by dynamic arrays, records and the
// binary buffer writer: the 16-bit type code followed by the value (fixed
// width for numbers, a length-prefixed byte string for texts, the JSON text
// for custom types). A variant by reference is saved as the value it refers to.
#pragma once

#include <cstdint>

#include "core/KavTypes.h"

namespace kav {

struct TVarData;

// Appends the binary form of value to dest; false when the type cannot be
// saved (an unknown non-custom code), dest then unchanged.
bool VariantSaveBinary(const TVarData& value, std::string& dest);
// The form TFileBufferWriter.Write(variant) uses: the binary form for codes
// below 258, else the code and the JSON text as a length-prefixed text.
bool VariantSaveBinaryForWriter(const TVarData& value, std::string& dest);
// Reads a binary form into value (cleared first); returns the end of what was
// read, or nullptr on truncated or unknown input (value is then empty).
// Custom types are rebuilt from their JSON text through their handler.
const uint8_t* VariantLoadBinary(TVarData& value, const uint8_t* p, const uint8_t* end);

}  // namespace kav
