// Small helpers of the REST core: case-insensitive identifier hashing for the
// method registry, pointer text for messages and the check that a text is one
// JSON value. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/KavTypes.h"

namespace kav::restdetail {

// Hash of an identifier that ignores ASCII case.
uint32_t HashIdentifier(std::string_view Name);
// A pointer as 16 upper-case hexadecimal digits.
RawUTF8 PointerText(const void* P);
// True when Text is exactly one JSON value (scalar, or one complete object or array).
bool IsSingleJSONValue(std::string_view Text);

}  // namespace kav::restdetail
