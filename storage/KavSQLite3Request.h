// TSQLRequest: one prepared SQLite statement (bind, step, read the columns)
// and the execution of a statement straight into the two JSON result
// layouts, row by row, without intermediate strings.
//
// A request owns its statement (finalized by Close or the destructor) and a
// copy of the SQL text it was prepared from, so SQL given as a slice with no
// terminating zero is fine and PrepareNext can walk a multi-statement text.
// A request is used by one thread at a time: the connection's lock
// (TSQLDatabase) serialises every request of a connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/KavTypes.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kav {

class TJSONWriter;
class TStream;

class TSQLRequest {
 public:
  TSQLRequest() = default;
  ~TSQLRequest() { Close(); }
  TSQLRequest(const TSQLRequest&) = delete;
  TSQLRequest& operator=(const TSQLRequest&) = delete;
  TSQLRequest(TSQLRequest&& other) noexcept;
  TSQLRequest& operator=(TSQLRequest&& other) noexcept;

  // Prepares the first statement of SQL (any previous one is closed).
  // Returns the statement, null when the text holds only blanks or
  // comments; raises ESQLite3Exception on an error.
  sqlite3_stmt* Prepare(sqlite3* DB, std::string_view SQL);
  // Closes the current statement and prepares the next one of the text.
  sqlite3_stmt* PrepareNext();
  // The SQL after the current statement (blanks only at the end).
  std::string_view Tail() const;
  bool TailIsEmpty() const;

  // Parameters from 1.
  void Bind(int Param, int64_t Value);
  void Bind(int Param, double Value);
  void BindText(int Param, std::string_view Value);
  // Binds without a copy: Value must stay alive and unchanged until the
  // statement is reset or the parameter bound again.
  void BindTextNoCopy(int Param, std::string_view Value);
  void BindBlobNoCopy(int Param, std::string_view Data);
  void BindBlob(int Param, const void* Data, size_t Size);
  void BindBlob(int Param, std::string_view Data) { BindBlob(Param, Data.data(), Data.size()); }
  void BindNull(int Param);
  // Clears every binding.
  void BindReset();
  // SQLITE_ROW or SQLITE_DONE; raises on any other result.
  int Step();
  // Back to the start (keeps the bindings); raises without a statement.
  void Reset();
  void Close();
  // Steps to the end, or runs every statement of the text.
  void Execute();
  void ExecuteAll();
  void Execute(sqlite3* DB, std::string_view SQL);
  void ExecuteAll(sqlite3* DB, std::string_view SQL);
  // Prepares SQL and writes its result as JSON into Stream (expanded: an
  // array of objects; else the non-expanded object); returns the row count.
  int64_t Execute(sqlite3* DB, std::string_view SQL, TStream* Stream, bool Expand);
  // The same, into text; an ESQLite3Exception gives an empty text.
  RawUTF8 ExecuteJSON(sqlite3* DB, std::string_view SQL, bool Expand, int64_t* RowCount = nullptr);
  // Writes the result of the prepared (and bound) statement through W,
  // which is then final; returns the row count. The statement is left at
  // its end, not closed.
  int64_t ExecuteToJSON(TJSONWriter& W);

  // Columns from 0.
  int FieldCount() const { return fFieldCount; }
  int ParamCount() const { return fParamCount; }
  RawUTF8 FieldName(int Col) const;
  std::string_view FieldNameView(int Col) const;
  // Index of the column of that name (case-insensitive), -1 when none.
  int FieldIndex(std::string_view Name) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int FieldType(int Col) const;
  RawUTF8 FieldDeclaredType(int Col) const;
  int64_t FieldInt(int Col) const;
  double FieldDouble(int Col) const;
  RawUTF8 FieldUTF8(int Col) const;
  std::string_view FieldUTF8View(int Col) const;
  RawUTF8 FieldA(int Col) const { return FieldUTF8(Col); }
  RawUTF8 FieldS(int Col) const { return FieldUTF8(Col); }
  std::u16string FieldW(int Col) const;
  RawByteString FieldBlob(int Col) const;
  std::string_view FieldBlobView(int Col) const;
  bool FieldNull(int Col) const;
  // The column as a JSON value.
  RawUTF8 FieldValue(int Col) const;
  // One row: an object in expanded layout (prefixes from W.ColNames), the
  // values followed by nothing otherwise. Blobs give null with DoNotFetchBlobs.
  void FieldsToJSON(TJSONWriter& W, bool DoNotFetchBlobs = false) const;

  sqlite3_stmt* Request() const { return fStatement; }
  sqlite3* RequestDB() const { return fDB; }
  // True when the statement writes nothing (sqlite3_stmt_readonly).
  bool IsReadOnly() const;

 private:
  void CheckStatement(const char* aOperation) const;
  void CheckColumn(int Col, const char* aOperation) const;
  sqlite3_stmt* PrepareAt(size_t aOffset);

  sqlite3* fDB = nullptr;
  sqlite3_stmt* fStatement = nullptr;
  RawUTF8 fSQL;
  size_t fTail = 0;  // offset in fSQL after the current statement
  int fFieldCount = 0;
  int fParamCount = 0;
};

}  // namespace kav
