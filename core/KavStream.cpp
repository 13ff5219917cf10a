// Streams over POSIX files, memory blocks and strings; read-only file maps.
#include "core/KavStream.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/KavAtomicFile.h"

namespace kav {

namespace {
[[noreturn]] void RaiseSystem(const std::string& what, const std::string& path) {
  // errno is read first because building the message may allocate and change it.
  int err = errno;
  throw EStreamError(what + " \"" + path + "\": " + std::strerror(err));
}

// Position arithmetic shared by the memory streams: -1 when out of range.
int64_t NewPosition(int64_t current, int64_t size, int64_t offset, TSeekOrigin origin) {
  int64_t base = origin == TSeekOrigin::soBeginning ? 0
                 : origin == TSeekOrigin::soCurrent ? current
                                                    : size;
  // The test is arranged so that the sum cannot overflow; base is never negative, so a negative
  // offset needs no such guard. With size 10, -3 from the end gives 7 and -11 gives -1.
  if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return -1;
  return base + offset;
}
}  // namespace

// --- TStream ---------------------------------------------------------------------

int64_t TStream::Size() {
  // The size is found by moving to the end and back, so the position is briefly changed and the
  // stream must not be used elsewhere meanwhile.
  int64_t pos = Seek(0, TSeekOrigin::soCurrent);
  int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(pos, TSeekOrigin::soBeginning);
  return size;
}

// Read may return less than asked, so this loops until count bytes have arrived. A zero return,
// whether end or error, throws, with the bytes read so far already in buffer.
void TStream::ReadBuffer(void* buffer, size_t count) {
  char* p = static_cast<char*>(buffer);
  while (count > 0) {
    size_t n = Read(p, count);
    if (n == 0) throw EStreamError("Stream read error");
    p += n;
    count -= n;
  }
}

void TStream::WriteBuffer(const void* buffer, size_t count) {
  const char* p = static_cast<const char*>(buffer);
  while (count > 0) {
    size_t n = Write(p, count);
    if (n == 0) throw EStreamError("Stream write error");
    p += n;
    count -= n;
  }
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  // Zero means the whole source from its start; a positive count copies from the source's current
  // position instead.
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  if (count <= 0) return 0;
  char buffer[65536];
  int64_t done = 0;
  while (done < count) {
    // Copying goes block by block: 150000 bytes move as 65536, 65536 and 18928. If the source ends
    // early, ReadBuffer throws after the earlier blocks were written.
    size_t want = size_t(std::min<int64_t>(count - done, int64_t(sizeof(buffer))));
    source.ReadBuffer(buffer, want);
    WriteBuffer(buffer, want);
    done += int64_t(want);
  }
  return done;
}

// --- TFileStream -----------------------------------------------------------------

TFileStream::TFileStream(const std::string& path, TFileMode mode) : fFileName(path) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case TFileMode::fmOpenRead:
      flags |= O_RDONLY;
      break;
    // Neither truncates nor creates: the file must exist, and old bytes past the written part
    // remain.
    case TFileMode::fmOpenWrite:
      flags |= O_WRONLY;
      break;
    case TFileMode::fmOpenReadWrite:
      flags |= O_RDWR;
      break;
    case TFileMode::fmCreate:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
  }
  // An open interrupted by a signal is retried. The 0644 permissions matter only when fmCreate
  // makes a new file, and the umask still applies.
  do fFd = ::open(path.c_str(), flags, 0644);
  while (fFd < 0 && errno == EINTR);
  if (fFd < 0)
    RaiseSystem(mode == TFileMode::fmCreate ? "Cannot create file" : "Cannot open file", path);
}

// Takes over the descriptor: the destructor closes it, so the caller must not.
TFileStream::TFileStream(int fd) : fFd(fd) {}

TFileStream::~TFileStream() {
  if (fFd >= 0) ::close(fFd);
}

size_t TFileStream::Read(void* buffer, size_t count) {
  for (;;) {
    ssize_t n = ::read(fFd, buffer, count);
    if (n >= 0) return size_t(n);
    // An error gives 0 just as the end of the file does, so callers of Read cannot tell them
    // apart.
    if (errno != EINTR) return 0;
  }
}

