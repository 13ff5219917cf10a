// Tabular results: TSQLTable gives cell access, column kinds, sorting and
// re-serialisation of a result of rows and named columns; TSQLTableJSON parses
// such a result from JSON in either layout, in place in a private copy:
//
//   expanded:     [{"ID":1,"Name":"a"},{"ID":2,"Name":"b"}]
//   non-expanded: {"fieldCount":2,"values":["ID","Name",1,"a",2,"b"],"rowCount":2}
//
// Row 0 holds the column names; cells are zero-terminated UTF-8 texts inside
// the copy, a missing cell being SQL NULL. Counts read from the text are
// bounded by its length before anything is allocated, and a malformed text
// gives an empty table. A table is used by one thread at a time (its column
// kinds and name index are computed on first use).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/KavException.h"
#include "core/KavObject.h"
#include "core/KavTypes.h"
#include "core/KavVariant.h"
#include "orm/TabrixFieldKinds.h"

namespace kav {

class TTextWriter;
class TSQLRecord;
class TSQLRecordProperties;

KAV_EXCEPTION_CLASS(ESQLTableException, EORMException);

// What is known of one column.
struct TSQLTableFieldType {
  TSQLFieldType ContentType = sftUnknown;
  int32_t ContentSize = -1;                    // field width, -1 when unknown
  const TTypeInfo* ContentTypeInfo = nullptr;  // enumeration, set, nullable or array type
  int TableIndex = -1;                         // index of the query table defining it
  TSQLDBFieldType ContentDB = ftUnknown;       // storage type, when known from a table
};

// Compares two cells of a column (-1, 0, 1).
using TSQLTableCompare = std::function<int(const char* a, const char* b)>;

class TSQLTable : public TObject {
  KAV_CLASS(TSQLTable, TObject, "Tabrix")
 public:
  // aQueryTables: the record classes the result comes from (may be empty);
  // aSQL: the statement that produced it (may be empty).
  TSQLTable(std::vector<const TClassInfo*> aQueryTables = {}, std::string_view aSQL = {});
  ~TSQLTable() override;
  TSQLTable(const TSQLTable&) = delete;
  TSQLTable& operator=(const TSQLTable&) = delete;

  int RowCount() const { return fRowCount; }
  int FieldCount() const { return int(fFieldCount); }
  const RawUTF8& QuerySQL() const { return fQuerySQL; }
  const std::vector<const TClassInfo*>& QueryTables() const { return fQueryTables; }
  bool FieldTypeAllRows = false;  // examine every row when guessing column kinds

  // --- columns ----------------------------------------------------------------
  // Case-insensitive; -1 when absent.
  int FieldIndex(std::string_view aFieldName) const;
  // Raises ESQLTableException when absent.
  int FieldIndexExisting(std::string_view aFieldName) const;
  // Indexes of several names (-1 for the absent ones).
  std::vector<int> FieldIndex(const std::vector<std::string_view>& aFieldNames) const;
  std::vector<RawUTF8> FieldNames() const;
  // The column holding the row IDs, -1 when none.
  int FieldIndexID() const { return fFieldIndexID; }
  // The kind of a column (computed on first need).
  TSQLFieldType FieldType(int Field) const;
  const TSQLTableFieldType& FieldTypeInfo(int Field) const;
  void SetFieldType(int Field, TSQLFieldType FieldType, int TableIndex = -1,
                    int32_t FieldSize = -1, const TTypeInfo* FieldTypeInfo = nullptr);
  // The query table defining a column, null when unknown.
  const TClassInfo* FieldTable(int Field) const;
  int FieldLengthMean(int Field) const;
  int FieldLengthMax(int Field) const;
  // True when some value of the column was a JSON string.
  bool FieldParsedAsString(int Field) const;

