// What the ORM-over-REST tests share: a small model (samples, rows that
// reference them in the three ways a field can, users) and a table storage
// serving one table from a std::map, which answers the few SELECT shapes the
// ORM builds and records the SQL it was given.
#pragma once

#include <map>
#include <memory>
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orm/Tabrix.h"

namespace kav::ormtest {

// Gives tests two record classes and a model shared by the whole process, plus an in-memory engine
// and a fixed list of requests to replay against a server. TMapStorage takes the SQL text apart in
// Parse, then filters, sorts, counts or pages pointers to its rows and writes them as JSON.
// Adding, changing and deleting work on the same map, so a later SELECT sees their effect.
// RunORMCases sends its requests one after the other, and the answers it expects depend on the
// rows that earlier requests left. It needs the paging names that GridPaging supplies.
class TSQLORMSample : public TSQLRecord {
  KAV_CLASS(TSQLORMSample, TSQLRecord, "Tests")
 public:
  TModTime TimeD;
  RawUTF8 Name, Question;
  TSQLRawBlob Data;
  // A case in RunORMCases looks for Question directly after Name in the answer, so keep these two
  // adjacent and in this order.
  KAV_PUBLISH(TimeD, Name, Question, Data)
};

class TSQLORMRef : public TSQLRecord {
  KAV_CLASS(TSQLORMRef, TSQLRecord, "Tests")
 public:
  TIDOf<TSQLORMSample> Sample;          // set to 0 when its row goes
  TRecordReference Link;                // any table: set to 0 when its row goes
  TRecordReferenceToBeDeleted Owner;    // any table: deleted with its row
  RawUTF8 Label;
  KAV_PUBLISH(Sample, Link, Owner, Label)
};

inline TSQLModel& Model() {
  // A static inside an inline function is one object for the program, built on the first call. The
  // order of the list matters: RunORMCases grants its read-only rights on table 0, the samples.
  static TSQLModel model({&TSQLORMSample::StaticClassInfo(), &TSQLORMRef::StaticClassInfo(),
                          &TSQLAuthGroup::StaticClassInfo(), &TSQLAuthUser::StaticClassInfo()},
                         "root");
  return model;
}

// One table kept in a map; SQL it cannot answer gives an empty text.
class TMapStorage : public TSQLRest {
 public:
  explicit TMapStorage(int aTableIndex) : fIndex(aTableIndex) {}

  std::vector<RawUTF8> SQL;  // every SELECT received
  bool NonExpanded = false;  // answer lists in the non-expanded layout
  // Owns the rows. The map iterates by ascending ID, which is therefore the order of a SELECT
  // without ORDER BY.
  std::map<int64_t, std::unique_ptr<TSQLRecord>> Rows;
  // Kept apart from the rows and keyed by ID alone, so there is room for one blob per row.
  std::map<int64_t, RawByteString> Blobs;

  // Goes through Model(), so fIndex has to be a table index of that model.
  const TSQLRecordProperties& Props() const {
    return Model().TableProps(Model().Tables(fIndex)).Props;
  }
  // The pointer is borrowed from Rows and ends with the row; null means there is no such ID.
  TSQLRecord* Row(int64_t id) {
    auto it = Rows.find(id);
    return it == Rows.end() ? nullptr : it->second.get();
  }

