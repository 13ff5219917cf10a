#include "compress/KavLZFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>

#include "compress/KavLZBlock.h"
#include "compress/KavLZStream.h"
#include "core/KavHash.h"

namespace kav {

namespace {

// ---- small POSIX helpers private to this unit

// Owns a file descriptor.
class TFileHandle {
 public:
  TFileHandle() = default;
  explicit TFileHandle(int fd) : fFd(fd) {}
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;
  ~TFileHandle() { Close(); }
  int Get() const { return fFd; }
  bool Valid() const { return fFd >= 0; }
  void Reset(int fd) {
    Close();
    fFd = fd;
  }
  int Release() {
    const int fd = fFd;
    fFd = -1;
    return fd;
  }
  int Close() {
    int rc = 0;
    if (fFd >= 0) rc = ::close(fFd);
    fFd = -1;
    return rc;
  }

 private:
  int fFd = -1;
};

void SetError(RawUTF8* error, const RawUTF8& text) {
  if (error) *error = text;
}
RawUTF8 Quoted(const RawUTF8& path) { return "\"" + path + "\""; }
RawUTF8 SystemError(const char* what, const RawUTF8& path) {
  return RawUTF8(what) + " " + Quoted(path) + ": " + std::strerror(errno);
}

bool ReadFull(int fd, void* buffer, size_t n) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;  // the file shrank while being read
      return false;
    }
    p += got;
    n -= size_t(got);
  }
  return true;
}

bool WriteFull(int fd, const void* buffer, size_t n) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  while (n > 0) {
    const ssize_t put = ::write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      if (put == 0) errno = EIO;
      return false;
    }
    p += put;
    n -= size_t(put);
  }
  return true;
}

bool OpenForReading(const RawUTF8& path, TFileHandle& file, struct stat& info, RawUTF8* error) {
  TFileHandle opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!opened.Valid()) {
    SetError(error, SystemError("cannot open", path));
    return false;
  }
  if (::fstat(opened.Get(), &info) != 0) {
    SetError(error, SystemError("cannot read", path));
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    SetError(error, "cannot read " + Quoted(path) + ": not a regular file");
    return false;
  }
  file.Reset(opened.Release());
  return true;
}

// The destination written beside its final name and renamed into place by
// Commit; dropped without trace otherwise.
class TReplacingFile {
 public:
  explicit TReplacingFile(const RawUTF8& dest) : fDest(dest) {}
  TReplacingFile(const TReplacingFile&) = delete;
  TReplacingFile& operator=(const TReplacingFile&) = delete;
  ~TReplacingFile() {
    if (fFile.Valid()) {
      fFile.Close();
      ::unlink(fTemp.c_str());
    }
  }

