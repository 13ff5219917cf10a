// TJSONObjectDecoder: turns one JSON object sent by a client (a record to add
// or update) into field names and SQL-ready value texts, and writes them back
// as the column and value part of an INSERT or UPDATE (values inlined as
// parameters, or "?" placeholders) or as a JSON object.
//
// A value type meant to live on the stack: fixed arrays for every field of a
// class and its ID, no heap use beyond the value texts. Decoding happens in
// place in the caller's buffer. A body that is not one well-formed object
// (bad syntax, a name that is no identifier, a duplicated name, a number
// that is not a JSON number) is refused whole; CheckFieldNames then maps the
// names onto a table's own fields before any SQL is built. One thread at a
// time.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/KavRtti.h"
#include "core/KavTypes.h"
#include "orm/TabrixFieldKinds.h"

namespace kav {

class TSQLRecordProperties;

// How values are shaped: quoted for SQL and written as inline parameters,
// quoted for SQL, or raw (for binding).
KAV_ENUM(TJSONObjectDecoderParams, uint8_t, pInlined, pQuoted, pNonQuoted);

// What a JSON value looked like.
KAV_ENUM(TJSONObjectDecoderFieldType, uint8_t, ftaNumber, ftaBoolean, ftaString, ftaDate, ftaNull,
         ftaBlob, ftaObject, ftaArray);

// Options of batched writes.
KAV_ENUM(TSQLRestBatchOption, uint8_t, boInsertOrIgnore, boInsertOrReplace, boExtendedJSON,
         boPostNoSimpleFields);
using TSQLRestBatchOptions = TSet<TSQLRestBatchOption>;

// Every field of a class, and its ID.
inline constexpr int MAX_DECODER_FIELDS = MAX_SQLFIELDS + 1;

struct TJSONObjectDecoder {
  RawUTF8 FieldNames[MAX_DECODER_FIELDS];
  RawUTF8 FieldValues[MAX_DECODER_FIELDS];
  TJSONObjectDecoderFieldType FieldTypeApproximation[MAX_DECODER_FIELDS] = {};
  int FieldCount = 0;
  bool InlinedParams = false;
  TJSONObjectDecoderParams Params = pInlined;
  // The names in use: FieldNames, or the caller's list in the values form.
  const RawUTF8* DecodedFieldNames = FieldNames;
  TID DecodedRowID = 0;

  // Decodes in place from P: inside an object (after "{"), or, with Fields,
  // at the first of a list of values (one per name). P moves past what was
  // read. RowID > 0 comes first as field "RowID" ("ID" with
  // ReplaceRowIDWithID) and any ID in the object is dropped. False, with
  // nothing decoded, for malformed input. Raises EParsingException for more
  // names than fit, or for a RowID given with the values form.
  bool Decode(char*& P, const std::vector<RawUTF8>* Fields, TJSONObjectDecoderParams aParams,
              TID RowID = 0, bool ReplaceRowIDWithID = false);
  // The same on a private copy of JSON (left intact), after skipping blanks,
  // "[" and "{" at its start.
  bool Decode(std::string_view JSON, const std::vector<RawUTF8>* Fields,
              TJSONObjectDecoderParams aParams, TID RowID = 0, bool ReplaceRowIDWithID = false);
  // Appends one field (EParsingException when full).
  void AddFieldValue(std::string_view FieldName, std::string_view FieldValue,
                     TJSONObjectDecoderFieldType FieldType = ftaNumber);
  // Sets a field, replacing the value a client may have sent for it.
  void SetFieldValue(std::string_view FieldName, std::string_view FieldValue,
                     TJSONObjectDecoderFieldType FieldType = ftaNumber);
  // Name=value,... (Update) or " (names) VALUES (values)" (Insert).
  RawUTF8 EncodeAsSQL(bool Update) const;
  // insert [or ignore|or replace] into T (names) values (?,...) / update T set a=?,... where ID=?
  RawUTF8 EncodeAsSQLPrepared(std::string_view TableName, TSQLOccasion Occasion,
                              std::string_view UpdateIDFieldName,
                              TSQLRestBatchOptions BatchOptions = {}) const;
  // The decoded fields as a JSON object, each value of its own JSON type.
  RawUTF8 EncodeAsJSON() const;
  void AssignFieldNamesTo(std::vector<RawUTF8>& Fields) const;
  bool SameFieldNames(const std::vector<RawUTF8>& Fields) const;
  int FindFieldName(std::string_view FieldName) const;
  // Maps every decoded name onto a field of the table (case-insensitive),
  // writing the field's own spelling; ID aliases stay. False, with the
  // offending name in Unknown, when a name is no field of the table.
  bool CheckFieldNames(const TSQLRecordProperties& Props, RawUTF8* Unknown = nullptr);

 private:
  bool DecodeValue(char*& P, int Index, char& EndOfObject);
  void Reset(TJSONObjectDecoderParams aParams);
};

// The ID of an object whose first member is "ID" or "RowID" (any case,
// quoted with the colon right after the quote, or unquoted).
bool ReadLeadingID(std::string_view JSON, TID& ID);

}  // namespace kav
