// The members of a JSON object body, read in place for binding: names and
// scalar values exactly as the client sent them, each value bound with the
// SQLite type its JSON kind gives (text, integer, float, null, blob for a
// Base64 text behind the blob marker, the raw JSON text of a nested value).
//
// Reentrant; the fields point into the caller's buffer.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/KavJSONReader.h"
#include "core/KavTypes.h"

namespace kav {

class TSQLRequest;

struct TSQLDecodedField {
  std::string_view Name;
  std::string_view Value;  // unescaped text, number text, or raw nested JSON
  TJSONValueKind Kind = TJSONValueKind::jvkNull;
};

// The most members one body may carry (a record class has at most 64
// fields, the ID aside).
inline constexpr size_t SQLDecodedFieldsMax = 65;

// Reads the object in Buffer (modified in place: it must stay alive while
// the fields are used). False for anything but one JSON object with at most
// SQLDecodedFieldsMax members and only blanks after it.
bool DecodeJSONObjectFields(RawUTF8& Buffer, std::vector<TSQLDecodedField>& Fields);

// One value of the URL forms ("SET=" and "WHERE="): exactly one JSON-style
// scalar: a text in double or single quotes, a number, or null. False for
// anything else.
bool DecodeSQLScalar(std::string_view Text, RawUTF8& Unquoted, TSQLDecodedField& Field);

// Binds a decoded value to parameter Param (from 1). False when a number or
// a blob does not read as one.
bool BindDecodedField(TSQLRequest& Request, int Param, const TSQLDecodedField& Field);

}  // namespace kav
