// Inlined SQL parameters: turns the ":(value):" forms written by FormatUTF8
// in SQL mode back into "?" placeholders and typed values to bind.
//
// Reentrant; the outputs belong to the caller.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/KavTypes.h"

namespace kav {

enum TSQLParamType : uint8_t { sptUnknown, sptInteger, sptFloat, sptText, sptBlob, sptDateTime };

// Replaces each ":(" ... "):" of SQL by "?" in GenericSQL and returns the
// parameter count. Contents: quoted text ('...' or "...", doubled quotes
// inside) gives sptText, sptBlob when it starts with Base64BlobMarker (value:
// the decoded bytes), sptDateTime when it starts with DateTimeMarker and a
// valid ISO 8601 date (value: the text after the marker); a number gives
// sptInteger, or sptFloat with a fraction or an exponent (value: its text);
// the word null gives sptUnknown with an empty value and, for the first 64
// parameters, its bit in Nulls. On any syntax error, or without inlined
// parameters, GenericSQL is SQL unchanged and the count 0.
int SplitInlinedParameters(std::string_view SQL, std::vector<TSQLParamType>& Types,
                           std::vector<RawUTF8>& Values, RawUTF8& GenericSQL, uint64_t& Nulls);

}  // namespace kav
