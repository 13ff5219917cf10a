// Values a client sends, made ready for binding to a statement: the fields
// of a JSON body as TJSONObjectDecoder reads them (raw form), and the single
// scalar of the URL forms ("SET=" and "WHERE="). Nothing here ever becomes
// SQL text.
//
// Reentrant.
#pragma once

#include <string_view>

#include "core/KavTypes.h"
#include "orm/TabrixJSONDecoder.h"

namespace kav {

class TSQLRequest;

// One value of the URL forms: exactly one JSON-style scalar (a text in
// double or single quotes, a number, or null), surrounded by blanks at
// most. Value receives the unquoted text or the number; false for anything
// else (a second value, an operator, an unterminated quote).
bool ReadSQLScalar(std::string_view Text, RawUTF8& Value, TJSONObjectDecoderFieldType& Type);

// Binds one decoded value to parameter Param (from 1) with the SQLite type
// of its JSON kind: integer or float for a number, 0/1 for a boolean, the
// bytes for a blob, text otherwise. False when a number does not read as one.
// Texts and blobs are not copied: Value must outlive the statement's use
// (until it is reset, as ReleaseStatement does).
bool BindDecodedValue(TSQLRequest& Request, int Param, const RawUTF8& Value,
                      TJSONObjectDecoderFieldType Type);

// Reads a JSON object body (any blanks around it) into Decoder in its raw
// form, with RowID first when > 0 (an ID member of the body is then
// dropped). Buffer receives a copy of the body, decoded in place: it must
// stay alive while the values are used. False for anything but one object
// (too many members included).
bool DecodeBodyForBinding(std::string_view Body, RawUTF8& Buffer, TJSONObjectDecoder& Decoder,
                          TID RowID = 0);

}  // namespace kav
