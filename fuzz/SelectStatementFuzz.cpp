// The in-memory storage's SELECT parser on arbitrary bytes, read with an
// explicit length from an exact-size heap copy (no terminating zero): no
// crash, over-read or hang, whatever the statement says.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/KavCase.h"
#include "core/KavSelectStatement.h"

using namespace kav;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> text(new char[size ? size : 1]);
  if (size) std::memcpy(text.get(), data, size);
  // Three known fields: ID (0), Name (1) and Rank (2).
  const TSelectStatement::TFieldResolver fields = [](std::string_view name) {
    if (SameTextIgnoreCase(name, "ID") || SameTextIgnoreCase(name, "RowID")) return 0;
    if (SameTextIgnoreCase(name, "Name")) return 1;
    if (SameTextIgnoreCase(name, "Rank")) return 2;
    return -1;
  };
  TSelectStatement statement;
  (void)statement.Parse(std::string_view(text.get(), size), fields);
  return 0;
}
