// Loads arbitrary bytes as JSON into dynamic arrays and records of several
// layouts (plain values, texts, dates, GUIDs, nested records and arrays, and
// a text definition). Nothing may crash or read past the input; whatever
// loads must write back to JSON that loads again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/KavDynArrayJSON.h"
#include "core/KavRecordTextDefinition.h"
#include "core/KavVariant.h"

namespace fuzz_record {
using namespace kav;

struct TLeaf {
  int32_t A = 0;
  RawUTF8 B;
};
KAV_RECORD(TLeaf, A, B);

struct TTree {
  TGUID Id;
  TDateTime When;
  Currency Price;
  RawByteString Blob;
  Variant Any;
  TLeaf Leaf;
  std::vector<TLeaf> Leaves;
  std::vector<std::vector<int64_t>> Grid;
};
KAV_RECORD(TTree, Id, When, Price, Blob, Any, Leaf, Leaves, Grid);

// The same shape as TLeaf, described by a text definition.
struct TDefined {
  int32_t A = 0;
  RawUTF8 B;
};
KAV_RECORD(TDefined, A, B);

[[noreturn]] void Fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", what, text.c_str());
  std::abort();
}

template <class T>
void LoadArray(const std::string& json) {
  std::vector<T> items;
  TDynArray array = TDynArray::Of(items);
  std::string copy = json;
  if (!DynArrayLoadJSON(array, copy.data())) return;
  RawUTF8 written = DynArraySaveJSON(array);
  std::vector<T> again;
  TDynArray other = TDynArray::Of(again);
  if (!DynArrayLoadJSON(other, written.data())) Fail("written array does not load", written);
}

template <class T>
void LoadRecord(const std::string& json) {
  T record;
  std::string copy = json;
  if (!RecordLoadJSON(record, copy)) return;
  RawUTF8 written = RecordSaveJSON(record);
  T again;
  if (!RecordLoadJSON(again, written)) Fail("written record does not load", written);
}

}  // namespace fuzz_record

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kav;
  using namespace fuzz_record;
  static const bool defined = [] {
    RegisterCustomJSONSerializerFromText<TDefined>("a: integer; b: RawUTF8");
    return true;
  }();
  (void)defined;
  if (size == 0) return 0;
  const std::string json(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 8) {
    case 0: return LoadArray<int32_t>(json), 0;
    case 1: return LoadArray<RawUTF8>(json), 0;
    case 2: return LoadArray<double>(json), 0;
    case 3: return LoadArray<TGUID>(json), 0;
    case 4: return LoadArray<TLeaf>(json), 0;
    case 5: return LoadRecord<TTree>(json), 0;
    case 6: return LoadRecord<TDefined>(json), 0;
    default: return LoadArray<TTree>(json), 0;
  }
}
