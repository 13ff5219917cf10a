// Fuzzes the KavLZ block decoder with arbitrary blocks, and checks that any
// input compresses to a block that decodes back to it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "compress/KavHttpCodecs.h"
#include "compress/KavLZBlock.h"
#include "compress/KavLZFile.h"
#include "compress/KavLZStream.h"
#include "compress/KavZip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // As a block: decode into a buffer bounded like every caller bounds it.
  const int64_t announced = kav::KavLZDecodedLength(data, size);
  if (kav::KavLZDecodedLengthPlausible(announced, size, 1 << 24)) {
    std::vector<uint8_t> out(size_t(announced) + 1);
    const int64_t got = kav::KavLZDecompress(data, size, out.data(), size_t(announced));
    if (got != -1 && got != announced) std::abort();
  }
  // As data: round trip.
  std::vector<uint8_t> block(kav::KavLZCompressBound(size));
  const size_t n = kav::KavLZCompress(data, size, block.data());
  if (n > block.size()) std::abort();
  std::vector<uint8_t> back(size + 1);
  if (kav::KavLZDecompress(block.data(), n, back.data(), size) != int64_t(size)) std::abort();
  if (size && std::memcmp(back.data(), data, size) != 0) std::abort();
  return 0;
}