  bool Open(RawUTF8* error) {
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
      char suffix[32];
      std::snprintf(suffix, sizeof(suffix), ".tmp%08x%08x", unsigned(random()), unsigned(random()));
      fTemp = fDest + suffix;
      const int fd = ::open(fTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        fFile.Reset(fd);
        // A replaced file keeps its permissions, as when written in place.
        struct stat existing;
        if (::stat(fDest.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
          ::fchmod(fd, existing.st_mode & 07777);
        return true;
      }
      if (errno != EEXIST) break;
    }
    SetError(error, SystemError("cannot create", fDest));
    return false;
  }

  bool Write(const void* data, size_t n, RawUTF8* error) {
    if (WriteFull(fFile.Get(), data, n)) return true;
    SetError(error, SystemError("cannot write", fDest));
    return false;
  }

  // Flushes the content, gives it the source's times and renames it over dest.
  bool Commit(const struct stat& source, RawUTF8* error) {
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (::fsync(fFile.Get()) != 0 || ::futimens(fFile.Get(), times) != 0) {
      SetError(error, SystemError("cannot write", fDest));
      return false;
    }
    if (fFile.Close() != 0) {
      ::unlink(fTemp.c_str());
      SetError(error, SystemError("cannot write", fDest));
      return false;
    }
    if (::rename(fTemp.c_str(), fDest.c_str()) != 0) {
      SetError(error, SystemError("cannot replace", fDest));
      ::unlink(fTemp.c_str());
      return false;
    }
    return true;
  }

 private:
  RawUTF8 fDest;
  RawUTF8 fTemp;
  TFileHandle fFile;
};

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

struct TChunkHeader {
  uint32_t Magic, StoredSize, StoredSum, PlainSize, PlainSum;
  static TChunkHeader From(const uint8_t* p) {
    return {Load32(p), Load32(p + 4), Load32(p + 8), Load32(p + 12), Load32(p + 16)};
  }
};

RawUTF8 Hex32(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", v);
  return text;
}

// Reads, checks and decodes every chunk of a container in order, passing
// each decoded chunk to sink. Memory: one stored block and one decoded chunk.
bool ForEachChunk(const TFileHandle& file, const struct stat& info, const RawUTF8& path,
                  uint32_t magic, const std::function<bool(const uint8_t*, size_t)>& sink,
                  RawUTF8* error) {
  const uint64_t fileSize = uint64_t(info.st_size);
  auto damaged = [&](const char* why, uint64_t offset) {
    SetError(error, Quoted(path) + " is damaged: " + why + " at offset " + std::to_string(offset));
    return false;
  };
  if (fileSize < KAVLZ_STREAM_HEADER_SIZE) return damaged("too short for a chunk header", 0);
  std::unique_ptr<uint8_t[]> stored, plain;
  size_t storedCapacity = 0, plainCapacity = 0;
  uint64_t offset = 0;
  while (offset < fileSize) {
    uint8_t raw[KAVLZ_STREAM_HEADER_SIZE];
    if (fileSize - offset < sizeof(raw)) return damaged("chunk header cut short", offset);
    if (!ReadFull(file.Get(), raw, sizeof(raw))) {
      SetError(error, SystemError("cannot read", path));
      return false;
    }
    const TChunkHeader h = TChunkHeader::From(raw);
    if (h.Magic != magic) {
      if (offset == 0) {
        SetError(error, Quoted(path) + " is not a KavLZ container with magic " + Hex32(magic));
        return false;
      }
      return damaged("bad chunk magic", offset);
    }
    const uint64_t remaining = fileSize - offset - sizeof(raw);
    if (h.StoredSize > remaining) return damaged("chunk larger than the file", offset);
    if (h.PlainSize > KAVLZ_FILE_CHUNK_SIZE ||
        !KavLZDecodedLengthPlausible(h.PlainSize, h.StoredSize, KAVLZ_FILE_CHUNK_SIZE))
      return damaged("impossible chunk size", offset);
    if (h.StoredSize > storedCapacity) {
      stored = std::make_unique_for_overwrite<uint8_t[]>(h.StoredSize);
      storedCapacity = h.StoredSize;
    }
    if (h.PlainSize > plainCapacity) {
      plain = std::make_unique_for_overwrite<uint8_t[]>(h.PlainSize);
      plainCapacity = h.PlainSize;
    }
    if (!ReadFull(file.Get(), stored.get(), h.StoredSize)) {
      SetError(error, SystemError("cannot read", path));
      return false;
    }
    if (ChecksumHash32(stored.get(), h.StoredSize) != h.StoredSum)
      return damaged("checksum mismatch", offset);
    if (KavLZDecodedLength(stored.get(), h.StoredSize) != int64_t(h.PlainSize) ||
        KavLZDecompress(stored.get(), h.StoredSize, plain.get(), h.PlainSize) !=
            int64_t(h.PlainSize) ||
        ChecksumHash32(plain.get(), h.PlainSize) != h.PlainSum)
      return damaged("corrupt compressed data", offset);
    if (!sink(plain.get(), h.PlainSize)) return false;
    offset += sizeof(raw) + h.StoredSize;
  }
  return true;
}

}  // namespace

