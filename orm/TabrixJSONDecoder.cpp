/*
 * Turns the members of one JSON object, or a run of JSON values under names the caller gives, into
 * parallel arrays of names, values and types, then writes them back as SQL text or JSON. Decode
 * fills the arrays through DecodeValue, which stores each value in the form Params asks for, and
 * EncodeAsJSON relies on the same Params to undo that form. Names are read through
 * DecodedFieldNames, which points either to the decoder's own array or to the caller's vector.
 * ReadLeadingID stands apart and scans a text for an ID at its front without a decoder.
 */
#include "orm/TabrixJSONDecoder.h"

#include <cstring>

#include "core/KavCase.h"
#include "core/KavEncoding.h"
#include "core/KavException.h"
#include "core/KavFormat.h"
#include "core/KavJSONReader.h"
#include "core/KavNumbers.h"
#include "core/KavTextWriter.h"
#include "orm/TabrixPropInfo.h"
#include "orm/TabrixRecordProperties.h"

namespace kav {

namespace {

// Both names stand for the same column, so the duplicate check, the update text and the name check
// treat them as one.
bool IsIDAlias(std::string_view name) {
  return SameIdentifier(name, "ID") || SameIdentifier(name, "RowID");
}

// Only plain identifiers reach SQL as column names.
bool IsIdentifier(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  char c = name[0];
  // A digit may follow but not lead: "a1" passes, "1a" is refused.
  if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_')) return false;
  for (char ch : name)
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
          ch == '_'))
      return false;
  return true;
}

// Raises instead of returning false, so a caller can tell too many fields from malformed JSON.
[[noreturn]] void TooManyInlines() {
  throw EParsingException("Too many inlines in TJSONObjectDecoder");
}

// The text inside 'quotes' with doubled quotes made single.
RawUTF8 Unquote(std::string_view v) {
  RawUTF8 result;
  char q = v.front();
  // The loop stays between the outer quotes and skips the second of two: 'it''s' gives it's. The i
  // + 2 test keeps the closing quote from being taken as half of a pair.
  for (size_t i = 1; i + 1 < v.size(); i++) {
    result += v[i];
    if (v[i] == q && i + 2 < v.size() && v[i + 1] == q) i++;
  }
  return result;
}

bool IsQuoted(std::string_view v) {
  return v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front();
}

int64_t LenientInt64(const char* p) {
  if (!p) return 0;
  while (*p > 0 && *p <= ' ') p++;
  return TextToInt64(p);
}

}  // namespace

// Old names and values stay in their slots; FieldCount alone says which are valid. The type reset
// matters for a RowID given to Decode, whose slot gets a value but no type of its own and so
// counts as a number.
void TJSONObjectDecoder::Reset(TJSONObjectDecoderParams aParams) {
  FieldCount = 0;
  DecodedRowID = 0;
  for (auto& t : FieldTypeApproximation) t = ftaNumber;
  Params = aParams;
  InlinedParams = aParams == pInlined;
  // Drops a pointer to the caller's names left by an earlier values form.
  DecodedFieldNames = FieldNames;
}

