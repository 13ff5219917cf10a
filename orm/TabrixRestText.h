// Small text helpers of the REST core: "%" formatting of messages, JSON string
// escaping, case-insensitive identifier hashing and number reading.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/KavTypes.h"

namespace kav::restdetail {

// Replaces each "%" of Format by the next of Args (nothing when none is left).
RawUTF8 FormatPercent(std::string_view Format, std::initializer_list<std::string_view> Args);
// Appends Text as JSON string content: control characters, '"' and '\' escaped.
void AppendJSONEscaped(RawUTF8& Out, std::string_view Text);
// Text as a quoted JSON string.
RawUTF8 QuotedJSON(std::string_view Text);
// Hash of an identifier that ignores ASCII case.
uint32_t HashIdentifier(std::string_view Name);
// A pointer as 16 upper-case hexadecimal digits.
RawUTF8 PointerText(const void* P);
// True when Text is exactly one JSON value (scalar, or one complete object or array).
bool IsSingleJSONValue(std::string_view Text);

} // namespace kav::restdetail
