// The SQLite-backed REST server: record versions, the deletions kept for
// version tracking, and the history of tracked tables.
#include <sqlite3.h>

#include <chrono>

#include "core/KavCase.h"
#include "core/KavFormat.h"
#include "log/KavLog.h"
#include "orm/TabrixModel.h"
#include "orm/TabrixPropInfo.h"
#include "storage/TabrixSQLite3Server.h"

namespace kav {

// Keeps the side records of writes: a growing version number for rows, a table of deleted IDs, and
// a history row for each change of a tracked table. The version is computed before a row is
// written, so that it can be stored with it, while history and deletions are added once the main
// statement has succeeded. The methods that run cached SQL share the server's single current
// statement, so each releases its own before another starts. A failure to write history or a
// deletion is swallowed, since the main write already stands.
const TSQLPropInfo* TSQLRestServerDB::VersionField(int TableIndex) const {
  const TSQLModelRecordProperties* props = Model().TableProps(TableIndex);
  return props ? props->Props.RecordVersionField : nullptr;
}

bool TSQLRestServerDB::EventsNeeded(int TableIndex) const {
  return InternalUpdateEventNeeded(TableIndex) || Tracked(TableIndex);
}

void TSQLRestServerDB::TrackChanges(const std::vector<int>& TableIndexes,
                                    std::string_view HistoryTable) {
  CheckNotServing("TrackChanges");
  if (HistoryTable.empty()) throw EORMException("TrackChanges without a history table");
  RawUTF8 name;
  // Kept as ready SQL, quoted if need be, so that WriteHistory can put it into its statement as it
  // stands.
  AppendSQLName(name, HistoryTable);
  TSQLDatabaseLock lock(*fDB);
  fDB->Execute(FormatUTF8(
      "CREATE TABLE IF NOT EXISTS % (ID INTEGER PRIMARY KEY, ModifiedTable TEXT, "
      "ModifiedID INTEGER, Event INTEGER, SentDataJSON TEXT, Timestamp INTEGER);",
      {name}));
  fDB->Execute(FormatUTF8("CREATE INDEX IF NOT EXISTS %Modified ON %(ModifiedTable,ModifiedID);",
                          {name, name}));
  // Set only after the table exists: if creating it throws, tracking stays as it was.
  fHistoryTable = name;
  // Marks of an earlier call are not cleared: those tables stay tracked and now write to the table
  // named last. Indexes out of range are skipped without an error.
  fTracked.resize(size_t(Model().TablesCount()));
  for (int t : TableIndexes)
    if (CheckTableIndex(t) >= 0) fTracked[size_t(t)] = true;
}

// Called with the database lock held and after the statement of the changed row was released,
// because Cached takes over the current statement.
void TSQLRestServerDB::WriteHistory(TSQLEvent Event, int TableIndex, TID ID,
                                    std::string_view SentData) {
  if (!Tracked(TableIndex) || ID.Value <= 0) return;
  RawUTF8 sql = "INSERT INTO " + fHistoryTable +
                " (ModifiedTable,ModifiedID,Event,SentDataJSON,Timestamp) VALUES (?,?,?,?,?);";
  try {
    TSQLRequest& r = Cached(sql);
    r.BindText(1, Model().TableName(TableIndex));
    r.Bind(2, ID.Value);
    r.Bind(3, int64_t(Event));
    // A deletion comes without a body, which is kept as NULL rather than as an empty text.
    if (SentData.empty())
      r.BindNull(4);
    else
      r.BindText(4, SentData);
    r.Bind(5, int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count()));
    // The result is not looked at: a history row that cannot be written does not make the caller's
    // change fail.
    StepWrite(r, sql);
  } catch (const std::exception& e) {
    if (fStatement) ReleaseStatement(&e);
  }
}

