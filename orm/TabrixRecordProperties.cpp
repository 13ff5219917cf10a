/*
 * Works out, once per record class, what the ORM needs to know about its fields: sets of field
 * positions by kind, ready SQL fragments, filters and links to other classes. The constructor runs
 * Build, which lets the class add custom fields, sorts the fields into these sets and raises an
 * exception on a definition it cannot accept. Later calls translate between names, positions and
 * bit sets, and a field's position is the key shared by the bits, Filters and CustomCollation.
 * Custom fields must therefore be added during Build, before those lists are sized. The lock here
 * guards just the list of models.
 */
#include "orm/TabrixRecordProperties.h"

#include <algorithm>

#include "core/KavCase.h"
#include "core/KavException.h"
#include "core/KavFileBuffer.h"
#include "core/KavFormat.h"
#include "core/KavJSONObjectReader.h"
#include "core/KavJSONWriter.h"
#include "core/KavUnicode.h"
#include "orm/TabrixPropInfoRTTI.h"
#include "orm/TabrixRecord.h"
#include "orm/TabrixSQLClauses.h"
#include "orm/TabrixTable.h"

namespace kav {

// --- filters and validators ----------------------------------------------------

void TSQLFilterTrim::Process(int, RawUTF8& Value) const {
  // Bytes up to the space count as blank, so tabs and line breaks go too. The unsigned cast keeps
  // UTF-8 bytes from 0x80 upwards out of that range. For a value of two spaces b and e both end at
  // 2, which leaves an empty text.
  size_t b = 0, e = Value.size();
  while (b < e && uint8_t(Value[b]) <= ' ') b++;
  while (e > b && uint8_t(Value[e - 1]) <= ' ') e--;
  if (b || e != Value.size()) Value = Value.substr(b, e - b);
}

namespace {
// Byte length of the first maxChars UTF-8 characters.
size_t Utf8Prefix(const RawUTF8& s, size_t maxChars) {
  // Each round takes one lead byte and the continuation bytes (binary 10xxxxxx) after it, so a cut
  // never falls inside a character. For "éa" with maxChars 1 the result is 2, as é takes two
  // bytes.
  size_t i = 0, n = 0;
  while (i < s.size() && n < maxChars) {
    i++;
    while (i < s.size() && (uint8_t(s[i]) & 0xC0) == 0x80) i++;
    n++;
  }
  return i;
}
}  // namespace

// MaxLength counts characters, so the value kept may have more bytes than that.
void TSQLFilterTruncate::Process(int, RawUTF8& Value) const {
  size_t n = Utf8Prefix(Value, MaxLength);
  if (n < Value.size()) Value.resize(n);
}

bool TSQLValidateTextLength::Process(int, const RawUTF8& Value, RawUTF8& ErrorMsg) const {
  // The prefix reaches the end of the value exactly when it has at most MaxLength characters, so a
  // text right at the limit passes. Counting stops at the limit, however long the value is.
  if (Utf8Prefix(Value, MaxLength) >= Value.size()) return true;
  ErrorMsg = FormatUTF8("Expect up to % characters", {MaxLength});
  return false;
}

bool TSQLValidateUnique::Validate(ISQLRestRecordAccess* aRest, const TSQLRecord& aRecord,
                                  int aFieldIndex, const RawUTF8& Value,
                                  RawUTF8& ErrorMsg) const {
  // Without a server there is nothing to compare with, and the value is accepted.
  if (!aRest) return true;
  const TSQLRecordProperties& props = aRecord.RecordProps();
  const TSQLPropInfo* field = props.Fields().Items(aFieldIndex);
  // the value travels as an inlined parameter, never pasted
  RawUTF8 where = FormatUTF8("%=? LIMIT 2", {field->Name()}, {Value});
  // Two rows are enough: at most one can be the record itself, so a second must belong to another.
  // For record 7, the answer 7 passes while 7 and 9 is refused. With one row, a 7 could hide the
  // 9.
  std::unique_ptr<TSQLTable> rows = aRest->MultiFieldValues(aRecord.ClassInfo(), "ID", where);
  if (!rows) return true;
  for (int r = 1; r <= rows->RowCount(); r++) {
    if (rows->GetAsInt64(r, 0) != aRecord.ID().Value) {
      ErrorMsg = FormatUTF8("Value already used for %", {field->Name()});
      return false;
    }
  }
  return true;
}

// --- building ------------------------------------------------------------------

TSQLRecordProperties::TSQLRecordProperties(const TClassInfo& aTable) : fTable(&aTable) {
  // The names are set before Build, because Build hands this object to the record class's own
  // hook.
  fSQLTableName = GetDisplayNameFromClass(aTable.Name);
  fSQLTableNameUpperWithDot = UpperCase(fSQLTableName) + ".";
  Build();
}

TSQLRecordProperties::~TSQLRecordProperties() = default;

// The order matters: custom fields are registered first, then the per-field lists are sized, then
// one pass classifies the fields, and the texts and checks that need the finished sets come last.
void TSQLRecordProperties::Build() {
  RegisterClassForJSON(*fTable);
  // Fields declared by TSQLRecord itself are not counted. The limit exists because a field's
  // position is also its bit in TSQLFieldBits.
  size_t published = 0;
  for (const TPropInfo* p : fTable->AllProps)
    if (p->Owner->Name != "TSQLRecord") published++;
  if (published > size_t(MAX_SQLFIELDS))
    throw CreateUTF8<EModelException>("% has too many fields: %>%",
                                      {fTable->Name, published, MAX_SQLFIELDS});
  fFields = std::make_unique<TSQLPropInfoList>(*fTable,
                                               TSQLPropInfoListOptions{pilRaiseEORMExceptionIfNotHandled});
  // InternalRegisterCustomProperties is called on an instance, so a temporary one is created for
  // it. The limit is tested again afterwards, since the hook may have added fields.
  std::unique_ptr<TObject> prototype = fTable->CreateInstance();
  if (auto* rec = prototype ? prototype->As<TSQLRecord>() : nullptr) {
    rec->InternalRegisterCustomProperties(*this);
    if (fFields->Count() > MAX_SQLFIELDS)
      throw CreateUTF8<EModelException>(
          "% has too many fields after InternalRegisterCustomProperties(%): %>%",
          {fTable->Name, fTable->Name, fFields->Count(), MAX_SQLFIELDS});
  }
  // A pivot is recognised by the name of any class in its parent chain, so descendants at any
  // depth count.
  bool isMany = false;
  for (const TClassInfo* c = fTable; c; c = c->Parent)
    if (c->Name == "TSQLRecordMany") isMany = true;
  int n = fFields->Count();
  // Sized once to the final number of fields. Later code indexes both lists by field position
  // without checking their size.
  Filters.resize(size_t(n));
  CustomCollation.resize(size_t(n));
  // Entry 0 is the class itself, so the class of JoinedFields[j] is expected at j + 1. The joined
  // record code relies on this shift.
  JoinedFieldsTable.push_back(fTable);
  static constexpr std::string_view keywords[] = {"from", "where", "group", "in", "as"};
  for (int i = 0; i < n; i++) {
    TSQLPropInfo* f = fFields->Items(i);
    const RawUTF8& name = f->Name();
    if (SameIdentifier(name, "ID") || SameIdentifier(name, "RowID"))
      throw CreateUTF8<EModelException>("%.% field name is reserved", {fTable->Name, name});
    for (std::string_view k : keywords)
      if (SameIdentifier(name, k))
        throw CreateUTF8<EModelException>("%.% field name conflicts with a SQL keyword",
                                          {fTable->Name, name});
    // Every other name is written unquoted in the SQL texts: it must be one
    // SQLite accepts as a plain identifier.
    if (IsSQLKeyword(name))
      throw CreateUTF8<EModelException>("%.% field name conflicts with a SQL keyword",
                                        {fTable->Name, name});
    TSQLFieldType kind = f->SQLFieldType();
    FieldBits[kind].Include(i);
    HasTypeFields.Include(kind);
    // The trim goes into the list ahead of the uniqueness check, so that a run in list order
    // compares the text without its outer blanks.
    if (f->IsUnique()) {
      IsUniqueFieldsBits.Include(i);
      if (kind == sftAnsiText || kind == sftUTF8Text)
        Filters[size_t(i)].push_back(std::make_unique<TSQLFilterTrim>());
      Filters[size_t(i)].push_back(std::make_unique<TSQLValidateUnique>());
    }
    // A field starts with all three flags and the switch takes away those its kind does not allow.
    // A blob, for example, loses simple and small but stays copiable: it is missing from the
    // simple SELECT list yet present in CopiableFields.
    bool simple = true, small = true, copiable = true;
    switch (kind) {
      case sftUnknown:
        simple = small = copiable = false;
        break;
      case sftMany:
        simple = small = copiable = false;
        ManyFields.push_back(f);
        break;
      case sftBlob:
        simple = small = false;
        BlobFields.push_back(f);
        break;
      case sftRecordVersion:
        simple = small = false;
        if (RecordVersionField)
          throw CreateUTF8<EModelException>(
              "%: only a single TRecordVersion field is allowed per class", {fTable->Name});
        RecordVersionField = f;
        break;
      case sftVariant:
        small = false;
        break;
      case sftBlobDynArray: {
        small = false;
        // For a dynamic array the width serves as its index number, which must be unique within
        // the class. Two arrays of width 1 raise an exception, while a width of 0 means no number
        // and may repeat.
        if (f->FieldWidth() > 0)
          for (TSQLPropInfo* other : DynArrayFields)
            if (other->FieldWidth() == f->FieldWidth())
              throw CreateUTF8<EModelException>("dup index % for %.% and %.% properties",
                                                {f->FieldWidth(), fTable->Name, other->Name(),
                                                 fTable->Name, name});
        DynArrayFields.push_back(f);
        if (auto* da = f->As<TSQLPropInfoRTTIDynArray>(); da && da->ObjArray())
          DynArrayFieldsHasObjArray = true;
        break;
      }
      case sftBlobCustom:
      case sftUTF8Custom:
        small = false;
        BlobCustomFields.push_back(f);
        break;
      case sftID:
        // The two ends of a pivot are left out of the joins, so they stay plain IDs that ManyAdd
        // and the queries on one side can use.
        if (!(isMany && (SameIdentifier(name, "Source") || SameIdentifier(name, "Dest")))) {
          JoinedFields.push_back(f);
          if (auto* id = f->As<TSQLPropInfoRTTIInstance>())
            JoinedFieldsTable.push_back(id->ObjectClass());
        }
        break;
      // These kinds are computed on both add and update, whereas the create time below is computed
      // on add alone.
      case sftModTime:
      case sftSessionUserID:
        ComputeBeforeAddFieldsBits.Include(i);
        ComputeBeforeUpdateFieldsBits.Include(i);
        break;
      case sftCreateTime:
        ComputeBeforeAddFieldsBits.Include(i);
        break;
      default:
        break;
    }
    if (simple) {
      SimpleFields.push_back(f);
      // The sets of all occasions start out equal; the update set loses the create time fields
      // after the loop.
      for (auto& bits : SimpleFieldsBits) bits.Include(i);
      if (!SQLTableSimpleFieldsNoRowID.empty()) SQLTableSimpleFieldsNoRowID += ',';
      SQLTableSimpleFieldsNoRowID += name;
    } else if (kind != sftRecordVersion) {
      // A record version is not simple either, but it is excluded here and does not set this flag.
      HasNotSimpleFields = true;
    }
    if (small) SmallFieldsBits.Include(i);
    if (copiable) {
      CopiableFields.push_back(f);
      CopiableFieldsBits.Include(i);
    }
    // Two blobs A and B give "A=?,B=?" for the update and "A,B" for the retrieval. The parameters
    // must be bound in this declaration order.
    if (kind == sftBlob) {
      if (!SQLTableUpdateBlobFields.empty()) SQLTableUpdateBlobFields += ',';
      SQLTableUpdateBlobFields += name + "=?";
      if (!SQLTableRetrieveBlobFields.empty()) SQLTableRetrieveBlobFields += ',';
      SQLTableRetrieveBlobFields += name;
    }
    // Slot 0 takes the first unique UTF-8 text field and slot 1 the first one of any sort. With a
    // plain Title at 0 and a unique Code at 1, the slots become 1 and 0. Both stay negative when
    // the class has no such field.
    if (MainField[0] < 0 && kind == sftUTF8Text && f->IsUnique()) MainField[0] = i;
    if (MainField[1] < 0 && kind == sftUTF8Text) MainField[1] = i;
  }
  // A create-time field is never changed by an update.
  SimpleFieldsBits[soUpdate] = SimpleFieldsBits[soUpdate] - FieldBits[sftCreateTime];
  // Counted only now, because the update set has just been reduced.
  for (int o = 0; o < 4; o++) SimpleFieldsCount[o] = SimpleFieldsBits[o].Count();
  // This list adds blobs and the record version to the simple fields; fields of kind sftMany or
  // sftUnknown stay out.
  SQLTableRetrieveAllFields = "ID";
  for (int i = 0; i < n; i++) {
    TSQLFieldType kind = fFields->Items(i)->SQLFieldType();
    if (SimpleFieldsBits[soSelect].Contains(i) || kind == sftBlob || kind == sftRecordVersion) {
      SQLTableRetrieveAllFields += ',';
      SQLTableRetrieveAllFields += fFields->Items(i)->Name();
    }
  }
  // Computes the small fields a second way and compares. A kind that is made simple but not small
  // in the switch above must be subtracted here too, or each class that uses it fails to build.
  TSQLFieldBits expectedSmall = SimpleFieldsBits[soSelect] - FieldBits[sftVariant] -
                                FieldBits[sftBlobDynArray] - FieldBits[sftBlobCustom] -
                                FieldBits[sftUTF8Custom];
  if (!(expectedSmall == SmallFieldsBits))
    throw CreateUTF8<EModelException>("TSQLRecordProperties.Create(%) Bits?", {fTable->Name});
  // Both ends are required. The pivot operations use these two pointers without testing them.
  if (isMany) {
    RecordManySourceProp = fFields->ByName("Source");
    RecordManyDestProp = fFields->ByName("Dest");
    if (!RecordManySourceProp)
      throw CreateUTF8<EModelException>("% expects a SOURCE field", {fTable->Name});
    if (!RecordManyDestProp)
      throw CreateUTF8<EModelException>("% expects a DEST field", {fTable->Name});
  }
}

// --- field sets ------------------------------------------------------------------

namespace {
// Build refuses fields with these names, so the key has no position in fFields and must be
// recognised before a lookup by name.
bool IsIDAlias(std::string_view name) {
  return SameIdentifier(name, "ID") || SameIdentifier(name, "RowID");
}
// Returns a part of the caller's text without copying it, so the result is valid just as long as
// that text.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && uint8_t(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && uint8_t(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}
template <class F>
bool ForEachCSV(std::string_view csv, F&& f) {
  // The callback runs at least once, even for an empty text, and it also receives the empty items:
  // "A,,B" gives "A", "" and "B". Its first false ends the loop and becomes the result.
  while (true) {
    size_t comma = csv.find(',');
    if (!f(TrimBlanks(csv.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    csv.remove_prefix(comma + 1);
  }
}
}  // namespace

// Unlike the CSV form, this one has no special case for ID. On an unknown name it returns false
// and Bits keeps the fields found so far, so the caller must test the result before using them.
bool TSQLRecordProperties::FieldBitsFromRawUTF8(const std::vector<std::string_view>& aFields,
                                                TSQLFieldBits& Bits) const {
  Bits = {};
  for (std::string_view name : aFields) {
    int i = fFields->IndexByName(name);
    if (i < 0) return false;
    Bits.Include(i);
  }
  return true;
}

// The key has no bit and is reported through withID instead: "ID, Name" sets withID and the bit of
// Name. After a false result Bits may be partly filled.
bool TSQLRecordProperties::FieldBitsFromCSV(std::string_view aFieldsCSV, TSQLFieldBits& Bits,
                                            bool* withID) const {
  Bits = {};
  if (withID) *withID = false;
  // The star stands for the simple fields and the key; blobs are not part of it.
  if (TrimBlanks(aFieldsCSV) == "*") {
    Bits = SimpleFieldsBits[soSelect];
    if (withID) *withID = true;
    return true;
  }
  // Needed because ForEachCSV would pass one empty name, which would fail the lookup. A blank list
  // is a valid empty selection.
  if (TrimBlanks(aFieldsCSV).empty()) return true;
  return ForEachCSV(aFieldsCSV, [&](std::string_view name) {
    if (IsIDAlias(name)) {
      if (withID) *withID = true;
      return true;
    }
    int i = fFields->IndexByName(name);
    if (i < 0) return false;
    Bits.Include(i);
    return true;
  });
}

// Starts from the simple fields of the occasion, so an empty list returns that whole set and "*"
// returns none. Excluding ID or a blob is accepted but changes nothing, as neither has a bit
// there.
bool TSQLRecordProperties::FieldBitsFromExcludingCSV(std::string_view aFieldsCSV,
                                                     TSQLFieldBits& Bits,
                                                     TSQLOccasion aOccasion) const {
  TSQLFieldBits excluded;
  if (!FieldBitsFromCSV(aFieldsCSV, excluded)) return false;
  Bits = SimpleFieldsBits[aOccasion] - excluded;
  return true;
}

bool TSQLRecordProperties::FieldBitsFromBlobField(std::string_view aBlobField,
                                                  TSQLFieldBits& Bits) const {
  Bits = {};
  const TSQLPropInfo* f = BlobFieldPropFromRawUTF8(aBlobField);
  if (!f) return false;
  // The property index is the field's bit position, the same number that the lookups by name give.
  Bits.Include(f->PropertyIndex());
  return true;
}

// Names come out in declaration order, whatever order the bits were set in: "B,A" parsed and
// written back gives "A,B" when A is declared first.
RawUTF8 TSQLRecordProperties::CSVFromFieldBits(TSQLFieldBits Bits) const {
  RawUTF8 result;
  for (int i = 0; i < fFields->Count(); i++)
    if (Bits.Contains(i)) {
      if (!result.empty()) result += ',';
      result += fFields->Items(i)->Name();
    }
  return result;
}

// Keeps the caller's order and any repeated names, which a bit set cannot do. After a false result
// Indexes holds the fields before the unknown one.
bool TSQLRecordProperties::FieldIndexDynArrayFromRawUTF8(
    const std::vector<std::string_view>& aFields, std::vector<int>& Indexes) const {
  Indexes.clear();
  for (std::string_view name : aFields) {
    int i = fFields->IndexByName(name);
    if (i < 0) return false;
    Indexes.push_back(i);
  }
  return true;
}

// Each item is looked up as a field, without the shortcuts of FieldBitsFromCSV: ID has no position
// to return, and it makes the call fail.
bool TSQLRecordProperties::FieldIndexDynArrayFromCSV(std::string_view aFieldsCSV,
                                                     std::vector<int>& Indexes) const {
  Indexes.clear();
  return ForEachCSV(aFieldsCSV, [&](std::string_view name) {
    int i = fFields->IndexByName(name);
    if (i < 0) return false;
    Indexes.push_back(i);
    return true;
  });
}

// A negative index stands for the key. Any other index must be a valid field position.
void TSQLRecordProperties::AppendFieldName(int FieldIndex, RawUTF8& Text,
                                           bool ForceNoRowID) const {
  if (FieldIndex < 0)
    Text += ForceNoRowID ? "ID" : "RowID";
  else
    Text += fFields->Items(FieldIndex)->Name();
}

// Gives an empty text when no field qualifies, so the caller must test it before building SQL with
// it.
RawUTF8 TSQLRecordProperties::MainFieldName(bool ReturnFirstIfNoUnique) const {
  int i = MainField[0];
  if (i < 0 && ReturnFirstIfNoUnique) i = MainField[1];
  return i < 0 ? RawUTF8() : fFields->Items(i)->Name();
}

bool TSQLRecordProperties::IsFieldName(std::string_view PropName) const {
  return IsIDAlias(PropName) || fFields->IndexByName(PropName) >= 0;
}

bool TSQLRecordProperties::IsFieldNameOrFunction(std::string_view PropName) const {
  if (IsFieldName(PropName)) return true;
  // The prefixes have four characters and the closing bracket one, hence the 5. "MAX(Age)" has 8,
  // so 3 characters from position 4 give "Age". "MAX()" has exactly 5 and is refused. The inside
  // must be a plain field name or the key, without blanks or a nested call.
  if (PropName.size() > 5 && PropName.back() == ')' &&
      (StartsWithUpper(PropName, "MAX(") || StartsWithUpper(PropName, "MIN(") ||
       StartsWithUpper(PropName, "AVG(") || StartsWithUpper(PropName, "SUM(")))
    return IsFieldName(PropName.substr(4, PropName.size() - 5));
  return false;
}

// Searches the blobs alone, so the name of an existing field of another kind also gives null.
const TSQLPropInfo* TSQLRecordProperties::BlobFieldPropFromRawUTF8(
    std::string_view PropName) const {
  for (const TSQLPropInfo* f : BlobFields)
    if (SameIdentifier(f->Name(), PropName)) return f;
  return nullptr;
}

bool TSQLRecordProperties::IsValidSelectFields(std::string_view aSelect) const {
  return CheckSelectClause(*this, aSelect);
}

bool TSQLRecordProperties::IsValidSortClause(std::string_view aSort) const {
  return CheckSortClause(*this, aSort);
}

bool TSQLRecordProperties::IsValidWhereClause(std::string_view aWhere) const {
  return CheckWhereClause(*this, aWhere);
}

// --- SQL fragments -----------------------------------------------------------------

RawUTF8 TSQLRecordProperties::SQLFieldTypeToSQL(int FieldIndex) const {
  const TSQLPropInfo* f = fFields->Items(FieldIndex);
  // An empty text means the field has no column of its own, and a collation cannot change that.
  // Otherwise the text ends with ", ", which SQLAddField relies on. A custom collation replaces
  // the whole column type with TEXT.
  std::string_view column = SQLFieldTypeColumnText(f->SQLFieldTypeStored());
  if (column.empty()) return {};
  const RawUTF8& collation = CustomCollation[size_t(FieldIndex)];
  if (!collation.empty()) return " TEXT COLLATE " + collation + ", ";
  return RawUTF8(column);
}

RawUTF8 TSQLRecordProperties::SQLAddField(int FieldIndex) const {
  RawUTF8 column = SQLFieldTypeToSQL(FieldIndex);
  if (column.empty()) return {};
  if (fFields->Items(FieldIndex)->IsUnique()) column.insert(column.size() - 2, " UNIQUE");
  // The column text ends with ", ", so size() - 2 is the comma. " TEXT COLLATE NOCASE, " becomes "
  // TEXT COLLATE NOCASE; " here, and the next line drops the last blank.
  column[column.size() - 2] = ';';  // the "," of the trailing ", "
  column.pop_back();
  return FormatUTF8("ALTER TABLE % ADD COLUMN %%",
                    {fSQLTableName, fFields->Items(FieldIndex)->Name(), column});
}

void TSQLRecordProperties::SetCustomCollation(int FieldIndex, std::string_view aCollationName) {
  fFields->Items(FieldIndex);  // range check
  // An empty name removes the collation, and SQLFieldTypeToSQL goes back to the default column
  // text. SQL texts built earlier are not changed.
  CustomCollation[size_t(FieldIndex)] = aCollationName;
}

void TSQLRecordProperties::SetCustomCollation(std::string_view aFieldName,
                                              std::string_view aCollationName) {
  SetCustomCollation(fFields->IndexByNameOrExcept(aFieldName), aCollationName);
}

void TSQLRecordProperties::SetCustomCollationForAll(TSQLFieldType aFieldType,
                                                    std::string_view aCollationName) {
  // Compares the stored type, as SQLFieldTypeToSQL does. It overwrites collations set earlier on
  // single fields, so set those afterwards.
  for (int i = 0; i < fFields->Count(); i++)
    if (fFields->Items(i)->SQLFieldTypeStored() == aFieldType)
      CustomCollation[size_t(i)] = aCollationName;
}

// The argument is added to the width: a field of width 50 allows 50 characters with 0 and 51 with
// 1. Fields without a width get no limit. Each call appends another validator and leaves the
// earlier ones in place.
void TSQLRecordProperties::SetMaxLengthValidatorForTextFields(size_t IndexIsMaxLength) {
  for (int i = 0; i < fFields->Count(); i++) {
    const TSQLPropInfo* f = fFields->Items(i);
    if (f->SQLDBFieldType() == ftUTF8 && f->FieldWidth() > 0)
      AddFilterOrValidate(
          i, std::make_unique<TSQLValidateTextLength>(size_t(f->FieldWidth()) + IndexIsMaxLength));
  }
}

// Uses the same limits as the validator version but shortens the value instead of refusing it. If
// both are wanted, add this one first, so that a run in list order cuts the text before it is
// checked.
void TSQLRecordProperties::SetMaxLengthFilterForTextFields(size_t IndexIsMaxLength) {
  for (int i = 0; i < fFields->Count(); i++) {
    const TSQLPropInfo* f = fFields->Items(i);
    if (f->SQLDBFieldType() == ftUTF8 && f->FieldWidth() > 0)
      AddFilterOrValidate(
          i, std::make_unique<TSQLFilterTruncate>(size_t(f->FieldWidth()) + IndexIsMaxLength));
  }
}

void TSQLRecordProperties::SetVariantFieldsDocVariantOptions(TDocVariantOptions Options) {
  // Nullable variant fields keep their own options.
  for (int i = 0; i < fFields->Count(); i++)
    if (auto* v = fFields->Items(i)->As<TSQLPropInfoRTTIVariant>())
      if (!v->IsNullable()) v->SetDocVariantOptions(Options);
}

void TSQLRecordProperties::AddFilterOrValidate(int aFieldIndex,
                                               std::unique_ptr<TSQLFilterOrValidate> aFilter) {
  fFields->Items(aFieldIndex);  // range check
  // The list takes ownership and a null filter is ignored. New entries go behind those that Build
  // added for unique fields.
  if (aFilter) Filters[size_t(aFieldIndex)].push_back(std::move(aFilter));
}

void TSQLRecordProperties::AddFilterOrValidate(std::string_view aFieldName,
                                               std::unique_ptr<TSQLFilterOrValidate> aFilter) {
  AddFilterOrValidate(fFields->IndexByNameOrExcept(aFieldName), std::move(aFilter));
}

// --- JSON writers --------------------------------------------------------------------

std::unique_ptr<TJSONWriter> TSQLRecordProperties::CreateJSONWriter(TStream* aStream, bool Expand,
                                                                    bool withID,
                                                                    TSQLFieldBits aFields,
                                                                    int64_t KnownRowsCount) const {
  // The positions are collected in ascending order, so the columns follow the declaration and not
  // the order of the request.
  std::vector<uint16_t> fields;
  for (int i = 0; i < fFields->Count(); i++)
    if (aFields.Contains(i)) fields.push_back(uint16_t(i));
  auto W = std::make_unique<TJSONWriter>(aStream, Expand, withID, std::move(fields));
  SetJSONWriterColumnNames(*W, KnownRowsCount);
  return W;
}

// The names must match the values the writer will output: the key first if it was asked for, then
// the writer's fields in their own order. Clearing first prevents a second call from doubling the
// names. AddColumns comes last because it needs the complete list.
void TSQLRecordProperties::SetJSONWriterColumnNames(TJSONWriter& W, int64_t KnownRowsCount) const {
  W.ColNames.clear();
  if (W.WithID()) W.ColNames.push_back("RowID");
  for (uint16_t i : W.Fields()) W.ColNames.push_back(fFields->Items(i)->Name());
  W.AddColumns(KnownRowsCount);
}

// --- binary header --------------------------------------------------------------------

void TSQLRecordProperties::SaveBinaryHeader(TFileBufferWriter& W) const {
  // The layout is the table name, the field names, then one type byte per field. CheckBinaryHeader
  // reads exactly this sequence, so the two must change together.
  W.Write(std::string_view(fSQLTableName));
  std::vector<RawUTF8> names;
  fFields->NamesToRawUTF8DynArray(names);
  W.WriteRawUTF8DynArray(names);
  for (int i = 0; i < fFields->Count(); i++) W.Write1(uint8_t(fFields->Items(i)->SQLFieldType()));
}

bool TSQLRecordProperties::CheckBinaryHeader(TFileBufferReader& R) const {
  // Accepts content only if the table name and the names, order and types of the fields are the
  // same as now; names are compared with their case. Renaming, moving or retyping a field thus
  // makes formerly saved content unreadable for this class.
  try {
    RawUTF8 name;
    if (!R.Read(name) || name != fSQLTableName) return false;
    std::vector<RawUTF8> names;
    // The count has to match first, because the loop below indexes the names read by this class's
    // own count.
    if (R.ReadVarRawUTF8DynArray(names) != fFields->Count()) return false;
    for (int i = 0; i < fFields->Count(); i++)
      if (names[size_t(i)] != fFields->Items(i)->Name()) return false;
    for (int i = 0; i < fFields->Count(); i++)
      if (R.ReadByte() != uint8_t(fFields->Items(i)->SQLFieldType())) return false;
    return true;
  } catch (const EKavException&) {
    return false;  // truncated or invalid content
  }
}

// --- custom fields ------------------------------------------------------------------------

void TSQLRecordProperties::RegisterCustomFixedSizeRecordProperty(
    size_t aRecordSize, std::string_view aName, size_t aOffset, TSQLPropInfoAttributes aAttributes,
    int32_t aFieldWidth) {
  // Count() is taken before the field is added, so it is the position the new field will have.
  // Call this from InternalRegisterCustomProperties: Filters and CustomCollation are sized right
  // after that and do not grow with later fields.
  fFields->Add(std::make_unique<TSQLPropInfoRecordFixedSize>(
      aRecordSize, RawUTF8(aName), fFields->Count(), aOffset, aAttributes, aFieldWidth));
}

void TSQLRecordProperties::RegisterCustomRTTIRecordProperty(const TTypeInfo* aRecordInfo,
                                                            std::string_view aName, size_t aOffset,
                                                            TSQLPropInfoAttributes aAttributes,
                                                            int32_t aFieldWidth) {
  fFields->Add(std::make_unique<TSQLPropInfoRecordRTTI>(aRecordInfo, RawUTF8(aName),
                                                        fFields->Count(), aOffset, aAttributes,
                                                        aFieldWidth));
}

void TSQLRecordProperties::RegisterCustomPropertyFromRTTI(const TTypeInfo* aTypeInfo,
                                                          std::string_view aName, size_t aOffset,
                                                          TSQLPropInfoAttributes aAttributes,
                                                          int32_t aFieldWidth) {
  fFields->Add(std::make_unique<TSQLPropInfoCustomJSON>(aTypeInfo, RawUTF8(aName),
                                                        fFields->Count(), aOffset, aAttributes,
                                                        aFieldWidth));
}

void TSQLRecordProperties::RegisterCustomPropertyFromTypeName(std::string_view aTypeName,
                                                              std::string_view aName,
                                                              size_t aOffset,
                                                              TSQLPropInfoAttributes aAttributes,
                                                              int32_t aFieldWidth) {
  // Only the record types the framework knows by descriptor can be named.
  const TClassInfo* cls = FindClass(aTypeName);
  // An unknown class and a known one without a type descriptor are treated alike and raise the
  // same exception.
  const TTypeInfo* type = cls ? cls->Type() : nullptr;
  if (!type)
    throw CreateUTF8<EModelException>("%.RegisterCustomPropertyFromTypeName(%): unknown type",
                                      {fTable->Name, aTypeName});
  RegisterCustomPropertyFromRTTI(type, aName, aOffset, aAttributes, aFieldWidth);
}

// --- models ----------------------------------------------------------------------------

void TSQLRecordProperties::AddModel(const TSQLModel* aModel, int aTableIndex,
                                    const TSQLModelRecordProperties* aProps) {
  // A model has at most one entry: adding it again updates its index and properties in place. The
  // pointers are not owned, so a model must be removed before it or its properties are destroyed.
  std::lock_guard<std::mutex> lock(fLock);
  for (TModelEntry& e : fModel)
    if (e.Model == aModel) {
      e.TableIndex = aTableIndex;
      e.Props = aProps;
      return;
    }
  fModel.push_back({aModel, aTableIndex, aProps});
}

// Removing a model that was never added changes nothing.
void TSQLRecordProperties::RemoveModel(const TSQLModel* aModel) {
  std::lock_guard<std::mutex> lock(fLock);
  std::erase_if(fModel, [&](const TModelEntry& e) { return e.Model == aModel; });
}

// Returns a copy made under the lock, so the caller can go through it while other threads add or
// remove models. The copy does not keep the models it points to alive.
std::vector<TSQLRecordProperties::TModelEntry> TSQLRecordProperties::Models() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fModel;
}

}  // namespace kav
