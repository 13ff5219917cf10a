// Drives the in-place JSON cursor and the object reader over arbitrary bytes:
// none of them may crash, hang or read outside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/KavJSONObjectReader.h"
#include "core/KavJSONReader.h"

namespace {

class TFuzzItem : public kav::TPersistent {
  KAV_CLASS(TFuzzItem, kav::TPersistent, "JSONCursorFuzz")
 public:
  kav::RawUTF8 Name;
  int32_t Count = 0;
  double Ratio = 0;
  std::vector<int32_t> Numbers;
  std::unique_ptr<TFuzzItem> Child;
  std::vector<std::unique_ptr<TFuzzItem>> Items;
  KAV_PUBLISH(Name, Count, Ratio, Numbers, Child, Items)
};

// A private zero-terminated copy, as every reader needs.
std::string Copy(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kav;
  const std::string input = Copy(data, size);
  const char* end = input.c_str() + input.size();

  // Non-modifying helpers, with and without an end limit.
  SkipJSONNested(input.c_str());
  SkipJSONNested(input.c_str(), end);
  SkipJSONNested(input.c_str(), input.c_str() + input.size() / 2);
  CountJSONArrayItems(input.c_str(), end);
  CountJSONObjectProperties(input.c_str());
  SkipJSONValue(input.c_str());
  char eoo;
  SkipJSONValues(input.c_str(), 3, &eoo);
  RawUTF8 name;
  CopyJSONName(input.c_str(), name);
  NeedsJSONQuotes(input);
  JSONRetrieveObjectClass(input.c_str());

  // Value by value: the cursor must always move forward or stop.
  {
    std::string buf = input;
    char* p = buf.data();
    for (int i = 0; p && i < 100000; i++) {
      bool wasString;
      char* before = p;
      if (i & 1) {
        ReadJSONName(p);
      } else {
        ReadJSONValueOrNested(p, &wasString, &eoo, (i & 2) != 0);
      }
      if (p && p <= before) __builtin_trap();
    }
  }
  {
    std::string buf = input;
    std::string_view names[] = {"Name", "Count", "a"};
    std::vector<char*> values;
    FindJSONValues(buf.data(), names, values, true);
  }
  {
    std::vector<std::pair<RawUTF8, RawUTF8>> pairs;
    ListJSONNameValues(input, pairs, true);
  }
  {
    std::string buf = input;
    TFuzzItem item;
    bool valid;
    ReadObjectFromJSON(item, buf.data(), valid, nullptr, {j2oIgnoreUnknownProperty});
  }
  {
    std::string buf = input;
    std::vector<std::unique_ptr<TObject>> list;
    bool valid;
    ReadObjectArrayFromJSON(list, buf.data(), valid, &TFuzzItem::StaticClassInfo());
  }
  return 0;
}
