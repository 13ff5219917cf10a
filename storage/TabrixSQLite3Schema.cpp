// Tables, columns and their indexes created from the model at start-up.
#include <algorithm>

#include "core/KavCase.h"
#include "core/KavDateTime.h"
#include "core/KavFormat.h"
#include "log/KavLog.h"
#include "orm/TabrixModel.h"
#include "orm/TabrixRecordProperties.h"
#include "orm/TabrixTable.h"
#include "storage/TabrixSQLite3Server.h"
#include "storage/TabrixSQLite3VirtualTable.h"

namespace kav {

// What the records' InitializeTable may ask of the server.
class TSQLRestServerDB::TRecordAccess : public ISQLRestRecordAccess {
 public:
  TRecordAccess(TSQLRestServerDB& aServer, const TSQLModel& aModel)
      : fServer(aServer), fModel(aModel) {}
  TTimeLog GetServerTimestamp() const override { return TimeLogNowUTC(); }
  std::unique_ptr<TSQLTable> MultiFieldValues(const TClassInfo& aTable,
                                              std::string_view aFieldsCSV,
                                              std::string_view aWhereClause) override {
    RawUTF8 sql = fModel.SQLFromSelectWhere({&aTable}, aFieldsCSV.empty() ? "*" : aFieldsCSV,
                                            aWhereClause);
    RawUTF8 json = fServer.EngineSelect(sql, false);
    // An empty text, as MainEngineSelect gives after an SQLite error, becomes a null table.
    if (json.empty()) return nullptr;
    return TSQLTableJSON::CreateFromTables({&aTable}, sql, json);
  }
  bool CreateSQLIndex(const TClassInfo& aTable, const std::vector<RawUTF8>& aFieldNames,
                      bool aUnique) override {
    const int table = fModel.GetTableIndex(aTable);
    if (table < 0) return false;
    // One index per field, as the one-field form of the server does.
    bool ok = true;
    // The call stands before ok in the condition, so the remaining fields still get their index
    // after one has failed.
    for (const RawUTF8& name : aFieldNames)
      ok = fServer.CreateSQLMultiIndex(table, {name}, aUnique) && ok;
    return ok;
  }
  TID AddRecord(TSQLRecord& aValue) override {
    const int table = fModel.GetTableIndex(aValue.ClassInfo());
    if (table < 0) return 0;
    // An ID already set in the record is sent along; otherwise the database chooses one, and it is
    // copied back into the record below.
    const TID id =
        fServer.EngineAdd(table, aValue.GetJSONValues(true, int64_t(aValue.ID()) > 0, soInsert));
    if (int64_t(id) > 0) aValue.SetID(id);
    return id;
  }
  bool HandlesAuthentication() const override { return fServer.HandleAuthentication(); }
  int TableIndexOf(const TClassInfo& aTable) const override {
    return fModel.GetTableIndexInheritsFrom(aTable);
  }

