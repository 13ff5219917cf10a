// Record text definitions: the JSON layout of a described record given as
// text, such as "Name: RawUTF8; Start, Stop: integer". The definition names
// the JSON fields and their kinds in the record's field order; it is checked
// against the record's descriptor when registered, and then drives the JSON
// writing and reading of that type everywhere.
//
// Accepted syntax: field declarations separated by ";" or blanks, each one or
// more names separated by ",", an optional ":", then a type: a simple type
// name, "{...}" or "record ... end" (a nested record), "[...]" or "array of
// record ... end" (an array of nested records), "array of <simple type>", or
// "T<name>DynArray". Other names are types registered with a JSON layout of
// their own. Registration happens at start-up.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/KavDynArrayJSON.h"

namespace kav {

enum TJSONCustomParserRTTIType : uint8_t {
  ptArray,
  ptBoolean,
  ptByte,
  ptCardinal,
  ptCurrency,
  ptDouble,
  ptExtended,
  ptInt64,
  ptInteger,
  ptRawByteString,
  ptRawJSON,
  ptRawUTF8,
  ptRecord,
  ptSingle,
  ptString,
  ptKavUnicode,
  ptDateTime,
  ptGUID,
  ptID,
  ptTimeLog,
  ptVariant,
  ptWideString,
  ptWord,
  ptCustom,
};

// One node of a parsed definition.
struct TJSONCustomParserRTTI {
  RawUTF8 PropertyName;
  RawUTF8 FullPropertyName;  // with the names of the enclosing records, "A.B"
  TJSONCustomParserRTTIType PropertyType = ptCustom;
  RawUTF8 CustomTypeName;  // the type name as written, for ptCustom and arrays of it
  std::vector<TJSONCustomParserRTTI> NestedProperty;  // nested record fields, array items
  // Set when checked against a descriptor: the field's type and offset.
  const TTypeInfo* Type = nullptr;
  uint32_t Offset = 0;
};

// The kind of a simple type name ("integer", "RawUTF8"...), ptCustom for any other.
TJSONCustomParserRTTIType TextToJSONCustomParserRTTIType(std::string_view name);

// Parses a definition; raises EKavException "TJSONRecordTextDefinition.Parse: ..."
// on bad syntax.
std::vector<TJSONCustomParserRTTI> ParseRecordTextDefinition(std::string_view definition);

// Registers the definition for a described record type (an empty text
// unregisters). Raises EKavException when it does not match the record:
// "TJSONRecordTextDefinition.Create: <type> text definition is not accurate...".
void RegisterCustomJSONSerializerFromText(const TTypeInfo* type, std::string_view definition);
template <class T>
void RegisterCustomJSONSerializerFromText(std::string_view definition) {
  RegisterCustomJSONSerializerFromText(TypeInfo<T>(), definition);
}
// Makes an enumeration, set or other simple type usable by name in definitions.
void RegisterCustomJSONSerializerFromTextSimpleType(const TTypeInfo* type, std::string_view name);
// The registered definition of a type (checked nodes), or null.
std::shared_ptr<const std::vector<TJSONCustomParserRTTI>> FindRecordTextDefinition(
    const TTypeInfo* type);

}  // namespace kav
