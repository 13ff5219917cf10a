// Small helpers of the REST core: case-insensitive identifier hashing for the
// method registry, pointer text for messages, JSON strings of answers and the
// check that a text is one JSON value. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/KavTypes.h"

namespace kav::restdetail {

// Hash of an identifier that folds exactly as SameIdentifier compares: bit
// 0x20 of every byte is ignored, so names that compare equal hash equal.
uint32_t HashIdentifier(std::string_view Name);
// A pointer as 16 upper-case hexadecimal digits.
RawUTF8 PointerText(const void* P);
// Text as a JSON string, quotes included, escaped by TTextWriter: the one
// escaping rule of every JSON answer (a zero byte ends the text).
RawUTF8 JSONQuoted(std::string_view Text);
// Text without its leading and trailing bytes 1 to 32.
std::string_view TrimBlanks(std::string_view Text);
// Position of Needle in Hay from From on, ASCII letters of either case
// matching; npos when absent.
size_t FindIgnoreCase(std::string_view Hay, std::string_view Needle, size_t From = 0);
// True when Text is exactly one valid JSON value (standard syntax, nesting up
// to JSONMaxNestingDepth), blanks around it allowed.
bool IsSingleJSONValue(std::string_view Text);

// The name of the first table after FROM in a SELECT (outside quoted text),
// empty when there is none.
std::string_view SQLSelectFirstTableName(std::string_view SQL);

}  // namespace kav::restdetail
