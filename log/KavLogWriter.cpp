/*
 * Carries log text from a memory buffer to a file descriptor. The writer fills the buffer and its
 * flush hands the bytes to the file stream, which writes them and tracks the file position itself.
 * A negative descriptor turns both into a sink that still counts bytes.
 */
#include "log/KavLogWriter.h"

#include <unistd.h>

#include <cerrno>

#include "core/KavEncoding.h"

namespace kav {

size_t TKavLogFileStream::Write(const void* buffer, size_t count) {
  if (fFd >= 0) FileWriteAll(fFd, static_cast<const char*>(buffer), count);
  // Discarded and failed bytes count too, and the full count is returned, so the writer above sees
  // no short write.
  fPosition += int64_t(count);
  return count;
}

int64_t TKavLogFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  if (origin == TSeekOrigin::soCurrent && offset == 0) return fPosition;
  int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET
               : origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                  : SEEK_END;
  if (fFd < 0) {
    fPosition = origin == TSeekOrigin::soBeginning ? offset : fPosition + offset;
    return fPosition;
  }
  off_t p = ::lseek(fFd, off_t(offset), whence);
  if (p >= 0) fPosition = int64_t(p);
  return p;
}

void TKavLogFileStream::SetSize(int64_t size) {
  if (fFd >= 0 && ::ftruncate(fFd, off_t(size)) != 0) return;
}

TKavLogWriter::TKavLogWriter(int fd, size_t bufferSize, bool endOfLineCRLF, int64_t startPosition,
                             bool objectAware)
    : TJSONSerializer(static_cast<TStream*>(nullptr), bufferSize),
      fFile(fd, startPosition),
      fObjectAware(objectAware) {
  // fFile is constructed after the base class, so the base starts with a null stream and gets the
  // real one here.
  SetStream(&fFile);
  if (endOfLineCRLF) SetCustomOptions(CustomOptions() | twoEndOfLineCRLF);
}

void TKavLogWriter::WriteObject(const TObject* aObject, TTextWriterWriteObjectOptions aOptions) {
  if (fObjectAware)
    TJSONSerializer::WriteObject(aObject, aOptions);
  else
    TTextWriter::WriteObject(aObject, aOptions);
}

void TKavLogWriter::AddHex(uint64_t value, int digits) {
  Ensure(16);
  B = HexEncodeNumber(B, value, digits);
}

void TKavLogWriter::AddEndOfLineNoEcho() {
  if (CustomOptions() & twoEndOfLineCRLF)
    AddCR();
  else
    Add('\n');
  // Moving the echo start past this end of line keeps the header out of the next line's echo.
  fEchoBuf.clear();
  fEchoStart = PendingBytes();
}

void TKavLogWriter::Flush(bool forceDiskWrite) {
  FlushToStream();
  if (forceDiskWrite && Handle() >= 0) ::fdatasync(Handle());
}

}  // namespace kav
