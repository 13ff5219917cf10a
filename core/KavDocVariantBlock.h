// The heap block behind a document variant (private to the KavDocVariant*
// units): everything a document holds, shared by the copies made by
// reference under one reference count.
#pragma once

#include <atomic>
#include <vector>

#include "core/KavDocVariant.h"

namespace kav {

struct TDocVariantBlock {
  std::atomic<int32_t> RefCount{1};
  TDocVariantOptions Options;
  TDocVariantKind Kind = dvUndefined;
  std::vector<RawUTF8> Names;   // as many as Values for an object, none for an array
  std::vector<Variant> Values;  // capacity grows by the document rule
};

namespace docvariant {

// The block of a variant that holds a document directly, else nullptr.
inline TDocVariantBlock* BlockOf(const TVarData& v) {
  return v.VType == varDocVariant ? static_cast<TDocVariantBlock*>(v.VAny) : nullptr;
}
// Makes v (empty) hold the new block b.
inline void Attach(TVarData& v, TDocVariantBlock* b) {
  v.VType = varDocVariant;
  v.VAny = b;
}
// The document a variant holds, following by-reference variants; nullptr
// when it holds none.
const TVarData* FindDoc(const TVarData& v);
// A new block with options and kind, registering the type on first use.
TDocVariantBlock* NewBlock(TDocVariantOptions options, TDocVariantKind kind);
// Writes the JSON of a document block (null for none or an undefined kind).
void WriteBlock(const TDocVariantBlock* b, TTextWriter& w);
// The JSON text of any value.
RawUTF8 ValueToJSON(const TVarData& v);
// Exact ASCII case folding comparison of two names.
bool SameNameIgnoreCase(std::string_view a, std::string_view b);

} // namespace docvariant
} // namespace kav