// One successful write call, retried only on a signal. It may take fewer bytes than given, and 0
// stands for an error.
size_t FileWriteSome(int fd, const void* data, size_t length) noexcept {
  for (;;) {
    ssize_t n = ::write(fd, data, length);
    if (n >= 0) return size_t(n);
    if (errno != EINTR) return 0;
  }
}

// Repeats partial writes until all is accepted; a length of 0 succeeds without a system call.
// After a failure the leading part may already be in the file.
bool FileWriteAll(int fd, const void* data, size_t length) noexcept {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    size_t n = FileWriteSome(fd, p, length);
    if (n == 0) return false;
    p += n;
    length -= n;
  }
  return true;
}

size_t TFileStream::Write(const void* buffer, size_t count) {
  return FileWriteSome(fFd, buffer, count);
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET
               : origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                  : SEEK_END;
  return int64_t(::lseek(fFd, off_t(offset), whence));
}

void TFileStream::SetSize(int64_t size) {
  if (size < 0 || ::ftruncate(fFd, off_t(size)) != 0) RaiseSystem("Cannot resize file", fFileName);
}

// Waits until the file's data has reached the storage device, which a plain Write does not do.
bool TFileStream::Flush() { return ::fdatasync(fFd) == 0; }

// --- TMemoryStream ---------------------------------------------------------------

TMemoryStream::~TMemoryStream() { std::free(fMemory); }

void TMemoryStream::Reserve(size_t capacity) {
  if (capacity <= fCapacity) return;
  // Growing by half keeps many small writes from reallocating each time: from 4096, a need of 4097
  // gives 6144, while a need of 10000 gives exactly 10000.
  size_t grown = fCapacity < 4096 ? 4096 : fCapacity + fCapacity / 2;
  if (grown < capacity) grown = capacity;
  void* p = std::realloc(fMemory, grown);
  if (!p) throw EStreamError("Out of memory in TMemoryStream");
  // Stored only after the null check, since a failed realloc leaves the old block valid and still
  // owned here.
  fMemory = static_cast<char*>(p);
  fCapacity = grown;
}

size_t TMemoryStream::Read(void* buffer, size_t count) {
  // Seek may place the position beyond the size, so this test must precede the subtraction below,
  // which would wrap around.
  if (fPosition >= fSize) return 0;
  size_t n = std::min(count, fSize - fPosition);
  std::memcpy(buffer, fMemory + fPosition, n);
  fPosition += n;
  return n;
}

size_t TMemoryStream::Write(const void* buffer, size_t count) {
  if (count == 0) return 0;
  // Refuses a range whose end would overflow size_t; WriteBuffer turns the 0 into an exception.
  if (count > SIZE_MAX - fPosition) return 0;
  size_t end = fPosition + count;
  Reserve(end);
  // Fills the gap left by a Seek past the end, since realloc does not clear memory. With size 10
  // and position 20, writing 5 bytes zeroes 10 to 19 and makes the size 25.
  if (fPosition > fSize) std::memset(fMemory + fSize, 0, fPosition - fSize);
  std::memcpy(fMemory + fPosition, buffer, count);
  fPosition = end;
  if (end > fSize) fSize = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t p = NewPosition(int64_t(fPosition), int64_t(fSize), offset, origin);
  if (p < 0) return -1;
  fPosition = size_t(p);
  return p;
}

void TMemoryStream::SetSize(int64_t size) {
  if (size < 0) throw EStreamError("Invalid stream size");
  size_t n = size_t(size);
  Reserve(n);
  // Clears new bytes and also stale ones left behind by an earlier shrink, which keeps the block.
  if (n > fSize) std::memset(fMemory + fSize, 0, n - fSize);
  fSize = n;
  if (fPosition > fSize) fPosition = fSize;
}

// Gives the memory back, whereas SetSize(0) keeps the capacity for reuse.
void TMemoryStream::Clear() {
  std::free(fMemory);
  fMemory = nullptr;
  fSize = fCapacity = fPosition = 0;
}

