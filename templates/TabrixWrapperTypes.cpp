// Wrapper types: their names in the target languages, and how a declared
// type's simple kind maps onto them.
#include <array>

#include "templates/TabrixWrapperContext.h"

namespace kav {

namespace {

// "" means: the type's source name.
constexpr std::array<std::array<std::string_view, WrapperLanguageCount>, WrapperTypeCount>
    LanguageNames = {{
        {"", "", "", "", ""},                                  // wUnknown
        {"Boolean", "Boolean", "bool", "boolean", "boolean"},  // wBoolean
        {"", "", "", "", ""},                                  // wEnum
        {"", "", "", "", ""},                                  // wSet
        {"Byte", "Byte", "byte", "byte", "number"},            // wByte
        {"Word", "Word", "word", "int", "number"},             // wWord
        {"Integer", "Integer", "integer", "int", "number"},    // wInteger
        {"Cardinal", "Cardinal", "uint", "long", "number"},    // wCardinal
        {"Int64", "Int64", "long", "long", "number"},          // wInt64
        {"TID", "TID", "TID", "TID", "Tabrix.TID"},            // wID
        {"TRecordReference", "TRecordReference", "TRecordReference", "TRecordReference",
         "Tabrix.TRecordReference"},                                          // wReference
        {"TTimeLog", "TTimeLog", "TTimeLog", "TTimeLog", "Tabrix.TTimeLog"},  // wTimeLog
        {"TModTime", "TModTime", "TModTime", "TModTime", "Tabrix.TModTime"},  // wModTime
        {"TCreateTime", "TCreateTime", "TCreateTime", "TCreateTime",
         "Tabrix.TCreateTime"},                                                    // wCreateTime
        {"Currency", "Currency", "decimal", "BigDecimal", "number"},               // wCurrency
        {"Single", "Single", "single", "single", "number"},                        // wSingle
        {"Double", "Double", "double", "double", "number"},                        // wDouble
        {"TDateTime", "TDateTime", "double", "double", "Tabrix.TDateTime"},        // wDateTime
        {"RawUTF8", "String", "string", "String", "string"},                       // wRawUTF8
        {"String", "String", "string", "String", "string"},                        // wString
        {"RawJSON", "Variant", "dynamic", "Object", "any"},                        // wRawJSON
        {"TSQLRawBlob", "TSQLRawBlob", "byte[]", "byte[]", "Tabrix.TSQLRawBlob"},  // wBlob
        {"TGUID", "TGUID", "Guid", "String", "Tabrix.TGUID"},                      // wGUID
        {"TServiceCustomAnswer", "THttpBody", "byte[]", "byte[]",
         "Tabrix.THttpBody"},                                // wCustomAnswer
        {"", "", "", "", ""},                                // wRecord
        {"", "", "", "", ""},                                // wArray
        {"Variant", "Variant", "dynamic", "Object", "any"},  // wVariant
        {"", "", "", "", ""},                                // wObject
        {"", "TID", "TID", "TID", ""},                       // wSQLRecord
        {"", "", "", "", ""},                                // wInterface
        {"TRecordVersion", "TRecordVersion", "TRecordVersion", "TRecordVersion",
         "Tabrix.TRecordVersion"},  // wRecordVersion
    }};

}  // namespace

// An empty result has two meanings: an index past the end of the table, or a type such as wEnum or
// wRecord that goes by its source name. Callers have to supply that name themselves.
std::string_view WrapperTypeName(TWrapperType type, TWrapperLanguage language) {
  if (int(type) >= WrapperTypeCount || int(language) >= WrapperLanguageCount) return {};
  // Rows are found by enum value alone, so a new TWrapperType must get its row at the same
  // position; a misplaced row would shift the names of the types after it. For example the
  // wCardinal row gives "uint" at language index 2 and "long" at index 3.
  return LanguageNames[type][language];
}

// Reads the name from the enum's type information, so it follows the declaration of TWrapperType
// and needs no table of its own.
std::string_view WrapperTypeValueName(TWrapperType type) {
  return TypeInfo<TWrapperType>()->Enum->NameOf(type);
}

// Second half of the mapping from a declared type: SimpleKindOfType yields the simple kind, and
// this turns it into a wrapper type. Kinds that the target languages do not tell apart are merged
// here.
TWrapperType WrapperTypeOfSimpleKind(TJSONCustomParserRTTIType kind) {
  switch (kind) {
    case ptArray:
      return wArray;
    case ptBoolean:
      return wBoolean;
    case ptByte:
      return wByte;
    case ptCardinal:
      return wCardinal;
    case ptCurrency:
      return wCurrency;
    case ptDouble:
    // Extended has no wrapper type of its own, so generated clients handle it as a double.
    case ptExtended:
      return wDouble;
    case ptInt64:
      return wInt64;
    case ptInteger:
      return wInteger;
    case ptRawByteString:
      // Raw bytes are treated as binary data, not as text like the string kinds below.
      return wBlob;
    case ptRawJSON:
      return wRawJSON;
    case ptRawUTF8:
    // The wide and Unicode string kinds share wRawUTF8; only ptString keeps wString.
    case ptKavUnicode:
    case ptWideString:
      return wRawUTF8;
    case ptRecord:
      return wRecord;
    case ptSingle:
      return wSingle;
    case ptString:
      return wString;
    case ptDateTime:
      return wDateTime;
    case ptGUID:
      return wGUID;
    case ptID:
      return wID;
    case ptTimeLog:
      return wTimeLog;
    case ptVariant:
      return wVariant;
    case ptWord:
      return wWord;
    case ptCustom:
      return wUnknown;
  }
  // Reached for a value that matches no case. The switch has no default, which lets a compiler
  // warn when a new enum value is not handled.
  return wUnknown;
}

// Works from the type information alone and ignores the type's name. Aliases such as a time log or
// an ID, which are stored as 64-bit integers, therefore come out as ptInt64; their special kinds
// have to be chosen elsewhere.
TJSONCustomParserRTTIType SimpleKindOfType(const TTypeInfo& type) {
  // Picks the kind by storage size. Signedness is dropped for 8 and 16 bits, where signed and
  // unsigned share ptByte or ptWord, but kept for 32 bits: otSLong gives ptInteger and otULong
  // gives ptCardinal.
  auto ordinal = [&]() -> TJSONCustomParserRTTIType {
    switch (type.OrdType) {
      case TOrdType::otSByte:
      case TOrdType::otUByte:
        return ptByte;
      case TOrdType::otSWord:
      case TOrdType::otUWord:
        return ptWord;
      case TOrdType::otSLong:
        return ptInteger;
      case TOrdType::otULong:
        return ptCardinal;
      default:
        return ptInt64;
    }
  };
  switch (type.Kind) {
    case TTypeKind::tkInteger:
    // A set is handled by its storage size, so one held in a single byte gives ptByte.
    case TTypeKind::tkSet:
      return ordinal();
    case TTypeKind::tkChar:
      return ptByte;
    case TTypeKind::tkWChar:
      return ptWord;
    case TTypeKind::tkEnumeration:
      // Boolean is an enumeration in the type information, so it has to be singled out here; other
      // enumerations have no simple kind.
      return type.IsBoolean() ? ptBoolean : ptCustom;
    case TTypeKind::tkFloat:
      switch (type.FloatType) {
        case TFloatType::ftSingle:
          return ptSingle;
        case TFloatType::ftDouble:
          return ptDouble;
        case TFloatType::ftExtended:
          return ptExtended;
        // Currency is tested by its float type, so it keeps ptCurrency and is not taken for a
        // double.
        case TFloatType::ftCurr:
          return ptCurrency;
        default:
          return ptCustom;  // the 64-bit integer float kind
      }
    case TTypeKind::tkLString:
      // Every tkLString gives ptRawUTF8, whatever the string type's name; ptString and
      // ptRawByteString are never returned by this function.
      return ptRawUTF8;
    case TTypeKind::tkWString:
      return ptWideString;
    case TTypeKind::tkUString:
      return ptKavUnicode;
    case TTypeKind::tkVariant:
      return ptVariant;
    case TTypeKind::tkInt64:
      return ptInt64;
    case TTypeKind::tkDynArray:
      return ptArray;
    case TTypeKind::tkClass:
      return ptInteger;
    default:
      // ptCustom becomes wUnknown in WrapperTypeOfSimpleKind, so a record does not reach wRecord
      // by this path and needs a preset or a check of its own.
      return ptCustom;  // records, interfaces, unknown
  }
}

}  // namespace kav