  // Filters, sorts, then either counts or pages and writes. The text is recorded before it is
  // parsed, so a test can also inspect a SELECT that gets an empty answer.
  RawUTF8 EngineSelect(std::string_view aSQL, bool, int64_t* RowCount) override {
    SQL.emplace_back(aSQL);
    TShape q;
    if (!Parse(aSQL, q)) return {};
    std::vector<TSQLRecord*> rows;
    for (auto& [id, rec] : Rows)
      if (q.WhereField.empty() || Value(*rec, q.WhereField) == q.WhereValue)
        rows.push_back(rec.get());
    if (!q.Order.empty()) {
      const std::string field = q.Order;
      const bool desc = q.Desc;
      // Keys compare as text, so 10 sorts before 9. The sort is stable and DESC swaps the operands
      // instead of reversing the result, so rows with equal keys stay in ascending ID order either
      // way.
      std::stable_sort(rows.begin(), rows.end(), [&](TSQLRecord* a, TSQLRecord* b) {
        return desc ? Value(*b, field) < Value(*a, field) : Value(*a, field) < Value(*b, field);
      });
    }
    // Answered before OFFSET and LIMIT are applied, so the number covers all rows that match the
    // WHERE. RowCount is 1 because the answer itself is a single row.
    if (SameIdentifier(q.Select, "Count(*)")) {
      if (RowCount) *RowCount = 1;
      return "[{\"Count(*)\":" + std::to_string(rows.size()) + "}]\n";
    }
    const size_t offset = q.Offset;
    // A negative limit means none was given. With 3 rows, OFFSET 1 and LIMIT 1, the erase below
    // leaves rows 2 and 3 and the resize keeps row 2. The min stops an offset past the end from
    // moving the iterator beyond it, which leaves an empty list.
    const size_t limit = q.Limit < 0 ? rows.size() : size_t(q.Limit);
    rows.erase(rows.begin(), rows.begin() + long(std::min(offset, rows.size())));
    if (rows.size() > limit) rows.resize(limit);
    TSQLFieldBits bits;
    bool withID = false;
    // A column list that cannot be resolved gives the same empty text as SQL that cannot be
    // parsed.
    if (!Props().FieldBitsFromCSV(q.Select, bits, &withID)) return {};
    if (RowCount) *RowCount = int64_t(rows.size());
    std::unique_ptr<TTextWriter> w = TTextWriter::CreateOwnedStream();
    if (NonExpanded) {
      // names first, then the values, as the non-expanded layout has them
      RawUTF8 names;
      int fields = 0;
      // The ID is not one of the published fields, so it is named and counted separately.
      // Selecting the ID and Name gives fieldCount 2 and the names "RowID","Name", each followed
      // by a comma so that values can come straight after.
      if (withID) names += "\"RowID\",", ++fields;
      for (int i = 0; i < Props().Fields().Count(); ++i)
        if (bits.Contains(i)) names += "\"" + Props().Fields().Items(i)->Name() + "\",", ++fields;
      w->AddString("{\"fieldCount\":" + std::to_string(fields) + ",\"values\":[" + names);
      for (TSQLRecord* r : rows) r->GetJSONValues(*w, false, withID, bits);
      w->CancelLastComma();
      w->AddString("],\"rowCount\":" + std::to_string(rows.size()) + "}\n");
      return w->Text();
    }
    w->Add('[');
    for (TSQLRecord* r : rows) {
      r->GetJSONValues(*w, true, withID, bits);
      w->Add(',');
    }
    // Each row above left a comma behind it; the last one has to go before the bracket closes.
    w->CancelLastComma();
    w->AddString("]\n");
    return w->Text();
  }
  RawUTF8 EngineFetch(int TableIndex, TID ID) override {
    TSQLRecord* r = TableIndex == fIndex ? Row(int64_t(ID)) : nullptr;
    return r ? r->GetJSONValues(true, true, Props().SimpleFieldsBits[soSelect]) : RawUTF8();
  }
  // Returns the new ID, or 0 when the table is another one, the data cannot be read or the ID is
  // taken. A positive ID in the data is used as sent; otherwise the counter supplies the next one.
  TID EngineAdd(int TableIndex, std::string_view SentData) override {
    if (TableIndex != fIndex) return 0;
    std::unique_ptr<TSQLRecord> r = TSQLRecord::CreateInstanceOf(Props().Table());
    if (!r->FillFrom(SentData)) return 0;
    const int64_t id = int64_t(r->ID()) > 0 ? int64_t(r->ID()) : ++fLastID;
    if (Rows.count(id)) return 0;
    r->SetID(id);
    Rows[id] = std::move(r);
    return id;
  }
  bool EngineModify(int TableIndex, TID ID, std::string_view SentData) override {
    TSQLRecord* r = TableIndex == fIndex ? Row(int64_t(ID)) : nullptr;
    if (!r || !r->FillFrom(SentData)) return false;
    // The sent data may carry an ID of its own. Setting it back keeps the record in step with its
    // key in Rows.
    r->SetID(ID);
    return true;
  }
  bool EngineDelete(int TableIndex, TID ID) override {
    return TableIndex == fIndex && Rows.erase(int64_t(ID)) == 1;
  }
  bool EngineDeleteMany(int TableIndex, std::string_view, const std::vector<TID>& IDs) override {
    bool all = TableIndex == fIndex;
    // EngineDelete stands left of the && so that it still runs after an earlier ID failed. One
    // missing ID makes the result false, but the others are deleted all the same. An empty list
    // gives true for the served table.
    for (TID id : IDs) all = EngineDelete(TableIndex, id) && all;
    return all;
  }
  bool EngineFetchBlob(int TableIndex, TID ID, std::string_view, RawByteString& Data) override {
    auto it = Blobs.find(int64_t(ID));
    if (TableIndex != fIndex || !Row(int64_t(ID))) return false;
    // A row without a stored blob answers true with empty data; false is kept for a wrong table or
    // a missing row.
    Data = it == Blobs.end() ? RawByteString() : it->second;
    return true;
  }
  bool EngineStoreBlob(int TableIndex, TID ID, std::string_view Field,
                       std::string_view Data) override {
    if (TableIndex != fIndex || !Row(int64_t(ID)) || !Props().BlobFieldPropFromRawUTF8(Field))
      return false;
    Blobs[int64_t(ID)] = RawByteString(Data);
    return true;
  }
  bool EngineUpdateField(int TableIndex, std::string_view SetName, std::string_view SetValue,
                         std::string_view WhereName, std::string_view WhereValue) override {
    if (TableIndex != fIndex) return false;
    // Values arrive as JSON text, so a string has quotes around it that the stored field does not:
    // "d" becomes d, while 1 stays as it is.
    const std::string where = Unquoted(WhereValue), set = Unquoted(SetValue);
    bool any = false;
    for (auto& [id, r] : Rows)
      if (Value(*r, std::string(WhereName)) == where) any = r->SetFieldValue(SetName, set) || any;
    return any;
  }
  int64_t TableRowCount(int TableIndex) override {
    return TableIndex == fIndex ? int64_t(Rows.size()) : 0;
  }
  // Reading the flag clears it, so one setting of Refreshed is reported once.
  bool RefreshedAndModified() override { return std::exchange(Refreshed, false); }
  bool Refreshed = false;

