// Rows, unique indexes, searches and writes of TSQLRestStorageInMemory.
#include "storage/TabrixStorageInMemory.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/KavCase.h"
#include "core/KavFormat.h"
#include "core/KavJSONReader.h"
#include "log/KavLog.h"
#include "orm/TabrixRecordProperties.h"
#include "orm/TabrixRestServer.h"

namespace kav {
namespace {

TKavLog* Log() { return TSQLLog::Add(); }

bool IsIDAlias(std::string_view Name) {
  return SameIdentifier(Name, "ID") || SameIdentifier(Name, "RowID");
}

// An empty string counts as blank too, so callers need no separate test for a missing body.
bool IsBlank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The whole text must be one decimal integer: "-12" passes, while "", " 12", "+12" and "12a" fail.
// v may be overwritten even when the result is false ("12a" leaves 12 in it), so use it only after
// a true result.
bool ParseInt64(std::string_view s, int64_t& v) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Kinds whose values are integers, compared as such.
bool IsOrdinalKind(TSQLFieldType k) {
  return IsIntegerLikeFieldType(k) || k == sftEnumerate || k == sftSet || k == sftRecord ||
         k == sftBoolean;
}

// Tells SetValue whether a search text is to be taken as a string. Date-times are on the string
// side here, not among the ordinals.
bool IsTextKind(TSQLFieldType k) {
  return k == sftAnsiText || k == sftUTF8Text || k == sftUTF8Custom || k == sftDateTime;
}

// A JSON value as sent in a field update: a leading double quote is a JSON
// string (decoded), anything else the text as it is.
bool DecodeUpdateValue(std::string_view Sent, RawUTF8& Value, bool& IsString) {
  // The flag records how the value was sent, not what it holds: 12 and "12" both give the text 12,
  // but IsString is false for the first and true for the second.
  IsString = !Sent.empty() && Sent[0] == '"';
  if (!IsString) {
    Value.assign(Sent);
    return true;
  }
  // ParseJSONValue is given a writable buffer, so it works on a private copy. The text it returns
  // is copied out to Value before that buffer goes.
  RawUTF8 buf(Sent);
  TJSONValue v;
  if (!ParseJSONValue(buf.data(), v) || !v.WasString()) return false;
  // Only white space may follow the closing quote: "a" followed by blanks is accepted, "a",1 is
  // refused as a whole.
  if (v.Next && !IsBlank(std::string_view(v.Next, size_t(buf.data() + buf.size() - v.Next))))
    return false;
  Value.assign(v.Text, v.Len);
  return true;
}

}  // namespace

// Refuses full-text, R-Tree and virtual-table record classes, then prepares the search record and
// the unique indexes before any row is loaded. A descendant of one of those classes is refused as
// well.
TSQLRestStorageInMemory::TSQLRestStorageInMemory(const TClassInfo& aClass, TSQLRestServer* aServer,
                                                 std::string_view aFileName, bool aBinaryFile)
    : TSQLRestStorageRecordBased(aClass, aServer), fFileName(aFileName), fBinaryFile(aBinaryFile) {
  if (aClass.InheritsFrom(&TSQLRecordFTS3::StaticClassInfo()) ||
      aClass.InheritsFrom(&TSQLRecordRTree::StaticClassInfo()) ||
      aClass.InheritsFrom(&TSQLRecordVirtualTableAutoID::StaticClassInfo()) ||
      aClass.InheritsFrom(&TSQLRecordVirtualTableForcedID::StaticClassInfo()))
    throw EModelException(
        FormatUTF8("%.Create: % virtual table can't be static", {ClassName(), aClass.Name}));
  // One scratch record serves the searches and the unique checks of single-field updates. Its
  // content holds only until the next of them, so fill it immediately before comparing.
  fSearchRec = TSQLRecord::CreateInstanceOf(aClass);
  const TSQLPropInfoList& fields = fStoredClassRecordProps->Fields();
  for (int i = 0; i < fields.Count(); i++)
    if (fIsUnique.Contains(i)) {
      // The two vectors run in parallel: position n of fUniqueFieldIndex is the field number,
      // counted from 0, of the index at position n of fUniqueFields.
      fUniqueFields.push_back(std::make_unique<TInMemoryUniqueIndex>(*fields.Items(i), fValue));
      fUniqueFieldIndex.push_back(i);
    }
  ReloadFromFile();
}

TSQLRestStorageInMemory::~TSQLRestStorageInMemory() = default;

// Gives the numbering that FindWhereEqual and FindMax take: 0 for the ID under either alias, field
// index plus 1 for a field, -1 for an unknown name. The third field of the record is therefore 3,
// though its index in Fields() is 2.
int TSQLRestStorageInMemory::FieldNumber(std::string_view Name) const {
  if (IsIDAlias(Name)) return 0;
  int i = fStoredClassRecordProps->Fields().IndexByName(Name);
  return i < 0 ? -1 : i + 1;
}

// Takes the index in Fields(), counted from 0, not the number FieldNumber returns. The result is
// null when the field is not unique, and callers use that to choose a scan or to skip index
// upkeep.
TInMemoryUniqueIndex* TSQLRestStorageInMemory::UniqueIndex(int FieldIndex) {
  for (size_t i = 0; i < fUniqueFieldIndex.size(); i++)
    if (fUniqueFieldIndex[i] == FieldIndex) return fUniqueFields[i].get();
  return nullptr;
}

// Needed whenever existing rows change position, because the indexes answer with row numbers. A
// row appended at the end or replaced in place is reported to them one by one instead.
void TSQLRestStorageInMemory::InvalidateUniqueIndexes() {
  for (auto& u : fUniqueFields) u->Invalidate();
}

// Except is the row allowed to hold the same values, which is the row being updated, or -1 for a
// new record. The result is a position in fUniqueFields, not a field index, and -1 means no clash.
int TSQLRestStorageInMemory::DuplicatedUniqueField(const TSQLRecord& Rec, int Except) {
  for (size_t i = 0; i < fUniqueFields.size(); i++)
    if (fUniqueFields[i]->Find(Rec, Except) >= 0) return int(i);
  return -1;
}

// --- look-ups ------------------------------------------------------------------------

int TSQLRestStorageInMemory::Count() {
  TStorageLockScope lock(*this, false);
  return int(fValue.size());
}

// The reference points to the stored record itself and outlives the lock taken here. It ends when
// that row is deleted or when an update puts a new record in its place.
TSQLRecord& TSQLRestStorageInMemory::Items(int Index) {
  TStorageLockScope lock(*this, false);
  if (Index < 0 || size_t(Index) >= fValue.size())
    throw EORMException(FormatUTF8("%.GetItem(%) out of range", {ClassName(), Index}));
  return *fValue[size_t(Index)];
}

// Returns the row number, or -1 for an unknown ID. Inserts and deletes shift rows, so a caller
// that goes on to use the number must hold the lock around both steps, as the engine methods do;
// the lock taken here then nests inside theirs.
int TSQLRestStorageInMemory::IDToIndex(TID ID) {
  TStorageLockScope lock(*this, false);
  // The IDs are searched in their own contiguous array: a search over the
  // records themselves would miss the cache on every step.
  const int64_t id = ID.Value;
  const size_t n = fIDs.size();
  // The span arithmetic below relies on ascending IDs. Eight rows or fewer, or unsorted IDs, go to
  // the plain scan at the end.
  if (fIDSorted && n > 8) {
    const int64_t first = fIDs.front(), last = fIDs.back();
    if (id < first || id > last) return -1;
    // Without a gap every ID of the span is at id - first: no search at all.
    if (uint64_t(last - first) == n - 1) return int(id - first);
    // IDs strictly increase, so the row of an ID is at most id - first rows
    // after the first and at most last - id rows before the last: few gaps
    // leave a short range to search.
    const size_t high = size_t(std::min<uint64_t>(uint64_t(id - first), n - 1));
    // Take the nine IDs 1 to 4 and 6 to 10, and look for 7: high is 7 - 1 = 6, fromEnd is 10 - 7 =
    // 3, so low is 8 - 3 = 5. Only rows 5 and 6 are searched, and 7 is at row 5. The limits at n -
    // 1 keep wide gaps from leading outside the array.
    const size_t fromEnd = size_t(std::min<uint64_t>(uint64_t(last - id), n - 1));
    const size_t low = n - 1 - fromEnd;
    if (low > high) return -1;
    auto at = std::lower_bound(fIDs.begin() + ptrdiff_t(low), fIDs.begin() + ptrdiff_t(high) + 1, id);
    // A missing ID leaves the iterator at the next greater one, possibly just past the range, so
    // the value has to be compared. Looking for 5 in the same nine IDs stops at 6 and gives -1.
    return at != fIDs.end() && *at == id ? int(at - fIDs.begin()) : -1;
  }
  for (size_t i = 0; i < n; i++)
    if (fIDs[i] == id) return int(i);
  return -1;
}

// Rebuilds the ID array after rows were sorted or compacted. Position i of fIDs must match
// position i of fValue at all times; a plain append or a single erase keeps that by changing both.
void TSQLRestStorageInMemory::SyncIDs() {
  fIDs.resize(fValue.size());
  for (size_t i = 0; i < fValue.size(); i++) fIDs[i] = fValue[i]->ID().Value;
}

int TSQLRestStorageInMemory::FindWhereEqual(int WhereField, std::string_view WhereValue,
                                            const TFindWhereEqualEvent& OnFind, int FoundLimit,
                                            int FoundOffset) {
  TStorageLockScope lock(*this, false);
  return FindWhereEqualLocked(WhereField, WhereValue, OnFind, FoundLimit, FoundOffset);
}

int TSQLRestStorageInMemory::FindWhereEqual(std::string_view WhereFieldName,
                                            std::string_view WhereValue,
                                            const TFindWhereEqualEvent& OnFind, int FoundLimit,
                                            int FoundOffset) {
  int field = FieldNumber(WhereFieldName);
  if (field < 0) return 0;
  return FindWhereEqual(field, WhereValue, OnFind, FoundLimit, FoundOffset);
}

// The caller must hold the lock. The ID and unique fields are answered by a look-up, other fields
// by a scan in row order. The result counts the rows reported after the offset, and a limit of 0
// or less means no limit.
int TSQLRestStorageInMemory::FindWhereEqualLocked(int WhereField, std::string_view WhereValue,
                                                  const TFindWhereEqualEvent& OnFind,
                                                  int FoundLimit, int FoundOffset) {
  if (fValue.empty()) return 0;
  if (WhereField == 0) {
    int64_t id;
    // At most one row can have the ID, so skipping even one leaves nothing to report.
    if (FoundOffset >= 1 || !ParseInt64(WhereValue, id) || id <= 0) return 0;
    int i = IDToIndex(TID(id));
    if (i < 0) return 0;
    if (OnFind) OnFind(*fValue[size_t(i)], i);
    return 1;
  }
  const TSQLPropInfoList& fields = fStoredClassRecordProps->Fields();
  // Field numbers start at 1 here, so a number equal to Count() is the last field and still valid.
  if (WhereField < 0 || WhereField > fields.Count()) return 0;
  const int fieldIndex = WhereField - 1;
  const TSQLPropInfo* field = fields.Items(fieldIndex);
  const TSQLFieldType kind = field->SQLFieldType();
  if (kind == sftUnknown || kind == sftMany) return 0;
  if (IsOrdinalKind(kind)) {
    int64_t v;
    // The parsed number is only a test. Text such as "12a" finds nothing, rather than matching
    // whatever SetValue would make of it.
    if (!ParseInt64(WhereValue, v)) return 0;
  }
  // The value is converted once, then compared field to field.
  field->SetValue(fSearchRec.get(), WhereValue, IsTextKind(kind));
  // A unique value has at most one row, so the index answers at once and the limit has no effect.
  // With an offset, the scan below does the skipping.
  if (FoundOffset < 1)
    if (TInMemoryUniqueIndex* unique = UniqueIndex(fieldIndex)) {
      int i = unique->Find(*fSearchRec);
      if (i < 0) return 0;
      if (OnFind) OnFind(*fValue[size_t(i)], i);
      return 1;
    }
  int found = 0;
  for (size_t i = 0; i < fValue.size(); i++) {
    if (field->CompareValue(fValue[i].get(), fSearchRec.get(), true) != 0) continue;
    // Rows passed over by the offset count neither as found nor towards the limit: with matches at
    // rows 2, 5 and 8, offset 1 and limit 1 report row 5 alone.
    if (FoundOffset > 0) {
      FoundOffset--;
      continue;
    }
    if (OnFind) OnFind(*fValue[i], int(i));
    found++;
    if (FoundLimit > 0 && found >= FoundLimit) break;
  }
  return found;
}

// Max is set only when the result is true. An empty table, an unknown field and a kind that is not
// ordinal all give false.
bool TSQLRestStorageInMemory::FindMax(int WhereField, int64_t& Max) {
  TStorageLockScope lock(*this, false);
  if (fValue.empty()) return false;
  if (WhereField == 0) {
    // Rows are kept in ID order, so the last one has the greatest ID.
    Max = fValue.back()->ID().Value;
    return true;
  }
  const TSQLPropInfoList& fields = fStoredClassRecordProps->Fields();
  if (WhereField < 0 || WhereField > fields.Count()) return false;
  const TSQLPropInfo* field = fields.Items(WhereField - 1);
  if (!IsOrdinalKind(field->SQLFieldType())) return false;
  // The best row is found with the field's own comparison, and only its value is then turned into
  // a number through its text form.
  TSQLRecord* best = fValue[0].get();
  for (auto& r : fValue)
    if (field->CompareValue(r.get(), best, false) > 0) best = r.get();
  int64_t v = 0;
  if (!ParseInt64(field->GetValue(best, false), v)) return false;
  Max = v;
  return true;
}

// WillModifyContent chooses the lock mode, which is held for the whole loop. The callback receives
// the stored records themselves, not copies.
void TSQLRestStorageInMemory::ForEach(bool WillModifyContent, const TFindWhereEqualEvent& OnEach) {
  TStorageLockScope lock(*this, WillModifyContent);
  for (size_t i = 0; i < fValue.size(); i++) OnEach(*fValue[i], int(i));
}

// The copy is made while the lock is held and belongs to the caller, so later writes to the table
// don't affect it. Null means no match.
std::unique_ptr<TSQLRecord> TSQLRestStorageInMemory::SearchCopy(std::string_view FieldName,
                                                                std::string_view Value) {
  TStorageLockScope lock(*this, false);
  TSQLRecord* r = SearchInstance(FieldName, Value);
  return r ? r->CreateCopy() : nullptr;
}

// The pointer is still owned by the storage. UpdateOne and EngineModify replace the record object
// and deletion destroys it, so hold the lock for as long as the pointer is used.
TSQLRecord* TSQLRestStorageInMemory::SearchInstance(std::string_view FieldName,
                                                    std::string_view Value) {
  TStorageLockScope lock(*this, false);
  int i = SearchIndex(FieldName, Value);
  return i < 0 ? nullptr : fValue[size_t(i)].get();
}

int TSQLRestStorageInMemory::SearchIndex(std::string_view FieldName, std::string_view Value) {
  int result = -1;
  // The limit of 1 stops at the first match in row order. The callback then runs at most once, and
  // -1 stays when it doesn't run.
  FindWhereEqual(FieldName, Value, [&](TSQLRecord&, int Index) { result = Index; }, 1);
  return result;
}

int TSQLRestStorageInMemory::SearchCount(std::string_view FieldName, std::string_view Value) {
  return FindWhereEqual(FieldName, Value, nullptr);
}

int TSQLRestStorageInMemory::SearchEvent(std::string_view FieldName, std::string_view Value,
                                         const TFindWhereEqualEvent& OnFind) {
  return FindWhereEqual(FieldName, Value, OnFind);
}

// Earlier content of ResultID is dropped even when nothing is found. The IDs come in row order.
bool TSQLRestStorageInMemory::SearchField(std::string_view FieldName, std::string_view FieldValue,
                                          std::vector<TID>& ResultID) {
  ResultID.clear();
  FindWhereEqual(FieldName, FieldValue,
                 [&](TSQLRecord& Rec, int) { ResultID.push_back(Rec.ID()); });
  return !ResultID.empty();
}

int64_t TSQLRestStorageInMemory::TableRowCount(int TableIndex) {
  if (!IsStoredTable(TableIndex)) return 0;
  return Count();
}

bool TSQLRestStorageInMemory::TableHasRows(int TableIndex) {
  return IsStoredTable(TableIndex) && Count() > 0;
}

// Takes no snapshot: writes go straight to the rows, and Commit is the step that concerns the
// file.
bool TSQLRestStorageInMemory::TransactionBegin(int TableIndex, uint32_t SessionID) {
  (void)SessionID;
  return IsStoredTable(TableIndex);
}

void TSQLRestStorageInMemory::Commit(uint32_t SessionID, bool RaiseException) {
  (void)SessionID;
  // The order of the tests matters: with fCommitShouldNotUpdateFile set, no write is attempted. A
  // failed write raises only when the caller asked for it, otherwise it passes in silence.
  if (fCommitShouldNotUpdateFile || UpdateFile() || !RaiseException) return;
  throw EORMException(FormatUTF8("%.Commit: % could not be written", {ClassName(), fFileName}));
}

void TSQLRestStorageInMemory::RollBack(uint32_t SessionID) { (void)SessionID; }

// --- record level -----------------------------------------------------------------------

TID TSQLRestStorageInMemory::AddOne(std::unique_ptr<TSQLRecord> Rec, bool ForceID,
                                    std::string_view SentData) {
  // The class must be exactly the stored one; a descendant is refused. The storage takes ownership
  // of the record, so a refused one is destroyed on return.
  if (!Rec || &Rec->ClassInfo() != fStoredClass) return TID(0);
  TStorageLockScope lock(*this, true, "AddOne");
  // New IDs follow the last row, not a counter: with IDs 3 and 7 the next is 8, but once 7 is
  // deleted it is 4.
  const int64_t last = fIDs.empty() ? 0 : fIDs.back();
  bool resort = false;
  if (ForceID) {
    const int64_t id = Rec->ID().Value;
    if (id <= 0)
      throw EORMException(FormatUTF8("%.AddOne(%.ForceID=0)", {ClassName(), Rec->ClassName()}));
    // An ID not above the last one can't simply be appended. Unique values are tested before the
    // ID, so a record that clashes on both gives 0 rather than the exception.
    if (id <= last) {
      int dup = DuplicatedUniqueField(*Rec, -1);
      if (dup >= 0) {
        const TSQLPropInfo& f = fUniqueFields[size_t(dup)]->Field();
        Log()->Log(sllDebug, "%.AddOne: Duplicated field \"%\" value for % and %", ClassName(),
                   f.Name(), Rec->ClassName(), f.GetValue(Rec.get(), false));
        return TID(0);
      }
      // With IDs 3 and 7, adding 5 moves 7 from row 1 to row 2, so the row numbers held by the
      // indexes no longer fit.
      InvalidateUniqueIndexes();
      Log()->Log(sllDebug, "%.AddOne(%.ForceID=%<=lastID=%) -> UniqueFields[].Invalidate",
                 ClassName(), Rec->ClassName(), id, last);
      if (IDToIndex(TID(id)) >= 0)
        throw EORMException(FormatUTF8("%.AddOne(%.ForceID=%) already existing",
                                       {ClassName(), Rec->ClassName(), id}));
      resort = true;
    }
  } else {
    // The greatest 64-bit ID is in use, and adding 1 would overflow.
    if (last == std::numeric_limits<int64_t>::max()) return TID(0);
    Rec->SetID(TID(last + 1));
  }
  if (!resort) {
    int dup = DuplicatedUniqueField(*Rec, -1);
    if (dup >= 0) {
      const TSQLPropInfo& f = fUniqueFields[size_t(dup)]->Field();
      Log()->Log(sllDebug, "%.AddOne: Duplicated field \"%\" value for %", ClassName(), f.Name(),
                 f.GetValue(Rec.get(), false));
      return TID(0);
    }
  }
  const TID id = Rec->ID();
  fValue.push_back(std::move(Rec));
  // The record was first appended, giving 3, 7, 5, and sorting makes it 3, 5, 7. The binary search
  // in IDToIndex and the ID case of FindMax need this order.
  if (resort) {
    std::sort(fValue.begin(), fValue.end(),
              [](const auto& a, const auto& b) { return a->ID().Value < b->ID().Value; });
    SyncIDs();
  } else {
    fIDs.push_back(id.Value);
    for (auto& u : fUniqueFields) u->Added(int(fValue.size()) - 1);
  }
  SetModified(true);
  // Sent last, when the rows and fIDs already include the new record.
  NotifyUpdateEvent(seAdd, id, SentData);
  return id;
}

// Builds a record from the sent fields and leaves storing to AddOne. A blank body adds a record
// with its default values, a body that can't be read adds nothing, and 0 stands for any add that
// AddOne refuses.
TID TSQLRestStorageRecordBased::EngineAdd(int TableIndex, std::string_view SentData) {
  if (!IsStoredTable(TableIndex)) return TID(0);
  std::unique_ptr<TSQLRecord> rec = TSQLRecord::CreateInstanceOf(*fStoredClass);
  if (!IsBlank(SentData) && !FillRecordFromFields(*rec, SentData)) return TID(0);
  // Only a positive ID in the body is kept. Zero or a negative one is reset, and AddOne then
  // assigns the next ID.
  const bool forceID = rec->ID().Value > 0;
  if (!forceID) rec->SetID(TID(0));
  try {
    return AddOne(std::move(rec), forceID, SentData);
  } catch (const EORMException& e) {
    // An ID the table already holds is a failed add for the caller, not
    // an internal error.
    Log()->Log(sllDebug, "%", e.Message());
    return TID(0);
  }
}

std::unique_ptr<TSQLRecord> TSQLRestStorageInMemory::GetOne(TID ID) {
  TStorageLockScope lock(*this, false);
  int i = IDToIndex(ID);
  return i < 0 ? nullptr : fValue[size_t(i)]->CreateCopy();
}

bool TSQLRestStorageInMemory::UpdateOne(const TSQLRecord& Rec, std::string_view SentData) {
  if (&Rec.ClassInfo() != fStoredClass || Rec.ID().Value <= 0) return false;
  TStorageLockScope lock(*this, true, "UpdateOne");
  int i = IDToIndex(Rec.ID());
  if (i < 0 || !RecordCanBeUpdated(fStoredClassTableIndex, Rec.ID(), seUpdate)) return false;
  // Row i is left out of the test, otherwise a record that keeps its own unique value would clash
  // with itself.
  if (DuplicatedUniqueField(Rec, i) >= 0) return false;
  // Removing runs while the row still holds its old values and Inserting once it has the new ones.
  // The row number stays the same, so the other rows' entries need no change.
  for (auto& u : fUniqueFields) u->Removing(i);
  fValue[size_t(i)] = Rec.CreateCopy();
  for (auto& u : fUniqueFields) u->Inserting(i);
  SetModified(true);
  NotifyUpdateEvent(seUpdate, Rec.ID(), SentData);
  return true;
}

// Values must hold one entry for each simple field, in the order of SimpleFields. They are set on
// a copy, so a value that can't be converted leaves the stored record untouched.
bool TSQLRestStorageInMemory::UpdateOne(TID ID, const std::vector<TSQLVar>& Values) {
  if (ID.Value <= 0) return false;
  TStorageLockScope lock(*this, true, "UpdateOne");
  int i = IDToIndex(ID);
  if (i < 0) return false;
  const std::vector<TSQLPropInfo*>& simple = fStoredClassRecordProps->SimpleFields;
  if (Values.size() != simple.size()) return false;
  std::unique_ptr<TSQLRecord> copy = fValue[size_t(i)]->CreateCopy();
  for (size_t f = 0; f < simple.size(); f++)
    if (!simple[f]->SetFieldSQLVar(copy.get(), Values[f])) return false;
  if (!UpdateOne(*copy, {})) return false;
  if (UpdateEventNeeded())
    NotifyUpdateEvent(seUpdate, ID, copy->GetJSONValues(true, false, soUpdate));
  return true;
}

// --- engine operations ------------------------------------------------------------------

bool TSQLRestStorageInMemory::EngineExec(std::string_view SQL) {
  (void)SQL;
  return false;
}

RawUTF8 TSQLRestStorageInMemory::EngineFetch(int TableIndex, TID ID) {
  if (!IsStoredTable(TableIndex) || ID.Value <= 0) return {};
  TStorageLockScope lock(*this, false);
  int i = IDToIndex(ID);
  if (i < 0) return {};
  return fValue[size_t(i)]->GetJSONValues(true, true, soSelect);
}

bool TSQLRestStorageInMemory::EngineModify(int TableIndex, TID ID, std::string_view SentData) {
  if (!IsStoredTable(TableIndex) || ID.Value <= 0) return false;
  TStorageLockScope lock(*this, true, "EngineModify");
  int i = IDToIndex(ID);
  if (i < 0 || !RecordCanBeUpdated(TableIndex, ID, seUpdate)) return false;
  // An empty update succeeds without marking the table modified or raising an event, but only for
  // a row that exists and may be updated.
  if (IsBlank(SentData)) return true;
  // The update is applied to a copy: a malformed body or a value another
  // row holds in a unique field leaves the stored record as it was.
  std::unique_ptr<TSQLRecord> copy = fValue[size_t(i)]->CreateCopy();
  if (!FillRecordFromFields(*copy, SentData)) return false;
  // The body may carry an ID of its own. Putting the row's ID back keeps fIDs and the row order
  // valid.
  copy->SetID(ID);
  if (DuplicatedUniqueField(*copy, i) >= 0) return false;
  for (auto& u : fUniqueFields) u->Removing(i);
  fValue[size_t(i)] = std::move(copy);
  for (auto& u : fUniqueFields) u->Inserting(i);
  SetModified(true);
  NotifyUpdateEvent(seUpdate, ID, SentData);
  return true;
}

// Accepts any index, including the -1 that IDToIndex gives for an unknown ID, and then returns
// false. EngineDelete relies on this.
bool TSQLRestStorageInMemory::DeleteOne(int Index) {
  TStorageLockScope lock(*this, true, "DeleteOne");
  if (Index < 0 || size_t(Index) >= fValue.size()) return false;
  InvalidateUniqueIndexes();
  // Sent before the erase, while the record and its ID are still there.
  NotifyUpdateEvent(seDelete, fValue[size_t(Index)]->ID(), {});
  fValue.erase(fValue.begin() + Index);
  fIDs.erase(fIDs.begin() + Index);
  SetModified(true);
  return true;
}

bool TSQLRestStorageInMemory::EngineDelete(int TableIndex, TID ID) {
  if (!IsStoredTable(TableIndex) || ID.Value == 0) return false;
  TStorageLockScope lock(*this, true, "EngineDelete");
  return DeleteOne(IDToIndex(ID));
}

bool TSQLRestStorageInMemory::EngineDeleteMany(int TableIndex, std::string_view SQLWhere,
                                               const std::vector<TID>& IDs) {
  (void)SQLWhere;
  if (!IsStoredTable(TableIndex) || IDs.empty()) return false;
  TStorageLockScope lock(*this, true, "EngineDeleteMany");
  std::vector<char> remove(fValue.size(), 0);
  // Rows are only marked in this loop, so one unknown ID can end the call with nothing changed. An
  // ID listed twice marks the same row again.
  for (TID id : IDs) {
    int i = IDToIndex(id);
    if (i < 0) return false;  // all or nothing
    remove[size_t(i)] = 1;
  }
  InvalidateUniqueIndexes();
  for (TID id : IDs) NotifyUpdateEvent(seDelete, id, {});
  // One pass keeps the survivors in ID order, whatever the order of IDs.
  size_t kept = 0;
  // With IDs 2, 5 and 9 and 5 marked, 9 moves to row 1 and the resize drops the tail. Before the
  // first marked row each pointer is moved onto itself, which a unique_ptr allows.
  for (size_t i = 0; i < fValue.size(); i++)
    if (!remove[i]) fValue[kept++] = std::move(fValue[i]);
  fValue.resize(kept);
  SyncIDs();
  SetModified(true);
  return true;
}

// A true result with empty BlobData means the row exists and its blob is empty. False means that
// the table, field or row was not found.
bool TSQLRestStorageInMemory::EngineFetchBlob(int TableIndex, TID ID, std::string_view BlobField,
                                              RawByteString& BlobData) {
  BlobData.clear();
  if (!IsStoredTable(TableIndex)) return false;
  const TSQLPropInfo* field = fStoredClassRecordProps->BlobFieldPropFromRawUTF8(BlobField);
  if (!field || field->SQLFieldType() != sftBlob) return false;
  TStorageLockScope lock(*this, false);
  int i = IDToIndex(ID);
  if (i < 0) return false;
  TSQLVar v;
  RawByteString temp;
  field->GetFieldSQLVar(fValue[size_t(i)].get(), v, temp);
  // VBlob is a bare pointer, so the bytes are copied before the lock and temp go.
  if (v.VType == ftBlob && v.VBlob) BlobData.assign(static_cast<const char*>(v.VBlob), v.VBlobLen);
  return true;
}

bool TSQLRestStorageInMemory::EngineStoreBlob(int TableIndex, TID ID, std::string_view BlobField,
                                              std::string_view BlobData) {
  if (!IsStoredTable(TableIndex)) return false;
  const TSQLPropInfo* field = fStoredClassRecordProps->BlobFieldPropFromRawUTF8(BlobField);
  if (!field || field->SQLFieldType() != sftBlob) return false;
  TStorageLockScope lock(*this, true, "EngineStoreBlob");
  int i = IDToIndex(ID);
  if (i < 0 || !RecordCanBeUpdated(TableIndex, ID, seUpdateBlob)) return false;
  TSQLVar v;
  v.VType = ftBlob;
  // The variable only borrows the caller's bytes, which must stay valid until SetFieldSQLVar
  // returns.
  v.VBlob = BlobData.data();
  v.VBlobLen = uint32_t(BlobData.size());
  if (!field->SetFieldSQLVar(fValue[size_t(i)].get(), v)) return false;
  TSQLFieldBits bits;
  fStoredClassRecordProps->FieldBitsFromBlobField(BlobField, bits);
  SetModified(true);
  // The event carries no JSON text; the field bits tell which blob changed.
  NotifyUpdateEvent(seUpdateBlob, ID, {}, &bits);
  return true;
}

// Works in two phases: it finds and checks all the matching rows, then writes. A refusal at any
// check leaves every row as it was, and no match at all also gives false.
bool TSQLRestStorageInMemory::EngineUpdateField(int TableIndex, std::string_view SetFieldName,
                                                std::string_view SetValue,
                                                std::string_view WhereFieldName,
                                                std::string_view WhereValue) {
  if (!IsStoredTable(TableIndex)) return false;
  const TSQLPropInfoList& fields = fStoredClassRecordProps->Fields();
  const int setIndex = fields.IndexByName(SetFieldName);
  // The condition may name the ID, since FieldNumber knows its aliases; the field to set is looked
  // up among the record's fields only.
  const int whereField = FieldNumber(WhereFieldName);
  if (setIndex < 0 || whereField < 0) return false;
  const TSQLPropInfo* setField = fields.Items(setIndex);
  RawUTF8 setValue, whereValue;
  bool setIsString, whereIsString;
  if (!DecodeUpdateValue(SetValue, setValue, setIsString) ||
      !DecodeUpdateValue(WhereValue, whereValue, whereIsString))
    return false;
  TStorageLockScope lock(*this, true, "EngineUpdateField");
  // Row numbers are gathered before any write, because the field being set may also be the one
  // searched, and writing during the scan would change what matches.
  std::vector<int> matches;
  FindWhereEqualLocked(whereField, whereValue,
                       [&](TSQLRecord&, int Index) { matches.push_back(Index); }, 0, 0);
  if (matches.empty()) return false;
  for (int i : matches)
    if (!RecordCanBeUpdated(TableIndex, fValue[size_t(i)]->ID(), seUpdate)) return false;
  TInMemoryUniqueIndex* unique = UniqueIndex(setIndex);
  if (unique) {
    // Writing one value to several rows would itself break uniqueness, so more than one match is
    // refused before the value is looked up.
    if (matches.size() > 1) return false;
    setField->SetValue(fSearchRec.get(), setValue, setIsString);
    if (unique->Find(*fSearchRec, matches[0]) >= 0) return false;
  }
  RawUTF8 eventData;
  if (UpdateEventNeeded()) {
    eventData = "{\"";
    eventData += setField->Name();
    eventData += "\":";
    // The value goes in as it was sent, quotes included, so "abc" sent for a field Name gives
    // {"Name":"abc"}.
    eventData += SetValue;
    eventData += '}';
  }
  for (int i : matches) {
    if (unique) unique->Removing(i);
    setField->SetValue(fValue[size_t(i)].get(), setValue, setIsString);
    if (unique) unique->Inserting(i);
  }
  SetModified(true);
  // Events start after the last row is written, so the first one already finds the whole update in
  // place.
  for (int i : matches) NotifyUpdateEvent(seUpdate, fValue[size_t(i)]->ID(), eventData);
  return true;
}

bool TSQLRestStorageInMemory::EngineUpdateFieldIncrement(int TableIndex, TID ID,
                                                         std::string_view FieldName,
                                                         int64_t Increment) {
  if (!IsStoredTable(TableIndex) || ID.Value <= 0) return false;
  const TSQLPropInfoList& fields = fStoredClassRecordProps->Fields();
  const int index = fields.IndexByName(FieldName);
  if (index < 0) return false;
  const TSQLPropInfo* field = fields.Items(index);
  TStorageLockScope lock(*this, true, "EngineUpdateFieldIncrement");
  int i = IDToIndex(ID);
  if (i < 0 || !RecordCanBeUpdated(TableIndex, ID, seUpdate)) return false;
  bool wasString = false;
  RawUTF8 text = field->GetValue(fValue[size_t(i)].get(), false, &wasString);
  int64_t value;
  // The field must read as a whole integer and not as a string, whatever its declared kind.
  if (wasString || !ParseInt64(text, value)) return false;
  int64_t result;
  // A sum outside the 64-bit range is refused instead of wrapping: the greatest value plus 1
  // returns false and the row keeps its value.
  if (__builtin_add_overflow(value, Increment, &result)) return false;
  RawUTF8 newText = std::to_string(result);
  TInMemoryUniqueIndex* unique = UniqueIndex(index);
  if (unique) {
    // The new value is tried in the search record first, so a clash with another row is found
    // before the stored record or the index changes.
    field->SetValue(fSearchRec.get(), newText, false);
    if (unique->Find(*fSearchRec, i) >= 0) return false;
    unique->Removing(i);
  }
  field->SetValue(fValue[size_t(i)].get(), newText, false);
  if (unique) unique->Inserting(i);
  SetModified(true);
  return true;
}

}  // namespace kav