int64_t TSQLRestServerDB::RecordVersionCompute() {
  // Callers such as MainEngineAdd already hold this lock, so it has to be re-entrant.
  TSQLDatabaseLock lock(*fDB);
  // A negative value means that the database was not asked yet. With 41 as the highest version
  // stored, the first call gives 42, and later calls only count up in memory.
  if (fRecordVersion < 0) {
    // Above every version stored, deleted rows included, so that versions
    // keep increasing across restarts.
    int64_t highest = 0;
    auto consider = [&](const RawUTF8& sql) {
      // The deletions table may not exist yet, hence the form that does not throw.
      const int64_t v = fDB->ExecuteNoExceptionInt64(sql);
      if (v > highest) highest = v;
    };
    for (int t = 0; t < Model().TablesCount(); t++)
      if (const TSQLPropInfo* f = VersionField(t)) {
        RawUTF8 sql = "SELECT max(";
        AppendSQLName(sql, f->Name());
        sql += ") FROM ";
        AppendSQLName(sql, Model().TableName(t));
        consider(sql);
      }
    consider(FormatUTF8("SELECT max(Deleted) FROM %", {RecordVersionDeletedTable}));
    fRecordVersion = highest;
  }
  return ++fRecordVersion;
}

bool TSQLRestServerDB::VersionSubscribers() const {
  const ISQLRestServiceContainer* services = Services();
  return services && services->HasRecordVersionSubscribers();
}

void TSQLRestServerDB::TellVersionSubscribers(TSQLOccasion Occasion, int TableIndex, TID ID,
                                              const TJSONObjectDecoder& Fields) {
  if (ISQLRestServiceContainer* services = Services()) {
    try {
      services->RecordVersionChanged(Occasion, TableIndex, ID, Fields);
    } catch (const std::exception& e) {
      // The row is written: a failing listener does not undo it.
      NoteError(e, "RecordVersionChanged");
    }
  }
}

void TSQLRestServerDB::RecordDeletion(int TableIndex, TID ID) {
  if (!VersionField(TableIndex)) return;
  try {
    if (!fDeletedTableReady) {
      fDB->Execute(FormatUTF8("CREATE TABLE IF NOT EXISTS % (ID INTEGER PRIMARY KEY, "
                              "TableName TEXT, DeletedID INTEGER, Deleted INTEGER);",
                              {RecordVersionDeletedTable}));
      // Set only after the creation succeeded, so that a failure is tried again at the next
      // deletion.
      fDeletedTableReady = true;
    }
    const int64_t version = RecordVersionCompute();
    RawUTF8 sql = FormatUTF8("INSERT INTO % (TableName,DeletedID,Deleted) VALUES (?,?,?);",
                             {RecordVersionDeletedTable});
    TSQLRequest& r = Cached(sql);
    r.BindText(1, Model().TableName(TableIndex));
    r.Bind(2, ID.Value);
    r.Bind(3, version);
    StepWrite(r, sql);
  } catch (const std::exception& e) {
    if (fStatement) ReleaseStatement(&e);
    NoteError(e, "RecordDeletion");
  }
}

bool TSQLRestServerDB::SelectIDs(int TableIndex, std::string_view Column, const RawUTF8& Value,
                                 TJSONObjectDecoderFieldType Type, std::vector<TID>& IDs) {
  // Runs under the caller's lock. False means a refused value or a database error, while a
  // condition that matches nothing gives true with no IDs. After an error, IDs may hold the rows
  // read so far.
  IDs.clear();
  RawUTF8 sql = "SELECT RowID FROM ";
  AppendSQLName(sql, Model().TableName(TableIndex));
  sql += " WHERE ";
  AppendSQLName(sql, Column);
  sql += "=?;";
  try {
    TSQLRequest& r = Cached(sql);
    if (!BindDecodedValue(r, 1, Value, Type)) {
      ReleaseStatement(nullptr, "refused value");
      return false;
    }
    while (r.Step() == SQLITE_ROW) IDs.emplace_back(r.FieldInt(0));
    // The text is built only when SQL logging is on.
    ReleaseStatement(nullptr, TSQLLog::Add()->IsLevel(sllSQL) ? FormatUTF8("returned % integer%",
                                                       {int64_t(IDs.size()),
                                                        IDs.size() > 1 ? "s" : ""})
                                           : RawUTF8());
    return true;
  } catch (const std::exception& e) {
    if (fStatement) ReleaseStatement(&e);
    return false;
  }
}

}  // namespace kav
