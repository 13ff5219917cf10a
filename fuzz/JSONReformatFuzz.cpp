// Reformats arbitrary bytes, handed as an exact-size slice (no terminating
// zero), in the layout the first byte picks. Nothing may read past the
// slice; the position returned lies within it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/KavTextWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kav;
  if (size == 0) return 0;
  const auto format = TTextWriterJSONFormat(data[0] % 4);
  const size_t n = size - 1;
  std::unique_ptr<char[]> slice(new char[n ? n : 1]);
  std::memcpy(slice.get(), data + 1, n);
  std::unique_ptr<TTextWriter> w = TTextWriter::CreateOwnedStream();
  const char* after = w->AddJSONReformat(slice.get(), slice.get() + n, format);
  if (after && (after < slice.get() || after > slice.get() + n)) std::abort();
  w->Text();
  return 0;
}
