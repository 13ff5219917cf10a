// The ORM side of the REST server base: write hooks and events, the
// session-owned transaction bookkeeping, deletes by WHERE and the coherency of
// references after a delete, row locks, result tables and the dispatch of
// SELECT statements to the storage of their table.
#include <algorithm>

#include "core/KavCase.h"
#include "core/KavFormat.h"
#include "orm/TabrixModel.h"
#include "orm/TabrixRestServer.h"
#include "orm/TabrixRestText.h"
#include "orm/TabrixTable.h"

namespace kav {

namespace {

// Only ASCII counts as a word here. Each byte of a multi-byte UTF-8 character ends a word, as a
// blank or a bracket does.
bool IsWordChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The storage answering for a table: its static storage, or its virtual-table
// storage when those are reached directly.
TSQLRest* StorageFor(const TSQLRestServer& Server, int TableIndex) {
  // A null result is the normal answer for a table without storage of its own. Callers then turn
  // to the main engine.
  if (TSQLRest* s = Server.GetStaticStorage(TableIndex)) return s;
  return Server.StaticVirtualTableDirect() ? Server.GetVirtualStorage(TableIndex) : nullptr;
}

const TSQLModel* FullModel(const ISQLRestServerModel& Model) {
  // Gives null when the model is some other ISQLRestServerModel. Delete() then refuses, and
  // AfterDeleteForceCoherency() has nothing to do.
  return dynamic_cast<const TSQLModel*>(&Model);
}

}  // namespace

namespace restdetail {

std::string_view SQLSelectFirstTableName(std::string_view SQL) {
  // The first FROM that stands as a word, outside quoted text.
  const size_t n = SQL.size();
  // Holds the quote character that opened the current quoted text, or 0 outside quotes. A doubled
  // quote as in 'it''s' closes and reopens at once, so the scan stays in step.
  char quote = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = SQL[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      continue;
    }
    // The characters on both sides are tested so that names such as ValidFrom or FromDate don't
    // match. In "SELECT a FROM People" the match is at 9, b becomes 14 and e 20, which gives
    // "People".
    if (i + 4 <= n && (i == 0 || !IsWordChar(SQL[i - 1])) &&
        SameIdentifier(SQL.substr(i, 4), "FROM") && (i + 4 == n || !IsWordChar(SQL[i + 4]))) {
      size_t b = i + 4;
      while (b < n && uint8_t(SQL[b]) <= ' ') ++b;
      size_t e = b;
      while (e < n && IsWordChar(SQL[e])) ++e;
      // The result is a view into SQL and lives no longer than the caller's text. It is empty when
      // no word character follows the blanks after FROM, as with an opening bracket.
      return SQL.substr(b, e - b);
    }
  }
  return {};
}

}  // namespace restdetail

// ---------------------------------------------------------------------------
// Transactions

bool TSQLRestServer::TransactionBegin(int TableIndex, uint32_t SessionID) {
  // Session 0 is the mark for "no transaction", so a caller without a session is booked as session
  // 1. Commit() and RollBack() map it the same way, or the owner would not be recognised.
  if (SessionID == 0) SessionID = 1;
  std::lock_guard lock(fTransactionLock);
  // One transaction at a time for the whole server. Even the session that owns the current one
  // gets false for a second begin.
  if (TransactionActiveSession() != 0) return false;
  SetTransactionTableIndex(TableIndex);
  SetTransactionActiveSession(SessionID);
  return true;
}

void TSQLRestServer::Commit(uint32_t SessionID, bool RaiseException) {
  (void)RaiseException;
  if (SessionID == 0) SessionID = 1;
  std::lock_guard lock(fTransactionLock);
  // A call from a session that doesn't own the transaction returns silently and leaves the owner's
  // state alone.
  if (TransactionActiveSession() != SessionID) return;
  // The table index and the owner change together under the lock. -1 stands for no table.
  SetTransactionTableIndex(-1);
  SetTransactionActiveSession(0);
}

void TSQLRestServer::RollBack(uint32_t SessionID) {
  if (SessionID == 0) SessionID = 1;
  std::lock_guard lock(fTransactionLock);
  // The same ownership test as in Commit(). This method only gives up the ownership and touches no
  // rows itself.
  if (TransactionActiveSession() != SessionID) return;
  SetTransactionTableIndex(-1);
  SetTransactionActiveSession(0);
}

// ---------------------------------------------------------------------------
// Write hooks and events

bool TSQLRestServer::RecordCanBeUpdated(int TableIndex, TID ID, TSQLEvent Action,
                                        RawUTF8* ErrorMsg) {
  (void)TableIndex;
  (void)ID;
  (void)Action;
  (void)ErrorMsg;
  // Accepts every write. Delete() asks this for each row before removing the first, so a single
  // false cancels the whole delete.
  return true;
}

void TSQLRestServer::SetOnUpdateEvent(TOnUpdateEvent aEvent) {
  Configure("OnUpdateEvent", fOnUpdateEvent, std::move(aEvent));
}

