// The buffered line writer behind a log file.
//
// Lines are built in a memory buffer and written to the file descriptor only
// when the buffer is full or on Flush. Each end of line runs the registered
// echo callbacks with the text of the line just ended (console, custom and
// remote echoes). A writer is not thread-safe: the log layer serialises every
// use of every writer under its process-wide write lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/KavLogTypes.h"

namespace kav {

class TKavLogWriter;

// Receives every ended line: the writer, the line's level and its text
// (without the end of line). A callback that throws is removed.
using TKavLogEcho =
    std::function<void(TKavLogWriter& writer, TKavLogInfo level, std::string_view text)>;

class TKavLogWriter {
 public:
  // Writes to fd (not owned: the log closes it); fd < 0 discards every byte
  // while the echoes keep working. startPosition is the file offset the
  // first byte lands at (non-zero when appending).
  TKavLogWriter(int fd, size_t bufferSize, bool endOfLineCRLF, int64_t startPosition);
  ~TKavLogWriter();
  TKavLogWriter(const TKavLogWriter&) = delete;
  TKavLogWriter& operator=(const TKavLogWriter&) = delete;

  void Add(char c) {
    if (B >= BEnd) FlushToStream();
    *B++ = c;
  }
  void AddNoJSONEscape(const char* text, size_t length);
  void AddString(std::string_view text) { AddNoJSONEscape(text.data(), text.size()); }
  // Bytes below 32 become spaces so that a line stays one line.
  void AddOnSameLine(const char* text, size_t length);
  void AddOnSameLine(std::string_view text) { AddOnSameLine(text.data(), text.size()); }
  // Text between double quotes with JSON escaping.
  void AddJSONString(std::string_view text);
  void AddChars(char c, size_t count);
  void Add(int64_t value);
  void AddU(uint64_t value);
  void AddDouble(double value);
  // Upper-case hexadecimal, exactly `digits` digits.
  void AddHex(uint64_t value, int digits);
  // A pointer as 16 upper-case hexadecimal digits.
  void AddPointer(const void* p) { AddHex(uint64_t(uintptr_t(p)), 16); }
  // 'YYYYMMDD hhmmssCC' where CC is the milliseconds divided by 16.
  void AddCurrentLogTime(bool localTime);
  // 'SS.mmm.uuu': seconds capped at 99, milliseconds, microseconds.
  void AddMicroSec(uint64_t microSeconds);
  // LF, or CR LF with endOfLineCRLF; then the echoes.
  void AddEndOfLine(TKavLogInfo level);
  // The same end of line, not echoed (the header of a new file).
  void AddEndOfLineNoEcho();

  // Writes the buffer to the file.
  void FlushToStream();
  // FlushToStream, and with forceDiskWrite asks the system to commit the data.
  void Flush(bool forceDiskWrite);

  size_t PendingBytes() const { return size_t(B - fBuf.get()); }
  // Bytes of the file once the buffer is written (start position included).
  int64_t TotalFileSize() const { return fFlushedPosition + int64_t(PendingBytes()); }
  int Handle() const { return fFd; }
  bool EndOfLineCRLF() const { return fCRLF; }

  void EchoAdd(TKavLogEcho echo) { fEchos.push_back(std::move(echo)); }
  void EchoReset() { fEchos.clear(); }
  bool HasEchos() const { return !fEchos.empty(); }

  // The buffer content as it stands (for the fault handler).
  const char* Buffer() const { return fBuf.get(); }

 private:
  void Reserve(size_t n) {
    if (size_t(BEnd - B) < n) FlushToStream();
  }
  void Grow();

  std::unique_ptr<char[]> fBuf;
  char* B;     // next byte to write
  char* BEnd;  // end of the usable buffer
  size_t fBufSize;
  int fFd;
  bool fCRLF;
  bool fGrown = false;
  int64_t fStartPosition;
  int64_t fFlushedPosition;
  // Echo state: where the current line starts in the buffer, and the part of
  // it already flushed.
  size_t fEchoStart = 0;
  std::string fEchoPending;
  std::vector<TKavLogEcho> fEchos;
};

// Writes all of data to fd, retrying on EINTR and short writes.
bool KavLogWriteAll(int fd, const char* data, size_t length);

} // namespace kav