 private:
  TSQLRestServerDB& fServer;
  const TSQLModel& fModel;
};

namespace {

// aSorted must come from SortNames, as the binary search needs the same case-insensitive order.
// SQLite ignores case in names too, so person has to find Person.
bool ContainsName(const std::vector<RawUTF8>& aSorted, std::string_view aName) {
  return std::binary_search(aSorted.begin(), aSorted.end(), aName,
                            [](std::string_view a, std::string_view b) {
                              return CompareIgnoreCase(a, b) < 0;
                            });
}

void SortNames(std::vector<RawUTF8>& aNames) {
  std::sort(aNames.begin(), aNames.end(),
            [](const RawUTF8& a, const RawUTF8& b) { return CompareIgnoreCase(a, b) < 0; });
}

}  // namespace

// Goes through the model once to create or extend tables, then over the new ones again to
// initialize them, all in one transaction that the first change opens. A database that already
// matches the model is therefore not written, and its user version stays as it is.
void TSQLRestServerDB::CreateMissingTables(uint32_t user_version,
                                           TSQLInitializeTableOptions Options) {
  const auto* model = dynamic_cast<const TSQLModel*>(&Model());
  if (!model)
    throw EModelException(FormatUTF8("%.CreateMissingTables needs a TSQLModel", {ClassName()}));
  // The end of this method commits or rolls back whatever transaction is active, so one begun
  // elsewhere must not be open.
  if (fDB->TransactionActive())
    throw EBusinessLayerException("CreateMissingTables in transaction");
  TSQLDatabaseLock lock(*fDB);
  TKavLog* log = TSQLLog::Add();
  std::vector<RawUTF8> tables = fDB->GetTableNames();
  SortNames(tables);
  log->Log(sllDB, "CreateMissingTables on %", fDB->FileNameWithoutPath());
  TRecordAccess access(*this, *model);
  std::vector<int> created;
  try {
    for (int t = 0; t < model->TablesCount(); t++) {
      // A static storage keeps its rows outside the database, so there is no table to create.
      if (GetStaticStorage(t)) continue;
      const std::string_view name = model->TableName(t);
      if (GetVirtualStorage(t)) {
        // Its columns come from the model at each connection: only the
        // table itself may be missing.
        const TSQLRecordVirtualKind kind = model->TableProps(model->Tables(t)).Kind;
        if ((kind == rCustomAutoID || kind == rCustomForcedID) && !ContainsName(tables, name)) {
          if (!fDB->TransactionActive()) fDB->TransactionBegin(tbDeferred);
          fDB->Execute(TSQLVirtualTableModuleServerDB::CreateSQL(name));
          created.push_back(t);
        }
        continue;
      }
      if (!ContainsName(tables, name)) {
        if (!fDB->TransactionActive()) fDB->TransactionBegin(tbDeferred);
        fDB->Execute(model->GetSQLCreate(t));
        // Initialized only after the loop, when the tables of the whole model exist.
        created.push_back(t);
        continue;
      }
      if (Options.Contains(itoNoCreateMissingField)) continue;
      std::vector<RawUTF8> columns = fDB->GetFieldNames(name);
      SortNames(columns);
      const TSQLRecordProperties& props = model->TableProps(model->Tables(t)).Props;
      const TSQLPropInfoList& fields = props.Fields();
      for (int f = 0; f < fields.Count(); f++) {
        const TSQLPropInfo* field = fields.Items(f);
        // These two field types get no column here. A column that is found by name is left alone,
        // whatever its declared type.
        if (field->SQLFieldType() == sftUnknown || field->SQLFieldType() == sftMany ||
            ContainsName(columns, field->Name()))
          continue;
        RawUTF8 alter = model->GetSQLAddField(t, f);
        // SQLite refuses to add a UNIQUE column; the unique index comes
        // from InitializeTable right after (NULLs of existing rows allowed).
        const size_t unique = alter.rfind(" UNIQUE");
        // 7 is the length of the text searched for, its leading space included.
        if (unique != RawUTF8::npos) alter.erase(unique, 7);
        if (!alter.empty()) {
          if (!fDB->TransactionActive()) fDB->TransactionBegin(tbDeferred);
          fDB->Execute(alter);
        }
        // The cached column list predates the new column; without this, CreateSQLMultiIndex would
        // not find the field and would refuse its index.
        InvalidateTables();
        if (auto record = model->NewRecord(name)) record->InitializeTable(access, field->Name(), Options);
      }
    }
    if (fDB->TransactionActive()) {
      // Done inside the transaction, so that the version and the schema change together or not at
      // all.
      if (user_version != 0) fDB->SetUserVersion(user_version);
      InvalidateTables();
      for (int t : created) {
        const TSQLRecordVirtualKind kind = model->TableProps(model->Tables(t)).Kind;
        // A virtual table may be new to the database while its storage already holds rows;
        // initializing it again could add its first records twice. The inner LIMIT 1 makes the
        // count 0 or 1 without going through the whole storage.
        if ((kind == rCustomForcedID || kind == rCustomAutoID) &&
            fDB->ExecuteNoExceptionInt64(
                FormatUTF8("SELECT count(*) FROM (SELECT 1 FROM % LIMIT 1)", {model->TableName(t)})) > 0)
          continue;
        if (auto record = model->NewRecord(model->TableName(t)))
          record->InitializeTable(access, {}, Options);
      }
      fDB->Commit();
    }
  } catch (...) {
    if (fDB->TransactionActive()) {
      // An error of the rollback is dropped, so that the first exception is the one the caller
      // sees.
      try {
        fDB->RollBack();
      } catch (...) {
      }
    }
    // Columns loaded during the transaction may describe tables that were just undone.
    InvalidateTables();
    throw;
  }
  InvalidateTables();
}

}  // namespace kav