void TSQLRestServer::SetOnBlobUpdateEvent(TOnBlobUpdateEvent aEvent) {
  Configure("OnBlobUpdateEvent", fOnBlobUpdateEvent, std::move(aEvent));
}

void TSQLRestServer::SetURIPagingParameters(TSQLRestServerURIPagingParameters aParameters) {
  Configure("URIPagingParameters", fURIPagingParameters, std::move(aParameters));
}

bool TSQLRestServer::InternalUpdateEvent(TSQLEvent Event, int TableIndex, TID ID,
                                         std::string_view SentData,
                                         const TSQLFieldBits* BlobFields) {
  // True means that nothing objects to the write, so an unusable ID or table index gives true, as
  // a missing handler does. The range test must come before TableClass() is asked.
  if (int64_t(ID) <= 0 || TableIndex < 0 || TableIndex >= fModel->TablesCount()) return true;
  const TClassInfo* table = fModel->TableClass(TableIndex);
  // A non-null BlobFields selects the blob handler. That handler gets the set of fields in place
  // of SentData, and is told seUpdate whatever Event says.
  if (BlobFields) {
    if (!fOnBlobUpdateEvent) return true;
    return fOnBlobUpdateEvent(*this, seUpdate, table, ID, *BlobFields);
  }
  if (!fOnUpdateEvent) return true;
  return fOnUpdateEvent(*this, Event, table, ID, SentData);
}

bool TSQLRestServer::InternalUpdateEventNeeded(int TableIndex) const {
  (void)TableIndex;
  // Gives the same answer for every table and looks only at the general handler. A blob handler
  // alone doesn't count.
  return bool(fOnUpdateEvent);
}

// ---------------------------------------------------------------------------
// Deletes and the coherency of references

bool TSQLRestServer::Delete(int TableIndex, std::string_view SQLWhere) {
  const TSQLModel* model = FullModel(*fModel);
  if (!model || TableIndex < 0 || TableIndex >= fModel->TablesCount()) return false;
  // The IDs are read before anything is removed, because the hook, the cache and the reference
  // handling below all work row by row, and the WHERE text finds nothing once the rows are gone.
  const RawUTF8 sql =
      model->SQLFromSelectWhere({fModel->TableClass(TableIndex)}, "RowID", restdetail::TrimBlanks(SQLWhere));
  TSQLRest* storage = StorageFor(*this, TableIndex);
  const RawUTF8 json = storage ? storage->EngineSelect(sql, false) : MainEngineSelect(sql, false, nullptr);
  if (json.empty()) return false;
  TSQLTableJSON rows(sql, json);
  std::vector<TID> ids;
  ids.reserve(size_t(rows.RowCount()));
  // RowID is the one column selected, so column 0 is the fallback when no ID field is recognised.
  // Data rows count from 1.
  const int idField = rows.FieldIndexID() >= 0 ? rows.FieldIndexID() : 0;
  for (int r = 1; r <= rows.RowCount(); ++r) ids.push_back(TID(rows.GetAsInt64(r, idField)));
  // A WHERE that matches no row gives false, just as a failed select does.
  if (ids.empty()) return false;
  for (TID id : ids)
    if (!RecordCanBeUpdated(TableIndex, id, seDelete)) return false;
  // The cache and the references are touched only after the engine has succeeded. A refused delete
  // leaves both as they were.
  if (!EngineDeleteMany(TableIndex, SQLWhere, ids)) return false;
  if (fRecordCache)
    for (TID id : ids) fRecordCache->NotifyDeletion(TableIndex, id);
  // This may come back into Delete() for a cascading reference. The rows are removed first, so
  // references that form a circle don't find them again.
  for (TID id : ids) AfterDeleteForceCoherency(TableIndex, id);
  return true;
}

bool TSQLRestServer::AfterDeleteForceCoherency(int TableIndex, TID ID) {
  const TSQLModel* model = FullModel(*fModel);
  if (!model || int64_t(ID) <= 0) return true;
  for (const TSQLModelRecordReference& ref : model->RecordReferences()) {
    int64_t value = 0;
    switch (ref.FieldType->SQLFieldType()) {
      case sftID:
      case sftTID:
        // A typed reference stores the bare ID, so it matters only when its target is the table of
        // the deleted row.
        if (ref.FieldTableIndex == TableIndex) value = int64_t(ID);
        break;
      // Row 5 of table 3 is stored as 5 * 64 + 3 = 323. The table index has the six low bits, so
      // an index of 64 or more can't be expressed and leaves value at 0.
      case sftRecord:
        // a record reference names any table: ID * 64 + table index
        if (TableIndex < 64) value = (int64_t(ID) << 6) + TableIndex;
        break;
      default:
        break;
    }
    // 0 can't be a real reference, as ID is positive here. It marks a field that can't point to
    // the deleted row.
    if (value == 0) continue;
    const RawUTF8 valueText = std::to_string(value);
    const RawUTF8& field = ref.FieldType->Name();
    const RawUTF8 where = field + "=:(" + valueText + "):";
    // Only tables holding a reference to the row are touched: no row to
    // change is no failure.
    const RawUTF8 sql =
        model->SQLFromSelectWhere({fModel->TableClass(ref.TableIndex)}, "RowID", where + " LIMIT 1");
    TSQLRest* storage = StorageFor(*this, ref.TableIndex);
    const RawUTF8 json =
        storage ? storage->EngineSelect(sql, false) : MainEngineSelect(sql, false, nullptr);
    bool ok = !json.empty();
    // A cascading reference deletes the rows that point here, through the full Delete() with its
    // hooks. Otherwise the field is set to 0 in the rows that hold the value.
    if (ok && TSQLTableJSON(sql, json).RowCount() > 0)
      ok = ref.CascadeDelete ? Delete(ref.TableIndex, where)
                             : EngineUpdateField(ref.TableIndex, field, "0", field, valueText);
    // the rows changed are not known one by one here
    if (ok && fRecordCache) fRecordCache->FlushTable(ref.TableIndex);
    // A failure is logged and the loop goes on, so one table in trouble doesn't keep the others
    // from being handled.
    if (!ok && LogEnabled(rllServer))
      LogLine(rllServer, FormatUTF8("%.AfterDeleteForceCoherency() failed to handle field %.%",
                                     {ClassName(), fModel->TableName(ref.TableIndex), field}));
  }
  return true;
}

