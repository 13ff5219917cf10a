// Field kinds of the ORM: how a record field is stored in SQLite, written to
// JSON, held in memory and compared.
//
// TSQLFieldType is the kind seen by the model; TSQLDBFieldType the storage
// type an SQL engine binds; TSQLVar one value exchanged with an SQL engine.
// TSQLFieldBits is the set of field indexes of one record class (at most 64
// fields). Everything here is constant data and pure functions: safe from any
// thread.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>

#include "core/KavRtti.h"
#include "core/KavTypes.h"

namespace kav {

// The 26 field kinds, in this order (the byte value is written to binary headers).
KAV_ENUM(TSQLFieldType, uint8_t, sftUnknown, sftAnsiText, sftUTF8Text, sftEnumerate, sftSet,
         sftInteger, sftID, sftRecord, sftBoolean, sftFloat, sftDateTime, sftTimeLog, sftCurrency,
         sftObject, sftVariant, sftNullable, sftBlob, sftBlobDynArray, sftBlobCustom,
         sftUTF8Custom, sftMany, sftModTime, sftCreateTime, sftTID, sftRecordVersion,
         sftSessionUserID);
inline constexpr int SQLFieldTypeCount = 26;
using TSQLFieldTypes = TSet<TSQLFieldType>;

// Storage types of the SQL engines; ftDate and ftUTF8 are the text types.
KAV_ENUM(TSQLDBFieldType, uint8_t, ftUnknown, ftNull, ftInt64, ftDouble, ftCurrency, ftDate, ftUTF8,
         ftBlob);

// What a write is for: selecting fields, adding, updating or deleting a row.
KAV_ENUM(TSQLOccasion, uint8_t, soSelect, soInsert, soUpdate, soDelete);

// A value exchanged with an SQL engine. VText and VBlob point into a
// temporary the caller supplies and keeps alive.
struct TSQLVar {
  TSQLDBFieldType VType = ftNull;
  union {
    int64_t VInt64 = 0;
    double VDouble;
    double VDateTime;   // TDateTime
    int64_t VCurrency;  // amount x 10000
    const char* VText;  // zero-terminated UTF-8
    const void* VBlob;
  };
  uint32_t VBlobLen = 0;
};

// "sftUTF8Text"...: the name of a kind (empty for a value out of range).
std::string_view GetSQLFieldTypeName(TSQLFieldType kind);
// "ftInt64"...
std::string_view GetSQLDBFieldTypeName(TSQLDBFieldType type);
// The storage type of a kind.
TSQLDBFieldType SQLFieldTypeToDBType(TSQLFieldType kind);
// The column text appended after a field name in CREATE TABLE, such as
// " TEXT COLLATE SYSTEMNOCASE, "; empty for the kinds without a column.
std::string_view SQLFieldTypeColumnText(TSQLFieldType kind);
// True for ftDate and ftUTF8.
inline bool IsTextDBFieldType(TSQLDBFieldType t) { return t == ftDate || t == ftUTF8; }
// True for the kinds held as a 64-bit integer that orders like a number.
bool IsIntegerLikeFieldType(TSQLFieldType kind);

// Most fields of a record class, and of tables in a model.
inline constexpr int MAX_SQLFIELDS = 64;
inline constexpr int MAX_SQLTABLES = 256;

// A set of field indexes (0..63) of one record class.
struct TSQLFieldBits {
  uint64_t Bits = 0;
  constexpr bool Contains(int index) const {
    return index >= 0 && index < MAX_SQLFIELDS && ((Bits >> index) & 1);
  }
  constexpr void Include(int index) {
    if (index >= 0 && index < MAX_SQLFIELDS) Bits |= uint64_t(1) << index;
  }
  constexpr void Exclude(int index) {
    if (index >= 0 && index < MAX_SQLFIELDS) Bits &= ~(uint64_t(1) << index);
  }
  constexpr bool IsEmpty() const { return Bits == 0; }
  constexpr int Count() const { return std::popcount(Bits); }
  friend constexpr TSQLFieldBits operator|(TSQLFieldBits a, TSQLFieldBits b) {
    return {a.Bits | b.Bits};
  }
  friend constexpr TSQLFieldBits operator&(TSQLFieldBits a, TSQLFieldBits b) {
    return {a.Bits & b.Bits};
  }
  friend constexpr TSQLFieldBits operator-(TSQLFieldBits a, TSQLFieldBits b) {
    return {a.Bits & ~b.Bits};
  }
  friend constexpr bool operator==(TSQLFieldBits a, TSQLFieldBits b) = default;
};

}  // namespace kav
