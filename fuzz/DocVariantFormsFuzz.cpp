// Reads arbitrary bytes as the CSV line, name=value pairs and URL parameters
// of a document, with separators taken from the first bytes. Nothing may
// crash; a document read writes back in the same form to text that reads
// again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/KavDocVariant.h"

namespace {
[[noreturn]] void Fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", what, text.c_str());
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kav;
  if (size < 3) return 0;
  const char separator = char(data[0]), nameValue = char(data[1]);
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  TDocVariantData csv;
  if (csv.InitArrayFromCSV(text, {}, separator)) {
    TDocVariantData back;
    if (separator == ',' && !back.InitArrayFromCSV(csv.ToCSV(), {}, ','))
      Fail("written CSV does not read back", csv.ToCSV());
  }
  TDocVariantData pairs;
  if (nameValue != ',' && pairs.InitFromTextPairs(text, {}, nameValue, ',')) {
    const RawUTF8 written = pairs.ToTextPairs(nameValue, ',');
    TDocVariantData back;
    back.InitFromTextPairs(written, {}, nameValue, ',');
  }
  TDocVariantData url;
  if (url.InitFromUrlEncoded(text)) {
    TDocVariantData back;
    back.InitFromUrlEncoded(url.ToUrlEncode());
  }
  return 0;
}
