// SplitInlinedParameters and the URL parameter walk on arbitrary text: no
// crash, fallback leaves the SQL unchanged, the walk always ends.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/KavEncoding.h"
#include "core/KavInlinedParameters.h"

using namespace kav;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<TSQLParamType> types;
  std::vector<RawUTF8> values;
  RawUTF8 generic;
  uint64_t nulls;
  const int count = SplitInlinedParameters(text, types, values, generic, nulls);
  if (count < 0 || size_t(count) != types.size() || types.size() != values.size()) std::abort();
  if (count == 0 && generic != text) std::abort();

  const std::string query = text.c_str();  // the walk reads zero-terminated text
  RawUTF8 name, value;
  const char* p = query.c_str();
  size_t steps = 0;
  while ((p = UrlNextNameValue(p, name, value)) != nullptr)
    if (++steps > query.size() + 1) std::abort();
  if (UrlDecodeText(text).size() > text.size()) std::abort();
  return 0;
}
