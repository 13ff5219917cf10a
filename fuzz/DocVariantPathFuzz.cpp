// A document built from the JSON after the first line of the input, walked
// by the paths and late-bound calls of the first line ("a.b.0", "Add",
// "Delete", "Value", "_Count"...). Nothing may crash; every lookup either
// finds a value or reports that there is none.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/KavDocVariant.h"
#include "core/KavException.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kav;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  if (eol == std::string_view::npos) return 0;
  const std::string_view paths = input.substr(0, eol);
  Variant doc;
  TDocVariantData& d = DocVariantData(doc);
  if (!d.InitJSON(input.substr(eol + 1), {dvoReturnNullForUnknownProperty})) return 0;
  const TKavInvokeableVariantType& handler = TDocVariant::Handler();
  std::string_view rest = paths;
  while (!rest.empty()) {
    const size_t space = rest.find(' ');
    const std::string_view path = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    d.GetValueByPath(path);
    d.GetPVariantByPath(path);
    int64_t i64;
    int32_t i32;
    double f;
    d.GetAsInt64(path, i64);
    d.GetAsInteger(path, i32);
    d.GetAsDouble(path, f);
    Variant found;
    handler.Lookup(found.Data(), doc.Data(), path);
    handler.GetProperty(found.Data(), doc.Data(), path, false);
    const Variant arg{RawUTF8(path)};
    Variant result;
    try {
      handler.CallFunction(result.Data(), doc.Data(), path, &arg.Data(), 1);
      handler.CallFunction(result.Data(), doc.Data(), path, nullptr, 0);
    } catch (const EKavException&) {
      // "Value" of a missing name raises by design
    }
  }
  d.ToJSON();
  return 0;
}
