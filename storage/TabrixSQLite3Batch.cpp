// The SQLite server's deferred batch additions: a batch run of adds to one
// table is collected (each add only receives its ID), then written as
// multi-row INSERT statements of at most BatchMaxValues bound values, one
// per run of additions that name the same members.
#include <sqlite3.h>

#include "core/KavFormat.h"
#include "core/KavNumbers.h"
#include "log/KavLog.h"
#include "orm/TabrixPropInfo.h"
#include "orm/TabrixRestMonitor.h"
#include "storage/TabrixSQLite3Server.h"
#include "storage/TabrixSQLite3Values.h"

namespace kav {

namespace {

TKavLog* Log() { return TSQLLog::Add(); }

// Group statements of fewer rows than this, and full groups, are kept in the
// statement cache; other sizes are prepared for one use, so that the cache
// does not fill with one statement per odd size.
constexpr int CachedGroupRows = 5;

bool IsIDAlias(std::string_view Name) {
  return SameIdentifier(Name, "ID") || SameIdentifier(Name, "RowID");
}

}  // namespace

bool TSQLRestServerDB::BatchCollecting() const {
  return fBatchMethod != mNone && fBatchThread == std::this_thread::get_id();
}

bool TSQLRestServerDB::StartDeferredBatch(TSQLURIMethod Method,
                                          TSQLRestBatchOptions BatchOptions) {
  if (Method != mPOST) return false;
  if (fBatchMethod != mNone || !fBatchValues.empty() || !fBatchID.empty())
    throw EORMException(FormatUTF8("%.InternalBatchStop should have been called", {ClassName()}));
  fBatchMethod = mPOST;
  fBatchOptions = BatchOptions;
  fBatchTableIndex = -1;
  fBatchIDMax = TID(0);
  fBatchThread = std::this_thread::get_id();
  return true;
}

int64_t TSQLRestServerDB::TableSequence(int TableIndex) {
  const RawUTF8* name = LoadedTableName(TableIndex);
  if (!name) return 0;
  // No sqlite_sequence table until a table with AUTOINCREMENT got a row.
  int64_t seq = 0;
  TSQLRequest r;
  try {
    if (!r.Prepare(fDB->DB(), "SELECT name FROM sqlite_master WHERE name='sqlite_sequence'") ||
        r.Step() != SQLITE_ROW)
      return 0;
    r.Prepare(fDB->DB(), "SELECT seq FROM sqlite_sequence WHERE name=?");
    r.BindText(1, *name);
    if (r.Step() == SQLITE_ROW) seq = r.FieldInt(0);
  } catch (const ESQLite3Exception& e) {
    NoteError(e, "sqlite_sequence");
    return -1;
  }
  return seq;
}

TID TSQLRestServerDB::BatchAdd(int TableIndex, std::string_view SentData) {
  if (SentData.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    Log()->Log(sllError, "BATCH with MainEngineAdd(%,SentData=\"\") -> DEFAULT VALUES not implemented",
               Model().TableName(TableIndex));
    return TID(0);
  }
  if (fBatchMethod != mPOST || fBatchIDMax.Value < 0 ||
      (fBatchTableIndex >= 0 && fBatchTableIndex != TableIndex))
    return TID(0);
  fBatchTableIndex = TableIndex;
  TID id(0);
  if (ReadLeadingID(SentData, id) && id.Value > 0) {
    if (id.Value > fBatchIDMax.Value) fBatchIDMax = id;
  } else {
    if (fBatchIDMax.Value == 0) {
      // Read once per run: above the largest row and above the counter of
      // an AUTOINCREMENT table, whose IDs are never given twice.
      TSQLDatabaseLock lock(*fDB);
      const TID max = TableMaxID(TableIndex);
      const int64_t seq = max.Value < 0 ? -1 : TableSequence(TableIndex);
      if (max.Value < 0 || seq < 0) {
        fBatchIDMax = TID(-1);
        return TID(0);
      }
      fBatchIDMax = TID(std::max(max.Value, seq));
    }
    id = TID(fBatchIDMax.Value + 1);
    fBatchIDMax = id;
  }
  fBatchID.push_back(id);
  fBatchValues.emplace_back(SentData);
  return id;
}

void TSQLRestServerDB::InternalBatchStop() {
  int table = -1;
  std::vector<TID> ids;
  std::vector<RawUTF8> values;
  {
    // The run is over whatever happens below.
    struct TClear {
      TSQLRestServerDB& S;
      ~TClear() {
        S.fBatchMethod = mNone;
        S.fBatchTableIndex = -1;
        S.fBatchIDMax = TID(0);
        S.fBatchID.clear();
        S.fBatchValues.clear();
        S.fBatchThread = {};
      }
    } clear{*this};
    if (fBatchMethod != mPOST)
      throw EORMException(FormatUTF8("%.InternalBatchStop: BatchMethod=%",
                                     {ClassName(), MethodText(fBatchMethod)}));
    if (fBatchValues.empty() || fBatchTableIndex < 0) return;
    if (fBatchID.size() != fBatchValues.size())
      throw EORMException(FormatUTF8("%.InternalBatchStop(*Count?)", {ClassName()}));
    {
      // One lock and one savepoint for the whole run: a failing group takes
      // the groups before it back, and readers never see a part of the run.
      TSQLDatabaseLock lock(*fDB, "INSERT");
      fDB->Execute("SAVEPOINT TabrixBatch");
      try {
        BatchWrite();
        fDB->Execute("RELEASE TabrixBatch");
      } catch (...) {
        try {
          fDB->Execute("ROLLBACK TO TabrixBatch");
          fDB->Execute("RELEASE TabrixBatch");
        } catch (const std::exception& e) {
          NoteError(e, "ROLLBACK TO TabrixBatch");
        }
        throw;
      }
    }
    if (EventsNeeded(fBatchTableIndex)) {
      table = fBatchTableIndex;
      ids.swap(fBatchID);
      values.swap(fBatchValues);
    }
  }
  // Events once the statements, the lock and the run are done with: a
  // listener may write through this server.
  for (size_t i = 0; i < ids.size(); ++i)
    InternalUpdateEvent(seAdd, table, ids[i], values[i], nullptr);
}

void TSQLRestServerDB::BatchWrite() {
  const int table = fBatchTableIndex;
  const RawUTF8* tableName = LoadedTableName(table);
  if (!tableName)
    throw EORMException(FormatUTF8("%.InternalBatchStop: no table %", {ClassName(),
                                                                       Model().TableName(table)}));
  const TSQLPropInfo* version = VersionField(table);
  const size_t count = fBatchValues.size();
  // One group: its member names, its statement head and the values of all
  // its rows (kept alive until the statement is reset: bound without copy).
  std::vector<RawUTF8> names;
  RawUTF8 head, tuple, sql, shown;
  std::vector<RawUTF8> values;
  std::vector<TJSONObjectDecoderFieldType> types;
  values.reserve(BatchMaxValues);
  types.reserve(BatchMaxValues);
  int rows = 0, columns = 0;
  size_t firstRow = 0, rowsWritten = 0;
  TJSONObjectDecoder decoder;
  RawUTF8 buffer;

  auto writeGroup = [&] {
    if (rows == 0) return;
    sql = head;
    for (int r = 1; r < rows; ++r) {
      sql += ',';
      sql += tuple;
    }
    const bool cached = rows < CachedGroupRows || int(values.size()) + columns > BatchMaxValues;
    shown = FormatUTF8("% multi %", {int64_t(rows), head});
    TSQLRequest* r;
    if (cached) {
      r = &Cached(sql);
    } else {
      fStaticStatement.Prepare(fDB->DB(), sql);
      fStatement = &fStaticStatement;
      fStatementTimer = nullptr;
      fStatementStart = Log()->IsLevel(sllSQL) ? restdetail::MonotonicMicroSec() : 0;
      r = fStatement;
    }
    fStatementShownSQL = shown;
    try {
      for (size_t i = 0; i < values.size(); ++i)
        if (!BindDecodedValue(*r, int(i) + 1, values[i], types[i]))
          throw EORMException(FormatUTF8("%.InternalBatchStop: wrong value for % in %",
                                         {ClassName(), names[i % size_t(columns)], *tableName}));
      r->Execute();
      ReleaseStatement(nullptr, "");
    } catch (const std::exception& e) {
      if (fStatement) ReleaseStatement(&e);
      throw;
    }
    for (size_t i = firstRow; i < firstRow + size_t(rows); ++i)
      WriteHistory(seAdd, table, fBatchID[i], fBatchValues[i]);
    rowsWritten += size_t(rows);
    firstRow += size_t(rows);
    rows = 0;
    values.clear();
    types.clear();
  };

  for (size_t i = 0; i < count; ++i) {
    const RawUTF8& value = fBatchValues[i];
    if (value.find_first_not_of(" \t\r\n") == RawUTF8::npos)
      throw EORMException(FormatUTF8("%.InternalBatchStop: fBatchValues[%]=\"\"",
                                     {ClassName(), int64_t(i)}));
    // RowID comes first, an ID member of the body is dropped.
    if (!DecodeBodyForBinding(value, buffer, decoder, fBatchID[i]))
      throw EORMException(FormatUTF8("%.InternalBatchStop: fBatchValues[%] is no object",
                                     {ClassName(), int64_t(i)}));
    if (version && decoder.FindFieldName(version->Name()) < 0)
      decoder.AddFieldValue(version->Name(), Int64ToText(RecordVersionCompute()), ftaNumber);
    if (rows > 0 && (!decoder.SameFieldNames(names) ||
                     int(values.size()) + decoder.FieldCount > BatchMaxValues))
      writeGroup();
    if (rows == 0) {
      // The first row fixes the group: names checked against the table's
      // columns and written in the table's own spelling.
      decoder.AssignFieldNamesTo(names);
      columns = decoder.FieldCount;
      if (columns > BatchMaxValues)
        throw EORMException(FormatUTF8("%.InternalBatchStop: too many fields", {ClassName()}));
      // A single value is a plain insert: the options are for groups.
      head = count == 1                                  ? "insert into "
             : fBatchOptions.Contains(boInsertOrIgnore)  ? "insert or ignore into "
             : fBatchOptions.Contains(boInsertOrReplace) ? "insert or replace into "
                                                         : "insert into ";
      AppendSQLName(head, *tableName);
      head += " (";
      tuple = "(";
      for (int c = 0; c < columns; ++c) {
        const RawUTF8& name = names[size_t(c)];
        if (IsIDAlias(name)) {
          head += "RowID";
        } else if (const RawUTF8* column = TableColumn(table, name)) {
          AppendSQLName(head, *column);
        } else {
          throw EORMException(FormatUTF8("%.IndexByNameOrExcept(%): unkwnown field in %",
                                         {ClassName(), name, *tableName}));
        }
        head += ',';
        tuple += c ? ",?" : "?";
      }
      head.back() = ')';
      tuple += ')';
      head += " values ";
      head += tuple;
    }
    for (int c = 0; c < columns; ++c) {
      values.push_back(std::move(decoder.FieldValues[c]));
      types.push_back(decoder.FieldTypeApproximation[c]);
    }
    ++rows;
  }
  writeGroup();
  if (rowsWritten != count)
    throw EORMException(FormatUTF8("%.InternalBatchStop(valuesFirstRow)", {ClassName()}));
}

}  // namespace kav
