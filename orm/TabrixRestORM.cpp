// ORM requests over REST: the request context's ExecuteORMGet (GET, LOCK,
// UNLOCK, STATE) and ExecuteORMWrite (POST, PUT, DELETE, BEGIN, END, ABORT).
//
// Everything a client sends that reaches SQL is checked against the table
// first: select and sort items must be field names, the direction ASC or
// DESC, where clauses expressions over the table's own columns (the model's
// checked builder), and written bodies one JSON object of the table's fields.
// SQL text from a client runs under the server's client-SQL scope. Fields the
// server keeps to itself never reach a remote client.
#include <charconv>

#include "core/KavCase.h"
#include "core/KavFormat.h"
#include "core/KavTextWriter.h"
#include "log/KavLog.h"
#include "orm/TabrixJSONDecoder.h"
#include "orm/TabrixModel.h"
#include "orm/TabrixRecordAuth.h"
#include "orm/TabrixRestServer.h"
#include "orm/TabrixRestText.h"
#include "orm/TabrixRestWriteChecks.h"
#include "orm/TabrixTable.h"

namespace kav {

namespace {

using TContext = TSQLRestServerURIContext;

const TSQLAccessRights& RightsOf(const TContext& c) {
  static const TSQLAccessRights none{};
  return c.Call->RestAccessRights ? *c.Call->RestAccessRights : none;
}

const TSQLRecordProperties* PropsOf(const TContext& c) {
  return c.Table.RecordProps ? &c.Table.RecordProps->Props : nullptr;
}

const TSQLModel* ModelOf(const TContext& c) {
  if (c.Table.RecordProps) return c.Table.RecordProps->Model;
  return dynamic_cast<const TSQLModel*>(&c.Server->Model());
}

// The fields a remote client is never sent.
TSQLFieldBits HiddenFields(const TContext& c, const TSQLRecordProperties& Props) {
  return c.IsRemoteAdministrationExecute() ? TSQLFieldBits{} : Props.ServerOnlyFieldsBits;
}

// The record options of a browser client (none for other clients).
TJSONSerializerSQLRecordOptions ClientSQLRecordOptions(TContext& c) {
  TJSONSerializerSQLRecordOptions options;
  const TSQLRecordProperties* props = PropsOf(c);
  if (!props || c.ClientKind() != ckAJAX) return options;
  const TSQLRestServerOptions server = c.Server->Options();
  if (server.Contains(rsoGetID_str)) options.Include(jwoID_str);
  if (server.Contains(rsoGetAsJsonNotAsString) &&
      (props->HasTypeFields.Contains(sftObject) || props->HasTypeFields.Contains(sftVariant) ||
       props->HasTypeFields.Contains(sftBlobDynArray)))
    options.Include(jwoAsJsonNotAsString);
  return options;
}

// No row in either layout: "[]", or a non-expanded result whose row count is
// 0 (engines write no-row results non-expanded), so that every engine
// answers an empty list alike.
bool IsEmptyList(std::string_view JSON) {
  JSON = restdetail::TrimBlanks(JSON);
  if (JSON.empty() || JSON == "[]") return true;
  if (JSON.front() != '{') return false;
  const size_t at = JSON.rfind("\"rowCount\":");
  if (at == std::string_view::npos) return false;
  return restdetail::TrimBlanks(JSON.substr(at + 11)) == "0}";
}

int64_t ToInt64(std::string_view Text) {
  Text = restdetail::TrimBlanks(Text);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(Text.data(), Text.data() + Text.size(), v);
  return ec == std::errc() && end == Text.data() + Text.size() ? v : 0;
}

// One record's JSON object written again with the options, without the
// hidden fields; false (JSON untouched) when it does not fill a record.
bool RewriteRecord(const TSQLRecordProperties& Props, RawUTF8& JSON,
                   TJSONSerializerSQLRecordOptions Options, TSQLFieldBits Hidden) {
  std::unique_ptr<TSQLRecord> rec = TSQLRecord::CreateInstanceOf(Props.Table());
  TSQLFieldBits present;
  if (!rec->FillFrom(JSON, &present)) return false;
  JSON = rec->GetJSONValues(true, true, present - Hidden, Options);
  return true;
}

// A list answer written again: through records with the options when
// ThroughRecords (expanded, standard JSON), or in its own layout with the
// values of hidden columns blanked.
void RewriteList(const TSQLRecordProperties& Props, std::string_view SQL, RawUTF8& JSON,
                 TJSONSerializerSQLRecordOptions Options, TSQLFieldBits Hidden,
                 bool ThroughRecords) {
  TSQLTableJSON table({&Props.Table()}, SQL, JSON);
  if (!table.ParsedOK() || table.FieldCount() == 0) return;
  std::vector<bool> hiddenColumn(size_t(table.FieldCount()), false);
  bool anyHidden = false, withID = false, allFields = true;
  TSQLFieldBits fields;
  for (int f = 0; f < table.FieldCount(); ++f) {
    const char* name = table.Get(0, f);
    const std::string_view n = name ? name : "";
    if (SameIdentifier(n, "ID") || SameIdentifier(n, "RowID")) {
      withID = true;
      continue;
    }
    const int i = Props.Fields().IndexByName(n);
    if (i < 0) {
      allFields = false;
      continue;
    }
    fields.Include(i);
    if (Hidden.Contains(i)) {
      hiddenColumn[size_t(f)] = anyHidden = true;
    }
  }
  if (ThroughRecords && allFields) {
    std::unique_ptr<TSQLRecord> rec = TSQLRecord::CreateInstanceOf(Props.Table());
    std::unique_ptr<TTextWriter> w = TTextWriter::CreateOwnedStream(JSON.size() + 64);
    w->Add('[');
    for (int r = 1; r <= table.RowCount(); ++r) {
      rec->FillFrom(table, r);
      rec->GetJSONValues(*w, true, withID, fields - Hidden, Options);
      w->Add(',');
    }
    w->CancelLastComma();
    w->Add(']');
    w->Add('\n');
    JSON = w->Text();
    return;
  }
  if (!anyHidden) return;
  table.OnExportValue = [&hiddenColumn](int, int Field, RawUTF8& Value) {
    if (!hiddenColumn[size_t(Field)]) return false;
    Value = "null";
    return true;
  };
  const bool expanded = !JSON.empty() && JSON.front() == '[';
  JSON = table.GetJSONValues(expanded);
}

// Adds the formatted total to a list answer: before ,"rowCount": (or the
// last "}") of a non-expanded answer; {"values":rows,"total":N} otherwise.
void AppendTotal(RawUTF8& Body, std::string_view Format, int64_t Total) {
  const RawUTF8 total = FormatUTF8(Format, {Total});
  const std::string_view trimmed = restdetail::TrimBlanks(Body);
  if (!trimmed.empty() && trimmed.front() == '{') {
    const size_t from = Body.size() > 24 ? Body.size() - 24 : 0;
    size_t at = Body.find(",\"rowCount\":", from);
    if (at == RawUTF8::npos) {
      at = Body.rfind('}');
      if (at == RawUTF8::npos || at + 10 < Body.size()) return;
    }
    Body.insert(at, total);
    return;
  }
  RawUTF8 out;
  out.reserve(trimmed.size() + total.size() + 12);
  out = "{\"values\":";
  out += trimmed;
  out += total;
  out += '}';
  Body = std::move(out);
}

// What a record asks of the server while its computed fields are filled.
class TContextRecordAccess : public ISQLRestRecordAccess {
 public:
  explicit TContextRecordAccess(TContext& c) : fC(c) {}
  TTimeLog GetServerTimestamp() const override { return fC.Server->ServerTimeStamp(); }
  TID GetCurrentSessionUserID() const override { return fC.Session.User; }
  std::unique_ptr<TSQLTable> MultiFieldValues(const TClassInfo& aTable,
                                              std::string_view aFieldsCSV,
                                              std::string_view aWhereClause) override {
    const TSQLModel* model = ModelOf(fC);
    if (!model) return nullptr;
    const RawUTF8 sql =
        model->SQLFromSelectWhere({&aTable}, aFieldsCSV.empty() ? "*" : aFieldsCSV, aWhereClause);
    return fC.Server->ExecuteList({&aTable}, sql);
  }