  // --- cells (Row >= 1; row 0 holds the names) -------------------------------------
  // Zero-terminated text, null for NULL or out of range.
  const char* Get(int Row, int Field) const;
  RawUTF8 GetU(int Row, int Field) const;
  WinAnsiString GetA(int Row, int Field) const;
  KavUnicode GetS(int Row, int Field) const;
  KavUnicode GetString(int Row, int Field) const { return GetS(Row, Field); }
  KavUnicode GetW(int Row, int Field) const { return GetS(Row, Field); }
  int32_t GetAsInteger(int Row, int Field) const;
  int64_t GetAsInt64(int Row, int Field) const;
  double GetAsFloat(int Row, int Field) const;
  Currency GetAsCurrency(int Row, int Field) const;
  // ISO 8601 text, or a TTimeLog number for integer kinds.
  TDateTime GetAsDateTime(int Row, int Field) const;
  TDateTime GetDateTime(int Row, int Field) const;
  TTimeLog GetTimeLog(int Row, int Field) const;
  // The bytes of a blob cell (X'hex', marker + Base64 or raw text).
  RawByteString GetBlob(int Row, int Field) const;
  RawByteString GetBytes(int Row, int Field) const { return GetBlob(Row, Field); }
  // The cell as a variant of its column kind.
  void GetVariant(int Row, int Field, Variant& Value) const;
  Variant GetValue(int Row, int Field) const;
  // Human-readable cell: enumeration and set names, dates as text.
  RawUTF8 GetCaption(int Row, int Field) const;
  RawUTF8 ExpandAsString(int Row, int Field) const;

  // --- rows and IDs --------------------------------------------------------------
  // Takes the ID column out of the visible columns (kept for IDColumnHiddenValue).
  void IDColumnHide();
  bool IDColumnHidden() const { return !fIDColumn.empty(); }
  TID IDColumnHiddenValue(int Row) const;
  // The ID of each row whose bit is set (bit 0 is row 1), and the inverse.
  void IDArrayFromBits(const std::vector<bool>& Bits, std::vector<TID>& IDs) const;
  void IDArrayToBits(std::vector<bool>& Bits, const std::vector<TID>& IDs) const;
  TID GetID(int Row) const;
  // The row holding that ID, 0 when none.
  int RowFromID(TID aID) const;
  bool DeleteRow(int Row);
  // The first row from StartRow whose cell equals Value (case-insensitive), 0 when none.
  int SearchValue(std::string_view Value, int StartRow, int Field, bool CaseSensitive = false) const;
  int SearchFieldEquals(std::string_view Value, int FieldIndex, int StartRow = 1,
                        bool CaseSensitive = false) const;

  // --- cursor --------------------------------------------------------------------
  // Moves to the next row (the first with SeekFirst); false after the last.
  // RowVariant, when given, becomes a late-bound view of the cursor row:
  // its properties are the columns (row.Name reads the Name cell of the row
  // of the latest Step), its JSON the row as an object. It refers to the
  // table, which must outlive it.
  bool Step(bool SeekFirst = false, Variant* RowVariant = nullptr);
  const char* FieldBuffer(int FieldIndex) const;
  const char* FieldBuffer(std::string_view FieldName) const;
  int64_t FieldAsInteger(int FieldIndex) const;
  int64_t FieldAsInteger(std::string_view FieldName) const;
  double FieldAsFloat(int FieldIndex) const;
  double FieldAsFloat(std::string_view FieldName) const;
  Variant Field(int FieldIndex) const;
  Variant Field(std::string_view FieldName) const;
  int StepRow() const { return fStepRow; }

  // --- sorting -------------------------------------------------------------------
  // Sorts the rows by a column (or several): PCurrentRow keeps its row.
  void SortFields(int Field, bool Asc = true, int* PCurrentRow = nullptr,
                  TSQLFieldType FieldType = sftUnknown, TSQLTableCompare CustomCompare = nullptr);
  void SortFields(const std::vector<int>& Fields, const std::vector<bool>& Asc,
                  int* PCurrentRow = nullptr);
  // Comparison of two cells of a column by its kind.
  int CompareCells(TSQLFieldType Kind, const char* a, const char* b) const;

  // --- output --------------------------------------------------------------------
  // Rows RowFirst..RowLast (0: up to the last) in either layout.
  void GetJSONValues(TTextWriter& W, bool Expand, int RowFirst = 1, int RowLast = 0) const;
  RawUTF8 GetJSONValues(bool Expand, int RowFirst = 1, int RowLast = 0) const;
  // Separated values; cells holding the separator, a quote or a line break are
  // quoted with their quotes doubled.
  RawUTF8 GetCSVValues(bool Tab = false, char CommaSep = ',', bool AddBOM = false,
                       int RowFirst = 1, int RowLast = 0) const;
  // An HTML table, every cell escaped.
  RawUTF8 GetHtmlTable(std::string_view Header = "<head><style>table,th,td{border: 1px solid "
                                                 "black;border-collapse: collapse;}th,td{padding: "
                                                 "5px;font-family: sans-serif;}</style></head>\n") const;
  // An XML row set, every cell escaped.
  RawUTF8 GetMSRowSetValues() const;
  // A spreadsheet document in the flat (single XML file) OpenDocument form.
  RawUTF8 GetODSDocument() const;
  // An array of objects (or the non-expanded layout as a document).
  Variant ToDocVariant(bool Expand = true) const;
  // One record of the query class (or aRecordClass) per row.
  std::vector<std::unique_ptr<TSQLRecord>> ToObjectList(const TClassInfo* aRecordClass = nullptr) const;
  // The text of a cell written to JSON instead of its value (null: the value).
  std::function<bool(int Row, int Field, RawUTF8& JSON)> OnExportValue;

