// The stream family: sequential and random access to bytes.
//
// TStream is the abstract base (Read/Write/Seek/Size/Position); the framework
// reads and writes files, memory blocks and strings through it:
//   TFileStream           a file, over a POSIX descriptor (owned)
//   TMemoryStream         a growable block owned by the stream
//   TRawByteStringStream  a RawByteString owned by the stream
// TMemoryMap maps a whole file read-only into memory.
//
// A stream is used by one thread at a time. Errors of ReadBuffer, WriteBuffer
// and of opening files raise EStreamError; Read and Write return the count
// actually moved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/KavException.h"
#include "core/KavTypes.h"

namespace kav {

enum class TSeekOrigin : uint8_t { soBeginning, soCurrent, soEnd };

// One write(2) to a descriptor, retried when a signal interrupts it: the
// count written, or 0 on error (errno tells). The one place where the
// framework writes to a descriptor; async-signal-safe.
size_t FileWriteSome(int fd, const void* data, size_t length) noexcept;
// Writes all of data, retrying on interruptions and short writes; false on
// an error. Async-signal-safe (fault handlers write log lines with it).
bool FileWriteAll(int fd, const void* data, size_t length) noexcept;

class TStream {
 public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  virtual ~TStream() = default;

  // Reads up to count bytes; returns the number read (0 at the end).
  virtual size_t Read(void* buffer, size_t count) = 0;
  // Writes up to count bytes; returns the number written.
  virtual size_t Write(const void* buffer, size_t count) = 0;
  // Moves the position; returns the new position, or -1 on error.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  // Changes the size (truncates or extends with zeros).
  virtual void SetSize(int64_t size) = 0;
  virtual int64_t Size();

  int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t position) { Seek(position, TSeekOrigin::soBeginning); }

  // Reads exactly count bytes, or raises EStreamError.
  void ReadBuffer(void* buffer, size_t count);
  // Writes exactly count bytes, or raises EStreamError.
  void WriteBuffer(const void* buffer, size_t count);
  void WriteText(std::string_view text) { WriteBuffer(text.data(), text.size()); }
  // Copies count bytes from source's position; with count 0 the whole of
  // source, from its beginning. Returns the number copied; raises
  // EStreamError when source ends early.
  int64_t CopyFrom(TStream& source, int64_t count);
};

// File open modes.
enum class TFileMode : uint8_t {
  fmOpenRead,       // existing file, read only
  fmOpenWrite,      // existing file, write only
  fmOpenReadWrite,  // existing file
  fmCreate,         // created or truncated, read and write
};

class TFileStream final : public TStream {
 public:
  // Opens path; raises EStreamError with the system error on failure.
  TFileStream(const std::string& path, TFileMode mode);
  // Adopts an open descriptor (closed by the stream).
  explicit TFileStream(int fd);
  ~TFileStream() override;

  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t size) override;
  // Asks the system to put the written data on disk.
  bool Flush();
  int Handle() const { return fFd; }
  const std::string& FileName() const { return fFileName; }

 private:
  int fFd = -1;
  std::string fFileName;
};

class TMemoryStream final : public TStream {
 public:
  TMemoryStream() = default;
  ~TMemoryStream() override;

  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t size) override;
  int64_t Size() override { return int64_t(fSize); }

  void* Memory() { return fMemory; }
  const void* Memory() const { return fMemory; }
  void Clear();
  // Replaces the content with the whole source / file; raises EStreamError
  // when the file cannot be read.
  void LoadFromStream(TStream& source);
  void LoadFromFile(const std::string& path);
  void SaveToStream(TStream& dest);
  void SaveToFile(const std::string& path);

 private:
  void Reserve(size_t capacity);
  char* fMemory = nullptr;
  size_t fSize = 0;
  size_t fCapacity = 0;
  size_t fPosition = 0;
};

class TRawByteStringStream final : public TStream {
 public:
  TRawByteStringStream() = default;
  explicit TRawByteStringStream(RawByteString data) : fData(std::move(data)) {}

  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t size) override;
  int64_t Size() override { return int64_t(fData.size()); }

  const RawByteString& DataString() const { return fData; }
  RawByteString& DataString() { return fData; }

 private:
  RawByteString fData;
  size_t fPosition = 0;
};

// A whole file mapped read-only in memory.
class TMemoryMap {
 public:
  TMemoryMap() = default;
  TMemoryMap(const TMemoryMap&) = delete;
  TMemoryMap& operator=(const TMemoryMap&) = delete;
  ~TMemoryMap() { UnMap(); }

  // Maps the file; false when it cannot be opened or mapped. An empty file
  // maps to an empty buffer (true).
  bool Map(const std::string& path);
  void UnMap();
  const char* Buffer() const { return fBuffer; }
  size_t Size() const { return fSize; }
  bool IsMapped() const { return fMapped; }
  std::string_view View() const { return {fBuffer ? fBuffer : "", fSize}; }

 private:
  const char* fBuffer = nullptr;
  size_t fSize = 0;
  bool fMapped = false;
};

// The whole content of a file; empty when it cannot be read.
RawByteString StringFromFile(const std::string& path);
// Writes content to path. With durable set, the file is replaced whole
// through TAtomicFileWriter (KavAtomicFile.h), so a crash never leaves half a
// file, and a path that is not a regular file is refused.
bool FileFromString(std::string_view content, const std::string& path, bool durable = false);

}  // namespace kav