 private:
  TContext& fC;
};

// The body rewritten from a record filled by it: the fields it held plus the
// fields computed before an add or an update (and its ID when it has one).
bool ComputeFieldsOfBody(TContext& c, const TSQLRecordProperties& Props, TSQLEvent Occasion,
                         RawUTF8& Body) {
  std::unique_ptr<TSQLRecord> rec = TSQLRecord::CreateInstanceOf(Props.Table());
  TSQLFieldBits present;
  if (!rec->FillFrom(Body, &present)) return false;
  TContextRecordAccess access(c);
  rec->ComputeFieldsBeforeWrite(&access, Occasion);
  const TSQLFieldBits computed = Occasion == seAdd ? Props.ComputeBeforeAddFieldsBits
                                                   : Props.ComputeBeforeUpdateFieldsBits;
  Body = rec->GetJSONValues(true, int64_t(rec->ID()) > 0, present | computed);
  return true;
}

// False, with the reason in Error, unless Body is one JSON object naming
// only fields of the table (or its ID). Decoder receives the names.
bool CheckBody(const TSQLRecordProperties& Props, std::string_view Body,
               TJSONObjectDecoder& Decoder, RawUTF8& Error) {
  try {
    if (!Decoder.Decode(Body, nullptr, pNonQuoted)) {
      Error = "Invalid JSON object";
      return false;
    }
  } catch (const EParsingException& e) {
    Error = e.what();
    return false;
  }
  RawUTF8 unknown;
  if (!Decoder.CheckFieldNames(Props, &unknown)) {
    Error = FormatUTF8("Unknown field %", {unknown});
    return false;
  }
  return true;
}

// Under the own-password right only these members of the own user record
// may change.
bool OwnUserMembersOnly(const TJSONObjectDecoder& Decoder) {
  for (int i = 0; i < Decoder.FieldCount; ++i) {
    const RawUTF8& name = Decoder.DecodedFieldNames[i];
    if (!SameIdentifier(name, "PasswordHashHexa") && !SameIdentifier(name, "DisplayName") &&
        !SameIdentifier(name, "ID") && !SameIdentifier(name, "RowID"))
      return false;
  }
  return true;
}

// Whether SQL names, as a word, a field some table of the model keeps to
// itself: such a statement could read it under another name.
bool NamesServerOnlyField(const TSQLModel& Model, std::string_view SQL) {
  for (int t = 0; t < Model.TablesCount(); ++t) {
    const TSQLRecordProperties& props = Model.TableProps(t)->Props;
    if (props.ServerOnlyFieldsBits.IsEmpty()) continue;
    for (int f = 0; f < props.Fields().Count(); ++f) {
      if (!props.ServerOnlyFieldsBits.Contains(f)) continue;
      const RawUTF8& name = props.Fields().Items(f)->Name();
      for (size_t at = restdetail::FindIgnoreCase(SQL, name); at != std::string_view::npos;
           at = restdetail::FindIgnoreCase(SQL, name, at + 1)) {
        const size_t end = at + name.size();
        auto word = [](char c) {
          return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '_';
        };
        if ((at == 0 || !word(SQL[at - 1])) && (end >= SQL.size() || !word(SQL[end])))
          return true;
      }
    }
  }
  return false;
}

bool IsSQLSelect(std::string_view SQL) {
  SQL = restdetail::TrimBlanks(SQL);
  return SQL.size() > 7 && StartsWithUpper(SQL, "SELECT") && uint8_t(SQL[6]) <= ' ';
}

// The record as fetched for a client: hidden fields left out, record options applied.
void AnswerRecord(TContext& c, RawUTF8 JSON) {
  if (const TSQLRecordProperties* props = PropsOf(c)) {
    const TSQLFieldBits hidden = HiddenFields(c, *props);
    const TJSONSerializerSQLRecordOptions options = ClientSQLRecordOptions(c);
    if (!hidden.IsEmpty() || options.Bits() != 0) RewriteRecord(*props, JSON, options, hidden);
  }
  c.Call->OutBody = std::move(JSON);
}

// ---------------------------------------------------------------------------
// Reads

void GetRecord(TContext& c) {
  const int index = c.Table.Index;
  const TID id = c.Table.ID;
  if (!c.In.URIBlobFieldName.empty()) {
    const TSQLRecordProperties* props = PropsOf(c);
    if (!props || !props->BlobFieldPropFromRawUTF8(c.In.URIBlobFieldName)) return;  // 400
    RawByteString blob;
    if (c.Table.Engine->EngineFetchBlob(index, id, c.In.URIBlobFieldName, blob))
      c.ReturnBlob(std::move(blob), 200, false);
    else
      c.Error({}, 404);
    return;
  }
  RawUTF8 json;
  ISQLRestRecordCache* cache = c.Server->RecordCache();
  if (!cache || !cache->Retrieve(index, id, json)) {
    json = c.Table.Engine->EngineFetch(index, id);
    if (cache) cache->Notify(index, id, json);
  }
  if (json.empty()) {
    c.Error({}, 404);
    return;
  }
  c.Call->OutStatus = 200;
  AnswerRecord(c, std::move(json));
}

// The paging, order, field and filter parameters of a list GET.
struct TListParameters {
  RawUTF8 Select = "RowID";
  RawUTF8 Where, Sort, Dir;
  int64_t Start = 0, Results = 0;
};

void ReadListParameters(TContext& c, TListParameters& L) {
  if (!c.In.Parameters) return;
  c.FillInput();
  const TSQLRestServerURIPagingParameters& names = c.Server->URIPagingParameters();
  const std::vector<RawUTF8>& in = c.InputPairs();
  bool select = false, where = false;
  const RawUTF8* stdSelect = nullptr;
  const RawUTF8* stdWhere = nullptr;
  for (size_t i = 0; i + 1 < in.size(); i += 2) {
    const RawUTF8 name = in[i] + "=";
    const RawUTF8& value = in[i + 1];
    if (SameIdentifier(name, names.Sort))
      L.Sort = value;
    else if (SameIdentifier(name, names.Dir))
      L.Dir = value;
    else if (SameIdentifier(name, names.StartIndex))
      L.Start = ToInt64(value);
    else if (SameIdentifier(name, names.Results))
      L.Results = ToInt64(value);
    else if (SameIdentifier(name, names.Select)) {
      L.Select = value;
      select = true;
    } else if (SameIdentifier(name, names.Where)) {
      L.Where = value;
      where = true;
    } else if (!stdSelect && SameIdentifier(name, "SELECT="))
      stdSelect = &value;
    else if (!stdWhere && SameIdentifier(name, "WHERE="))
      stdWhere = &value;
  }
  if (!select && stdSelect) L.Select = *stdSelect;
  if (!where && stdWhere) L.Where = *stdWhere;
  if (L.Start < 0) L.Start = 0;
}

// Each item a field name of the table or "*", "RowID", "ID", and no hidden field.
bool ValidSelectList(std::string_view Select, const TSQLRecordProperties& Props,
                     TSQLFieldBits Hidden) {
  bool any = false;
  while (!Select.empty()) {
    const size_t comma = Select.find(',');
    const std::string_view item = restdetail::TrimBlanks(Select.substr(0, comma));
    Select = comma == std::string_view::npos ? std::string_view() : Select.substr(comma + 1);
    if (item.empty()) return false;
    if (item != "*") {
      if (!Props.IsFieldName(item)) return false;
      const int i = Props.Fields().IndexByName(item);
      if (i >= 0 && Hidden.Contains(i)) return false;
    }
    any = true;
  }
  return any;
}

void GetList(TContext& c) {
  const TSQLRecordProperties* props = PropsOf(c);
  const TSQLModel* model = ModelOf(c);
  if (!props || !model) return;
  TListParameters L;
  ReadListParameters(c, L);
  const TSQLFieldBits hidden = HiddenFields(c, *props);
  const std::string_view dir = restdetail::TrimBlanks(L.Dir);
  if (!ValidSelectList(L.Select, *props, hidden) ||
      (!dir.empty() && !SameIdentifier(dir, "ASC") && !SameIdentifier(dir, "DESC")) ||
      (!restdetail::TrimBlanks(L.Sort).empty() && !props->IsValidSortClause(L.Sort))) {
    c.Error("Invalid SELECT, SORT or DIR parameter", 400);
    return;
  }
  RawUTF8 where(restdetail::TrimBlanks(L.Where));
  // The count runs over the filter alone: an ORDER BY of the client's is cut.
  RawUTF8 countWhere = where;
  const size_t orderBy = restdetail::FindIgnoreCase(countWhere, "ORDER BY");
  if (orderBy != RawUTF8::npos)
    countWhere = RawUTF8(restdetail::TrimBlanks(std::string_view(countWhere).substr(0, orderBy)));
  const std::string_view sort = restdetail::TrimBlanks(L.Sort);
  if (!sort.empty() && orderBy == RawUTF8::npos) {
    where += " ORDER BY ";
    where += sort;
    if (SameIdentifier(dir, "DESC")) where += " DESC";
    where = RawUTF8(restdetail::TrimBlanks(where));
  }
  const bool paged = L.Results > 0 && restdetail::FindIgnoreCase(where, "LIMIT ") == RawUTF8::npos;
  if (paged)
    where = RawUTF8(restdetail::TrimBlanks(FormatUTF8("% LIMIT % OFFSET %", {where, L.Results, L.Start})));
  RawUTF8 sql;
  if (!model->SQLFromSelectWhereChecked(c.Table.Index, L.Select, where, {}, sql)) {
    c.Error("Invalid WHERE parameter", 400);
    return;
  }
  const RawUTF8& totalFormat = c.Server->URIPagingParameters().SendTotalRowsCountFmt;
  std::unique_ptr<TSQLRestClientSQLGuard> scope;
  // Only a filter of the client's is client SQL: the field list and the sort
  // were checked against the table, the paging numbers are the server's. The
  // other statements stay in the engine's statement cache.
  if (!restdetail::TrimBlanks(L.Where).empty()) scope = c.Server->ClientSQLScope(RightsOf(c));
  int64_t total = 0;
  if (!totalFormat.empty() && paged) {
    RawUTF8 countSQL;
    if (model->SQLFromSelectWhereChecked(c.Table.Index, "Count(*)", countWhere, {}, countSQL))
      if (std::unique_ptr<TSQLTableJSON> t = c.Server->ExecuteList({c.Table.Class}, countSQL))
        if (t->RowCount() > 0) total = t->GetAsInt64(1, 0);
  }
  int64_t rows = 0;
  RawUTF8 json = c.Table.Static ? c.Table.Static->EngineSelect(sql, false, &rows)
                                : c.Server->EngineSelect(sql, false, &rows);
  scope.reset();
  if (IsEmptyList(json)) {
    c.Error({}, 404);
    return;
  }
  const TJSONSerializerSQLRecordOptions options = ClientSQLRecordOptions(c);
  const bool throughRecords =
      options.Bits() != 0 &&
      (options.Contains(jwoID_str) || !SameIdentifier(restdetail::TrimBlanks(L.Select), "RowID"));
  // The engine's answer stands as it is unless records or hidden columns
  // change it (parsing it back is the larger part of a page's cost).
  if (throughRecords || !hidden.IsEmpty())
    RewriteList(*props, sql, json, options, hidden, throughRecords);
  if (!totalFormat.empty()) {
    // Without paging the rows answered are all the rows.
    if (!paged) total = rows > 0 ? rows : TSQLTableJSON(sql, json).RowCount();
    AppendTotal(json, totalFormat, total);
  }
  c.Call->OutStatus = 200;
  c.Call->OutBody = std::move(json);
}

// GET without a table: a SQL statement from the body (or "SQL=").
void GetSQL(TContext& c) {
  const TSQLAccessRights& rights = RightsOf(c);
  RawUTF8 sql = c.Call->InBody;
  if (sql.empty() && rights.AllowRemoteExecute.Contains(reUrlEncodedSQL))
    sql = c.GetInputUTF8OrVoid("SQL");
  if (restdetail::TrimBlanks(sql).empty()) return;
  int index = -1;
  const bool select = IsSQLSelect(sql);
  if (select) {
    const std::string_view name = restdetail::SQLSelectFirstTableName(sql);
    if (name.empty()) {
      if (!rights.AllowRemoteExecute.Contains(reSQLSelectWithoutTable)) {
        c.Error({}, 405);
        return;
      }
    } else {
      index = c.Server->Model().GetTableIndex(name);
      if (index < 0 || !rights.GET.Contains(index)) {
        c.Error({}, 405);
        return;
      }
    }
  } else if (!rights.AllowRemoteExecute.Contains(reSQL)) {
    return;
  }
  const TSQLModel* model = ModelOf(c);
  if (model && !c.IsRemoteAdministrationExecute() && NamesServerOnlyField(*model, sql)) {
    c.Error("The statement names a field the server keeps to itself", 403);
    return;
  }
  RawUTF8 json;
  {
    std::unique_ptr<TSQLRestClientSQLGuard> scope = c.Server->ClientSQLScope(rights);
    json = c.Server->EngineSelect(sql, false);
  }
  if (json.empty()) return;
  c.Call->OutStatus = 200;
  if (select && index >= 0) {
    c.SetTableFromIndex(index);
    if (const TSQLRecordProperties* props = PropsOf(c)) {
      const TJSONSerializerSQLRecordOptions options = ClientSQLRecordOptions(c);
      RewriteList(*props, sql, json, options, HiddenFields(c, *props), options.Bits() != 0);
    }
  }
  c.Call->OutBody = std::move(json);
  if (!select) {
    // counted as the write it is
    const std::string_view s = restdetail::TrimBlanks(sql);
    if (StartsWithUpper(s, "INSERT"))
      c.Server->Stats().NotifyORM(mPOST);
    else if (StartsWithUpper(s, "UPDATE"))
      c.Server->Stats().NotifyORM(mPUT);
    else if (StartsWithUpper(s, "DELETE"))
      c.Server->Stats().NotifyORM(mDELETE);
  }
}

// ---------------------------------------------------------------------------
// Writes

void PostRecord(TContext& c) {
  const TSQLRecordProperties* props = PropsOf(c);
  RawUTF8 body = c.Call->InBody;
  if (props) {
    RawUTF8 error;
    uint32_t status = 400;
    if (!restdetail::PrepareWriteBody(c, *props, seAdd, false, body, error, status)) {
      if (status != 400 || !error.empty()) c.Error(error, status);
      return;
    }
  }
  const TID id = c.Table.Engine->EngineAdd(c.Table.Index, body);
  if (int64_t(id) == 0) return;  // 400
  c.Call->OutStatus = 201;
  c.Call->OutHead = "Location: " + c.In.URI + "/" + std::to_string(int64_t(id));
  ISQLRestRecordCache* cache = c.Server->RecordCache();
  if (c.Server->Options().Contains(rsoAddUpdateReturnsContent)) {
    RawUTF8 stored = c.Table.Engine->EngineFetch(c.Table.Index, id);
    if (cache) cache->Notify(c.Table.Index, id, stored);
    AnswerRecord(c, std::move(stored));
  } else if (cache) {
    // The body may lack fields that got defaults: the next read fills the cache.
    cache->NotifyDeletion(c.Table.Index, id);
  }
}

void PutRecord(TContext& c, bool OwnUserOnly) {
  const int index = c.Table.Index;
  const TID id = c.Table.ID;
  RawUTF8 error;
  if (!c.Server->RecordCanBeUpdated(index, id, seUpdate, &error)) {
    c.Error(error, 403);
    return;
  }
  ISQLRestRecordCache* cache = c.Server->RecordCache();
  if (!c.In.URIBlobFieldName.empty()) {
    if (OwnUserOnly) {
      c.Error({}, 403);
      return;
    }
    if (c.Table.Engine->EngineStoreBlob(index, id, c.In.URIBlobFieldName, c.Call->InBody)) {
      if (cache) cache->NotifyDeletion(index, id);
      c.Call->OutStatus = 200;
    }
    return;
  }
  RawUTF8 body = c.Call->InBody;
  if (const TSQLRecordProperties* props = PropsOf(c)) {
    RawUTF8 error;
    uint32_t status = 400;
    if (!restdetail::PrepareWriteBody(c, *props, seUpdate, OwnUserOnly, body, error, status)) {
      if (status != 400 || !error.empty()) c.Error(error, status);
      return;
    }
  } else if (OwnUserOnly) {
    c.Error({}, 403);
    return;
  }
  if (!c.Table.Engine->EngineModify(index, id, body)) return;  // 400
  if (cache) cache->NotifyDeletion(index, id);
  c.Call->OutStatus = 200;
  if (c.Server->Options().Contains(rsoAddUpdateReturnsContent))
    AnswerRecord(c, c.Table.Engine->EngineFetch(index, id));
}

// PUT without ID: SETNAME=, SET=, WHERENAME=, WHERE= in any order.
void PutField(TContext& c) {
  if (!c.In.Parameters) return;
  c.FillInput();
  const RawUTF8 *setName = nullptr, *setValue = nullptr, *whereName = nullptr,
                *whereValue = nullptr;
  const std::vector<RawUTF8>& in = c.InputPairs();
  for (size_t i = 0; i + 1 < in.size(); i += 2) {
    const RawUTF8& n = in[i];
    const RawUTF8* v = &in[i + 1];
    if (!setName && SameIdentifier(n, "SETNAME"))
      setName = v;
    else if (!setValue && SameIdentifier(n, "SET"))
      setValue = v;
    else if (!whereName && SameIdentifier(n, "WHERENAME"))
      whereName = v;
    else if (!whereValue && SameIdentifier(n, "WHERE"))
      whereValue = v;
  }
  if (!setName || !setValue || !whereName || !whereValue) return;  // 400
  if (const TSQLRecordProperties* props = PropsOf(c)) {
    // names reach SQL: the one set must be a field, the one matched a field or the ID
    if (props->Fields().IndexByName(*setName) < 0 || !props->IsFieldName(*whereName)) {
      c.Error("Unknown SETNAME or WHERENAME", 400);
      return;
    }
  }
  if (!c.Table.Engine->EngineUpdateField(c.Table.Index, *setName, *setValue, *whereName,
                                         *whereValue))
    return;
  if (ISQLRestRecordCache* cache = c.Server->RecordCache()) cache->FlushTable(c.Table.Index);
  c.Call->OutStatus = 200;
}

void DeleteRecord(TContext& c) {
  const int index = c.Table.Index;
  const TID id = c.Table.ID;
  RawUTF8 error;
  if (!c.Server->RecordCanBeUpdated(index, id, seDelete, &error)) {
    c.Error(error, 403);
    return;
  }
  if (!c.Table.Engine->EngineDelete(index, id)) return;  // 400
  if (ISQLRestRecordCache* cache = c.Server->RecordCache()) cache->NotifyDeletion(index, id);
  if (c.Server->AfterDeleteForceCoherency(index, id)) c.Call->OutStatus = 200;
}

void DeleteWhere(TContext& c) {
  RawUTF8 where(restdetail::TrimBlanks(c.GetInputUTF8OrVoid("WHERE")));
  if (where.empty()) return;
  const TSQLRecordProperties* props = PropsOf(c);
  if (!props || !props->IsValidWhereClause(where)) {
    c.Error("Invalid WHERE parameter", 400);
    return;
  }
  std::unique_ptr<TSQLRestClientSQLGuard> scope = c.Server->ClientSQLScope(RightsOf(c));
  if (c.Server->Delete(c.Table.Index, where)) c.Call->OutStatus = 200;
}

// The virtual-table storage that takes part in the session's transaction.
TSQLRest* TransactionStorage(TContext& c) {
  if (c.Table.Static) return c.Table.StaticKind == sVirtualTable ? c.Table.Static : nullptr;
  const int t = c.Server->TransactionTableIndex();
  return t >= 0 ? c.Server->GetVirtualStorage(t) : nullptr;
}

void Transaction(TContext& c) {
  const uint32_t session = c.Session.ID;
  switch (c.Method) {
    case mBEGIN:
      if (!c.Server->TransactionBegin(c.Table.Index, session)) return;  // 400
      if (TSQLRest* s = TransactionStorage(c)) s->TransactionBegin(c.Table.Index, session);
      break;
    case mEND: {
      // A storage that cannot write what the transaction changed answers the
      // failure (its content stays marked modified); the transaction still
      // ends, as nothing in memory can be rolled back.
      bool written = true;
      if (TSQLRest* s = TransactionStorage(c)) try {
          s->Commit(session, true);
        } catch (const std::exception& e) {
          TSQLLog::Add()->Log(sllError, "END: %", e.what());
          written = false;
        }
      c.Server->Commit(session, false);
      if (!written) {
        c.Error("END: the table could not be written", 500);
        return;
      }
      break;
    }
    default:  // mABORT
      if (TSQLRest* s = TransactionStorage(c)) s->RollBack(session);
      c.Server->RollBack(session);
      break;
  }
  c.Call->OutStatus = 200;
}

bool IsOwnUserRecord(const TContext& c, const TSQLAccessRights& Rights) {
  return c.Session.ID > 1 && int64_t(c.Table.ID) > 0 && c.Table.ID == c.Session.User &&
         c.Table.Class && c.Table.Class->InheritsFrom(&TSQLAuthUser::StaticClassInfo()) &&
         Rights.AllowRemoteExecute.Contains(reUserCanChangeOwnPassword);
}

}  // namespace

namespace restdetail {

TWriteRight WriteRightOf(const TSQLRestServerURIContext& Ctxt, TSQLURIMethod Method) {
  const TSQLAccessRights& rights = RightsOf(Ctxt);
  const int t = Ctxt.Table.Index;
  switch (Method) {
    case mPOST:
      return t < 0 || rights.POST.Contains(t) ? TWriteRight::wrGranted : TWriteRight::wrRefused;
    case mPUT:
      if (t < 0) return TWriteRight::wrRefused;
      if (rights.PUT.Contains(t)) return TWriteRight::wrGranted;
      return IsOwnUserRecord(Ctxt, rights) ? TWriteRight::wrOwnUserOnly : TWriteRight::wrRefused;
    case mDELETE:
      return t >= 0 && rights.DELETE.Contains(t) &&
                     (int64_t(Ctxt.Table.ID) != 0 ||
                      rights.AllowRemoteExecute.Contains(reUrlEncodedDelete))
                 ? TWriteRight::wrGranted
                 : TWriteRight::wrRefused;
    default:
      return TWriteRight::wrRefused;
  }
}

bool PrepareWriteBody(TSQLRestServerURIContext& Ctxt, const TSQLRecordProperties& Props,
                      TSQLEvent Occasion, bool OwnUserOnly, RawUTF8& Body, RawUTF8& Error,
                      uint32_t& Status) {
  TJSONObjectDecoder decoder;
  Status = 400;
  if (!CheckBody(Props, Body, decoder, Error)) return false;
  if (OwnUserOnly && !OwnUserMembersOnly(decoder)) {
    Error = "Only the password and the display name of the own user may change";
    Status = 403;
    return false;
  }
  if (Ctxt.Server->Options().Contains(rsoComputeFieldsBeforeWriteOnServerSide) &&
      !ComputeFieldsOfBody(Ctxt, Props, Occasion, Body)) {
    Error.clear();
    return false;
  }
  return true;
}

}  // namespace restdetail

void TSQLRestServerURIContext::ExecuteORMGet() {
  const TSQLAccessRights& rights = RightsOf(*this);
  switch (Method) {
    case mGET:
    case mLOCK:
      if (Table.Index < 0) {
        if (Method == mGET) GetSQL(*this);
        break;
      }
      if (!rights.GET.Contains(Table.Index) ||
          (Method == mLOCK && !rights.PUT.Contains(Table.Index))) {
        Error({}, 405);
        return;
      }
      if (int64_t(Table.ID) > 0) {
        if (Method == mLOCK && !Server->Lock(Table.Index, Table.ID)) return;
        GetRecord(*this);
      } else if (int64_t(Table.ID) == 0 && Method == mGET) {
        GetList(*this);
      }
      break;
    case mUNLOCK:
      if (!rights.PUT.Contains(Table.Index)) {
        Error({}, 405);
        return;
      }
      if (int64_t(Table.ID) > 0 && Server->UnLock(Table.Index, Table.ID)) Call->OutStatus = 200;
      break;
    case mSTATE:
      Call->OutStatus = 200;
      for (int i = 0; i < Server->Model().TablesCount(); ++i)
        if (TSQLRest* s = Server->GetStaticStorage(i))
          if (s->RefreshedAndModified()) {
            Server->InternalState.fetch_add(1, std::memory_order_relaxed);
            break;
          }
      return;
    default:
      throw EORMException(
          FormatUTF8("%.ExecuteORMGet(method=%)", {ClassName(), MethodText(Method)}));
  }
  if (Call->OutStatus == 200) Server->Stats().NotifyORM(Method);
}

void TSQLRestServerURIContext::ExecuteORMWrite() {
  if (MethodIndex >= 0 && MethodIndex == Server->PublishedMethodBatchIndex()) {
    ExecuteMethodService();
    return;
  }
  const TSQLAccessRights& rights = RightsOf(*this);
  bool ownUserOnly = false;
  if (Method == mPOST || Method == mPUT || Method == mDELETE) {
    const restdetail::TWriteRight right = restdetail::WriteRightOf(*this, Method);
    if (right == restdetail::TWriteRight::wrRefused) {
      Error({}, 403);
      return;
    }
    ownUserOnly = right == restdetail::TWriteRight::wrOwnUserOnly;
  }
  switch (Method) {
    case mPOST:
      if (Table.Index >= 0) {
        PostRecord(*this);
      } else if (rights.AllowRemoteExecute.Contains(reSQL)) {
        const std::string_view sql = restdetail::TrimBlanks(Call->InBody);
        if (sql.empty() || sql.front() == '[' || sql.front() == '{') return;
        std::unique_ptr<TSQLRestClientSQLGuard> scope = Server->ClientSQLScope(rights);
        if (Server->EngineExec(sql))
          Call->OutStatus = 200;
        else
          Error({}, 403);
      }
      break;
    case mPUT:
      if (int64_t(Table.ID) > 0)
        PutRecord(*this, ownUserOnly);
      else if (int64_t(Table.ID) == 0)
        PutField(*this);
      break;
    case mDELETE:
      if (int64_t(Table.ID) > 0)
        DeleteRecord(*this);
      else if (int64_t(Table.ID) == 0)
        DeleteWhere(*this);
      break;
    case mBEGIN:
    case mEND:
    case mABORT:
      Transaction(*this);
      break;
    default:
      break;
  }
  switch (Call->OutStatus) {
    case 200:
    case 201:
    case 204:
    case 304:
    case 307:
      Server->Stats().NotifyORM(Method);
      break;
    default:
      break;
  }
}

}  // namespace kav
