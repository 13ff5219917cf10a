/*
 * Maps each ORM field kind to its name, its storage type and its column text through one constant
 * table, and names the storage types through a second. The lookups index these tables directly by
 * enum value, so the order of the rows must equal the order of the enums. A value out of range
 * yields an empty text or ftUnknown instead of reading past the end.
 */
#include "orm/TabrixFieldKinds.h"

#include <array>

namespace kav {

namespace {

struct TKindRow {
  std::string_view Name;
  TSQLDBFieldType Stored;
  std::string_view Column;
};

// A new kind needs its row at the position of its enum value, and SQLFieldTypeCount raised with
// it. Column texts carry their own leading space and trailing comma, ready to append after a field
// name; sftUnknown and sftMany have none.
constexpr std::array<TKindRow, SQLFieldTypeCount> KindRows{{
    {"sftUnknown", ftUnknown, ""},
    {"sftAnsiText", ftUTF8, " TEXT COLLATE NOCASE, "},
    {"sftUTF8Text", ftUTF8, " TEXT COLLATE SYSTEMNOCASE, "},
    {"sftEnumerate", ftInt64, " INTEGER, "},
    {"sftSet", ftInt64, " INTEGER, "},
    {"sftInteger", ftInt64, " INTEGER, "},
    {"sftID", ftInt64, " INTEGER, "},
    {"sftRecord", ftInt64, " INTEGER, "},
    {"sftBoolean", ftInt64, " INTEGER, "},
    {"sftFloat", ftDouble, " FLOAT, "},
    {"sftDateTime", ftDate, " TEXT COLLATE ISO8601, "},
    {"sftTimeLog", ftInt64, " INTEGER, "},
    {"sftCurrency", ftCurrency, " FLOAT, "},
    {"sftObject", ftUTF8, " TEXT COLLATE BINARY, "},
    {"sftVariant", ftUTF8, " TEXT COLLATE BINARY, "},
    {"sftNullable", ftNull, " TEXT COLLATE NOCASE, "},
    {"sftBlob", ftBlob, " BLOB, "},
    {"sftBlobDynArray", ftBlob, " BLOB, "},
    {"sftBlobCustom", ftBlob, " BLOB, "},
    {"sftUTF8Custom", ftUTF8, " TEXT COLLATE NOCASE, "},
    {"sftMany", ftUnknown, ""},
    {"sftModTime", ftInt64, " INTEGER, "},
    {"sftCreateTime", ftInt64, " INTEGER, "},
    {"sftTID", ftInt64, " INTEGER, "},
    {"sftRecordVersion", ftInt64, " INTEGER, "},
    {"sftSessionUserID", ftInt64, " INTEGER, "},
}};

constexpr std::array<std::string_view, 8> DBTypeNames{
    "ftUnknown", "ftNull", "ftInt64", "ftDouble", "ftCurrency", "ftDate", "ftUTF8", "ftBlob"};

}  // namespace

std::string_view GetSQLFieldTypeName(TSQLFieldType kind) {
  return size_t(kind) < KindRows.size() ? KindRows[kind].Name : std::string_view();
}

std::string_view GetSQLDBFieldTypeName(TSQLDBFieldType type) {
  return size_t(type) < DBTypeNames.size() ? DBTypeNames[type] : std::string_view();
}

TSQLDBFieldType SQLFieldTypeToDBType(TSQLFieldType kind) {
  return size_t(kind) < KindRows.size() ? KindRows[kind].Stored : ftUnknown;
}

std::string_view SQLFieldTypeColumnText(TSQLFieldType kind) {
  return size_t(kind) < KindRows.size() ? KindRows[kind].Column : std::string_view();
}

// Narrower than a test for ftInt64 storage: sftEnumerate, sftSet, sftRecord and sftBoolean are
// stored as integers too but return false here.
bool IsIntegerLikeFieldType(TSQLFieldType kind) {
  switch (kind) {
    case sftInteger:
    case sftID:
    case sftTimeLog:
    case sftModTime:
    case sftCreateTime:
    case sftTID:
    case sftRecordVersion:
    case sftSessionUserID:
      return true;
    default:
      return false;
  }
}

}  // namespace kav