// ---------------------------------------------------------------------------
// SELECT statements

RawUTF8 TSQLRestServer::EngineSelect(std::string_view SQL, bool ForceAJAX, int64_t* RowCount) {
  // The first table named decides for the whole statement, joins included. A name the model
  // doesn't know goes to the main engine.
  const int index = fModel->GetTableIndex(restdetail::SQLSelectFirstTableName(SQL));
  if (index >= 0)
    if (TSQLRest* s = StorageFor(*this, index)) return s->EngineSelect(SQL, ForceAJAX, RowCount);
  return MainEngineSelect(SQL, ForceAJAX, RowCount);
}

std::unique_ptr<TSQLTableJSON> TSQLRestServer::ExecuteList(
    const std::vector<const TClassInfo*>& Tables, std::string_view SQL) {
  const RawUTF8 json = EngineSelect(SQL, false);
  // Null tells the caller that the select gave no text at all.
  if (json.empty()) return nullptr;
  return TSQLTableJSON::CreateFromTables(Tables, SQL, json);
}

int64_t TSQLRestServer::TableRowCount(int TableIndex) {
  if (TableIndex < 0 || TableIndex >= fModel->TablesCount()) return 0;
  if (TSQLRest* s = StorageFor(*this, TableIndex)) return s->TableRowCount(TableIndex);
  const RawUTF8 sql = FormatUTF8("SELECT Count(*) FROM %", {fModel->TableName(TableIndex)});
  const RawUTF8 json = MainEngineSelect(sql, false, nullptr);
  if (json.empty()) return 0;
  TSQLTableJSON t(sql, json);
  // The count is the only value of the answer, in row 1, column 0.
  return t.RowCount() > 0 ? t.GetAsInt64(1, 0) : 0;
}

bool TSQLRestServer::TableHasRows(int TableIndex) {
  if (TSQLRest* s = StorageFor(*this, TableIndex)) return s->TableHasRows(TableIndex);
  return TableRowCount(TableIndex) > 0;
}

void TSQLRestServer::CreateMissingTables(uint32_t UserVersion, TSQLInitializeTableOptions Options) {
  (void)UserVersion;
  (void)Options;
}

std::unique_ptr<TSQLRestClientSQLGuard> TSQLRestServer::ClientSQLScope(
    const TSQLAccessRights& Rights) {
  (void)Rights;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Row locks

bool TSQLRestServer::Lock(int TableIndex, TID ID) {
  // fLocks is kept sorted by table, then ID. The three lock methods rely on that order for their
  // binary search.
  const std::pair<int, int64_t> key{TableIndex, int64_t(ID)};
  std::lock_guard lock(fLocksLock);
  auto it = std::lower_bound(fLocks.begin(), fLocks.end(), key);
  // A row already locked gives false at once, without waiting. No owner is recorded, so the holder
  // gets false too.
  if (it != fLocks.end() && *it == key) return false;
  // Inserting at the lower bound keeps the order: {1,9} goes between {1,5} and {2,3}.
  fLocks.insert(it, key);
  return true;
}

bool TSQLRestServer::UnLock(int TableIndex, TID ID) {
  const std::pair<int, int64_t> key{TableIndex, int64_t(ID)};
  std::lock_guard lock(fLocksLock);
  auto it = std::lower_bound(fLocks.begin(), fLocks.end(), key);
  // False tells the caller that the row was not locked.
  if (it == fLocks.end() || *it != key) return false;
  fLocks.erase(it);
  return true;
}

bool TSQLRestServer::IsLocked(int TableIndex, TID ID) const {
  const std::pair<int, int64_t> key{TableIndex, int64_t(ID)};
  std::lock_guard lock(fLocksLock);
  return std::binary_search(fLocks.begin(), fLocks.end(), key);
}

}  // namespace kav