bool KavLZFileCompress(const RawUTF8& source, const RawUTF8& dest, uint32_t magic, RawUTF8* error) {
  try {
    TFileHandle in;
    struct stat info;
    if (!OpenForReading(source, in, info, error)) return false;
    TReplacingFile out(dest);
    if (!out.Open(error)) return false;
    uint64_t left = uint64_t(info.st_size);
    const size_t chunkCapacity =
        size_t(left < KAVLZ_FILE_CHUNK_SIZE ? left : KAVLZ_FILE_CHUNK_SIZE);
    auto plain = std::make_unique_for_overwrite<uint8_t[]>(chunkCapacity ? chunkCapacity : 1);
    auto packed = std::make_unique_for_overwrite<uint8_t[]>(KAVLZ_STREAM_HEADER_SIZE +
                                                            KavLZCompressBound(chunkCapacity));
    // An empty source still gets one (empty) chunk, so the result is a
    // recognisable container.
    do {
      const size_t n = size_t(left < chunkCapacity ? left : chunkCapacity);
      if (!ReadFull(in.Get(), plain.get(), n)) {
        SetError(error, SystemError("cannot read", source));
        return false;
      }
      uint8_t* block = packed.get() + KAVLZ_STREAM_HEADER_SIZE;
      const size_t blockSize = KavLZCompress(plain.get(), n, block);
      Store32(packed.get(), magic);
      Store32(packed.get() + 4, uint32_t(blockSize));
      Store32(packed.get() + 8, ChecksumHash32(block, blockSize));
      Store32(packed.get() + 12, uint32_t(n));
      Store32(packed.get() + 16, ChecksumHash32(plain.get(), n));
      if (!out.Write(packed.get(), KAVLZ_STREAM_HEADER_SIZE + blockSize, error)) return false;
      left -= n;
    } while (left > 0);
    return out.Commit(info, error);
  } catch (const std::exception& e) {
    SetError(error, RawUTF8("cannot compress ") + Quoted(source) + ": " + e.what());
    return false;
  }
}

bool KavLZFileDecompress(const RawUTF8& source, const RawUTF8& dest, uint32_t magic,
                         RawUTF8* error) {
  try {
    TFileHandle in;
    struct stat info;
    if (!OpenForReading(source, in, info, error)) return false;
    TReplacingFile out(dest);
    if (!out.Open(error)) return false;
    const bool ok = ForEachChunk(
        in, info, source, magic,
        [&](const uint8_t* data, size_t n) { return out.Write(data, n, error); }, error);
    return ok && out.Commit(info, error);
  } catch (const std::exception& e) {
    SetError(error, RawUTF8("cannot restore ") + Quoted(source) + ": " + e.what());
    return false;
  }
}

bool KavLZFileVerify(const RawUTF8& file, uint32_t magic, RawUTF8* error) {
  try {
    TFileHandle in;
    struct stat info;
    if (!OpenForReading(file, in, info, error)) return false;
    return ForEachChunk(
        in, info, file, magic, [](const uint8_t*, size_t) { return true; }, error);
  } catch (const std::exception& e) {
    SetError(error, RawUTF8("cannot check ") + Quoted(file) + ": " + e.what());
    return false;
  }
}

bool KavLZFileCheck(const RawUTF8& file, uint32_t magic) {
  TFileHandle in;
  struct stat info;
  if (!OpenForReading(file, in, info, nullptr)) return false;
  const uint64_t fileSize = uint64_t(info.st_size);
  if (fileSize < KAVLZ_STREAM_HEADER_SIZE) return false;
  uint64_t offset = 0;
  while (offset < fileSize) {
    uint8_t raw[KAVLZ_STREAM_HEADER_SIZE];
    if (fileSize - offset < sizeof(raw)) return false;
    if (::pread(in.Get(), raw, sizeof(raw), off_t(offset)) != ssize_t(sizeof(raw))) return false;
    const TChunkHeader h = TChunkHeader::From(raw);
    if (h.Magic != magic || h.StoredSize > fileSize - offset - sizeof(raw)) return false;
    offset += sizeof(raw) + h.StoredSize;
  }
  return true;
}

}  // namespace kav
