// The writer behind a log file: a TTextWriter over the file's descriptor.
//
// Lines are built in the writer's memory buffer and written to the file only
// when the buffer is full or on Flush. Each end of line runs the registered
// echo callbacks with the text of the line just ended (console, custom and
// remote echoes). A writer is not thread-safe: the log layer serialises every
// use of every writer under its process-wide write lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/KavJSONSerializer.h"
#include "core/KavStream.h"
#include "core/KavTextWriter.h"
#include "log/KavLogTypes.h"

namespace kav {

// Receives every ended line: the writer, the line's level (a TKavLogInfo)
// and its text without the end of line. A callback that throws is removed.
using TKavLogEcho = TOnTextWriterEcho;

// Appends to a file descriptor it does not own; with fd < 0 every byte is
// discarded. A write error drops the bytes rather than raising: a full disk
// must not break the code that logs.
class TKavLogFileStream final : public TStream {
 public:
  TKavLogFileStream(int fd, int64_t position) : fFd(fd), fPosition(position) {}
  size_t Read(void*, size_t) override { return 0; }
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t size) override;
  int64_t Size() override { return fPosition; }
  int Handle() const { return fFd; }

 private:
  int fFd;
  int64_t fPosition;
};

// With objectAware, objects are written from their published properties
// (the TJSONSerializer way); otherwise as the basic TTextWriter writes them.
class TKavLogWriter final : public TJSONSerializer {
 public:
  // Writes to fd (not owned: the log closes it); fd < 0 discards every byte
  // while the echoes keep working. startPosition is the file offset the
  // first byte lands at (non-zero when appending).
  TKavLogWriter(int fd, size_t bufferSize, bool endOfLineCRLF, int64_t startPosition,
                bool objectAware = false);

  void WriteObject(const TObject* aObject,
                   TTextWriterWriteObjectOptions aOptions = woDontStoreDefault) override;
  bool ObjectAware() const { return fObjectAware; }

  using TTextWriter::AddOnSameLine;
  void AddOnSameLine(const char* text, size_t length) {
    AddOnSameLine(std::string_view(text, length));
  }
  // Text between double quotes with JSON escaping.
  void AddJSONString(std::string_view text) {
    Add('"');
    AddJSONEscape(text.data(), text.size());
    Add('"');
  }
  // Upper-case hexadecimal, exactly `digits` digits (at most 16).
  void AddHex(uint64_t value, int digits);
  // The end of line without the echoes (the header of a new file).
  void AddEndOfLineNoEcho();
  // FlushToStream, and with forceDiskWrite asks the system to commit the data.
  void Flush(bool forceDiskWrite);
  // Bytes of the file once the buffer is written (start position included).
  int64_t TotalFileSize() const { return fTotalFileSize + int64_t(PendingBytes()); }
  int Handle() const { return fFile.Handle(); }
  // Empties a discarding writer used as a scratch buffer.
  void Rewind() {
    B = fTempBuf.get();
    fTotalFileSize = fInitialStreamPosition;
    fEchoStart = 0;
  }
  // True when a scratch writer had to flush (its text no longer all buffered).
  bool Overflowed() const { return fTotalFileSize != fInitialStreamPosition; }
  // The buffered bytes as they stand, for the fault handler.
  const char* Buffer() const { return fTempBuf.get(); }

 private:
  TKavLogFileStream fFile;
  bool fObjectAware;
};

}  // namespace kav