// Reads one value into slot Index, which the caller must have checked against MAX_DECODER_FIELDS.
// EndOfObject receives the character that ended the value, and P moves behind it, only on success;
// after a failure the slot may be partly written.
bool TJSONObjectDecoder::DecodeValue(char*& P, int Index, char& EndOfObject) {
  while (P && *P > 0 && *P <= ' ') P++;
  TJSONValue v;
  if (!P || !ParseJSONValue(P, v, true)) return false;
  RawUTF8& out = FieldValues[Index];
  TJSONObjectDecoderFieldType& type = FieldTypeApproximation[Index];
  std::string_view text(v.Text ? v.Text : "", v.Text ? v.Len : 0);
  switch (v.Kind) {
    case TJSONValueKind::jvkNull:
      type = ftaNull;
      // The text is the same in every mode. With pNonQuoted a JSON string "null" is stored alike,
      // so only the type tells the two apart.
      out = "null";
      break;
    case TJSONValueKind::jvkFalse:
    case TJSONValueKind::jvkTrue:
      type = ftaBoolean;
      // Held as a number, so the value can go into SQL unchanged.
      out = v.Kind == TJSONValueKind::jvkTrue ? "1" : "0";
      break;
    case TJSONValueKind::jvkNumber:
      // A number is copied into SQL as it stands: only the strict grammar passes.
      if (!IsJSONNumber(text)) return false;
      type = ftaNumber;
      out = text;
      break;
    case TJSONValueKind::jvkNested:
      // The nested JSON is kept as text, and its first character decides between array and object.
      type = !text.empty() && text.front() == '[' ? ftaArray : ftaObject;
      out = Params == pNonQuoted ? RawUTF8(text) : QuoteText(text, '\'');
      break;
    case TJSONValueKind::jvkString:
      if (text.starts_with(Base64BlobMarker)) {
        type = ftaBlob;
        // The inlined form keeps the marker and its Base64 as a quoted text, undecoded;
        // EncodeAsJSON counts on this to return it as sent.
        if (Params == pInlined) {
          out = QuoteText(text, '\'');
        } else {
          RawByteString bytes;
          // Bad Base64 refuses the body: storing an empty blob would lose
          // the data silently.
          if (!Base64Decode(text.substr(Base64BlobMarker.size()), bytes)) return false;
          // Bound values take the raw bytes, while SQL text takes a hex literal: the two bytes 1
          // and 2 become X'0102'.
          if (Params == pNonQuoted)
            out = std::move(bytes);
          else  // bytes never go into SQL text as they are
            out = bytes.empty() ? RawUTF8("null") : "X'" + HexEncode(bytes) + "'";
        }
      } else if (text.starts_with(DateTimeMarker)) {
        type = ftaDate;
        // The marker is removed in every mode, so EncodeAsJSON later writes a date as a plain
        // string.
        std::string_view date = text.substr(DateTimeMarker.size());
        out = Params == pNonQuoted ? RawUTF8(date) : QuoteText(date, '\'');
      } else {
        type = ftaString;
        out = Params == pNonQuoted ? RawUTF8(text) : QuoteText(text, '\'');
      }
      break;
    default:
      return false;
  }
  EndOfObject = v.EndOfObject;
  P = v.Next;
  return true;
}

// P must already be behind the opening brace or bracket. False means malformed input and leaves
// FieldCount at 0; too many fields, or a RowID with the values form, raises instead.
bool TJSONObjectDecoder::Decode(char*& P, const std::vector<RawUTF8>* Fields,
                                TJSONObjectDecoderParams aParams, TID RowID,
                                bool ReplaceRowIDWithID) {
  Reset(aParams);
  if (!P) return false;
  if (Fields) {
    // the values form: one value per given name
    while (*P > 0 && *P <= ' ') P++;
    // Nothing left to read is a success with no fields, decided before the RowID check.
    if (!*P) return true;
    if (RowID.Value > 0) throw EParsingException("TJSONObjectDecoder(expanded) won't handle RowID");
    if (Fields->size() > size_t(MAX_DECODER_FIELDS)) TooManyInlines();
    // Borrowed, not copied: the vector must stay alive and unchanged while the decoder is used,
    // until AddFieldValue or CheckFieldNames copies the names.
    DecodedFieldNames = Fields->data();
    for (size_t i = 0; i < Fields->size(); i++) {
      char end = 0;
      if (!DecodeValue(P, int(i), end)) {
        FieldCount = 0;
        return false;
      }
      if (i + 1 < Fields->size() && end != ',') {
        FieldCount = 0;
        return false;
      }
    }
    // Set only once every value has been read, as a partial list would pair names with missing
    // values.
    FieldCount = int(Fields->size());
    return true;
  }
  if (RowID.Value > 0) {
    // The given row takes slot 0, ahead of the members of the object.
    FieldNames[0] = ReplaceRowIDWithID ? "ID" : "RowID";
    FieldValues[0] = Int64ToText(RowID);
    FieldCount = 1;
    DecodedRowID = RowID;
  }
  while (*P > 0 && *P <= ' ') P++;
  // An empty object is valid and leaves no field, or just the given RowID.
  if (*P == '}') {
    P++;
    return true;
  }
  while (true) {
    size_t nameLen = 0;
    char* name = ReadJSONName(P, &nameLen);
    std::string_view n(name ? name : "", name ? nameLen : 0);
    if (!name || !P || !IsIdentifier(n)) {
      FieldCount = 0;
      return false;
    }
    for (int i = 0; i < FieldCount; i++)
      if (SameIdentifier(FieldNames[i], n) ||
          (IsIDAlias(FieldNames[i]) && IsIDAlias(n))) {  // one value per column
        // {"ID":1,"RowID":2} is refused as a duplicate. With a RowID given, slot 0 already holds
        // an ID, so one that was sent must pass here to be dropped below.
        if (!(IsIDAlias(n) && RowID.Value > 0)) {
          FieldCount = 0;
          return false;
        }
      }
    char end = 0;
    if (IsIDAlias(n) && RowID.Value > 0) {
      // the row is the one given: the value sent is read and dropped
      if (FieldCount >= MAX_DECODER_FIELDS) TooManyInlines();
      // The value still has to be parsed to move P past it. It uses the next free slot as scratch
      // space, which is why the limit is checked first; FieldCount does not grow, so the next
      // field overwrites it.
      if (!DecodeValue(P, FieldCount, end)) {
        FieldCount = 0;
        return false;
      }
    } else {
      if (FieldCount >= MAX_DECODER_FIELDS) TooManyInlines();
      if (!DecodeValue(P, FieldCount, end)) {
        FieldCount = 0;
        return false;
      }
      if (IsIDAlias(n)) {
        FieldNames[FieldCount] = ReplaceRowIDWithID ? RawUTF8("ID") : RawUTF8(n);
        DecodedRowID = LenientInt64(FieldValues[FieldCount].c_str());
      } else {
        FieldNames[FieldCount] = n;
      }
      FieldCount++;
    }
    // P is now behind the closing character, ready for the caller to continue from there.
    if (end == '}' || end == ']') return true;
    if (end != ',' || !P) {
      // an object must end with "}": anything else is refused whole
      FieldCount = 0;
      return false;
    }
  }
}

