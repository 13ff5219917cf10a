// Names and messages of SQLite errors.
#include "storage/KavSQLite3Error.h"

#include <sqlite3.h>

#include "core/KavFormat.h"

namespace kav {

namespace {
// Classifies SQLite result codes, builds the text for a failed call and throws it as an
// ESQLite3Exception. SQLite3Check lets OK, ROW and DONE through and hands the rest to
// RaiseSQLite3, whose text comes from SQLite3ErrorMessage. Names are read from this table by
// primary code, so its entries must keep SQLite's numeric order.
constexpr const char* kCodeNames[] = {
    "OK",       "ERROR",  "INTERNAL", "PERM",     "ABORT",      "BUSY",     "LOCKED",
    "NOMEM",    "READONLY", "INTERRUPT", "IOERR", "CORRUPT",    "NOTFOUND", "FULL",
    "CANTOPEN", "PROTOCOL", "EMPTY",  "SCHEMA",   "TOOBIG",     "CONSTRAINT", "MISMATCH",
    "MISUSE",   "NOLFS",  "AUTH",     "FORMAT",   "RANGE",      "NOTADB"};
constexpr int kCodeNameCount = int(sizeof(kCodeNames) / sizeof(kCodeNames[0]));
}  // namespace

TSQLite3ErrorCode SQLite3ErrorCodeOf(int aSQLiteResult) {
  if (aSQLiteResult == SQLITE_ROW) return secROW;
  if (aSQLiteResult == SQLITE_DONE) return secDONE;
  const int primary = aSQLiteResult & 0xff;
  // The sign is tested on the full value because the mask hides it: -255 & 0xff is 1 and would
  // pass for ERROR.
  if (aSQLiteResult < 0 || primary >= kCodeNameCount) return secUnknown;
  // The enum begins with secUnknown, hence the shift by one: extended code 2067 masks to 19 and
  // gives secCONSTRAINT, which is 20.
  return TSQLite3ErrorCode(primary + 1);
}

RawUTF8 SQLite3ErrorName(int aSQLiteResult) {
  switch (SQLite3ErrorCodeOf(aSQLiteResult)) {
    case secUnknown:
      return "unknown SQLITE_*";
    case secROW:
      return "SQLITE_ROW";
    case secDONE:
      return "SQLITE_DONE";
    default:
      return RawUTF8("SQLITE_") + kCodeNames[aSQLiteResult & 0xff];
  }
}

const char* SQLite3LibraryVersion() { return sqlite3_libversion(); }

RawUTF8 SQLite3ErrorMessage(sqlite3* aDB, int aSQLiteResult, std::string_view aWhat) {
  RawUTF8 msg = FormatUTF8("Error % (%) [%] using %", {SQLite3ErrorName(aSQLiteResult),
                                                       aSQLiteResult, aWhat,
                                                       SQLite3LibraryVersion()});
  if (aDB == nullptr) {
    msg += " with aDB=nil";
  } else {
    msg += " - ";
    // sqlite3_errmsg describes the latest call on the connection, so the message must be built
    // before aDB is used again.
    msg += sqlite3_errmsg(aDB);
    msg += FormatUTF8(", extended_errcode=%", {sqlite3_extended_errcode(aDB)});
  }
  return msg;
}

void RaiseSQLite3(sqlite3* aDB, int aSQLiteResult, std::string_view aWhat) {
  throw ESQLite3Exception(SQLite3ErrorMessage(aDB, aSQLiteResult, aWhat), aSQLiteResult);
}

int SQLite3Check(sqlite3* aDB, int aSQLiteResult, std::string_view aWhat) {
  if (aSQLiteResult != SQLITE_OK && aSQLiteResult != SQLITE_ROW && aSQLiteResult != SQLITE_DONE)
    RaiseSQLite3(aDB, aSQLiteResult, aWhat);
  return aSQLiteResult;
}

}  // namespace kav
