/*
 * Moves a record's values between its members and JSON, binary, SQL text, variants and result
 * tables. The class's shared TSQLRecordProperties supplies the list of field descriptors, and
 * those descriptors read and write the members; the ID sits outside that list and is handled
 * separately. Filling from a table goes through a column map that is built once from the header
 * row and then applied row by row, so FillPrepare must come before FillRow, FillOne or FillRewind.
 * Before a write, the storage hooks stamp computed fields, run filters and validators, and ask for
 * the indexes.
 */
#include "orm/TabrixRecord.h"

#include <cstring>
#include <map>
#include <mutex>

#include "core/KavCase.h"
#include "core/KavDocVariant.h"
#include "core/KavException.h"
#include "core/KavFileBuffer.h"
#include "core/KavFormat.h"
#include "core/KavJSONReader.h"
#include "core/KavNumbers.h"
#include "core/KavStream.h"
#include "core/KavTextWriter.h"
#include "core/KavVarInt.h"
#include "orm/TabrixModel.h"
#include "orm/TabrixPropInfoRTTI.h"
#include "orm/TabrixRecordProperties.h"
#include "orm/TabrixTable.h"

namespace kav {

namespace {

// The ID has no descriptor in the field list, so code that resolves a name tests for these two
// aliases before looking it up there.
bool IsIDAlias(std::string_view name) {
  return SameIdentifier(name, "ID") || SameIdentifier(name, "RowID");
}

// One description per record class, built once under the lock (building may
// ask for the description of another class: the lock is re-entrant).
struct TRecordPropsRegistry {
  std::recursive_mutex Lock;
  // Keyed by the address of the class info, so a class is identified by its one TClassInfo object.
  // An entry must not be erased or replaced: RecordPropsOf hands out references to the properties,
  // and each thread may keep a pointer to them.
  std::map<const TClassInfo*, std::unique_ptr<TSQLRecordProperties>> Map;
};
// A function-local static is constructed on the first call, and the language makes that
// thread-safe, so the registry is ready even when asked for during the start-up of other static
// objects.
TRecordPropsRegistry& PropsRegistry() {
  static TRecordPropsRegistry r;
  return r;
}

}  // namespace

// Removes one prefix at most, testing the longest first. The size must exceed 10 so that a name is
// left over: "TSQLRecord" itself has exactly 10 characters, falls to the "TSQL" branch and gives
// "Record", while "TSQLRecordPeople" gives "People".
RawUTF8 GetDisplayNameFromClass(std::string_view aClassName) {
  if (aClassName.size() > 10 && StartsWithUpper(aClassName, "TSQLRECORD"))
    aClassName.remove_prefix(10);
  else if (StartsWithUpper(aClassName, "TSQL") || StartsWithUpper(aClassName, "TKAV"))
    aClassName.remove_prefix(4);
  else if (!aClassName.empty() && aClassName[0] == 'T')
    aClassName.remove_prefix(1);
  return RawUTF8(aClassName);
}

TSQLRecord::TSQLRecord() = default;
TSQLRecord::~TSQLRecord() = default;

void TSQLRecord::Publish(TClassPublisher<TSQLRecord>& p) { p.Field("ID", &TSQLRecord::fID); }

// Looks in the thread's own cache, then in the registry, and builds the description only when both
// miss. Raises EModelException for a class that does not inherit from TSQLRecord.
TSQLRecordProperties& TSQLRecord::RecordPropsOf(const TClassInfo& aClass) {
  // Every record read and write asks for its class's properties: the last
  // class each thread asked for is answered without the registry's lock.
  // Properties, once registered, live as long as the process.
  thread_local const TClassInfo* lastClass = nullptr;
  thread_local TSQLRecordProperties* lastProps = nullptr;
  // A null lastClass never equals the address of aClass, so lastProps is dereferenced only after a
  // registry hit has set both.
  if (lastClass == &aClass) return *lastProps;
  TRecordPropsRegistry& r = PropsRegistry();
  std::lock_guard<std::recursive_mutex> lock(r.Lock);
  auto it = r.Map.find(&aClass);
  if (it != r.Map.end()) {
    lastClass = &aClass;
    lastProps = it->second.get();
    return *lastProps;
  }
  if (!aClass.InheritsFrom(&TSQLRecord::StaticClassInfo()))
    throw CreateUTF8<EModelException>("% is no TSQLRecord class", {aClass.Name});
  auto props = std::make_unique<TSQLRecordProperties>(aClass);
  TSQLRecordProperties& result = *props;
  // Registered before AfterPropertiesCreated runs: that hook may call RecordProps() on the
  // prototype, which re-enters this function on the same thread and must find the entry instead of
  // building a second one.
  r.Map.emplace(&aClass, std::move(props));
  // The prototype exists only to reach the virtual hook and is freed on return. A class that
  // yields no instance keeps its description, without the hook being called.
  std::unique_ptr<TObject> prototype = aClass.CreateInstance();
  if (auto* rec = prototype ? prototype->As<TSQLRecord>() : nullptr)
    rec->AfterPropertiesCreated(result);
  return result;
}

const RawUTF8& TSQLRecord::SQLTableName() const { return RecordProps().SQLTableName(); }

// The inheritance test comes first because it is what makes the static_cast on the last line
// valid; ownership passes from the TObject pointer to the returned one.
std::unique_ptr<TSQLRecord> TSQLRecord::CreateInstanceOf(const TClassInfo& aClass) {
  if (!aClass.InheritsFrom(&TSQLRecord::StaticClassInfo()))
    throw CreateUTF8<EModelException>("% is no TSQLRecord class", {aClass.Name});
  std::unique_ptr<TObject> obj = aClass.CreateInstance();
  if (!obj) throw CreateUTF8<EModelException>("%.Create: no constructor", {aClass.Name});
  return std::unique_ptr<TSQLRecord>(static_cast<TSQLRecord*>(obj.release()));
}

// Copies the ID and the CopiableFields. The table binding in fFill and the internal state are not
// carried over, so the copy starts unbound.
std::unique_ptr<TSQLRecord> TSQLRecord::CreateCopy() const {
  std::unique_ptr<TSQLRecord> copy = CreateInstanceOf(ClassInfo());
  copy->fID = fID;
  for (TSQLPropInfo* f : RecordProps().CopiableFields) f->CopyValue(this, copy.get());
  return copy;
}

// The count is checked before anything is assigned, so a wrong call raises with the record
// unchanged. Values are matched to SimpleFields by position, not by name.
void TSQLRecord::SetSimpleFields(const std::vector<RawUTF8>& aSimpleFields, TID aID) {
  const TSQLRecordProperties& props = RecordProps();
  if (aSimpleFields.size() != props.SimpleFields.size())
    throw CreateUTF8<EORMException>("Incorrect %.Create(aSimpleFields) call", {ClassName()});
  fID = aID;
  for (size_t i = 0; i < aSimpleFields.size(); i++)
    props.SimpleFields[i]->SetValueVar(this, aSimpleFields[i], true);
}

void TSQLRecord::ClearProperties() {
  fID = 0;
  // A null value of length 0 is how a descriptor is told to go back to its default; an empty
  // string would be passed with a non-null pointer.
  for (const auto& f : RecordProps().Fields().List()) f->SetValue(this, nullptr, 0, false);
}

// When FieldBitsFromCSV refuses the list, nothing is cleared. The ID is reset only when the list
// named it, which withID reports.
void TSQLRecord::ClearProperties(std::string_view aFieldsCSV) {
  TSQLFieldBits bits;
  bool withID = false;
  const TSQLRecordProperties& props = RecordProps();
  if (!props.FieldBitsFromCSV(aFieldsCSV, bits, &withID)) return;
  if (withID) fID = 0;
  for (int i = 0; i < props.Fields().Count(); i++)
    if (bits.Contains(i)) props.Fields().Items(i)->SetValue(this, nullptr, 0, false);
}

// --- filling ------------------------------------------------------------------------

void TSQLRecord::FillFrom(const TSQLRecord& aRecord) {
  fID = aRecord.fID;
  const TSQLRecordProperties& mine = RecordProps();
  for (TSQLPropInfo* src : aRecord.RecordProps().CopiableFields)
    if (TSQLPropInfo* dst = mine.Fields().ByName(src->Name()))
      src->CopySameClassProp(&aRecord, dst, this);
}

// Null clears: the ID becomes 0 and a field gets its default. The ID conversion takes no length,
// so aValue must be zero-terminated. Setting the ID leaves aFieldBits untouched, because the bits
// number only the listed fields.
bool TSQLRecord::FillValue(std::string_view aPropName, const char* aValue, size_t aValueLen,
                           bool aWasString, TSQLFieldBits* aFieldBits) {
  if (IsIDAlias(aPropName)) {
    fID = aValue ? TextToInt64(aValue) : 0;
    return true;
  }
  const TSQLPropInfoList& fields = RecordProps().Fields();
  int i = fields.IndexByName(aPropName);
  if (i < 0) return false;
  fields.Items(i)->SetValue(this, aValue, aValueLen, aWasString);
  if (aFieldBits) aFieldBits->Include(i);
  return true;
}

bool TSQLRecord::FillFrom(std::string_view aJSON, TSQLFieldBits* aFieldBits) {
  RawUTF8 copy(aJSON);  // parsed in place
  return FillFromBuffer(copy.data(), aFieldBits);
}

// The layout is chosen by an exact match on the fieldCount header; anything else is read as an
// object. Text before the first brace is skipped. Values are stored as they are parsed, so a false
// result can leave some fields already changed, with aFieldBits telling which.
bool TSQLRecord::FillFromBuffer(char* aJSON, TSQLFieldBits* aFieldBits) {
  if (aFieldBits) *aFieldBits = {};
  if (!aJSON) return false;
  char* P = strchr(aJSON, '{');
  if (!P) return false;
  constexpr std::string_view header = "{\"fieldCount\":";
  if (strncmp(P, header.data(), header.size()) == 0) {
    // one row of a non-expanded result: at most every field and the ID
    P += header.size();
    // The digit loop stops as soon as the count passes the limit, so a long run of digits cannot
    // overflow the int. The range test then keeps the count within the two arrays below, which
    // have room for MAX_SQLFIELDS fields plus the ID.
    int count = 0;
    while (*P >= '0' && *P <= '9' && count <= MAX_SQLFIELDS + 1) count = count * 10 + (*P++ - '0');
    if (count < 1 || count > MAX_SQLFIELDS + 1) return false;
    constexpr std::string_view rowCount = ",\"rowCount\":";
    // The row count is optional, and its digits are skipped without being used, since only the
    // first row is read.
    if (strncmp(P, rowCount.data(), rowCount.size()) == 0) {
      P += rowCount.size();
      while (*P >= '0' && *P <= '9') P++;
    }
    constexpr std::string_view values = ",\"values\":[";
    if (strncmp(P, values.data(), values.size()) != 0) return false;
    P += values.size();
    // These point into the buffer being parsed, so the buffer must stay alive and in place until
    // the values have been matched to them.
    char* names[MAX_SQLFIELDS + 1];
    size_t nameLens[MAX_SQLFIELDS + 1];
    for (int i = 0; i < count; i++) {
      TJSONValue v;
      if (!P || !ParseJSONValue(P, v) || !v.WasString()) return false;
      names[i] = v.Text;
      nameLens[i] = v.Len;
      P = v.Next;
    }
    // The values follow the names in the same order. With a count of 3, the first three strings
    // are names and the next three items are their values; reading stops there, even if more rows
    // follow.
    for (int i = 0; i < count; i++) {
      TJSONValue v;
      if (!P || !ParseJSONValue(P, v, true)) return false;
      FillValue(std::string_view(names[i], nameLens[i]), v.Text, v.Len, v.WasString(), aFieldBits);
      P = v.Next;
    }
    return true;
  }
  P++;
  while (*P && uint8_t(*P) <= ' ') P++;
  // An empty object is well-formed and changes nothing.
  if (*P == '}') return true;
  while (true) {
    size_t nameLen = 0;
    char* name = ReadJSONName(P, &nameLen);
    if (!name || !P) return false;
    TJSONValue v;
    if (!ParseJSONValue(P, v, true)) return false;
    FillValue(std::string_view(name, nameLen), v.Text, v.Len, v.WasString(), aFieldBits);
    // The character that ended the value steers the loop: a closing brace finishes the object, a
    // comma leads to the next name, and anything else is malformed.
    if (v.EndOfObject == '}') return true;
    if (v.EndOfObject != ',' || !v.Next) return false;
    P = v.Next;
  }
}

namespace {
// The columns of aTable mapped to the fields of aRecord's class.
std::vector<TSQLRecordFillMap> BuildFillMap(TSQLRecord& aRecord, TSQLTable& aTable,
                                            TSQLCheckTableName aCheck, TSQLFieldBits& aFields) {
  std::vector<TSQLRecordFillMap> map;
  const TSQLRecordProperties& props = aRecord.RecordProps();
  const RawUTF8& prefix = props.SQLTableNameUpperWithDot();
  aFields = {};
  for (int f = 0; f < aTable.FieldCount(); f++) {
    // Row 0 of a result table holds the column names; data rows start at 1.
    const char* c = aTable.Get(0, f);
    if (!c) continue;
    std::string_view name = c;
    bool prefixed = StartsWithUpper(name, prefix);
    // For a table People, a column "People.Name" becomes "Name" under ctnMustExist and
    // ctnTrimExisting. A bare "Name" is skipped by the first and accepted by the second. Under
    // ctnNoCheck the name is looked up unchanged, prefix included.
    if (aCheck == ctnMustExist) {
      if (!prefixed) continue;
      name.remove_prefix(prefix.size());
    } else if (aCheck == ctnTrimExisting && prefixed) {
      name.remove_prefix(prefix.size());
    }
    if (IsIDAlias(name)) {
      // A null Field marks the ID column for ApplyRow. It gets no bit in aFields.
      map.push_back({&aRecord, nullptr, f});
      continue;
    }
    int i = props.Fields().IndexByName(name);
    if (i < 0) continue;
    map.push_back({&aRecord, props.Fields().Items(i), f});
    aFields.Include(i);
  }
  return map;
}

// With aDest, the cells meant for aOwner go to aDest (those of joined
// instances stay with them).
void ApplyRow(TSQLTable& aTable, const std::vector<TSQLRecordFillMap>& aMap, int aRow,
              const TSQLRecord* aOwner, TSQLRecord* aDest) {
  // Cells are applied in column order, so when two columns map to the same field the later one
  // wins.
  for (const TSQLRecordFillMap& m : aMap) {
    TSQLRecord* dest = aDest && m.Dest == aOwner ? aDest : m.Dest;
    const char* c = aTable.Get(aRow, m.TableIndex);
    if (!m.Field) {
      dest->SetID(c ? TextToInt64(c) : 0);
      continue;
    }
    m.Field->SetValue(dest, c, c ? strlen(c) : 0, aTable.FieldParsedAsString(m.TableIndex));
  }
}
}  // namespace

// Builds a map for this one call and leaves any binding in fFill alone. A row outside 1..RowCount,
// including the header row 0, is ignored without a sign to the caller.
void TSQLRecord::FillFrom(TSQLTable& aTable, int aRow) {
  if (aRow < 1 || aRow > aTable.RowCount()) return;
  TSQLFieldBits fields;
  ApplyRow(aTable, BuildFillMap(*this, aTable, ctnTrimExisting, fields), aRow, this, nullptr);
}

// Replaces any earlier binding. The table is held by plain pointer, so the caller must keep it
// alive until FillClose or the next binding.
bool TSQLRecord::FillPrepare(TSQLTable& aTable, TSQLCheckTableName aCheckTableName) {
  fFill = std::make_unique<TSQLRecordFill>();
  fFill->Table = &aTable;
  fFill->TableMap = BuildFillMap(*this, aTable, aCheckTableName, fFill->TableMapFields);
  fFill->FillCurrentRow = 1;
  return true;
}

bool TSQLRecord::FillPrepare(ISQLRestRecordAccess& aRest, std::string_view aWhereClause,
                             std::string_view aFieldsCSV, TSQLCheckTableName aCheckTableName) {
  // The previous binding is dropped before the query, so the record is left without a table when
  // aRest returns none.
  FillClose();
  RawUTF8 fields(aFieldsCSV);
  if (fields.empty()) fields = "ID," + RecordProps().SQLTableSimpleFieldsNoRowID;
  std::unique_ptr<TSQLTable> table = aRest.MultiFieldValues(ClassInfo(), fields, aWhereClause);
  if (!table) return false;
  TSQLTable& t = *table;
  FillPrepare(t, aCheckTableName);
  // Ownership is stored after the inner FillPrepare because that call creates a fresh fFill.
  // Moving the unique_ptr does not move the table, so the pointer already kept in fFill->Table
  // stays valid.
  fFill->OwnedTable = std::move(table);
  return true;
}

// IDs 3, 8 and 12 give "ID in (3,8,12)"; they are written as numbers, so no quoting is involved.
bool TSQLRecord::FillPrepare(ISQLRestRecordAccess& aRest, const std::vector<TID>& aIDs,
                             std::string_view aFieldsCSV) {
  RawUTF8 where = "ID in (";
  for (size_t i = 0; i < aIDs.size(); i++) {
    if (i) where += ',';
    where += Int64ToText(aIDs[i]);
  }
  where += ')';
  return FillPrepare(aRest, where, aFieldsCSV);
}

bool TSQLRecord::FillRow(int aRow, TSQLRecord* aDest) {
  if (!fFill || !fFill->Table) return false;
  if (fFill->TableMapRecordManyInstances)
    throw CreateUTF8<EBusinessLayerException>("%.FillRow() forbidden after FillPrepareMany",
                                              {ClassName()});
  if (aRow < 1 || aRow > fFill->Table->RowCount()) return false;
  ApplyRow(*fFill->Table, fFill->TableMap, aRow, this, aDest);
  // Runs after ApplyRow because the joined fields take their IDs from the joined instances, which
  // that call has just filled.
  if (fFill->Joined) SetJoinedIDs(aDest ? *aDest : *this);
  return true;
}

// The row number advances before the row is applied. With 3 rows, three calls return true and the
// fourth returns false, leaving the values of row 3 in the record.
bool TSQLRecord::FillOne() {
  if (!fFill || !fFill->Table || fFill->FillCurrentRow > fFill->Table->RowCount()) return false;
  return FillRow(fFill->FillCurrentRow++);
}

// Only resets the position: the record keeps its current values until the next FillOne loads row
// 1. False means there is nothing to walk.
bool TSQLRecord::FillRewind() {
  if (!fFill || !fFill->Table) return false;
  fFill->FillCurrentRow = 1;
  return fFill->Table->RowCount() > 0;
}

void TSQLRecord::FillClose() {
  if (!fFill || !fFill->Joined) {
    fFill.reset();
    return;
  }
  // A joined fill keeps its context, because JoinedInstances lives in it and callers may hold
  // pointers to those instances. Clearing Table is what makes FillRow and FillOne return false
  // from here on.
  fFill->Table = nullptr;
  fFill->OwnedTable.reset();
  fFill->TableMap.clear();
  fFill->TableMapFields = {};
  fFill->FillCurrentRow = 1;
}

// --- writing -------------------------------------------------------------------------

void TSQLRecord::GetJSONValues(TTextWriter& W, bool aExpand, bool aWithID, TSQLFieldBits aFields,
                               TJSONSerializerSQLRecordOptions aOptions) const {
  const TSQLPropInfoList& fields = RecordProps().Fields();
  if (aExpand) {
    W.Add('{');
    if (aWithID) {
      bool idKey = aOptions.Contains(jwoAsJsonNotAsString) || aOptions.Contains(jwoID_str);
      W.AddPropName(idKey ? "ID" : "RowID");
      W.Add(int64_t(fID));
      W.Add(',');
      // The ID is repeated as text for readers that hold JSON numbers as doubles, which lose
      // digits above 2 to the power 53.
      if (aOptions.Contains(jwoID_str)) {
        W.AddPropName("ID_str");
        W.Add('"');
        W.Add(int64_t(fID));
        W.Add('"', ',');
      }
    }
    for (int i = 0; i < fields.Count(); i++)
      if (aFields.Contains(i)) {
        const TSQLPropInfo* f = fields.Items(i);
        W.AddPropName(f->Name());
        f->GetJSONValues(this, W, aOptions);
        W.Add(',');
      }
    // Each item above wrote its own trailing comma, so the last one is taken back before the
    // closing brace. The non-expanded branch leaves its comma in place for the caller to remove.
    W.CancelLastComma();
    W.Add('}');
  } else {
    if (aWithID) {
      W.Add(int64_t(fID));
      W.Add(',');
    }
    for (int i = 0; i < fields.Count(); i++)
      if (aFields.Contains(i)) {
        fields.Items(i)->GetJSONValues(this, W, aOptions);
        W.Add(',');
      }
  }
}

RawUTF8 TSQLRecord::GetJSONValues(bool aExpand, bool aWithID, TSQLFieldBits aFields,
                                  TJSONSerializerSQLRecordOptions aOptions) const {
  if (!aWithID && aFields.IsEmpty()) return {};
  auto W = TTextWriter::CreateOwnedStream(1024);
  if (aExpand) {
    GetJSONValues(*W, true, aWithID, aFields, aOptions);
  } else {
    const TSQLPropInfoList& fields = RecordProps().Fields();
    W->AddShort("{\"fieldCount\":");
    // The ID counts as a column. With the ID 5 and one field Name holding "x", the result is
    // {"fieldCount":2,"values":["RowID","Name",5,"x"]}, a layout that FillFromBuffer reads back.
    W->Add(int64_t(aFields.Count() + (aWithID ? 1 : 0)));
    W->AddShort(",\"values\":[");
    if (aWithID) W->AddShort("\"RowID\",");
    // Names go out in ascending field index, the same order in which GetJSONValues writes the
    // values; the two loops must agree or values would land under the wrong names.
    for (int i = 0; i < fields.Count(); i++)
      if (aFields.Contains(i)) {
        W->Add('"');
        W->AddJSONEscape(fields.Items(i)->Name());
        W->Add('"', ',');
      }
    GetJSONValues(*W, false, aWithID, aFields, aOptions);
    W->CancelLastComma();
    W->Add(']', '}');
  }
  return W->Text();
}

RawUTF8 TSQLRecord::GetJSONValues(bool aExpand, bool aWithID, TSQLOccasion aOccasion,
                                  TJSONSerializerSQLRecordOptions aOptions) const {
  return GetJSONValues(aExpand, aWithID, RecordProps().SimpleFieldsBits[aOccasion], aOptions);
}

// The content carries no class name, field names or count, so it can be read back only with the
// same class and the same field order.
void TSQLRecord::GetBinary(TFileBufferWriter& W) const {
  W.WriteVarUInt64(uint64_t(int64_t(fID)));
  GetBinaryValues(W);
}

RawByteString TSQLRecord::GetBinary() const {
  auto stream = std::make_unique<TRawByteStringStream>();
  TRawByteStringStream* s = stream.get();
  {
    // The writer buffers up to 4096 bytes, so Flush must run before the stream's string is read.
    // The inner scope also ends the writer while its stream still exists.
    TFileBufferWriter W(*s, 4096);
    GetBinary(W);
    W.Flush();
  }
  return s->DataString();
}

// P moves forward only past what was decoded, so after a failure it stands at the part that could
// not be read. The casts between signed and unsigned keep the bits, and a negative ID survives the
// round trip.
bool TSQLRecord::SetBinary(const uint8_t*& P, const uint8_t* PEnd) {
  uint64_t id = 0;
  const uint8_t* q = DecodeVarUInt64(P, PEnd, id);
  if (!q) return false;
  fID = int64_t(id);
  P = q;
  return SetBinaryValues(P, PEnd);
}

bool TSQLRecord::SetBinary(std::string_view aBinary) {
  const auto* p = reinterpret_cast<const uint8_t*>(aBinary.data());
  return SetBinary(p, p + aBinary.size());
}

void TSQLRecord::GetBinaryValues(TFileBufferWriter& W) const {
  for (const auto& f : RecordProps().Fields().List()) f->GetBinary(this, W);
}

bool TSQLRecord::SetBinaryValues(const uint8_t*& P, const uint8_t* PEnd) {
  for (const auto& f : RecordProps().Fields().List()) {
    const uint8_t* q = f->SetBinary(this, P, PEnd);
    if (!q) return false;
    P = q;
  }
  return true;
}

// Leaves out the ID and the non-simple fields, so its output must be read with
// SetBinaryValuesSimpleFields and not with SetBinaryValues.
void TSQLRecord::GetBinaryValuesSimpleFields(TFileBufferWriter& W) const {
  for (TSQLPropInfo* f : RecordProps().SimpleFields) f->GetBinary(this, W);
}

bool TSQLRecord::SetBinaryValuesSimpleFields(const uint8_t*& P, const uint8_t* PEnd) {
  for (TSQLPropInfo* f : RecordProps().SimpleFields) {
    const uint8_t* q = f->SetBinary(this, P, PEnd);
    if (!q) return false;
    P = q;
  }
  return true;
}

namespace {
// A value ready for SQL text: strings quoted with their quotes doubled,
// X'..' blobs and numbers as they are.
void AppendSQLValue(const TSQLPropInfo* f, const TSQLRecord* r, RawUTF8& sql) {
  bool wasString = false;
  RawUTF8 text;
  f->GetValueVar(r, true, text, &wasString);
  // The field type is tested along with the text, so a text field that happens to hold X'41' is
  // still quoted, giving 'X''41''', while a blob field with the same text stays a blob literal.
  // The shortest literal, X'', has 3 characters.
  bool hexBlob = f->SQLDBFieldType() == ftBlob && text.size() >= 3 && text[0] == 'X' &&
                 text[1] == '\'';
  if (wasString && !hexBlob)
    sql += QuoteText(text);
  else
    sql += text;
}
}  // namespace

RawUTF8 TSQLRecord::GetSQLSet() const {
  RawUTF8 sql;
  for (TSQLPropInfo* f : RecordProps().SimpleFields) {
    if (!sql.empty()) sql += ", ";
    sql += f->Name();
    sql += '=';
    AppendSQLValue(f, this, sql);
  }
  return sql;
}

RawUTF8 TSQLRecord::GetSQLValues() const {
  const TSQLRecordProperties& props = RecordProps();
  RawUTF8 sql;
  // The column names are written only when some fields are not simple. Otherwise the text starts
  // at VALUES, and SQL then assigns the values by column position.
  if (props.HasNotSimpleFields) sql = "(" + props.SQLTableSimpleFieldsNoRowID + ")";
  sql += " VALUES (";
  bool first = true;
  for (TSQLPropInfo* f : props.SimpleFields) {
    if (!first) sql += ',';
    first = false;
    AppendSQLValue(f, this, sql);
  }
  sql += ')';
  return sql;
}

Variant TSQLRecord::GetAsDocVariant(bool aWithID) const {
  Variant doc = TDocVariant::NewFast();
  TDocVariantData& d = DocVariantData(doc);
  if (aWithID) d.AddValue("ID", Variant(int64_t(fID)));
  for (TSQLPropInfo* f : RecordProps().SimpleFields) {
    Variant v;
    f->GetVariant(this, v);
    d.AddValue(f->Name(), std::move(v));
  }
  return doc;
}

// An unknown name gives the default Variant, the same as a field whose descriptor sets nothing.
Variant TSQLRecord::GetFieldVariant(std::string_view aPropName) const {
  if (IsIDAlias(aPropName)) return Variant(int64_t(fID));
  Variant v;
  if (const TSQLPropInfo* f = RecordProps().Fields().ByName(aPropName)) f->GetVariant(this, v);
  return v;
}

// For the ID, false also means that the value does not convert to an integer, and the old ID is
// kept. For a field, the result only says whether the name is known.
bool TSQLRecord::SetFieldVariant(std::string_view aPropName, const Variant& aValue) {
  if (IsIDAlias(aPropName)) {
    int64_t id = 0;
    if (!aValue.ToInt64(id)) return false;
    fID = id;
    return true;
  }
  const TSQLPropInfo* f = RecordProps().Fields().ByName(aPropName);
  if (!f) return false;
  f->SetVariant(this, aValue);
  return true;
}

RawUTF8 TSQLRecord::GetFieldValue(std::string_view aPropName) const {
  if (IsIDAlias(aPropName)) return Int64ToText(fID);
  const TSQLPropInfo* f = RecordProps().Fields().ByName(aPropName);
  return f ? f->GetValue(this, false) : RawUTF8();
}

bool TSQLRecord::SetFieldValue(std::string_view aPropName, std::string_view aValue) {
  // A string_view need not end with a zero, and FillValue relies on one when it converts the ID,
  // hence the copy.
  RawUTF8 text(aValue);
  return FillValue(aPropName, text.c_str(), text.size(), true);
}

bool TSQLRecord::SameValues(const TSQLRecord& aRecord) const {
  // Classes are compared by the address of their class info, so a derived class never matches its
  // parent, even with identical fields.
  if (&aRecord.ClassInfo() != &ClassInfo()) return false;
  for (TSQLPropInfo* f : RecordProps().SimpleFields)
    if (f->CompareValue(this, &aRecord, false) != 0) return false;
  return true;
}

bool TSQLRecord::SameRecord(const TSQLRecord& aRecord) const {
  return fID == aRecord.fID && SameValues(aRecord);
}

// --- storage hooks -----------------------------------------------------------------------

RawUTF8 TSQLRecord::CaptionName(TSQLEvent*, bool) const {
  const RawUTF8& name = SQLTableName();
  RawUTF8 result;
  for (size_t i = 0; i < name.size(); i++) {
    // A space goes only between a lower-case and an upper-case letter: "AuthUser" becomes "Auth
    // User", while "HTTPLog" stays whole because its L follows a capital.
    if (i > 0 && name[i] >= 'A' && name[i] <= 'Z' && name[i - 1] >= 'a' && name[i - 1] <= 'z')
      result += ' ';
    result += name[i];
  }
  return result;
}

RawUTF8 TSQLRecord::GetSQLCreate(const TSQLModel* aModel) const {
  if (!aModel) throw CreateUTF8<EModelException>("Invalid %.GetSQLCreate(nil) call", {ClassName()});
  return aModel->GetSQLCreate(aModel->GetTableIndexExisting(&ClassInfo()));
}

void TSQLRecord::InitializeTable(ISQLRestRecordAccess& Server, std::string_view FieldName,
                                 TSQLInitializeTableOptions Options) {
  const TSQLInitializeTableOptions noIndex{itoNoIndex4ID,           itoNoIndex4UniqueField,
                                          itoNoIndex4NestedRecord,  itoNoIndex4RecordReference,
                                          itoNoIndex4TID,           itoNoIndex4RecordVersion};
  // Returns early only when all six options are set; with fewer, each field is still examined.
  if ((Options & noIndex) == noIndex) return;
  const TSQLRecordProperties& props = RecordProps();
  if (!Options.Contains(itoNoIndex4ID) && (FieldName.empty() || IsIDAlias(FieldName)))
    Server.CreateSQLIndex(ClassInfo(), {"ID"}, true);
  for (const auto& f : props.Fields().List()) {
    if (!FieldName.empty() && !SameIdentifier(f->Name(), FieldName)) continue;
    bool wanted = false;
    bool unique = false;
    // With itoNoIndex4UniqueField set, a unique field falls through to the switch and can still
    // get a plain index because of its type, for instance as a record reference.
    if (f->IsUnique() && !Options.Contains(itoNoIndex4UniqueField)) {
      wanted = true;
      unique = true;
    } else {
      switch (f->SQLFieldType()) {
        case sftRecord:
          wanted = !Options.Contains(itoNoIndex4RecordReference);
          break;
        case sftRecordVersion:
          wanted = !Options.Contains(itoNoIndex4RecordVersion);
          break;
        case sftID:
          wanted = !Options.Contains(itoNoIndex4NestedRecord);
          break;
        case sftTID:
          wanted = !Options.Contains(itoNoIndex4TID);
          break;
        default:
          break;
      }
    }
    if (wanted) Server.CreateSQLIndex(ClassInfo(), {f->Name()}, unique);
  }
}

// Without a REST instance there is neither a clock nor a session, so the record is left as it is.
void TSQLRecord::ComputeFieldsBeforeWrite(ISQLRestRecordAccess* aRest, TSQLEvent aOccasion) {
  if (!aRest) return;
  const TSQLRecordProperties& props = RecordProps();
  bool adding = aOccasion == seAdd;
  TSQLFieldBits stamped = props.FieldBits[sftModTime];
  if (adding) stamped = stamped | props.FieldBits[sftCreateTime];
  if (!stamped.IsEmpty()) {
    // The time is read once for all the fields, so on an add the creation and modification times
    // of a row are equal.
    int64_t now = aRest->GetServerTimestamp().Value;
    for (int i = 0; i < props.Fields().Count(); i++)
      if (stamped.Contains(i))
        if (auto* f = props.Fields().Items(i)->As<TSQLPropInfoRTTIInt64>()) f->SetInt64(this, now);
  }
  if (!props.FieldBits[sftSessionUserID].IsEmpty()) {
    TID user = aRest->GetCurrentSessionUserID();
    // User 0 means no session, in which case the stored user is kept rather than overwritten.
    if (user.Value != 0)
      for (int i = 0; i < props.Fields().Count(); i++)
        if (props.FieldBits[sftSessionUserID].Contains(i))
          if (auto* f = props.Fields().Items(i)->As<TSQLPropInfoRTTIInt64>())
            f->SetInt64(this, user);
  }
}

void TSQLRecord::Filter(TSQLFieldBits aFields) {
  const TSQLRecordProperties& props = RecordProps();
  for (int i = 0; i < props.Fields().Count(); i++) {
    if (!aFields.IsEmpty() && !aFields.Contains(i)) continue;
    // This list, indexed like the fields, holds filters and validators together; the casts here
    // and in Validate pick out the kind each one needs.
    const auto& filters = props.Filters[size_t(i)];
    if (filters.empty()) continue;
    const TSQLPropInfo* f = props.Fields().Items(i);
    bool wasString = false;
    RawUTF8 value;
    f->GetValueVar(this, false, value, &wasString);
    RawUTF8 before = value;
    // Filters run in registration order, each working on the result of the one before. The field
    // is written back once, and only if the text changed.
    for (const auto& fv : filters)
      if (auto* filter = dynamic_cast<const TSQLFilter*>(fv.get())) filter->Process(i, value);
    if (value != before) f->SetValueVar(this, value, wasString);
  }
}

// Stops at the first failure, going by field index and then by position in the list. aRest is
// handed to the validators as received, null included.
RawUTF8 TSQLRecord::Validate(ISQLRestRecordAccess* aRest, TSQLFieldBits aFields,
                             int* aInvalidFieldIndex) const {
  const TSQLRecordProperties& props = RecordProps();
  for (int i = 0; i < props.Fields().Count(); i++) {
    if (!aFields.IsEmpty() && !aFields.Contains(i)) continue;
    const auto& validators = props.Filters[size_t(i)];
    if (validators.empty()) continue;
    RawUTF8 value = props.Fields().Items(i)->GetValue(this, false);
    for (const auto& fv : validators) {
      RawUTF8 error;
      bool ok = true;
      // Tested before the plain kind, so a validator that matches both is given the record and the
      // REST instance.
      if (auto* rest = dynamic_cast<const TSQLValidateRest*>(fv.get()))
        ok = rest->Validate(aRest, *this, i, value, error);
      else if (auto* v = dynamic_cast<const TSQLValidate*>(fv.get()))
        ok = v->Process(i, value, error);
      if (!ok) {
        if (aInvalidFieldIndex) *aInvalidFieldIndex = i;
        // An empty result means valid, so a validator that fails without a text must still produce
        // one.
        return error.empty() ? RawUTF8("Invalid value") : error;
      }
    }
  }
  if (aInvalidFieldIndex) *aInvalidFieldIndex = -1;
  return {};
}

bool TSQLRecord::FilterAndValidate(ISQLRestRecordAccess* aRest, RawUTF8& aErrorMessage,
                                   TSQLFieldBits aFields) {
  // Filters first, so that the validators judge the values that would be stored. The filtered
  // values stay in the record even when validation then fails.
  Filter(aFields);
  aErrorMessage = Validate(aRest, aFields);
  return aErrorMessage.empty();
}

}  // namespace kav
