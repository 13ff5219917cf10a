// Incremental blob streams.
#include "storage/KavSQLite3Blob.h"

#include <sqlite3.h>

#include <algorithm>

#include "core/KavException.h"
#include "storage/KavSQLite3Error.h"

namespace kav {

// Turns stream calls into SQLite's incremental blob calls around a position kept between 0 and the
// size read at opening. Read and Write advance it only after the library call has succeeded; Seek
// moves it without touching the database.
TSQLBlobStream::TSQLBlobStream(sqlite3* aDB, sqlite3_blob* aBlob, bool aWritable)
    : fDB(aDB), fBlob(aBlob), fWritable(aWritable), fSize(sqlite3_blob_bytes(aBlob)) {}

TSQLBlobStream::~TSQLBlobStream() { sqlite3_blob_close(fBlob); }

size_t TSQLBlobStream::Read(void* buffer, size_t count) {
  // Reads are cut at the end: with size 10 and position 8, asking for 5 bytes gives 2, and the
  // next call 0.
  const int64_t n = std::min<int64_t>(int64_t(count), fSize - fPosition);
  if (n <= 0) return 0;
  SQLite3Check(fDB, sqlite3_blob_read(fBlob, buffer, int(n), int(fPosition)), "blob_read");
  fPosition += n;
  return size_t(n);
}

size_t TSQLBlobStream::Write(const void* buffer, size_t count) {
  if (!fWritable) throw EStreamError("TSQLBlobStream.Write on a read-only blob");
  if (count == 0) return 0;
  // Unlike a read, a write that does not fit is refused whole.
  if (int64_t(count) > fSize - fPosition)
    throw EStreamError("TSQLBlobStream.Write past the end of the blob");
  SQLite3Check(fDB, sqlite3_blob_write(fBlob, buffer, int(count), int(fPosition)), "blob_write");
  fPosition += int64_t(count);
  return count;
}

int64_t TSQLBlobStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = origin == TSeekOrigin::soBeginning ? 0
                 : origin == TSeekOrigin::soCurrent ? fPosition
                                                    : fSize;
  // Clamped, not refused: -5 from position 3 lands on 0.
  fPosition = std::clamp<int64_t>(base + offset, 0, fSize);
  return fPosition;
}

void TSQLBlobStream::SetSize(int64_t) {
  throw EStreamError("TSQLBlobStream.SetSize: a blob keeps the size of its row");
}

}  // namespace kav
