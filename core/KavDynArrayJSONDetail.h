// Value-level JSON writing and reading shared by the descriptor-driven forms
// and the record text definitions. Internal to the core library.
#pragma once

#include "core/KavRttiInfo.h"

namespace kav {

class TTextWriter;

namespace jsondetail {

struct TWriteContext {
  bool EnumSetsAsText = false;
  bool InRecord = false;  // record fields write packed dates as numbers
};

// The first byte after blanks (P may be null).
inline char* SkipBlanks(char* P) {
  while (P && *P && uint8_t(*P) <= ' ') P++;
  return P;
}

// One value of type t stored at p.
void WriteValue(TTextWriter& W, const void* p, const TTypeInfo& t, const TWriteContext& ctx);
// Reads one value at P into p, moving P past its separator (stored in eoo).
bool ReadValue(char*& P, void* p, const TTypeInfo& t, char* eoo, int depth);

}  // namespace jsondetail
}  // namespace kav
