/*
 * Compresses a regular file into a run of separately checked chunks, and restores or checks such a
 * file. Both writing calls open the source first, then a writer for the destination, pass the data
 * through one chunk at a time and commit last, so an early return or an exception drops the
 * unfinished output. Restoring and the full check share one decoding walk and differ only in the
 * sink that receives the decoded chunks; the quick check seeks from header to header instead.
 * Failures are reported as false, with a reason for callers that pass an error string.
 */
#include "compress/KavLZFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "compress/KavLZBlock.h"
#include "compress/KavLZStream.h"
#include "core/KavAtomicFile.h"
#include "core/KavHash.h"
#include "core/KavStream.h"

namespace kav {

namespace {

void SetError(RawUTF8* error, const RawUTF8& text) {
  if (error) *error = text;
}
RawUTF8 Quoted(const RawUTF8& path) { return "\"" + path + "\""; }

// A source file opened for reading, with what stat says of it.
struct TSourceFile {
  std::unique_ptr<TFileStream> Stream;
  struct stat Info;
};

// Info comes from fstat on the open handle, not from the path, so size, times and identity belong
// to the file being read even if the path is renamed or replaced meanwhile.
bool OpenForReading(const RawUTF8& path, TSourceFile& file, RawUTF8* error) {
  try {
    file.Stream = std::make_unique<TFileStream>(path, TFileMode::fmOpenRead);
  } catch (const EStreamError& e) {
    SetError(error, e.what());
    return false;
  }
  if (::fstat(file.Stream->Handle(), &file.Info) != 0) {
    SetError(error, "cannot read " + Quoted(path) + ": " + std::strerror(errno));
    return false;
  }
  // The callers take st_size as the exact amount to read, which only a regular file can promise.
  if (!S_ISREG(file.Info.st_mode)) {
    SetError(error, "cannot read " + Quoted(path) + ": not a regular file");
    return false;
  }
  return true;
}

// The writer of dest, refused when dest is the source itself (the same file
// under any name): replacing it would destroy the input while reading it.
std::unique_ptr<TAtomicFileWriter> OpenDestination(const TSourceFile& source, const RawUTF8& dest,
                                                   RawUTF8* error) {
  struct stat existing;
  // stat follows symbolic links, so a link to the source, or a second hard link, shows the same
  // device and inode and is caught here. A failing stat, as for a destination that does not exist
  // yet, is no refusal: the writer's constructor makes its own checks.
  if (::stat(dest.c_str(), &existing) == 0 && existing.st_dev == source.Info.st_dev &&
      existing.st_ino == source.Info.st_ino) {
    SetError(error, "cannot replace " + Quoted(dest) + ": it is the source file");
    return nullptr;
  }
  try {
    return std::make_unique<TAtomicFileWriter>(dest);
  } catch (const EStreamError& e) {
    SetError(error, e.what());
    return nullptr;
  }
}

// memcpy makes the load valid at any address; a cast to uint32_t* would need p to be aligned.
inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// The fields stand in file order, four bytes apart, and From fills them by position, so reordering
// them changes what is read. StoredSize counts the block alone, without the 20 header bytes.
struct TChunkHeader {
  uint32_t Magic, StoredSize, StoredSum, PlainSize, PlainSum;
  static TChunkHeader From(const uint8_t* p) {
    return {Load32(p), Load32(p + 4), Load32(p + 8), Load32(p + 12), Load32(p + 16)};
  }
};

// Ten characters and the terminator fit in text: 0x1F gives "0x0000001F".
RawUTF8 Hex32(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", v);
  return text;
}

// Reads, checks and decodes every chunk of a container in order, passing
// each decoded chunk to sink. Memory: one stored block and one decoded chunk.
bool ForEachChunk(TSourceFile& file, const RawUTF8& path, uint32_t magic,
                  const std::function<bool(const uint8_t*, size_t)>& sink, RawUTF8* error) {
  const uint64_t fileSize = uint64_t(file.Info.st_size);
  auto damaged = [&](const char* why, uint64_t offset) {
    SetError(error, Quoted(path) + " is damaged: " + why + " at offset " + std::to_string(offset));
    return false;
  };
  if (fileSize < KAVLZ_STREAM_HEADER_SIZE) return damaged("too short for a chunk header", 0);
  std::unique_ptr<uint8_t[]> stored, plain;
  size_t storedCapacity = 0, plainCapacity = 0;
  // Header and block are read one after the other without seeking, so the stream must stand at 0
  // on entry; offset follows it and names the start of the current chunk in messages.
  uint64_t offset = 0;
  while (offset < fileSize) {
    uint8_t raw[KAVLZ_STREAM_HEADER_SIZE];
    if (fileSize - offset < sizeof(raw)) return damaged("chunk header cut short", offset);
    file.Stream->ReadBuffer(raw, sizeof(raw));
    const TChunkHeader h = TChunkHeader::From(raw);
    // A wrong magic in the first header means another kind of file; later on it means damage, as
    // the chunks before it were good.
    if (h.Magic != magic) {
      if (offset == 0) {
        SetError(error, Quoted(path) + " is not a KavLZ container with magic " + Hex32(magic));
        return false;
      }
      return damaged("bad chunk magic", offset);
    }
    // This cannot wrap below zero, since the header was just found to fit. In a 1000-byte file
    // with a chunk at 500, 480 bytes remain, so a StoredSize of 481 is refused.
    const uint64_t remaining = fileSize - offset - sizeof(raw);
    if (h.StoredSize > remaining) return damaged("chunk larger than the file", offset);
    // Both sizes are bounded before anything is allocated: a damaged header cannot ask for more
    // than the file holds or more than one chunk of output.
    if (h.PlainSize > KAVLZ_FILE_CHUNK_SIZE ||
        !KavLZDecodedLengthPlausible(h.PlainSize, h.StoredSize, KAVLZ_FILE_CHUNK_SIZE))
      return damaged("impossible chunk size", offset);
    // The buffers only grow and are reused, so equal-sized chunks cost one allocation each for
    // stored and plain data.
    if (h.StoredSize > storedCapacity) {
      stored = std::make_unique_for_overwrite<uint8_t[]>(h.StoredSize);
      storedCapacity = h.StoredSize;
    }
    if (h.PlainSize > plainCapacity) {
      plain = std::make_unique_for_overwrite<uint8_t[]>(h.PlainSize);
      plainCapacity = h.PlainSize;
    }
    file.Stream->ReadBuffer(stored.get(), h.StoredSize);
    // The stored bytes are checked before the decoder sees them, so plain disk damage is reported
    // as a checksum mismatch.
    if (ChecksumHash32(stored.get(), h.StoredSize) != h.StoredSum)
      return damaged("checksum mismatch", offset);
    // The order of the tests matters: the length announced by the block must equal PlainSize
    // before decoding writes into plain, and the last checksum is taken over bytes the decoder has
    // just filled.
    if (KavLZDecodedLength(stored.get(), h.StoredSize) != int64_t(h.PlainSize) ||
        KavLZDecompress(stored.get(), h.StoredSize, plain.get(), h.PlainSize) !=
            int64_t(h.PlainSize) ||
        ChecksumHash32(plain.get(), h.PlainSize) != h.PlainSum)
      return damaged("corrupt compressed data", offset);
    // A sink that returns false ends the walk with error left as it was.
    if (!sink(plain.get(), h.PlainSize)) return false;
    offset += sizeof(raw) + h.StoredSize;
  }
  return true;
}

}  // namespace

bool KavLZFileCompress(const RawUTF8& source, const RawUTF8& dest, uint32_t magic, RawUTF8* error) {
  try {
    TSourceFile in;
    if (!OpenForReading(source, in, error)) return false;
    std::unique_ptr<TAtomicFileWriter> out = OpenDestination(in, dest, error);
    if (!out) return false;
    // The size taken at opening fixes how much is read; bytes appended to the source later are not
    // included.
    uint64_t left = uint64_t(in.Info.st_size);
    // Small files get small buffers. A 300 MB source uses 128 MB buffers and yields chunks of 128,
    // 128 and 44 MB.
    const size_t chunkCapacity =
        size_t(left < KAVLZ_FILE_CHUNK_SIZE ? left : KAVLZ_FILE_CHUNK_SIZE);
    auto plain = std::make_unique_for_overwrite<uint8_t[]>(chunkCapacity ? chunkCapacity : 1);
    auto packed = std::make_unique_for_overwrite<uint8_t[]>(KAVLZ_STREAM_HEADER_SIZE +
                                                            KavLZCompressBound(chunkCapacity));
    // An empty source still gets one (empty) chunk, so the result is a
    // recognisable container.
    do {
      const size_t n = size_t(left < chunkCapacity ? left : chunkCapacity);
      in.Stream->ReadBuffer(plain.get(), n);
      // The block is compressed straight behind the space kept for its header, which is filled in
      // afterwards, when the block's size and checksum are known. One write then covers both.
      uint8_t* block = packed.get() + KAVLZ_STREAM_HEADER_SIZE;
      const size_t blockSize = KavLZCompress(plain.get(), n, block);
      Store32(packed.get(), magic);
      Store32(packed.get() + 4, uint32_t(blockSize));
      Store32(packed.get() + 8, ChecksumHash32(block, blockSize));
      Store32(packed.get() + 12, uint32_t(n));
      Store32(packed.get() + 16, ChecksumHash32(plain.get(), n));
      out->WriteBuffer(packed.get(), KAVLZ_STREAM_HEADER_SIZE + blockSize);
      left -= n;
    } while (left > 0);
    // The times are only noted here; Commit applies them once the data is written.
    out->SetTimes(in.Info.st_atim, in.Info.st_mtim);
    out->Commit();
    return true;
  } catch (const std::exception& e) {
    SetError(error, RawUTF8("cannot compress ") + Quoted(source) + ": " + e.what());
    return false;
  }
}

bool KavLZFileDecompress(const RawUTF8& source, const RawUTF8& dest, uint32_t magic,
                         RawUTF8* error) {
  try {
    TSourceFile in;
    if (!OpenForReading(source, in, error)) return false;
    std::unique_ptr<TAtomicFileWriter> out = OpenDestination(in, dest, error);
    if (!out) return false;
    const bool ok = ForEachChunk(
        in, source, magic,
        [&](const uint8_t* data, size_t n) {
          out->WriteBuffer(data, n);
          return true;
        },
        error);
    // Chunks before the bad one are already in the writer's temporary file. Leaving without Commit
    // destroys the writer, which deletes that file and leaves dest alone.
    if (!ok) return false;
    out->SetTimes(in.Info.st_atim, in.Info.st_mtim);
    out->Commit();
    return true;
  } catch (const std::exception& e) {
    SetError(error, RawUTF8("cannot restore ") + Quoted(source) + ": " + e.what());
    return false;
  }
}

bool KavLZFileVerify(const RawUTF8& file, uint32_t magic, RawUTF8* error) {
  try {
    TSourceFile in;
    if (!OpenForReading(file, in, error)) return false;
    // The sink discards the data, as the checks are all made before it is called.
    return ForEachChunk(
        in, file, magic, [](const uint8_t*, size_t) { return true; }, error);
  } catch (const std::exception& e) {
    SetError(error, RawUTF8("cannot check ") + Quoted(file) + ": " + e.what());
    return false;
  }
}

bool KavLZFileCheck(const RawUTF8& file, uint32_t magic) {
  TSourceFile in;
  if (!OpenForReading(file, in, nullptr)) return false;
  const uint64_t fileSize = uint64_t(in.Info.st_size);
  if (fileSize < KAVLZ_STREAM_HEADER_SIZE) return false;
  uint64_t offset = 0;
  try {
    while (offset < fileSize) {
      uint8_t raw[KAVLZ_STREAM_HEADER_SIZE];
      if (fileSize - offset < sizeof(raw)) return false;
      // Seeking past each block keeps this cheap, at the price of not noticing damage inside
      // blocks. With two stored sizes of 480, headers are read at 0 and 500 and a 1000-byte file
      // ends exactly at offset 1000.
      if (in.Stream->Seek(int64_t(offset), TSeekOrigin::soBeginning) != int64_t(offset))
        return false;
      in.Stream->ReadBuffer(raw, sizeof(raw));
      const TChunkHeader h = TChunkHeader::From(raw);
      if (h.Magic != magic || h.StoredSize > fileSize - offset - sizeof(raw)) return false;
      offset += sizeof(raw) + h.StoredSize;
    }
  } catch (const EStreamError&) {
    return false;
  }
  return true;
}

}  // namespace kav
