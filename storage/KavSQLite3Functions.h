// The collations and SQL functions that the framework registers on every
// connection, and the comparison and phonetic primitives behind them.
//
// Collations: SYSTEMNOCASE (case-insensitive UTF-8, empty first), ISO8601
// (chronological, else SYSTEMNOCASE), WIN32CASE and WIN32NOCASE (Unicode
// collation of the ICU root locale, pinned so that index order never
// depends on the process environment). Functions: MOD, TIMELOG, SOUNDEX,
// SOUNDEXFR, SOUNDEXES, RANK, CONCAT, the *DYNARRAYCONTAINS family and
// JSONGET, JSONHAS, JSONSET. Every function checks its argument count itself
// and reads no byte beyond what the library says a value holds, since the
// values may come from client SQL.
//
// The primitives are pure and thread-safe; registration is per connection.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/KavTypes.h"

struct sqlite3;

namespace kav {

struct TTypeInfo;

enum TSynSoundExLanguage : uint8_t { sndxEnglish, sndxFrench, sndxSpanish };

// Case-insensitive comparison of UTF-8 texts (code points below 256 folded
// to unaccented upper case); an empty text sorts first. Allocates nothing.
int Utf8CompareNoCase(const char* a, size_t la, const char* b, size_t lb);
// Chronological comparison of two ISO 8601 texts; when either does not
// parse, Utf8CompareNoCase.
int Iso8601Compare(const char* a, size_t la, const char* b, size_t lb);
// Phonetic code of a text: its first sound followed by four digits of the
// language's letter classes; 0 when the text has no letter. English codes
// the first letter as 1..26; French and Spanish code it by its class (1..9)
// when it has one, else as 10..35.
uint32_t SoundExCode(std::string_view text, TSynSoundExLanguage language);
// Full-text rank from a matchinfo("pcx") blob and one weight per column; 0
// when the blob is missing; false when its size does not match the layout.
bool RankFromMatchInfo(std::string_view matchInfo, const double* weights, int weightCount,
                       double& rank);

// Registers the collations and functions on a connection.
void RegisterSQLite3Collations(sqlite3* DB);
void RegisterSQLite3Functions(sqlite3* DB);
// NAME(array blob, element blob): 1 when the binary form of an array of
// that type holds the element, 0 otherwise; "Invalid BLOB content" for a
// malformed array.
void RegisterSQLite3DynArrayContains(sqlite3* DB, std::string_view Name,
                                     const TTypeInfo* DynArrayType);

}  // namespace kav
