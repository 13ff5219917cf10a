// Variants as text and as JSON.
//
// VariantToText gives the text of a value (as "%" of FormatUTF8 inserts it):
// empty and null give "null", numbers their decimal text (single precision
// with 8 digits, double with 15), currency its currency text, booleans "1" or
// "0", dates ISO 8601 text, strings their UTF-8 text, custom types (document
// variants...) their JSON. References are followed. VariantToJSON gives a JSON
// value: strings and dates quoted and escaped, booleans true/false, NaN and
// infinities null. Reentrant.
#pragma once

#include "core/KavTypes.h"

namespace kav {

struct TVarData;
class Variant;

// Sets text; returns true when the value is text (string kinds and dates).
bool VariantToText(const TVarData& value, RawUTF8& text);
RawUTF8 VariantToText(const Variant& value);
// Appends the JSON form of the value to json.
void VariantToJSON(const TVarData& value, RawUTF8& json);
RawUTF8 VariantToJSON(const Variant& value);
// True for empty and null values (references followed).
bool VariantIsEmptyOrNull(const TVarData& value);

}  // namespace kav
