// Buffered binary writer: every binary format of the framework (record blobs,
// in-memory table files, symbol maps, session lists) is written with
// TFileBufferWriter and read back with TFileBufferReader (core/KavFileBufferReader.h).
//
// Fixed-width integers are little-endian (but for Write4BigEndian). Besides
// scalars and length-prefixed texts, arrays of integers are stored in one of
// several layouts (TFileBufferWriterKind) and arrays of texts in blocks, so
// the reader decodes them straight from a memory-mapped file.
//
// A writer belongs to one thread at a time. It does not flush on destruction:
// call Flush.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/KavStream.h"
#include "core/KavTypes.h"

namespace kav {

class TRawUTF8List;
struct TVarData;

// The layout byte of an integer array.
enum TFileBufferWriterKind : uint8_t {
  wkUInt32 = 0,      // raw 4-byte values, no block
  wkVarUInt32 = 1,   // blocks of EncodeVarUInt32 values
  wkVarInt32 = 2,    // blocks of EncodeVarInt32 values
  wkSorted = 3,      // blocks of the sorted-difference code
  wkOffsetU = 4,     // first value and step, or blocks of unsigned differences
  wkOffsetI = 5,     // first value and step, or blocks of signed differences
  wkFakeMarker = 6,  // the caller's own data follows the count
};

class TFileBufferWriter {
 public:
  // Writes to an open file descriptor (duplicated: the caller keeps its own).
  TFileBufferWriter(int fileHandle, size_t bufferLength = 65536);
  // Creates the file, or with append writes at the end of an existing one.
  TFileBufferWriter(const std::string& fileName, size_t bufferLength = 65536, bool append = false);
  // Writes to stream, which must outlive the writer.
  explicit TFileBufferWriter(TStream& stream, size_t bufferLength = 65536);
  // Writes to a stream the writer owns.
  explicit TFileBufferWriter(std::unique_ptr<TStream> stream, size_t bufferLength = 65536);
  TFileBufferWriter(const TFileBufferWriter&) = delete;
  TFileBufferWriter& operator=(const TFileBufferWriter&) = delete;
  ~TFileBufferWriter();

  TStream& Stream() { return *fStream; }
  int64_t TotalWritten() const { return fTotalWritten; }
  intptr_t Tag() const { return fTag; }
  void SetTag(intptr_t tag) { fTag = tag; }

  void Write(const void* data, size_t length);
  void Write1(uint8_t value);
  void Write4(uint32_t value);
  void Write4BigEndian(uint32_t value);
  void Write8(uint64_t value);
  void WriteN(uint8_t value, size_t count);
  void WriteBinary(std::string_view bytes);
  // EncodeVarUInt32 of the byte length, then the bytes.
  void Write(std::string_view text);
  void Write(const char* text) { Write(std::string_view(text)); }
  // One length byte (texts are cut at 255 bytes), then the bytes.
  void WriteShort(std::string_view text);
  // Codes below 258: the variant's binary form; others: the 16-bit code and
  // the variant's JSON text as a length-prefixed text.
  void Write(const TVarData& value);
  // EncodeVarUInt32 of the size (-1: the whole stream), then the bytes.
  void WriteStream(TMemoryStream& stream, int64_t size = -1);

  void WriteVarUInt32(uint32_t value);
  void WriteVarInt32(int32_t value);
  void WriteVarUInt64(uint64_t value);
  void WriteVarInt64(int64_t value);

  void WriteVarUInt32Array(const int32_t* values, size_t count, TFileBufferWriterKind layout);
  void WriteVarUInt32Array(const std::vector<int32_t>& values, TFileBufferWriterKind layout) {
    WriteVarUInt32Array(values.data(), values.size(), layout);
  }
  void WriteVarUInt64DynArray(const int64_t* values, size_t count, bool offset);
  void WriteRawUTF8DynArray(const RawUTF8* values, size_t count);
  void WriteRawUTF8DynArray(const std::vector<RawUTF8>& values) {
    WriteRawUTF8DynArray(values.data(), values.size());
  }
  void WriteRawUTF8List(const TRawUTF8List* list, bool storeObjectsAsVarUInt32 = false);

  // Returns room for up to maxSize bytes in the buffer; WriteDirectEnd then
  // commits what was written there. Requests over 100 MB raise.
  uint8_t* WriteDirectStart(size_t maxSize, std::string_view tooBigMessage = {});
  void WriteDirectEnd(size_t realSize);

  // Writes the pending bytes; returns the total written and resets it.
  int64_t Flush();
  // Drops the pending bytes and truncates the stream back to where this
  // writer started, so earlier content (append mode) is kept.
  void CancelAll();

 private:
  void Init(size_t bufferLength);
  // Makes room for size bytes in the buffer, flushing it when needed.
  void Reserve(size_t size) {
    if (fPos + size > fBuf.size()) FlushBuffer();
  }
  void FlushBuffer();
  template <class T>
  void WriteVarInt(T value, uint8_t* (*encode)(T, uint8_t*));
  uint8_t* Buf() { return reinterpret_cast<uint8_t*>(fBuf.data()); }
  // Writes values[first, count) as blocks of one varint code each.
  template <class Encode>
  void WriteBlocks(size_t count, Encode encode);
  void WriteSortedBlocks(const int32_t* values, size_t count);

  std::unique_ptr<TStream> fInternalStream;
  TStream* fStream;
  std::string fBuf;
  size_t fPos = 0;
  int64_t fTotalWritten = 0;
  int64_t fStartPosition = 0;
  intptr_t fTag = 0;
};

}  // namespace kav