 private:
  // SELECT s FROM t [WHERE f=v] [ORDER BY f [DESC]] [LIMIT n [OFFSET m]], as the ORM writes it.
  struct TShape {
    std::string Select, WhereField, WhereValue, Order;
    bool Desc = false;
    long Limit = -1, Offset = 0;
  };
  static bool Parse(std::string_view sql, TShape& q) {
    // Moves the text after the last occurrence of key into out and shortens sql to what stands
    // before it. Without the key, both stay as they were.
    auto cut = [&](std::string_view key, std::string& out) {
      const size_t at = sql.rfind(key);
      if (at == std::string_view::npos) return;
      out = std::string(sql.substr(at + key.size()));
      sql = sql.substr(0, at);
    };
    std::string offset, limit, order, where;
    // The clauses are cut from the right end inwards, so this order must hold. "... ORDER BY Name
    // DESC LIMIT 2 OFFSET 1" gives "1", then "2", then "Name DESC". Cutting WHERE first would
    // carry the later clauses off inside its value.
    cut(" OFFSET ", offset);
    cut(" LIMIT ", limit);
    cut(" ORDER BY ", order);
    cut(" WHERE ", where);
    if (!sql.starts_with("SELECT ") || sql.find(" FROM ") == std::string_view::npos) return false;
    // "SELECT " is 7 characters long. In "SELECT Name FROM t" the " FROM " starts at 11, so 4
    // characters are taken: Name.
    q.Select = std::string(sql.substr(7, sql.find(" FROM ") - 7));
    if (!offset.empty()) q.Offset = std::stol(offset);
    if (!limit.empty()) q.Limit = std::stol(limit);
    // More than 5 characters means a field name stands before " DESC". "Name DESC" has 9, and
    // dropping 5 leaves Name.
    if (order.size() > 5 && order.ends_with(" DESC")) {
      q.Desc = true;
      order.resize(order.size() - 5);
    }
    q.Order = order;
    if (!where.empty()) {
      const size_t eq = where.find('=');
      // Only conditions with an equals sign are understood; something like "ID IN (...)" ends in
      // an empty answer.
      if (eq == std::string::npos) return false;
      q.WhereField = where.substr(0, eq);
      std::string v = where.substr(eq + 1);
      // Inline parameters come as :(value): and strings in single quotes, so the wrapper is
      // removed first. Question=:('q'): gives the field Question, then 'q', then q.
      if (v.starts_with(":(") && v.ends_with("):")) v = v.substr(2, v.size() - 4);
      if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
      q.WhereValue = v;
    }
    return true;
  }
  static std::string Unquoted(std::string_view v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  static std::string Value(const TSQLRecord& r, const std::string& field) {
    // Both names of the key are answered from ID(), as decimal text, so that a WHERE on the ID
    // compares like any other field.
    if (SameIdentifier(field, "ID") || SameIdentifier(field, "RowID"))
      return std::to_string(int64_t(r.ID()));
    return r.GetFieldValue(field);
  }
  int fIndex;
  // Last generated ID. It only grows, so the generator does not hand out the number of a deleted
  // row again; the first one is 1.
  int64_t fLastID = 0;
};

// The requests every engine must answer alike, run in order on a server of
// Model() with empty tables and the paging names START=, LIMIT= and a
// ',"total":%' format.
inline void RunORMCases(TSQLRestServer& Server) {
  TSQLAccessRights all, none, getOnly, noWhereDelete;
  // These two differ in a single right, added to all below, so the 403 for a DELETE with a WHERE
  // can be traced to that right alone.
  for (TSQLAccessRights* r : {&all, &noWhereDelete}) {
    r->GET.IncludeAll();
    r->POST.IncludeAll();
    r->PUT.IncludeAll();
    r->DELETE.IncludeAll();
  }
  all.AllowRemoteExecute.Include(reUrlEncodedDelete);
  // Reading table 0 and nothing more: the cases expect LOCK and UNLOCK to be refused with 405, and
  // writes with 403.
  getOnly.GET.Include(0);
  // The three POSTs create rows 1 (a, q), 2 (c, q) and 3 (b, r). Sorted by Name descending with a
  // limit of 2 that gives c and b, with a total of 3. Later cases change row 1 to "changed" and d,
  // then delete it; deleting by Question q then removes row 2, so the last total is 1. A new case
  // that writes must fit into this sequence.
  struct TCase {
    const char* method;
    const char* url;
    const char* body;
    const TSQLAccessRights* rights;
    uint32_t status;
    const char* answer;  // held by the body (or the head for 201), when given
  } cases[] = {
      {"POST", "root/ORMSample", "{\"Name\":\"a\",\"Question\":\"q\"}", &all, 201,
       "Location: ORMSample/1"},
      {"POST", "root/ORMSample", "{\"Name\":\"c\",\"Question\":\"q\"}", &all, 201, nullptr},
      {"POST", "root/ORMSample", "{\"Name\":\"b\",\"Question\":\"r\"}", &all, 201, nullptr},
      {"GET", "root/ORMSample/1", "", &all, 200, "\"Name\":\"a\""},
      {"GET", "root/ORMSample/99", "", &all, 404, nullptr},
      {"GET", "root/ORMSample", "", &all, 200, "\"total\":3"},
      {"GET", "root/ORMSample?START=0&LIMIT=2&SORT=Name&DIR=DESC&SELECT=Name", "", &all, 200,
       "[{\"Name\":\"c\"},{\"Name\":\"b\"}],\"total\":3}"},
      {"GET", "root/ORMSample?START=1&LIMIT=1&SELECT=Name&WHERE=Question%3D'q'", "", &all, 200,
       "[{\"Name\":\"c\"}],\"total\":2}"},
      {"GET", "root/ORMSample?WHERE=Name%3D'zz'", "", &all, 404, nullptr},
      {"GET", "root/ORMSample/1", "", &none, 405, nullptr},
      {"GET", "root/ORMSample", "", &none, 405, nullptr},
      {"LOCK", "root/ORMSample/1", "", &getOnly, 405, nullptr},
      {"LOCK", "root/ORMSample/1", "", &all, 200, "\"Name\":\"a\""},
      {"UNLOCK", "root/ORMSample/1", "", &getOnly, 405, nullptr},
      {"UNLOCK", "root/ORMSample/1", "", &all, 200, nullptr},
      {"POST", "root/ORMSample", "{\"Name\":\"x\"}", &getOnly, 403, nullptr},
      {"PUT", "root/ORMSample/1", "{\"Name\":\"x\"}", &getOnly, 403, nullptr},
      {"PUT", "root", "{}", &all, 403, nullptr},
      {"DELETE", "root/ORMSample/1", "", &getOnly, 403, nullptr},
      {"DELETE", "root/ORMSample?WHERE=Name='a'", "", &noWhereDelete, 403, nullptr},
      {"GET", "root/ORMSample/1/Name", "", &all, 400, nullptr},  // no blob field
      {"GET", "root/ORMSample?SORT=Name;DROP", "", &all, 400, nullptr},
      {"GET", "root/ORMSample?SORT=Name&DIR=DOWN", "", &all, 400, nullptr},
      {"GET", "root/ORMSample?SELECT=Name,Secret", "", &all, 400, nullptr},
      {"GET", "root/ORMSample?WHERE=ID%20IN%20(SELECT%20ID%20FROM%20AuthUser)", "", &all, 400,
       nullptr},
      {"POST", "root/ORMSample", "{\"Name\":\"x\",\"oid\":5}", &all, 400, nullptr},
      {"POST", "root/ORMSample", "{\"Name\":\"x\"", &all, 400, nullptr},
      {"PUT", "root/ORMSample/1", "{\"Question\":\"changed\"}", &all, 200, nullptr},
      {"GET", "root/ORMSample/1", "", &all, 200, "\"Name\":\"a\",\"Question\":\"changed\""},
      {"PUT", "root/ORMSample?SETNAME=Name&SET=%22d%22&WHERENAME=ID&WHERE=1", "", &all, 200,
       nullptr},
      {"GET", "root/ORMSample/1", "", &all, 200, "\"Name\":\"d\""},
      {"PUT", "root/ORMSample?SETNAME=Name&SET=%22b%22&WHERENAME=Name", "", &all, 400, nullptr},
      {"DELETE", "root/ORMSample/99", "", &all, 400, nullptr},
      {"DELETE", "root/ORMSample/1", "", &all, 200, nullptr},
      {"GET", "root/ORMSample/1", "", &all, 404, nullptr},
      {"DELETE", "root/ORMSample?WHERE=Question%3D'q'", "", &all, 200, nullptr},
      {"GET", "root/ORMSample", "", &all, 200, "\"total\":1"},
      {"BEGIN", "root/ORMSample", "", &all, 200, nullptr},
      {"BEGIN", "root/ORMSample", "", &all, 400, nullptr},
      {"END", "root/ORMSample", "", &all, 200, nullptr},
      {"STATE", "root", "", &all, 200, nullptr},
  };
  for (const TCase& c : cases) {
    TSQLRestURIParams call;
    call.Init(c.url, c.method, {}, c.body);
    call.RestAccessRights = c.rights;
    Server.URI(call);
    // A mismatch does not stop the loop, and later cases build on earlier ones, so start with the
    // first failure reported.
    EXPECT_EQ(call.OutStatus, c.status) << c.method << " " << c.url << " " << c.body << " -> "
                                        << call.OutBody;
    // engines may break lines between rows
    RawUTF8 answer = c.status == 201 ? call.OutHead : call.OutBody;
    std::erase(answer, '\n');
    std::erase(answer, '\r');
    if (c.answer)
      EXPECT_NE(answer.find(c.answer), std::string::npos)
          << c.method << " " << c.url << " -> " << call.OutHead << " " << call.OutBody;
  }
}

// The paging names GridServer uses.
inline TSQLRestServerURIPagingParameters GridPaging() {
  TSQLRestServerURIPagingParameters p;
  p.StartIndex = "START=";
  p.Results = "LIMIT=";
  // The total takes the place of the percent sign. The leading comma is needed because the text
  // follows the closed row array, as in ],"total":3}.
  p.SendTotalRowsCountFmt = ",\"total\":%";
  return p;
}

}  // namespace kav::ormtest
