// The SELECT subset TSQLRestStorageInMemory answers without an SQL engine.
#include <algorithm>
#include <charconv>

#include "core/KavCase.h"
#include "core/KavJSONWriter.h"
#include "core/KavSelectStatement.h"
#include "orm/TabrixRecordProperties.h"
#include "orm/TabrixRestServer.h"
#include "storage/TabrixStorageInMemory.h"

namespace kav {
namespace {

// Answers the SELECT statements an in-memory table can handle by walking its rows, and returns an
// empty string for those it refuses. EngineSelect compares the trimmed text with ready-made count
// and has-rows statements and parses anything else. Row queries go to SelectRows, which writes
// matches as it meets them, or to SelectSortedRows, which has SelectRows gather positions through
// fCollect, then sorts, pages and writes them. fCollect is shared state, so both helpers must run
// under the lock EngineSelect takes. Field numbers are 0 for the ID and n for the property at n-1.
bool ParseInt64(std::string_view s, int64_t& v) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The statement without surrounding blanks and a final ";".
std::string_view TrimStatement(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  // The semicolon is stripped only at the end, together with blanks around it: "SELECT 1 ; "
  // becomes "SELECT 1". Text made only of these characters gives an empty view.
  size_t e = s.find_last_not_of(" \t\r\n;");
  return e == std::string_view::npos || e < b ? std::string_view{} : s.substr(b, e - b + 1);
}

bool SameText(std::string_view a, std::string_view b) {
  // Texts of different length never match, so a statement with an extra inner blank misses the
  // shortcuts and goes through the parser.
  return a.size() == b.size() && SameIdentifier(a, b);
}

RawUTF8 OneValueResult(std::string_view Name, int64_t Value) {
  // Count(*) with 5 gives [{"Count(*)":5}] and a line feed. Name is inserted without escaping, so
  // pass plain literals only.
  RawUTF8 r = "[{\"";
  r += Name;
  r += "\":";
  r += std::to_string(Value);
  r += "}]\n";
  return r;
}

}  // namespace

bool TSQLRestStorageInMemory::SelectRows(TJSONWriter& W, const TSelectStatementWhere* Where,
                                         bool WithID, TSQLFieldBits Fields, int64_t Limit,
                                         int64_t Offset, int64_t& Rows) {
  const bool expand = W.Expand();
  auto writeRow = [&](TSQLRecord& Rec, int Index) {
    // While SelectSortedRows is collecting, a match only records its position and W stays
    // untouched.
    if (fCollect) {
      fCollect->push_back(Index);
      Rows++;
      return;
    }
    if (expand) W.Add('\r', '\n');
    Rec.GetJSONValues(W, expand, WithID, Fields);
    if (expand) W.Add(',');
    Rows++;
  };
  const int64_t n = int64_t(fValue.size());
  if (!Where) {
    // A Limit of 0 means no limit here. With 10 rows, Offset 3 and Limit 2 visit positions 3 and
    // 4; an Offset past the end visits none.
    int64_t end = Limit > 0 && Offset + Limit < n ? Offset + Limit : n;
    for (int64_t i = Offset; i < end; i++) writeRow(*fValue[size_t(i)], int(i));
    return true;
  }
  // Positions are int, so a limit that doesn't fit becomes 0, no limit, and a huge offset is
  // capped at a value that still skips the matches.
  const int limit = Limit > 0 && Limit < INT32_MAX ? int(Limit) : 0;
  const int offset = Offset < INT32_MAX ? int(Offset) : INT32_MAX;
  switch (Where->Operator) {
    case ssoEqualTo:
      FindWhereEqualLocked(Where->Field, Where->Value, writeRow, limit, offset);
      return true;
    case ssoIn: {
      // Only lists of IDs are handled, and without an offset. A sorted query may still have one,
      // as SelectSortedRows passes 0 here and applies it afterwards.
      if (Where->Field != 0 || Offset > 0) return false;
      for (const RawUTF8& v : Where->Values) {
        int64_t id;
        // A value that isn't a whole number, or an ID without a row, matches nothing and doesn't
        // fail the query.
        if (!ParseInt64(v, id)) continue;
        int i = IDToIndex(TID(id));
        if (i < 0) continue;
        writeRow(*fValue[size_t(i)], i);
        if (limit > 0 && Rows >= limit) break;
      }
      return true;
    }
    case ssoIsNull:
    case ssoIsNotNull: {
      // The null tests are supported for blob fields only, where a value of zero length counts as
      // null.
      if (Where->Field <= 0) return false;
      const TSQLPropInfo* field = fStoredClassRecordProps->Fields().Items(Where->Field - 1);
      if (field->SQLFieldType() != sftBlob) return false;
      const bool wantEmpty = Where->Operator == ssoIsNull;
      int skip = offset;
      for (size_t i = 0; i < fValue.size(); i++) {
        TSQLVar v;
        RawByteString temp;
        field->GetFieldSQLVar(fValue[i].get(), v, temp);
        const bool empty = v.VType != ftBlob || v.VBlobLen == 0;
        if (empty != wantEmpty) continue;
        // The offset counts matching rows, not rows visited: with matches at 1, 4 and 6, offset 1
        // and limit 1 write row 4.
        if (skip > 0) {
          skip--;
          continue;
        }
        writeRow(*fValue[i], int(i));
        if (limit > 0 && Rows >= limit) break;
      }
      return true;
    }
    default:
      return false;
  }
}

bool TSQLRestStorageInMemory::SelectSortedRows(TJSONWriter& W, const TSelectStatementWhere* Where,
                                               const TSelectStatementOrder& Order, bool WithID,
                                               TSQLFieldBits Fields, int64_t Limit, int64_t Offset,
                                               int64_t& Rows) {
  // The matching positions first (in ID order), then sorted, then the page.
  std::vector<int> positions;
  if (!Where) {
    positions.resize(fValue.size());
    for (size_t i = 0; i < positions.size(); i++) positions[i] = int(i);
  } else {
    TJSONWriter none(nullptr, true, false);
    int64_t found = 0;
    std::vector<int>* target = &positions;
    fCollect = target;
    // No limit or offset is passed, because the page can be cut only after all matches are sorted.
    const bool handled = SelectRows(none, Where, false, {}, 0, 0, found);
    fCollect = nullptr;
    if (!handled) return false;
  }
  // A null field stands for ordering by the ID.
  const TSQLPropInfo* field =
      Order.Field > 0 ? fStoredClassRecordProps->Fields().Items(Order.Field - 1) : nullptr;
  auto less = [&](int a, int b) {
    const TSQLRecord* ra = fValue[size_t(a)].get();
    const TSQLRecord* rb = fValue[size_t(b)].get();
    int c = field ? field->CompareValue(ra, rb, true)
                  : (ra->ID().Value < rb->ID().Value ? -1 : ra->ID().Value > rb->ID().Value);
    // Descending order swaps the test instead of negating the result, so equal values are "not
    // less" both ways, as the sort requires. Being stable, it keeps ties in the order they were
    // gathered: b, a, b descending gives positions 0, 2, 1.
    return Order.Desc ? c > 0 : c < 0;
  };
  std::stable_sort(positions.begin(), positions.end(), less);
  const bool expand = W.Expand();
  const int64_t n = int64_t(positions.size());
  const int64_t end = Limit > 0 && Offset + Limit < n ? Offset + Limit : n;
  for (int64_t i = Offset; i < end; i++) {
    if (expand) W.Add('\r', '\n');
    fValue[size_t(positions[size_t(i)])]->GetJSONValues(W, expand, WithID, Fields);
    if (expand) W.Add(',');
    Rows++;
  }
  return true;
}

RawUTF8 TSQLRestStorageInMemory::EngineSelect(std::string_view SQL, bool ForceAJAX,
                                              int64_t* RowCount) {
  // Set before anything can return, so a refused statement reports 0 rows.
  if (RowCount) *RowCount = 0;
  const bool expand =
      ForceAJAX || !(fOwner && fOwner->Options().Contains(rsoNoAJAXJSON));
  const std::string_view sql = TrimStatement(SQL);
  TStorageLockScope lock(*this, false);
  const int64_t count = int64_t(fValue.size());
  if (SameText(sql, fBasicSQLCount)) {
    if (RowCount) *RowCount = 1;
    return OneValueResult("Count(*)", count);
  }
  // The 1 in the answer is a fixed marker that rows exist, not the ID of one.
  if (SameText(sql, fBasicSQLHasRows[0]) || SameText(sql, fBasicSQLHasRows[1])) {
    if (count == 0) return "{\"fieldCount\":1,\"values\":[\"RowID\"]}\n";
    if (RowCount) *RowCount = 1;
    return "[{\"RowID\":1}]\n";
  }
  TSelectStatement stmt;
  // FieldNumber resolves the column names. An unknown table or more than one condition is refused.
  if (!stmt.Parse(sql, [this](std::string_view Name) { return FieldNumber(Name); }) ||
      !SameIdentifier(stmt.TableName, fStoredClassRecordProps->SQLTableName()) ||
      stmt.Where.size() > 1)
    return {};
  const TSelectStatementWhere* where = stmt.Where.empty() ? nullptr : &stmt.Where[0];
  // Rows come in ID order: an ORDER BY the ID ascending is that order; any
  // other order (one field, either direction) sorts the matching rows.
  if (stmt.OrderBy.size() > 1) return {};
  const TSelectStatementOrder* order =
      stmt.OrderBy.empty() || (stmt.OrderBy[0].Field == 0 && !stmt.OrderBy[0].Desc)
          ? nullptr
          : &stmt.OrderBy[0];
  if (stmt.Select.size() == 1 && !stmt.Select[0].FunctionName.empty()) {
    const TSelectStatementSelect& s = stmt.Select[0];
    // An aggregate yields a single row, so LIMIT 1 changes nothing, while a larger limit or an
    // offset is refused.
    if ((stmt.HasLimit && stmt.Limit > 1) || stmt.Offset > 0) return {};
    if (SameIdentifier(s.FunctionName, "Count")) {
      int64_t n = count;
      if (where) {
        if (where->Operator != ssoEqualTo && where->Operator != ssoNotEqualTo) return {};
        // Without a callback the matches are only counted. "Not equal" is the complement: 10 rows
        // with 3 equal give 7.
        int64_t equal = FindWhereEqualLocked(where->Field, where->Value, nullptr, 0, 0);
        n = where->Operator == ssoEqualTo ? equal : count - equal;
      }
      if (RowCount) *RowCount = 1;
      return OneValueResult("Count(*)", n);
    }
    if (SameIdentifier(s.FunctionName, "Max") && !where && !s.FunctionStar) {
      int64_t max;
      // Fails for an empty table or a field that isn't an integer kind, and the statement is then
      // refused.
      if (!FindMax(s.Field, max)) return {};
      if (RowCount) *RowCount = 1;
      return OneValueResult("Max()", max);
    }
    return {};
  }
  bool withID = false;
  TSQLFieldBits fields;
  if (stmt.SelectStar) {
    withID = true;
    fields = fStoredClassRecordProps->SimpleFieldsBits[soSelect];
  } else {
    for (const TSelectStatementSelect& s : stmt.Select) {
      // Functions are accepted only as the sole column; mixed with others they are refused.
      if (!s.FunctionName.empty()) return {};
      if (s.Field == 0)
        withID = true;
      else
        fields.Include(s.Field - 1);
    }
  }
  const int64_t offset = stmt.Offset;
  const int64_t limit = stmt.HasLimit ? stmt.Limit : 0;
  int64_t known = 0;
  if (!where) {
    // Without a condition the number of rows is known before writing: 10 rows, offset 8 and limit
    // 5 give 2. With a condition it stays 0 and only the final count tells.
    known = count > offset ? count - offset : 0;
    if (stmt.HasLimit && limit < known) known = limit;
  }
  std::unique_ptr<TJSONWriter> W =
      fStoredClassRecordProps->CreateJSONWriter(nullptr, expand, withID, fields, known);
  if (expand) W->Add('[');
  int64_t rows = 0;
  // LIMIT 0 asks for the column names only.
  if (stmt.HasLimit && limit == 0) {
    // the column names only
  } else if (order) {
    if (!SelectSortedRows(*W, where, *order, withID, fields, limit, offset, rows)) return {};
  } else if (!SelectRows(*W, where, withID, fields, limit, offset, rows)) {
    return {};
  }
  if (rows == 0)
    W->AddNoRowResult();
  else
    W->EndJSONObject(known, rows);
  if (RowCount) *RowCount = rows;
  return W->Text();
}

}  // namespace kav