  // Records bound to this table that it owns (ToObjectList, FillPrepare).
  uint32_t InternalState = 0;

 protected:
  // (RowCount + 1) x FieldCount cell pointers, row-major.
  char* Cell(int Row, int Field) const { return fResults[size_t(Row) * fFieldCount + size_t(Field)]; }
  void SetResults(std::vector<char*>&& aResults, int aRowCount, uint32_t aFieldCount);
  void ResetResults();
  void InitFieldTypes() const;
  void GuessFieldType(int Field, TSQLTableFieldType& t) const;
  void InitFieldNames() const;
  int QueryTableIndexFromSQL() const;
  bool CellNeedsQuotes(int Field, const char* Text) const;
  void ApplySort(std::vector<int>& order, int* PCurrentRow);

  int fRowCount = 0;
  uint32_t fFieldCount = 0;
  std::vector<char*> fResults;
  std::vector<bool> fFieldParsedAsString;  // as wide as the result: no column limit
  int fFieldIndexID = -1;
  std::vector<TID> fIDColumn;  // the hidden ID values, row 1 first
  RawUTF8 fIDColumnName;
  std::vector<const TClassInfo*> fQueryTables;
  std::vector<TSQLFieldType> fQueryColumnTypes;
  RawUTF8 fQuerySQL;
  mutable int fQueryTableIndexFromSQL = -2;
  mutable std::vector<TSQLTableFieldType> fFieldType;
  mutable bool fFieldTypesKnown = false;
  mutable std::vector<int> fFieldNameOrder;
  struct TSortParams {
    std::vector<int> Fields;
    std::vector<bool> Asc;
    TSQLFieldType FieldType = sftUnknown;
    TSQLTableCompare Custom;
  } fSortParams;
  int fStepRow = 0;
};

class TSQLTableJSON : public TSQLTable {
  KAV_CLASS(TSQLTableJSON, TSQLTable, "Tabrix")
 public:
  // Parses a copy of aJSON; a malformed text gives an empty table.
  TSQLTableJSON(std::string_view aSQL, std::string_view aJSON);
  // With the record classes the result comes from (column kinds from their fields).
  TSQLTableJSON(std::vector<const TClassInfo*> aQueryTables, std::string_view aSQL,
                std::string_view aJSON);
  static std::unique_ptr<TSQLTableJSON> CreateFromTables(
      std::vector<const TClassInfo*> aQueryTables, std::string_view aSQL, std::string_view aJSON);
  // With explicit column kinds (their count must equal the column count).
  static std::unique_ptr<TSQLTableJSON> CreateWithColumnTypes(
      std::vector<TSQLFieldType> aColumnTypes, std::string_view aSQL, std::string_view aJSON);
  // Parses aJSON again unless it is the text parsed last (Refreshed false);
  // restores a hidden ID column and the last sort, keeping PCurrentRow on its row.
  bool UpdateFrom(std::string_view aJSON, bool& Refreshed, int* PCurrentRow = nullptr);
  // False when the last text given did not parse.
  bool ParsedOK() const { return fParsedOK; }

 private:
  bool ParseAndConvert(std::string_view aJSON);
  bool ParseNotExpanded(char* P, char* End);
  bool ParseExpanded(char* P, char* End);
  RawUTF8 fPrivateCopy;
  uint32_t fPrivateCopyHash = 0;
  uint32_t fPrivateCopyHash2 = 0;
  size_t fPrivateCopyLength = 0;
  bool fParsedOK = false;
};

// The late-bound row view of a table cursor (see TSQLTable::Step): v
// becomes a variant of that type referring to aTable.
void SetRowVariant(Variant& v, const TSQLTable& aTable);

}  // namespace kav
