// Parses arbitrary bytes as a record text definition. A definition either
// parses or raises EKavException with a message; nothing else may happen.
// What parses is registered on a record of a fixed shape, which refuses
// every definition that does not describe it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/KavException.h"
#include "core/KavRecordTextDefinition.h"

namespace fuzz_definition {
struct TShape {
  int32_t A = 0;
  kav::RawUTF8 B;
  std::vector<int32_t> C;
};
KAV_RECORD(TShape, A, B, C);
}  // namespace fuzz_definition

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kav;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    ParseRecordTextDefinition(text);
  } catch (const EKavException&) {
  }
  try {
    RegisterCustomJSONSerializerFromText<fuzz_definition::TShape>(text);
    RegisterCustomJSONSerializerFromText<fuzz_definition::TShape>("");
  } catch (const EKavException&) {
  }
  return 0;
}