// Skips any run of blanks, "[" and "{" before the first name or value. The working copy ends with
// this call, but Fields is still borrowed as in the other overload.
bool TJSONObjectDecoder::Decode(std::string_view JSON, const std::vector<RawUTF8>* Fields,
                                TJSONObjectDecoderParams aParams, TID RowID,
                                bool ReplaceRowIDWithID) {
  RawUTF8 copy(JSON);  // zero-terminated, parsed in place
  char* P = copy.data();
  while (*P && ((*P > 0 && *P <= ' ') || *P == '[' || *P == '{')) P++;
  return Decode(P, Fields, aParams, RowID, ReplaceRowIDWithID);
}

// FieldValue is stored as given, so it must already have the form Params implies: with pQuoted a
// text comes with its SQL quotes, as 'abc'. No check for an existing name is made; SetFieldValue
// does that.
void TJSONObjectDecoder::AddFieldValue(std::string_view FieldName, std::string_view FieldValue,
                                       TJSONObjectDecoderFieldType FieldType) {
  if (FieldCount >= MAX_DECODER_FIELDS)
    throw CreateUTF8<EParsingException>("Too many fields for TJSONObjectDecoder.AddField(%)",
                                        {FieldName});
  if (DecodedFieldNames != FieldNames) {  // the values form: the caller's names first
    // The copy must come before the pointer moves, or the existing values would appear under stale
    // names.
    for (int i = 0; i < FieldCount; i++) FieldNames[i] = DecodedFieldNames[i];
    DecodedFieldNames = FieldNames;
  }
  FieldNames[FieldCount] = FieldName;
  FieldValues[FieldCount] = FieldValue;
  FieldTypeApproximation[FieldCount] = FieldType;
  FieldCount++;
}

void TJSONObjectDecoder::SetFieldValue(std::string_view FieldName, std::string_view FieldValue,
                                       TJSONObjectDecoderFieldType FieldType) {
  int i = FindFieldName(FieldName);
  if (i < 0) {
    AddFieldValue(FieldName, FieldValue, FieldType);
    return;
  }
  FieldValues[i] = FieldValue;
  FieldTypeApproximation[i] = FieldType;
}

// Gives the part after the table name: A=1,B='x' for an update, or (A,B) VALUES (1,'x') for an
// insert. The values are written as stored, so this suits fields decoded as pQuoted or pInlined.
// Without fields the result is empty.
RawUTF8 TJSONObjectDecoder::EncodeAsSQL(bool Update) const {
  if (FieldCount == 0) return {};
  auto W = TTextWriter::CreateOwnedStream(2048);
  auto value = [&](int i) {
    // Inlined values are wrapped, so 5 becomes :(5): in the statement.
    if (InlinedParams) W->Add(':', '(');
    W->AddString(FieldValues[i]);
    if (InlinedParams) W->Add(')', ':');
  };
  if (Update) {
    for (int i = 0; i < FieldCount; i++) {
      // The ID selects the row and is not assigned; the caller adds the where clause.
      if (IsIDAlias(DecodedFieldNames[i])) continue;
      W->AddString(DecodedFieldNames[i]);
      W->Add('=');
      value(i);
      W->Add(',');
    }
    W->CancelLastComma();
  } else {
    W->AddShort(" (");
    for (int i = 0; i < FieldCount; i++) {
      W->AddString(DecodedFieldNames[i]);
      W->Add(',');
    }
    W->CancelLastComma();
    W->AddShort(") VALUES (");
    for (int i = 0; i < FieldCount; i++) {
      value(i);
      W->Add(',');
    }
    W->CancelLastComma();
    W->Add(')');
  }
  return W->Text();
}

