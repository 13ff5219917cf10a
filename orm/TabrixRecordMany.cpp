// The operations of a many-to-many pivot, through the server's engine
// operations (each goes to the pivot table's storage or the main engine).
#include "core/KavException.h"
#include "core/KavFormat.h"
#include "core/KavNumbers.h"
#include "orm/TabrixRecord.h"
#include "orm/TabrixRecordProperties.h"
#include "orm/TabrixRestServer.h"
#include "orm/TabrixTable.h"

namespace kav {

namespace {

// The pivot's table index in the server's model; raises when absent.
int PivotTable(const TSQLRecordMany& aPivot, TSQLRestServer& aServer) {
  // Methods that need no index call this as well, so that a server without the pivot table raises
  // an exception instead of answering as if there were no links.
  const int table = aServer.Model().GetTableIndex(aPivot.SQLTableName());
  if (table < 0)
    throw CreateUTF8<EORMException>("%: % is not in the model of the server",
                                    {aPivot.ClassName(), aPivot.SQLTableName()});
  return table;
}

// The pivot rows of one side (aColumn = aID), in row order, with the
// columns of aFields. One condition only: every engine answers it (the
// in-memory one takes a single term), the other side is matched here.
std::unique_ptr<TSQLTableJSON> SideRows(TSQLRestServer& aServer, const TSQLRecordMany& aPivot,
                                        std::string_view aFields, std::string_view aColumn,
                                        TID aID) {
  // With aSourceID 5, ManyDelete sends "SELECT RowID,Dest FROM", the pivot table, then "WHERE
  // Source=5 ORDER BY RowID". That order makes the first match in LinkRows the one with the lowest
  // RowID.
  const RawUTF8 sql = FormatUTF8("SELECT % FROM % WHERE %=% ORDER BY RowID",
                                 {aFields, aPivot.SQLTableName(), aColumn, int64_t(aID)});
  return aServer.ExecuteList({&aPivot.ClassInfo()}, sql);
}

// The rows linking aSourceID to aDestID (RowID, then Dest), row numbers of t.
std::vector<int> LinkRows(const TSQLTableJSON* t, TID aDestID) {
  // A failed query and a result without a Dest column both give an empty list, which the callers
  // read as "not linked".
  std::vector<int> rows;
  if (!t) return rows;
  const int dest = t->FieldIndex("Dest");
  if (dest < 0) return rows;
  for (int r = 1; r <= t->RowCount(); r++)
    if (t->GetAsInt64(r, dest) == int64_t(aDestID)) rows.push_back(r);
  return rows;
}

// One column of the pivot rows of one side, in row order.
bool ColumnIDs(TSQLRestServer& aServer, const TSQLRecordMany& aPivot, std::string_view aColumn,
               std::string_view aWhereColumn, TID aID, std::vector<TID>& aIDs) {
  // Cleared first, so a failed query leaves no IDs of an earlier call behind.
  aIDs.clear();
  std::unique_ptr<TSQLTableJSON> rows = SideRows(aServer, aPivot, aColumn, aWhereColumn, aID);
  if (!rows) return false;
  aIDs.reserve(size_t(rows->RowCount()));
  for (int r = 1; r <= rows->RowCount(); r++) aIDs.push_back(TID(rows->GetAsInt64(r, 0)));
  // False covers a failed query as well as a side without links; the caller cannot tell them
  // apart.
  return !aIDs.empty();
}

}  // namespace

// An ID of 0 leaves its side unrestricted: (5, 0) gives "Source=5", (5, 7) gives "Source=5 AND
// Dest=7" and (0, 0) gives an empty text, which the caller must not put after a WHERE.
RawUTF8 TSQLRecordMany::IDWhereSQL(TID aSourceID, TID aDestID) const {
  RawUTF8 where;
  if (int64_t(aSourceID) != 0) where = "Source=" + Int64ToText(int64_t(aSourceID));
  if (int64_t(aDestID) != 0) {
    if (!where.empty()) where += " AND ";
    where += "Dest=" + Int64ToText(int64_t(aDestID));
  }
  return where;
}

// Stores the link from this instance: Source and Dest are set first, then the whole row is written
// out through GetJSONValues. The two fields keep their new values even when the engine refuses the
// row.
bool TSQLRecordMany::ManyAdd(TSQLRestServer& aServer, TID aSourceID, TID aDestID,
                             bool aNoDuplicates) {
  if (int64_t(aSourceID) <= 0 || int64_t(aDestID) <= 0) return false;
  const int table = PivotTable(*this, aServer);
  // The table returned by SideRows is a temporary that lives until the end of the whole condition,
  // so LinkRows may read it through the plain pointer. It returns row numbers and keeps no
  // reference to it.
  if (aNoDuplicates &&
      !LinkRows(SideRows(aServer, *this, "RowID,Dest", "Source", aSourceID).get(), aDestID).empty())
    return false;
  const TSQLRecordProperties& props = RecordProps();
  props.RecordManySourceProp->SetValueVar(this, Int64ToText(int64_t(aSourceID)), false);
  props.RecordManyDestProp->SetValueVar(this, Int64ToText(int64_t(aDestID)), false);
  const TID id = aServer.EngineAdd(table, GetJSONValues(true, false, soInsert));
  // An ID of 0 or less means the row was not added; fID then keeps its former value.
  if (int64_t(id) <= 0) return false;
  fID = id;
  return true;
}

// Removes every row that links the pair, not just the first. The rows are found through SideRows
// and then deleted by key: matches with RowID 3 and 9 give "RowID IN (3,9)".
bool TSQLRecordMany::ManyDelete(TSQLRestServer& aServer, TID aSourceID, TID aDestID) {
  if (int64_t(aSourceID) <= 0 || int64_t(aDestID) <= 0) return false;
  const int table = PivotTable(*this, aServer);
  std::unique_ptr<TSQLTableJSON> t = SideRows(aServer, *this, "RowID,Dest", "Source", aSourceID);
  const std::vector<int> rows = LinkRows(t.get(), aDestID);
  // Returning here also avoids an empty "IN ()" list.
  if (rows.empty()) return false;
  RawUTF8 where = "RowID IN (";
  for (size_t i = 0; i < rows.size(); i++) {
    if (i) where += ',';
    where += Int64ToText(t->GetAsInt64(rows[i], 0));
  }
  where += ')';
  return aServer.Delete(table, where);
}

// Loads the link with the lowest RowID when the pair is stored more than once. LinkRows searches
// the same result, so Dest has to be among the simple fields requested here.
bool TSQLRecordMany::ManySelect(TSQLRestServer& aServer, TID aSourceID, TID aDestID) {
  if (int64_t(aSourceID) <= 0 || int64_t(aDestID) <= 0) return false;
  PivotTable(*this, aServer);
  const RawUTF8 fields = "ID," + RecordProps().SQLTableSimpleFieldsNoRowID;
  std::unique_ptr<TSQLTableJSON> t = SideRows(aServer, *this, fields, "Source", aSourceID);
  const std::vector<int> rows = LinkRows(t.get(), aDestID);
  if (rows.empty()) return false;
  FillFrom(*t, rows[0]);
  return true;
}

// The IDs come in the order of the pivot rows, and a destination linked twice appears twice. The
// list is emptied even when the ID is refused.
bool TSQLRecordMany::DestGet(TSQLRestServer& aServer, TID aSourceID, std::vector<TID>& aDestIDs) {
  aDestIDs.clear();
  if (int64_t(aSourceID) <= 0) return false;
  PivotTable(*this, aServer);
  return ColumnIDs(aServer, *this, "Dest", "Source", aSourceID, aDestIDs);
}

// The mirror of DestGet: the condition is on Dest and the Source column is returned, under the
// same rules for order, repeated IDs and a false result.
bool TSQLRecordMany::SourceGet(TSQLRestServer& aServer, TID aDestID,
                               std::vector<TID>& aSourceIDs) {
  aSourceIDs.clear();
  if (int64_t(aDestID) <= 0) return false;
  PivotTable(*this, aServer);
  return ColumnIDs(aServer, *this, "Source", "Dest", aDestID, aSourceIDs);
}

// Prepares a loop over the links of one source. Any earlier fill is closed first, even if this
// call then returns false. True means the query was answered, which includes a source with no
// links at all.
bool TSQLRecordMany::FillMany(TSQLRestServer& aServer, TID aSourceID) {
  FillClose();
  if (int64_t(aSourceID) <= 0) return false;
  PivotTable(*this, aServer);
  const RawUTF8 fields = "ID," + RecordProps().SQLTableSimpleFieldsNoRowID;
  std::unique_ptr<TSQLTableJSON> rows = SideRows(aServer, *this, fields, "Source", aSourceID);
  if (!rows) return false;
  // The reference is taken before the pointer is moved away and still names the same table.
  // FillPrepare has to run before fFill is used, and OwnedTable then keeps the rows alive while
  // the caller steps through them.
  TSQLTable& t = *rows;
  FillPrepare(t);
  fFill->OwnedTable = std::move(rows);
  return true;
}

}  // namespace kav
