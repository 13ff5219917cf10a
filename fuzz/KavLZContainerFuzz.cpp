// Fuzzes the container readers with arbitrary bytes: the stream block reader,
// the "kavlz" and "gzip" HTTP decoders and the file container reader.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "compress/KavHttpCodecs.h"
#include "compress/KavLZBlock.h"
#include "compress/KavLZFile.h"
#include "compress/KavLZStream.h"
#include "compress/KavZip.h"

namespace {

// One scratch file per process for the file container reader.
const std::string& ScratchDir() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/kavlz-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    return std::string(made ? made : "/tmp");
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  kav::SetHttpCodecMaxDecodedSize(1 << 24);

  kav::RawByteString result;
  size_t position = 0;
  for (uint32_t magic : {kav::KAVLZ_MAGIC_LOG, kav::KAVLZ_MAGIC_MEMSTORAGE}) {
    position = 0;
    while (kav::KavLZStreamRead(data, size, position, magic, result))
      if (position > size) std::abort();
  }

  for (kav::THttpSocketCompress codec : {&kav::KavLZHttpCodec, &kav::GZipHttpCodec}) {
    std::string body = input;
    const kav::RawUTF8 name = codec(body, false);
    if (name.empty() && body != input) std::abort();  // a refused body stays as it was
  }

  // The file reader on the same bytes; restores go to a scratch file.
  const std::string source = ScratchDir() + "/in.kavlz", dest = ScratchDir() + "/out";
  if (FILE* f = std::fopen(source.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    const bool check = kav::KavLZFileCheck(source, kav::KAVLZ_MAGIC_LOG);
    const bool restored = kav::KavLZFileDecompress(source, dest, kav::KAVLZ_MAGIC_LOG);
    if (restored && !check) std::abort();  // every restorable file is well formed
    ::unlink(dest.c_str());
  }
  return 0;
}
