// Prepared statements: binding, stepping, columns and JSON output.
#include "storage/KavSQLite3Request.h"

#include <sqlite3.h>

#include <utility>

#include "core/KavCase.h"
#include "core/KavJSONWriter.h"
#include "core/KavStream.h"
#include "core/KavUnicode.h"
#include "storage/KavSQLite3Error.h"

namespace kav {

// Compiles SQL text into one sqlite3 statement at a time, runs it and hands out the current row as
// typed values or JSON. Prepare copies the whole script into fSQL, and PrepareAt leaves in fTail
// the offset where PrepareNext goes on. Stepwise use is Prepare, Bind, Step and the column
// getters, then Reset to run again or Close to finish. The methods that take both a connection and
// SQL to execute do this whole sequence in one call. Moving leaves the source with a null
// statement, so a handle has a single owner.
TSQLRequest::TSQLRequest(TSQLRequest&& other) noexcept
    : fDB(std::exchange(other.fDB, nullptr)),
      fStatement(std::exchange(other.fStatement, nullptr)),
      fSQL(std::move(other.fSQL)),
      fTail(std::exchange(other.fTail, 0)),
      fFieldCount(std::exchange(other.fFieldCount, 0)),
      fParamCount(std::exchange(other.fParamCount, 0)) {}

TSQLRequest& TSQLRequest::operator=(TSQLRequest&& other) noexcept {
  if (this != &other) {
    // The target's own statement is finalized before its handle is overwritten, or it would leak.
    // The self check above keeps this from finalizing the very statement to be taken.
    Close();
    fDB = std::exchange(other.fDB, nullptr);
    fStatement = std::exchange(other.fStatement, nullptr);
    fSQL = std::move(other.fSQL);
    fTail = std::exchange(other.fTail, 0);
    fFieldCount = std::exchange(other.fFieldCount, 0);
    fParamCount = std::exchange(other.fParamCount, 0);
  }
  return *this;
}

// Compiles the statement found at a byte offset of fSQL in place of the current one. For "SELECT
// 1; SELECT 2", offset 0 leaves fTail at 9, just past the semicolon, and offset 9 leaves it at 18,
// the end. A stretch of blanks or comments gives null without an error.
sqlite3_stmt* TSQLRequest::PrepareAt(size_t aOffset) {
  if (fStatement) {
    sqlite3_finalize(fStatement);
    fStatement = nullptr;
  }
  fFieldCount = 0;
  fParamCount = 0;
  // Set to the end before compiling, so that after a syntax error PrepareNext finds nothing left
  // and the rest of the script is not run.
  fTail = fSQL.size();
  if (aOffset >= fSQL.size()) return nullptr;
  const char* start = fSQL.data() + aOffset;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(fDB, start, int(fSQL.size() - aOffset), &fStatement, &tail);
  if (rc != SQLITE_OK) {
    fStatement = nullptr;
    RaiseSQLite3(fDB, rc, std::string_view(start, fSQL.size() - aOffset));
  }
  fTail = tail ? size_t(tail - fSQL.data()) : fSQL.size();
  if (fStatement) {
    fFieldCount = sqlite3_column_count(fStatement);
    fParamCount = sqlite3_bind_parameter_count(fStatement);
  }
  return fStatement;
}

sqlite3_stmt* TSQLRequest::Prepare(sqlite3* DB, std::string_view SQL) {
  Close();
  if (DB == nullptr) RaiseSQLite3(nullptr, SQLITE_MISUSE, SQL);
  fDB = DB;
  // fTail is an offset into this copy, so the caller's text need not outlive the call.
  fSQL.assign(SQL.data(), SQL.size());
  return PrepareAt(0);
}

sqlite3_stmt* TSQLRequest::PrepareNext() {
  if (fDB == nullptr) RaiseSQLite3(nullptr, SQLITE_MISUSE, "PrepareNext");
  // Statements made only of blanks or comments prepare to nothing: skip them.
  while (fTail < fSQL.size()) {
    if (PrepareAt(fTail)) return fStatement;
  }
  // An offset at the end compiles nothing, but still finalizes the last statement and zeroes the
  // counts.
  PrepareAt(fSQL.size());
  return nullptr;
}

std::string_view TSQLRequest::Tail() const {
  return fTail < fSQL.size() ? std::string_view(fSQL).substr(fTail) : std::string_view();
}

bool TSQLRequest::TailIsEmpty() const {
  // Only blanks, semicolons and comments may follow; the library decides
  // what a comment is by preparing the rest, which yields no statement.
  std::string_view tail = Tail();
  size_t i = 0;
  while (i < tail.size() && (uint8_t(tail[i]) <= ' ' || tail[i] == ';')) i++;
  if (i == tail.size()) return true;
  sqlite3_stmt* next = nullptr;
  const char* rest = nullptr;
  // Compiled into a local handle, so the current statement, its counts and fTail stay as they are.
  // A syntax error in the rest counts as not empty.
  int rc = sqlite3_prepare_v2(fDB, tail.data() + i, int(tail.size() - i), &next, &rest);
  if (next) sqlite3_finalize(next);
  if (rc != SQLITE_OK || next) return false;
  // A comment followed by another statement prepared to nothing only when
  // nothing else follows it.
  return rest == nullptr || rest == tail.data() + tail.size();
}

void TSQLRequest::CheckStatement(const char* aOperation) const {
  if (fStatement == nullptr) RaiseSQLite3(fDB, SQLITE_MISUSE, aOperation);
}

// Columns run from 0 to fFieldCount - 1. Whether a row is current is not checked, so the getters
// rely on a Step that returned SQLITE_ROW.
void TSQLRequest::CheckColumn(int Col, const char* aOperation) const {
  if (fStatement == nullptr || Col < 0 || Col >= fFieldCount)
    RaiseSQLite3(fDB, SQLITE_MISUSE, aOperation);
}

// Param counts from 1, unlike Col. A statement that has been stepped must be Reset before it takes
// new values.
void TSQLRequest::Bind(int Param, int64_t Value) {
  CheckStatement("bind_int64");
  SQLite3Check(fDB, sqlite3_bind_int64(fStatement, Param, Value), "bind_int64");
}

void TSQLRequest::Bind(int Param, double Value) {
  CheckStatement("bind_double");
  SQLite3Check(fDB, sqlite3_bind_double(fStatement, Param, Value), "bind_double");
}

// SQLITE_TRANSIENT makes the library copy the bytes, so Value may be freed after the call.
void TSQLRequest::BindText(int Param, std::string_view Value) {
  CheckStatement("bind_text");
  // An empty text is bound as '' (not NULL): a non-null pointer is given.
  SQLite3Check(fDB,
               sqlite3_bind_text64(fStatement, Param, Value.empty() ? "" : Value.data(),
                                   Value.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
               "bind_text");
}

// SQLITE_STATIC makes the library keep the caller's pointer: the bytes must stay in place and
// unchanged until the parameter is bound again or the statement is closed.
void TSQLRequest::BindTextNoCopy(int Param, std::string_view Value) {
  CheckStatement("bind_text");
  SQLite3Check(fDB,
               sqlite3_bind_text64(fStatement, Param, Value.empty() ? "" : Value.data(),
                                   Value.size(), SQLITE_STATIC, SQLITE_UTF8),
               "bind_text");
}

void TSQLRequest::BindBlobNoCopy(int Param, std::string_view Data) {
  CheckStatement("bind_blob");
  // A null data pointer would bind NULL, so an empty blob is bound as a zeroblob of length 0.
  int rc = Data.empty() ? sqlite3_bind_zeroblob(fStatement, Param, 0)
                        : sqlite3_bind_blob64(fStatement, Param, Data.data(), Data.size(),
                                              SQLITE_STATIC);
  SQLite3Check(fDB, rc, "bind_blob");
}

void TSQLRequest::BindBlob(int Param, const void* Data, size_t Size) {
  CheckStatement("bind_blob");
  // Size alone decides the empty case, so Data may be null when Size is 0.
  int rc = Size == 0 ? sqlite3_bind_zeroblob(fStatement, Param, 0)
                     : sqlite3_bind_blob64(fStatement, Param, Data, Size, SQLITE_TRANSIENT);
  SQLite3Check(fDB, rc, "bind_blob");
}

void TSQLRequest::BindNull(int Param) {
  CheckStatement("bind_null");
  SQLite3Check(fDB, sqlite3_bind_null(fStatement, Param), "bind_null");
}

// Sets the parameters back to NULL, which Reset does not do. Without a statement it does nothing,
// where the Bind methods raise.
void TSQLRequest::BindReset() {
  if (fStatement) sqlite3_clear_bindings(fStatement);
}

// The library's code is passed back: SQLITE_ROW while there is a row to read, SQLITE_DONE at the
// end.
int TSQLRequest::Step() {
  CheckStatement("Step");
  return SQLite3Check(fDB, sqlite3_step(fStatement), "Step");
}

void TSQLRequest::Reset() {
  if (fStatement == nullptr)
    throw ESQLite3Exception("TSQLRequest.Reset called with no previous Request", SQLITE_MISUSE);
  // The result of reset repeats the last step's error, already reported.
  sqlite3_reset(fStatement);
}

// fDB, fSQL and fTail are kept, so PrepareNext can still go on through the script. Views taken
// from the column getters are no longer valid after this.
void TSQLRequest::Close() {
  if (fStatement) sqlite3_finalize(fStatement);
  fStatement = nullptr;
  fFieldCount = 0;
  fParamCount = 0;
}

// Rows are stepped over and dropped. The statement stays prepared, so it can be Reset and run
// again.
void TSQLRequest::Execute() {
  CheckStatement("Execute");
  int rc;
  do rc = SQLite3Check(fDB, sqlite3_step(fStatement), "Execute");
  while (rc == SQLITE_ROW);
}

// Runs the statement already prepared, then each following one. Values can therefore be bound to
// the first statement only; parameters of later ones stay NULL.
void TSQLRequest::ExecuteAll() {
  if (fDB == nullptr) RaiseSQLite3(nullptr, SQLITE_MISUSE, "ExecuteAll");
  while (true) {
    if (fStatement) {
      int rc;
      do rc = SQLite3Check(fDB, sqlite3_step(fStatement), "ExecuteAll");
      while (rc == SQLITE_ROW);
    }
    if (fTail >= fSQL.size()) break;
    // When only comments remain this prepares nothing and leaves fTail at the end, so the next
    // pass skips stepping and leaves the loop.
    PrepareNext();
  }
  Close();
}

void TSQLRequest::Execute(sqlite3* DB, std::string_view SQL) {
  try {
    // Only the first statement runs and any text after it is ignored. Blank SQL prepares to null
    // and is accepted, whereas Execute would raise on it.
    if (Prepare(DB, SQL)) Execute();
  } catch (...) {
    Close();
    throw;
  }
  Close();
}

void TSQLRequest::ExecuteAll(sqlite3* DB, std::string_view SQL) {
  try {
    Prepare(DB, SQL);
    ExecuteAll();
  } catch (...) {
    Close();
    throw;
  }
}

int64_t TSQLRequest::ExecuteToJSON(TJSONWriter& W) {
  // A statement without result columns is not stepped here.
  if (fStatement == nullptr || fFieldCount == 0) {
    W.CancelAllVoid();
    W.FlushFinal();
    return 0;
  }
  W.ColNames.resize(size_t(fFieldCount));
  // The names must be in place before AddColumns, which works from them.
  for (int i = 0; i < fFieldCount; i++) W.ColNames[size_t(i)] = FieldNameView(i);
  W.AddColumns();
  if (W.Expand()) W.Add('[');
  int64_t rows = 0;
  while (SQLite3Check(fDB, sqlite3_step(fStatement), "FieldsToJSON") == SQLITE_ROW) {
    FieldsToJSON(W);
    // Only the expanded layout needs this comma, since FieldsToJSON already leaves one after the
    // last value in the other layout.
    if (W.Expand()) W.Add(',');
    rows++;
  }
  if (rows == 0 && W.Expand())
    W.AddNoRowResult();
  else
    W.EndJSONObject(0, rows);
  return rows;
}

int64_t TSQLRequest::Execute(sqlite3* DB, std::string_view SQL, TStream* Stream, bool Expand) {
  int64_t rows = 0;
  try {
    Prepare(DB, SQL);
    // The writer is local to the try block, so it is destroyed before Close on success and on
    // failure.
    TJSONWriter W(Stream, 65536, Expand, false);
    rows = ExecuteToJSON(W);
  } catch (...) {
    Close();
    throw;
  }
  Close();
  return rows;
}

// An SQLite error gives an empty text and a row count of 0 instead of an exception, and drops
// whatever rows were already written. Other exceptions pass through.
RawUTF8 TSQLRequest::ExecuteJSON(sqlite3* DB, std::string_view SQL, bool Expand,
                                 int64_t* RowCount) {
  RawUTF8 result;
  int64_t rows = 0;
  try {
    Prepare(DB, SQL);
    TJSONWriter W(nullptr, 65536, Expand, false);
    rows = ExecuteToJSON(W);
    W.SetText(result);
  } catch (const ESQLite3Exception&) {
    result.clear();
    rows = 0;
  }
  Close();
  if (RowCount) *RowCount = rows;
  return result;
}

std::string_view TSQLRequest::FieldNameView(int Col) const {
  CheckColumn(Col, "FieldName");
  const char* name = sqlite3_column_name(fStatement, Col);
  return name ? std::string_view(name) : std::string_view();
}

RawUTF8 TSQLRequest::FieldName(int Col) const { return RawUTF8(FieldNameView(Col)); }

// Returns the first match when several columns share a name, and -1 when none matches.
int TSQLRequest::FieldIndex(std::string_view Name) const {
  CheckStatement("FieldIndex");
  for (int i = 0; i < fFieldCount; i++) {
    const char* name = sqlite3_column_name(fStatement, i);
    if (name && SameIdentifier(Name, name)) return i;
  }
  return -1;
}

int TSQLRequest::FieldType(int Col) const {
  CheckColumn(Col, "FieldType");
  return sqlite3_column_type(fStatement, Col);
}

// Empty for an expression such as a count, since only a plain table column has a declared type.
RawUTF8 TSQLRequest::FieldDeclaredType(int Col) const {
  CheckColumn(Col, "FieldDeclaredType");
  const char* type = sqlite3_column_decltype(fStatement, Col);
  return type ? RawUTF8(type) : RawUTF8();
}

// The library converts other types: NULL reads as 0 and the text "12abc" as 12.
int64_t TSQLRequest::FieldInt(int Col) const {
  CheckColumn(Col, "FieldInt");
  return sqlite3_column_int64(fStatement, Col);
}

double TSQLRequest::FieldDouble(int Col) const {
  CheckColumn(Col, "FieldDouble");
  return sqlite3_column_double(fStatement, Col);
}

// The view points into the library's memory and lasts until the next Step, Reset or Close, or a
// conversion of the same column; FieldUTF8 copies it.
std::string_view TSQLRequest::FieldUTF8View(int Col) const {
  CheckColumn(Col, "FieldUTF8");
  const unsigned char* text = sqlite3_column_text(fStatement, Col);
  // Asked after the text, because fetching the text may convert the value and change its length.
  const int len = sqlite3_column_bytes(fStatement, Col);
  return text ? std::string_view(reinterpret_cast<const char*>(text), size_t(len))
              : std::string_view();
}

RawUTF8 TSQLRequest::FieldUTF8(int Col) const { return RawUTF8(FieldUTF8View(Col)); }

std::u16string TSQLRequest::FieldW(int Col) const {
  CheckColumn(Col, "FieldW");
  std::string_view text = FieldUTF8View(Col);
  return Utf8ToKavUnicode(text);
}

// NULL and a blob of length 0 both give an empty view; FieldNull tells them apart.
std::string_view TSQLRequest::FieldBlobView(int Col) const {
  CheckColumn(Col, "FieldBlob");
  const void* data = sqlite3_column_blob(fStatement, Col);
  const int len = sqlite3_column_bytes(fStatement, Col);
  return data ? std::string_view(static_cast<const char*>(data), size_t(len)) : std::string_view();
}

RawByteString TSQLRequest::FieldBlob(int Col) const { return RawByteString(FieldBlobView(Col)); }

bool TSQLRequest::FieldNull(int Col) const {
  CheckColumn(Col, "FieldNull");
  return sqlite3_column_type(fStatement, Col) == SQLITE_NULL;
}

namespace {

// Fetches each value in its own storage type, so numbers stay unquoted and no conversion takes
// place.
void WriteColumn(TJSONWriter& W, sqlite3_stmt* st, int col, bool doNotFetchBlobs) {
  switch (sqlite3_column_type(st, col)) {
    case SQLITE_INTEGER:
      W.Add(int64_t(sqlite3_column_int64(st, col)));
      break;
    case SQLITE_FLOAT:
      W.AddDouble(sqlite3_column_double(st, col));
      break;
    case SQLITE_TEXT: {
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
      W.Add('"');
      W.AddJSONEscapeBuffer(text, size_t(sqlite3_column_bytes(st, col)));
      W.Add('"');
      break;
    }
    case SQLITE_BLOB:
      if (doNotFetchBlobs) {
        // A skipped blob reads the same as NULL in the output.
        W.AddShort("null");
      } else {
        const void* data = sqlite3_column_blob(st, col);
        W.WrBase64(data, size_t(sqlite3_column_bytes(st, col)), true);
      }
      break;
    default:
      W.AddShort("null");
  }
}

}  // namespace

// Gives the value as a JSON fragment: text comes quoted and escaped, and NULL as the word null.
RawUTF8 TSQLRequest::FieldValue(int Col) const {
  CheckColumn(Col, "FieldValue");
  TJSONWriter W(nullptr, 256, false, false);
  WriteColumn(W, fStatement, Col, false);
  RawUTF8 result;
  W.SetText(result);
  return result;
}

// Writes the current row without stepping, so the caller drives the loop.
void TSQLRequest::FieldsToJSON(TJSONWriter& W, bool DoNotFetchBlobs) const {
  CheckStatement("FieldsToJSON");
  if (W.Expand()) {
    W.Add('{');
    for (int i = 0; i < fFieldCount; i++) {
      W.AddColumnName(size_t(i));
      WriteColumn(W, fStatement, i, DoNotFetchBlobs);
      W.Add(',');
    }
    W.CancelLastComma();
    W.Add('}');
  } else {
    // The last comma stays, so that rows run on as one flat list: two rows of two columns give
    // 1,2,3,4, and the caller ends it.
    for (int i = 0; i < fFieldCount; i++) {
      WriteColumn(W, fStatement, i, DoNotFetchBlobs);
      W.Add(',');
    }
  }
}

// False without a statement, so a caller cannot take an unprepared request for a read.
bool TSQLRequest::IsReadOnly() const {
  return fStatement != nullptr && sqlite3_stmt_readonly(fStatement) != 0;
}

}  // namespace kav