// Writes a ? for each value and never the values themselves, so the caller binds FieldValues in
// slot order. Fields A and B give "update T set A=?,B=? where ID=?", with the ID bound last as the
// third parameter.
RawUTF8 TJSONObjectDecoder::EncodeAsSQLPrepared(std::string_view TableName, TSQLOccasion Occasion,
                                                std::string_view UpdateIDFieldName,
                                                TSQLRestBatchOptions BatchOptions) const {
  auto W = TTextWriter::CreateOwnedStream(1024);
  switch (Occasion) {
    case soInsert:
      if (BatchOptions.Contains(boInsertOrIgnore))
        W->AddShort("insert or ignore into ");
      else if (BatchOptions.Contains(boInsertOrReplace))
        W->AddShort("insert or replace into ");
      else
        W->AddShort("insert into ");
      W->AddString(TableName);
      if (FieldCount == 0) {
        // An insert may have no fields, and an empty column list would not be valid SQL.
        W->AddShort(" default values");
        break;
      }
      W->AddShort(" (");
      for (int i = 0; i < FieldCount; i++) {
        W->AddString(DecodedFieldNames[i]);
        W->Add(',');
      }
      W->CancelLastComma();
      W->AddShort(") values (");
      for (int i = 0; i < FieldCount; i++) W->Add('?', ',');
      W->CancelLastComma();
      W->Add(')');
      break;
    case soUpdate:
      // An update without fields would leave "set" with nothing behind it.
      if (FieldCount == 0) throw EORMException("Invalid EncodeAsSQLPrepared(0)");
      W->AddShort("update ");
      W->AddString(TableName);
      W->AddShort(" set ");
      for (int i = 0; i < FieldCount; i++) {
        W->AddString(DecodedFieldNames[i]);
        W->AddShort("=?,");
      }
      W->CancelLastComma();
      W->AddShort(" where ");
      W->AddString(UpdateIDFieldName);
      W->AddShort("=?");
      break;
    default:
      throw EORMException("Invalid EncodeAsSQLPrepared() call");
  }
  return W->Text();
}

// Undoes what DecodeValue did for the current Params, so Params must not change between decoding
// and this call.
RawUTF8 TJSONObjectDecoder::EncodeAsJSON() const {
  if (FieldCount == 0) return {};
  auto W = TTextWriter::CreateOwnedStream(2048);
  W->Add('{');
  for (int i = 0; i < FieldCount; i++) {
    W->AddFieldName(DecodedFieldNames[i]);
    const RawUTF8& v = FieldValues[i];
    // each value goes back to the JSON type it was read as, never as raw text
    switch (FieldTypeApproximation[i]) {
      case ftaNull:
        W->AddShort("null");
        break;
      case ftaBoolean:
      case ftaNumber:
        // AddFieldValue can store any text under these types; one that is neither a number nor a
        // JSON literal is written as a string, which keeps the output valid. A decoded boolean is
        // held as 1 or 0 and is written as that number.
        if (IsJSONNumber(v) || v == "true" || v == "false" || v == "null")
          W->AddString(v);
        else
          W->AddString(QuoteJSONText(IsQuoted(v) ? Unquote(v) : v));
        break;
      case ftaObject:
      case ftaArray:
        // In the quoted modes the JSON sits inside an SQL literal, so '[1,2]' is written as [1,2].
        W->AddString(Params == pNonQuoted || !IsQuoted(v) ? std::string_view(v)
                                                          : std::string_view(Unquote(v)));
        break;
      case ftaBlob: {
        RawByteString bytes;
        if (Params == pInlined && IsQuoted(v)) {
          W->AddString(QuoteJSONText(Unquote(v)));  // the marker text as sent
          break;
        }
        // Here the value is SQL text such as X'0102' and must be turned back into bytes before it
        // is encoded.
        if (Params == pQuoted)
          TextToBinary(v, bytes);
        else
          bytes = v;
        W->WrBase64(bytes.data(), bytes.size(), true);
        break;
      }
      default: {  // strings and dates
        // With pNonQuoted, quotes around a value belong to the data and must be kept.
        if (Params == pNonQuoted || !IsQuoted(v))
          W->AddString(QuoteJSONText(v));
        else
          W->AddString(QuoteJSONText(Unquote(v)));
      }
    }
    W->Add(',');
  }
  W->CancelLastComma();
  W->Add('}');
  return W->Text();
}

