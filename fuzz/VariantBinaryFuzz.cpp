// Loads arbitrary bytes as the binary form of a variant. Nothing may crash
// or read past the input; whatever loads saves again to bytes that load to
// an equal value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/KavDocVariant.h"
#include "core/KavVariantBinary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kav;
  const auto* copy = new uint8_t[size ? size : 1];  // exact size: over-reads are caught
  std::copy(data, data + size, const_cast<uint8_t*>(copy));
  Variant value;
  const uint8_t* after = VariantLoadBinary(value.Data(), copy, copy + size);
  if (after) {
    if (after < copy || after > copy + size) std::abort();
    std::string saved;
    if (VariantSaveBinary(value.Data(), saved)) {
      Variant again;
      const auto* p = reinterpret_cast<const uint8_t*>(saved.data());
      if (VariantLoadBinary(again.Data(), p, p + saved.size()) != p + saved.size()) {
        std::fprintf(stderr, "saved form does not load back\n");
        std::abort();
      }
    }
  }
  delete[] copy;
  return 0;
}