void TMemoryStream::LoadFromStream(TStream& source) {
  source.SetPosition(0);
  int64_t size = source.Size();
  // The block must have its full size first, because ReadBuffer writes straight into it. If that
  // read throws, the new size stays.
  SetSize(size);
  fPosition = 0;
  if (size > 0) source.ReadBuffer(fMemory, size_t(size));
}

void TMemoryStream::LoadFromFile(const std::string& path) {
  TFileStream f(path, TFileMode::fmOpenRead);
  LoadFromStream(f);
}

void TMemoryStream::SaveToStream(TStream& dest) {
  // Saves the whole content whatever the position is, and leaves the position alone.
  if (fSize) dest.WriteBuffer(fMemory, fSize);
}

void TMemoryStream::SaveToFile(const std::string& path) {
  TFileStream f(path, TFileMode::fmCreate);
  SaveToStream(f);
}

// --- TRawByteStringStream --------------------------------------------------------

size_t TRawByteStringStream::Read(void* buffer, size_t count) {
  if (fPosition >= fData.size()) return 0;
  size_t n = std::min(count, fData.size() - fPosition);
  std::memcpy(buffer, fData.data() + fPosition, n);
  fPosition += n;
  return n;
}

size_t TRawByteStringStream::Write(const void* buffer, size_t count) {
  if (count == 0) return 0;
  if (fPosition > fData.size()) fData.resize(fPosition, '\0');
  // Only bytes that already exist are replaced; the rest extends the string. Writing XYZ at
  // position 4 of abcdef has an overlap of 2 and gives abcdXYZ.
  size_t overlap = std::min(count, fData.size() - fPosition);
  fData.replace(fPosition, overlap, static_cast<const char*>(buffer), count);
  fPosition += count;
  return count;
}

int64_t TRawByteStringStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t p = NewPosition(int64_t(fPosition), int64_t(fData.size()), offset, origin);
  if (p < 0) return -1;
  fPosition = size_t(p);
  return p;
}

void TRawByteStringStream::SetSize(int64_t size) {
  if (size < 0) throw EStreamError("Invalid stream size");
  fData.resize(size_t(size), '\0');
  if (fPosition > fData.size()) fPosition = fData.size();
}

// --- TMemoryMap ------------------------------------------------------------------

bool TMemoryMap::Map(const std::string& path) {
  // Any earlier mapping is dropped first, so after a failed Map the object is empty rather than
  // still showing the old file.
  UnMap();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // Opening a directory for reading can succeed, so the file type is checked as well.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  fSize = size_t(st.st_size);
  // mmap rejects a length of zero, so an empty file counts as mapped with a null buffer; fMapped
  // is what tells it from a failure.
  if (fSize == 0) {
    ::close(fd);
    fMapped = true;
    return true;
  }
  void* p = ::mmap(nullptr, fSize, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);  // the mapping keeps the file open
  if (p == MAP_FAILED) {
    fSize = 0;
    return false;
  }
  fBuffer = static_cast<const char*>(p);
  fMapped = true;
  return true;
}

void TMemoryMap::UnMap() {
  // Must run before fSize is reset, as munmap needs the mapped length.
  if (fBuffer) ::munmap(const_cast<char*>(fBuffer), fSize);
  fBuffer = nullptr;
  fSize = 0;
  fMapped = false;
}

// --- whole files -----------------------------------------------------------------

RawByteString StringFromFile(const std::string& path) {
  RawByteString result;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return result;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      result.append(buffer, size_t(n));
    } else if (n == 0 || errno != EINTR) {
      // A read error discards what was gathered, so a partial file is never returned; an
      // interrupted read goes round again.
      if (n < 0) result.clear();
      break;
    }
  }
  ::close(fd);
  return result;
}

bool FileFromString(std::string_view content, const std::string& path, bool durable) {
  if (durable) return AtomicFileWrite(content, path);
  try {
    // The existing file is truncated in place, so a failed write can leave it empty or incomplete.
    TFileStream out(path, TFileMode::fmCreate);
    out.WriteBuffer(content.data(), content.size());
    return true;
  } catch (const EStreamError&) {
    return false;
  }
}

}  // namespace kav