void TJSONObjectDecoder::AssignFieldNamesTo(std::vector<RawUTF8>& Fields) const {
  Fields.assign(DecodedFieldNames, DecodedFieldNames + FieldCount);
}

// Order counts: the same names in another order give false, since values are matched to names by
// position.
bool TJSONObjectDecoder::SameFieldNames(const std::vector<RawUTF8>& Fields) const {
  if (Fields.size() != size_t(FieldCount)) return false;
  for (int i = 0; i < FieldCount; i++)
    if (!SameIdentifier(Fields[size_t(i)], DecodedFieldNames[i])) return false;
  return true;
}

// Returns the first matching slot, or -1 when there is none.
int TJSONObjectDecoder::FindFieldName(std::string_view FieldName) const {
  for (int i = 0; i < FieldCount; i++)
    if (SameIdentifier(DecodedFieldNames[i], FieldName)) return i;
  return -1;
}

// Replaces each name by the one the table's properties declare, and stops at the first that is
// unknown or whose type has no plain column value. Names before it have then already been
// replaced. ID and RowID pass as they are.
bool TJSONObjectDecoder::CheckFieldNames(const TSQLRecordProperties& Props, RawUTF8* Unknown) {
  // The names are about to be rewritten, which must not happen in the caller's vector.
  if (DecodedFieldNames != FieldNames) {
    for (int i = 0; i < FieldCount; i++) FieldNames[i] = DecodedFieldNames[i];
    DecodedFieldNames = FieldNames;
  }
  for (int i = 0; i < FieldCount; i++) {
    if (IsIDAlias(FieldNames[i])) continue;
    const TSQLPropInfo* f = Props.Fields().ByName(FieldNames[i]);
    if (!f || f->SQLFieldType() == sftMany || f->SQLFieldType() == sftUnknown) {
      if (Unknown) *Unknown = FieldNames[i];
      return false;
    }
    FieldNames[i] = f->Name();
  }
  return true;
}

// Finds the ID only when it is the first member: {"ID":12,"Name":"x"} gives 12, while an ID placed
// later gives false. The text is neither copied nor changed, and ID is 0 whenever the result is
// false.
bool ReadLeadingID(std::string_view JSON, TID& ID) {
  ID = 0;
  size_t i = 0;
  auto blanks = [&] {
    while (i < JSON.size() && JSON[i] > 0 && JSON[i] <= ' ') i++;
  };
  blanks();
  if (i >= JSON.size() || JSON[i] != '{') return false;
  i++;
  blanks();
  bool quoted = i < JSON.size() && JSON[i] == '"';
  // The name may stand without quotes, as in {ID:12}; an opening quote needs its closing one.
  if (quoted) i++;
  size_t start = i;
  while (i < JSON.size() && ((JSON[i] | 0x20) >= 'a' && (JSON[i] | 0x20) <= 'z')) i++;
  std::string_view name = JSON.substr(start, i - start);
  if (!IsIDAlias(name)) return false;
  if (quoted) {
    if (i >= JSON.size() || JSON[i] != '"') return false;
    i++;
  }
  // The colon must follow the name directly; a blank before it gives false.
  if (i >= JSON.size() || JSON[i] != ':') return false;
  i++;
  blanks();
  bool negative = false;
  if (i < JSON.size() && (JSON[i] == '-' || JSON[i] == '+')) negative = JSON[i++] == '-';
  blanks();
  if (i >= JSON.size() || JSON[i] < '0' || JSON[i] > '9') return false;
  uint64_t v = 0;
  while (i < JSON.size() && JSON[i] >= '0' && JSON[i] <= '9') {
    uint64_t next = v * 10 + uint64_t(JSON[i] - '0');
    // The division reveals a product that wrapped round 64 bits; the second test refuses what fits
    // only unsigned, such as 9223372036854775808. The same limit holds for negative numbers, so
    // negating v cannot overflow.
    if (next / 10 != v || next > uint64_t(INT64_MAX)) return false;  // out of range
    v = next;
    i++;
  }
  ID = negative ? -int64_t(v) : int64_t(v);
  return true;
}

}  // namespace kav
