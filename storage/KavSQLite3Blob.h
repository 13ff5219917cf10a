// TSQLBlobStream: one blob cell of a row read or written as a stream
// (incremental blob I/O). Writes never grow the blob: its size is fixed by
// the row. Used under the connection's lock, by one thread at a time.
#pragma once

#include <cstdint>

#include "core/KavStream.h"

struct sqlite3;
struct sqlite3_blob;

namespace kav {

class TSQLBlobStream final : public TStream {
 public:
  // Takes ownership of an open blob handle.
  TSQLBlobStream(sqlite3* aDB, sqlite3_blob* aBlob, bool aWritable);
  ~TSQLBlobStream() override;
  TSQLBlobStream(const TSQLBlobStream&) = delete;
  TSQLBlobStream& operator=(const TSQLBlobStream&) = delete;

  size_t Read(void* buffer, size_t count) override;
  // Raises EStreamError on a read-only blob or past its end.
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  // Raises EStreamError: a blob's size cannot change through the stream.
  void SetSize(int64_t size) override;
  int64_t Size() override { return fSize; }

 private:
  sqlite3* fDB;
  sqlite3_blob* fBlob;
  bool fWritable;
  int64_t fSize;
  int64_t fPosition = 0;
};

}  // namespace kav
