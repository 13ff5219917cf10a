// SQLite result codes as the framework names them, and the one place that
// turns a failed SQLite call into an ESQLite3Exception with its standard
// message: "Error SQLITE_BUSY (5) [what] using 3.40.1 - message, extended_errcode=5".
//
// Stateless: safe from any thread.
#pragma once

#include <string_view>

#include "core/KavException.h"
#include "core/KavTypes.h"

struct sqlite3;

namespace kav {

// The SQLite primary result codes in their numeric order, then ROW and DONE.
enum TSQLite3ErrorCode : uint8_t {
  secUnknown, secOK, secERROR, secINTERNAL, secPERM, secABORT, secBUSY, secLOCKED,
  secNOMEM, secREADONLY, secINTERRUPT, secIOERR, secCORRUPT, secNOTFOUND, secFULL,
  secCANTOPEN, secPROTOCOL, secEMPTY, secSCHEMA, secTOOBIG, secCONSTRAINT, secMISMATCH,
  secMISUSE, secNOLFS, secAUTH, secFORMAT, secRANGE, secNOTADB, secROW, secDONE,
};

// The code of a SQLite result (extended codes reduced to their primary code).
TSQLite3ErrorCode SQLite3ErrorCodeOf(int aSQLiteResult);
// "SQLITE_BUSY", or "unknown SQLITE_*".
RawUTF8 SQLite3ErrorName(int aSQLiteResult);
// The version text of the linked library ("3.40.1").
const char* SQLite3LibraryVersion();

// The standard message for a failed call: aWhat is the SQL or the name of
// the operation; aDB (may be null) adds the library's own message.
RawUTF8 SQLite3ErrorMessage(sqlite3* aDB, int aSQLiteResult, std::string_view aWhat);
[[noreturn]] void RaiseSQLite3(sqlite3* aDB, int aSQLiteResult, std::string_view aWhat);
// Raises when aSQLiteResult is neither OK, ROW nor DONE; returns it otherwise.
int SQLite3Check(sqlite3* aDB, int aSQLiteResult, std::string_view aWhat);

}  // namespace kav
