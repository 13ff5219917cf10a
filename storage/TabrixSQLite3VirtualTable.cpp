// The "Storage" virtual-table module: SQLite's calls turned into the engine
// operations of the table's storage.
#include "storage/TabrixSQLite3VirtualTable.h"

#include <sqlite3.h>

#include <charconv>
#include <cstring>
#include <vector>

#include "core/KavCase.h"
#include "core/KavEncoding.h"
#include "core/KavFormat.h"
#include "core/KavNumbers.h"
#include "orm/TabrixModel.h"
#include "orm/TabrixPropInfo.h"
#include "orm/TabrixTable.h"
#include "storage/TabrixSQLite3Server.h"

namespace kav {

// What the connected tables share with the module: the server, until it goes.
struct TSQLVirtualTableModuleServerDB::TLink {
  // Set by the module's constructor and cleared by Detach. Each connected table holds the same
  // link, so a table that outlives the module finds a null here rather than a dangling server.
  TSQLRestServerDB* Server = nullptr;
};

namespace {

using TLinkPtr = std::shared_ptr<TSQLVirtualTableModuleServerDB::TLink>;

// How a column's values travel between SQLite and the storage.
enum class TColumnKind : uint8_t { Integer, Float, Text, Blob, LazyBlob };

// One declared column. Its index in TTable::Columns is the column number SQLite uses, while Result
// is the position in the storage's answer; the two drift apart as soon as a lazy blob is skipped.
struct TColumn {
  const TSQLPropInfo* Field;
  TColumnKind Kind;
  int Result;  // its position in the rows the storage answers, -1 for a lazy blob
};

// Derives from sqlite3_vtab so that the pointer SQLite hands back can be cast to the whole table.
// ResultTypes runs parallel to the fields of Select, with the RowID at 0.
struct TTable : sqlite3_vtab {
  TLinkPtr Link;
  int TableIndex = -1;
  bool ForcedID = false;
  std::vector<TColumn> Columns;
  RawUTF8 Select;  // "SELECT RowID,<simple fields> FROM <table>"
  std::vector<TSQLFieldType> ResultTypes;
};

// Null Rows stand for an empty result: Filter leaves them so when nothing is found, and Eof reads
// that as the end.
struct TCursor : sqlite3_vtab_cursor {
  std::unique_ptr<TSQLTableJSON> Rows;
  int Row = 1;  // rows are 1-based, row 0 holds the names
};

// Only sftBlob is lazy: it is left out of Select and of the JSON bodies, and travels through
// EngineFetchBlob and EngineStoreBlob instead. The other blob types go along with the simple
// fields.
TColumnKind KindOf(TSQLFieldType t) {
  switch (t) {
    case sftInteger: case sftID: case sftTID: case sftRecord: case sftBoolean:
    case sftEnumerate: case sftSet: case sftTimeLog: case sftModTime: case sftCreateTime:
    case sftRecordVersion: case sftSessionUserID:
      return TColumnKind::Integer;
    case sftFloat: case sftCurrency:
      return TColumnKind::Float;
    case sftBlob:
      return TColumnKind::LazyBlob;
    case sftBlobDynArray: case sftBlobCustom:
      return TColumnKind::Blob;
    default:
      return TColumnKind::Text;
  }
}

// SQLite frees zErrMsg itself, so the text must come from its own allocator, and an earlier
// message is freed before it is replaced. The length is passed because a string_view need not be
// terminated.
int Fail(sqlite3_vtab* vtab, std::string_view message) {
  sqlite3_free(vtab->zErrMsg);
  vtab->zErrMsg = sqlite3_mprintf("%.*s", int(message.size()), message.data());
  return SQLITE_ERROR;
}

// The server and storage behind a connected table, or an error.
TSQLRest* StorageOf(TTable* t) {
  TSQLRestServerDB* server = t->Link->Server;
  return server ? server->GetVirtualStorage(t->TableIndex) : nullptr;
}

int Connect(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** out,
            char** error) {
  // No table object exists for SQLite yet, so errors go out through the error argument and not
  // through Fail.
  auto fail = [&](const RawUTF8& message) {
    *error = sqlite3_mprintf("%s", message.c_str());
    return SQLITE_ERROR;
  };
  const TLinkPtr& link = *static_cast<TLinkPtr*>(aux);
  TSQLRestServerDB* server = link->Server;
  if (!server) return fail("virtual table module detached");
  if (argc < 3) return fail("virtual table without a name");
  // SQLite passes the module name, the database name and then the table name, hence argv[2] and
  // the check for three arguments above.
  const int index = server->Model().GetTableIndex(argv[2]);
  const TSQLModelRecordProperties* props = index < 0 ? nullptr : server->Model().TableProps(index);
  if (!props) return fail(FormatUTF8("% is no table of the model", {argv[2]}));
  if (!server->GetVirtualStorage(index))
    return fail(FormatUTF8("% has no virtual-table storage", {argv[2]}));
  // The value-initialization done by make_unique zeroes the SQLite base too, so zErrMsg starts as
  // null, which Fail relies on when it frees the previous message.
  auto table = std::make_unique<TTable>();
  table->Link = link;
  table->TableIndex = index;
  table->ForcedID = props->Kind == rCustomForcedID;
  const TSQLRecordProperties& p = props->Props;
  RawUTF8 schema = "CREATE TABLE x(";
  table->Select = "SELECT RowID";
  table->ResultTypes.push_back(sftInteger);
  for (int i = 0; i < p.Fields().Count(); i++) {
    RawUTF8 column = p.SQLFieldTypeToSQL(i);
    // A field without an SQL column type is not declared, so it gets no entry in Columns either
    // and the numbering stays that of the schema.
    if (column.empty()) continue;
    column.resize(column.size() - 2);  // ", "
    const TSQLPropInfo* f = p.Fields().Items(i);
    schema += f->Name() + column + ",";
    TColumn c{f, KindOf(f->SQLFieldType()), -1};
    if (c.Kind != TColumnKind::LazyBlob) {
      // Taken before the push below, so the RowID keeps position 0. With the fields Name (text),
      // Photo (sftBlob) and Age (integer), Result becomes 1, -1 and 2, and Select reads "SELECT
      // RowID,Name,Age".
      c.Result = int(table->ResultTypes.size());
      table->Select += "," + f->Name();
      table->ResultTypes.push_back(f->SQLFieldType());
    }
    table->Columns.push_back(c);
  }
  // Must come before the closing parenthesis is written: that step overwrites the last character,
  // which is a trailing comma only when at least one column was added.
  if (table->Columns.empty()) return fail(FormatUTF8("% has no column", {argv[2]}));
  schema.back() = ')';
  table->Select += " FROM " + RawUTF8(server->Model().TableName(index));
  // SQLite takes the columns from this declaration and ignores the name x. The table is still held
  // by the unique_ptr, so a refusal here frees it.
  if (int rc = sqlite3_declare_vtab(db, schema.c_str()); rc != SQLITE_OK)
    return fail(FormatUTF8("%: %", {argv[2], sqlite3_errmsg(db)}));
  *out = table.release();
  return SQLITE_OK;
}

int Disconnect(sqlite3_vtab* vtab) {
  delete static_cast<TTable*>(vtab);
  return SQLITE_OK;
}

// An equality on the rowid is a look-up by ID; anything else a full scan
// that SQLite filters.
int BestIndex(sqlite3_vtab*, sqlite3_index_info* info) {
  // idxNum is handed on to Filter: 0 asks for every row, 1 for the row whose ID is in argv[0].
  info->idxNum = 0;
  info->estimatedCost = 100000;
  for (int i = 0; i < info->nConstraint; i++) {
    const auto& c = info->aConstraint[i];
    // Column -1 is the rowid. In a join the constraint is not usable while the table giving the
    // value comes later in the plan; such a plan keeps the cost of a full scan, which steers
    // SQLite to the other order.
    if (c.usable && c.iColumn == -1 && c.op == SQLITE_INDEX_CONSTRAINT_EQ) {
      info->idxNum = 1;
      info->aConstraintUsage[i].argvIndex = 1;
      // SQLite will not test the equality again, so Filter alone must return the right row or
      // none.
      info->aConstraintUsage[i].omit = 1;
      info->estimatedCost = 1;
      info->estimatedRows = 1;
      info->idxFlags = SQLITE_INDEX_SCAN_UNIQUE;
      break;
    }
  }
  return SQLITE_OK;
}

int Open(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  *out = new TCursor();
  return SQLITE_OK;
}

int Close(sqlite3_vtab_cursor* cursor) {
  delete static_cast<TCursor*>(cursor);
  return SQLITE_OK;
}

int Filter(sqlite3_vtab_cursor* cursor, int idxNum, const char*, int argc, sqlite3_value** argv) {
  auto* c = static_cast<TCursor*>(cursor);
  auto* t = static_cast<TTable*>(cursor->pVtab);
  TSQLRest* storage = StorageOf(t);
  if (!storage) return Fail(t, "virtual table module detached");
  // SQLite may filter one cursor many times, for instance once per outer row of a join, so what
  // the previous run left is dropped before any early return.
  c->Row = 1;
  c->Rows.reset();
  RawUTF8 sql = t->Select;
  if (idxNum == 1 && argc == 1) {
    // Only an integer names a row.
    if (sqlite3_value_numeric_type(argv[0]) != SQLITE_INTEGER) return SQLITE_OK;
    // For ID 12 the text ends with " WHERE RowID=:(12):", the ID being written as an inline value.
    sql += FormatUTF8(" WHERE RowID=:(%):", {int64_t(sqlite3_value_int64(argv[0]))});
  }
  // The answer depends on the storage: the server must not cache it.
  t->Link->Server->VirtualTableRead();
  int64_t count = -1;  // left as it is by a storage that does not count
  const RawUTF8 json = storage->EngineSelect(sql, true, &count);
  if (json.empty() || count == 0) return SQLITE_OK;  // no row
  try {
    c->Rows = TSQLTableJSON::CreateWithColumnTypes(t->ResultTypes, sql, json);
  } catch (const std::exception&) {
    c->Rows.reset();
  }
  // Column reads cells by position, so an answer that has rows must have exactly the selected
  // fields. Without rows no cell is read and the field count does not matter.
  if (!c->Rows || !c->Rows->ParsedOK() ||
      (c->Rows->RowCount() > 0 && c->Rows->FieldCount() != int(t->ResultTypes.size()))) {
    c->Rows.reset();
    return Fail(t, FormatUTF8("%: unexpected answer of the storage", {sql}));
  }
  return SQLITE_OK;
}

int Next(sqlite3_vtab_cursor* cursor) {
  static_cast<TCursor*>(cursor)->Row++;
  return SQLITE_OK;
}

int Eof(sqlite3_vtab_cursor* cursor) {
  auto* c = static_cast<TCursor*>(cursor);
  // Rows count from 1, so with three rows the end is reached when Row is 4.
  return !c->Rows || c->Row > c->Rows->RowCount();
}

// Select starts with the RowID, so it is cell 0 of each row. Rows is not tested because SQLite
// asks for a rowid only while Eof answers false.
int RowID(sqlite3_vtab_cursor* cursor, sqlite3_int64* id) {
  auto* c = static_cast<TCursor*>(cursor);
  *id = c->Rows->GetAsInt64(c->Row, 0);
  return SQLITE_OK;
}

int Column(sqlite3_vtab_cursor* cursor, sqlite3_context* ctx, int index) {
  auto* c = static_cast<TCursor*>(cursor);
  auto* t = static_cast<TTable*>(cursor->pVtab);
  if (index < 0 || size_t(index) >= t->Columns.size()) return SQLITE_ERROR;
  const TColumn& col = t->Columns[size_t(index)];
  if (col.Kind == TColumnKind::LazyBlob) {
    // An UPDATE that does not set the blob does not need it read.
    if (sqlite3_vtab_nochange(ctx)) return SQLITE_OK;
    TSQLRest* storage = StorageOf(t);
    RawByteString data;
    if (!storage) return Fail(t, "virtual table module detached");
    // One call to the storage per row, made only when the statement really uses this column. A
    // blob that is empty or cannot be fetched reads as NULL.
    if (storage->EngineFetchBlob(t->TableIndex, TID(c->Rows->GetAsInt64(c->Row, 0)),
                                 col.Field->Name(), data) &&
        !data.empty())
      sqlite3_result_blob64(ctx, data.data(), data.size(), SQLITE_TRANSIENT);
    else
      sqlite3_result_null(ctx);
    return SQLITE_OK;
  }
  const char* cell = c->Rows->Get(c->Row, col.Result);
  if (!cell) {
    sqlite3_result_null(ctx);
    return SQLITE_OK;
  }
  switch (col.Kind) {
    case TColumnKind::Integer:
      sqlite3_result_int64(ctx, c->Rows->GetAsInt64(c->Row, col.Result));
      break;
    case TColumnKind::Float:
      sqlite3_result_double(ctx, c->Rows->GetAsFloat(c->Row, col.Result));
      break;
    case TColumnKind::Blob: {
      const RawByteString data = c->Rows->GetBlob(c->Row, col.Result);
      // SQLITE_TRANSIENT makes SQLite copy the bytes at once, which is needed because data ends
      // with this block.
      sqlite3_result_blob64(ctx, data.data(), data.size(), SQLITE_TRANSIENT);
      break;
    }
    default:
      sqlite3_result_text64(ctx, cell, std::strlen(cell), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  return SQLITE_OK;
}

// One SQL value as a JSON value of the storage's body.
void AppendJSONValue(RawUTF8& json, sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      json += Int64ToText(sqlite3_value_int64(v));
      break;
    case SQLITE_FLOAT: {
      char buffer[32];
      // Without a precision, to_chars writes the shortest text that reads back as the same double,
      // so the value loses nothing on its way to the storage.
      const auto r = std::to_chars(buffer, buffer + sizeof buffer, sqlite3_value_double(v));
      json.append(buffer, r.ptr);
      break;
    }
    case SQLITE_NULL:
      json += "null";
      break;
    case SQLITE_BLOB:
      // JSON cannot carry raw bytes, so the blob goes as quoted Base64 text.
      json += QuoteJSONText(Base64MagicEncode(std::string_view(
          static_cast<const char*>(sqlite3_value_blob(v)), size_t(sqlite3_value_bytes(v)))));
      break;
    default:
      json += QuoteJSONText(std::string_view(reinterpret_cast<const char*>(sqlite3_value_text(v)),
                                             size_t(sqlite3_value_bytes(v))));
  }
}

// argc 1: delete argv[0]; argv[0] NULL: insert (argv[1] the new rowid, may
// be NULL); else update of argv[0] (argv[1] must be the same rowid). The
// column values follow from argv[2].
int Update(sqlite3_vtab* vtab, int argc, sqlite3_value** argv, sqlite3_int64* rowid) {
  auto* t = static_cast<TTable*>(vtab);
  TSQLRest* storage = StorageOf(t);
  if (!storage) return Fail(t, "virtual table module detached");
  const std::string_view table = t->Link->Server->Model().TableName(t->TableIndex);
  if (argc == 1) {
    const TID id(sqlite3_value_int64(argv[0]));
    if (!storage->EngineDelete(t->TableIndex, id))
      return Fail(t, FormatUTF8("%: row % not deleted", {table, id.Value}));
    return SQLITE_OK;
  }
  const bool insert = sqlite3_value_type(argv[0]) == SQLITE_NULL;
  const bool givenID = sqlite3_value_type(argv[1]) != SQLITE_NULL;
  // UPDATE ... SET RowID=8 on row 7 arrives with 7 in argv[0] and 8 in argv[1] and is refused,
  // since EngineModify takes a single ID and cannot move a row.
  if (!insert && (!givenID || sqlite3_value_int64(argv[0]) != sqlite3_value_int64(argv[1])))
    return Fail(t, FormatUTF8("%: the RowID of a row can not change", {table}));
  if (insert && !givenID && t->ForcedID)
    return Fail(t, FormatUTF8("%: an added row needs its RowID", {table}));
  // The two rowids come before the columns, so three columns mean five arguments. The loops below
  // index argv[i + 2] on the strength of this check.
  if (argc != int(t->Columns.size()) + 2) return Fail(t, "wrong number of values");
  RawUTF8 json = "{";
  if (insert && givenID) json += "\"ID\":" + Int64ToText(sqlite3_value_int64(argv[1])) + ",";
  for (size_t i = 0; i < t->Columns.size(); i++) {
    // Lazy blobs wait for the second loop, because EngineStoreBlob needs the row's ID and an
    // inserted row may get its ID only from EngineAdd.
    if (t->Columns[i].Kind == TColumnKind::LazyBlob) continue;
    json += QuoteJSONText(t->Columns[i].Field->Name());
    json += ':';
    AppendJSONValue(json, argv[i + 2]);
    json += ',';
  }
  json.back() = '}';
  TID id(0);
  if (insert) {
    id = storage->EngineAdd(t->TableIndex, json);
    if (id.Value <= 0) return Fail(t, FormatUTF8("%: row not added", {table}));
  } else {
    id = TID(sqlite3_value_int64(argv[0]));
    if (!storage->EngineModify(t->TableIndex, id, json))
      return Fail(t, FormatUTF8("%: row % not updated", {table, id.Value}));
  }
  *rowid = id.Value;
  for (size_t i = 0; i < t->Columns.size(); i++) {
    if (t->Columns[i].Kind != TColumnKind::LazyBlob) continue;
    sqlite3_value* v = argv[i + 2];
    // An update that leaves a blob as it was passes it on unchanged: skip it.
    if (!insert && sqlite3_value_nochange(v)) continue;
    const std::string_view data(static_cast<const char*>(sqlite3_value_blob(v)),
                                size_t(sqlite3_value_bytes(v)));
    // A new row has no blob to clear. An update does pass empty data on, so that setting a blob to
    // NULL reaches the storage.
    if (insert && data.empty()) continue;
    if (!storage->EngineStoreBlob(t->TableIndex, id, t->Columns[i].Field->Name(), data))
      return Fail(t, FormatUTF8("%: blob % of row % not stored",
                                {table, t->Columns[i].Field->Name(), id.Value}));
  }
  return SQLITE_OK;
}

// Callbacks not set here stay null, which SQLite takes as not implemented. Create and connect are
// the same function because the rows live in the storage, and destroy only frees the TTable:
// dropping the virtual table leaves the storage's rows alone.
sqlite3_module MakeModule() {
  sqlite3_module m{};
  m.iVersion = 1;
  m.xCreate = Connect;
  m.xConnect = Connect;
  m.xBestIndex = BestIndex;
  m.xDisconnect = Disconnect;
  m.xDestroy = Disconnect;
  m.xOpen = Open;
  m.xClose = Close;
  m.xFilter = Filter;
  m.xNext = Next;
  m.xEof = Eof;
  m.xColumn = Column;
  m.xRowid = RowID;
  m.xUpdate = Update;
  return m;
}

// SQLite keeps the pointer to this structure and does not copy it, so it must outlive every
// connection using the module; hence the static lifetime.
const sqlite3_module gModule = MakeModule();

}  // namespace

TSQLVirtualTableModuleServerDB::TSQLVirtualTableModuleServerDB(TSQLRestServerDB& aServer)
    : fLink(std::make_shared<TLink>()) {
  fLink->Server = &aServer;
  // SQLite holds its own reference to the link, released when the module
  // is dropped and no table of it is connected any more.
  auto* held = new TLinkPtr(fLink);
  // SQLite calls the deleter even when the registration fails, so held must not be deleted again
  // before the throw below.
  const int rc = sqlite3_create_module_v2(
      aServer.DB().DB(), RawUTF8(ModuleName).c_str(), &gModule, held,
      [](void* p) { delete static_cast<TLinkPtr*>(p); });
  if (rc != SQLITE_OK)
    throw ESQLite3Exception(SQLite3ErrorMessage(aServer.DB().DB(), rc, "create_module"), rc);
}

TSQLVirtualTableModuleServerDB::~TSQLVirtualTableModuleServerDB() { Detach(); }

// Safe to repeat: the cleared link makes a second call, such as the destructor's, return at once.
// The server's connection must still be open on the first one.
void TSQLVirtualTableModuleServerDB::Detach() {
  TSQLRestServerDB* server = fLink->Server;
  if (!server) return;
  fLink->Server = nullptr;
  // Passing a null module drops the one registered under this name. Tables still connected keep
  // their link and from then on report that the module is detached.
  sqlite3_create_module_v2(server->DB().DB(), RawUTF8(ModuleName).c_str(), nullptr, nullptr,
                           nullptr);
}

// No arguments follow the module name: Connect finds the fields and the storage from the table
// name alone, so TableName must be that of a model table.
RawUTF8 TSQLVirtualTableModuleServerDB::CreateSQL(std::string_view TableName) {
  return FormatUTF8("CREATE VIRTUAL TABLE % USING %;", {TableName, ModuleName});
}

}  // namespace kav
