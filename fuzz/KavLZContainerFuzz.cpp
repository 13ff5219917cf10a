// Fuzzes the container readers with arbitrary bytes: the stream block reader,
// the "kavlz" and "gzip" HTTP decoders and the file container reader; then
// wraps the same bytes, taken as a raw block, in containers with valid
// checksums and sizes (as a hostile peer can), so that the block decoder
// behind every reader is reached.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "compress/KavHttpCodecs.h"
#include "compress/KavLZBlock.h"
#include "compress/KavLZFile.h"
#include "compress/KavLZStream.h"
#include "compress/KavZip.h"
#include "core/KavHash.h"

namespace {

void Put32(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }

// One scratch folder per process for the file container reader, removed at
// exit (plain storage: no destructor runs before the exit handler).
char gScratch[32] = "/tmp/kavlz-fuzz-XXXXXX";
const std::string& ScratchDir() {
  static const std::string dir = [] {
    if (mkdtemp(gScratch) == nullptr) return std::string("/tmp");
    std::atexit([] {
      ::unlink((std::string(gScratch) + "/in.kavlz").c_str());
      ::rmdir(gScratch);
    });
    return std::string(gScratch);
  }();
  return dir;
}

}  // namespace

// restore: also write the result (slow: synced to disk), else only verify.
void ReadFile(const std::string& content, bool restore) {
  const std::string source = ScratchDir() + "/in.kavlz", dest = ScratchDir() + "/out";
  if (FILE* f = std::fopen(source.c_str(), "wb")) {
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    const bool check = kav::KavLZFileCheck(source, kav::KAVLZ_MAGIC_LOG);
    const bool readable = restore ? kav::KavLZFileDecompress(source, dest, kav::KAVLZ_MAGIC_LOG)
                                  : kav::KavLZFileVerify(source, kav::KAVLZ_MAGIC_LOG);
    if (readable && !check) std::abort();  // every readable file is well formed
    if (restore) ::unlink(dest.c_str());
  }
}

// Containers around data as a raw block, with every checksum and size a
// reader checks before decoding made valid.
void ReadForged(const std::string& block) {
  const uint32_t blockSum = kav::ChecksumHash32(block.data(), block.size());
  const int64_t announced = kav::KavLZDecodedLength(block.data(), block.size());
  std::string body;
  Put32(body, 0);
  Put32(body, blockSum);
  body += block;
  const std::string before = body;
  if (kav::KavLZHttpCodec(body, false).empty() && body != before) std::abort();

  std::string header;
  Put32(header, kav::KAVLZ_MAGIC_LOG);
  Put32(header, uint32_t(block.size()));
  Put32(header, blockSum);
  Put32(header, uint32_t(announced < 0 ? 0 : announced));
  Put32(header, 0);
  std::string stream = header + block;
  Put32(stream, uint32_t(stream.size() + 8));
  Put32(stream, kav::KAVLZ_MAGIC_LOG);
  kav::RawByteString result;
  kav::KavLZStreamRead(stream, kav::KAVLZ_MAGIC_LOG, result);
  ReadFile(header + block, /*restore=*/false);
}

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

  // The file reader on the same bytes, then everything behind valid checksums.
  ReadFile(input, /*restore=*/true);
  ReadForged(input);
  return 0;
}
