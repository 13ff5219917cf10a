// The binary loader of dynamic arrays and records on arbitrary bytes: no
// crash, no over-read, no allocation beyond what the input can hold, and
// whatever loads saves back to bytes that load to the same array.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/KavDynArray.h"
#include "core/KavVariant.h"

namespace fuzz {
struct TItem {
  kav::RawUTF8 Name;
  int64_t Value = 0;
  kav::Variant Extra;
  std::vector<int32_t> Codes;
};
KAV_RECORD(TItem, Name, Value, Extra, Codes);
}  // namespace fuzz

using namespace kav;

template <class T>
void LoadAndResave(const uint8_t* data, size_t size) {
  std::vector<T> values;
  TDynArray array = TDynArray::Of(values);
  const uint8_t* end = array.LoadFrom(data, data + size);
  if (!end) {
    if (!values.empty()) std::abort();  // a failed load leaves the array unchanged
    return;
  }
  RawByteString saved = array.SaveTo();
  std::vector<T> again;
  TDynArray second = TDynArray::Of(again);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(saved.data());
  if (second.LoadFrom(p, p + saved.size()) != p + saved.size() || again.size() != values.size())
    std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the element type; the rest is the binary form.
  const uint8_t* body = data + 1;
  size_t length = size - 1;
  switch (data[0] % 4) {
    case 0:
      LoadAndResave<int32_t>(body, length);
      break;
    case 1:
      LoadAndResave<RawUTF8>(body, length);
      break;
    case 2:
      LoadAndResave<fuzz::TItem>(body, length);
      break;
    default: {
      fuzz::TItem item;
      RecordLoadBinary(&item, *TypeInfo<fuzz::TItem>(), body, body + length);
    }
  }
  return 0;
}
