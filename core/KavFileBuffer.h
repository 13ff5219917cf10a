// Buffered binary writer and in-place reader: every binary format of the
// framework (record blobs, in-memory table files, symbol maps, session lists)
// is written with TFileBufferWriter and read back with TFileBufferReader.
//
// Fixed-width integers are little-endian (but for Write4BigEndian). Besides
// scalars and length-prefixed texts, arrays of integers are stored in one of
// several layouts (TFileBufferWriterKind) and arrays of texts in blocks, so
// the reader decodes them straight from a memory-mapped file.
//
// A writer or a reader belongs to one thread at a time. The writer does not
// flush on destruction: call Flush.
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

// Reads what TFileBufferWriter wrote: in place from memory or a memory-mapped
// file, or through a file descriptor when the file cannot be mapped.
// Scalar reads past the end yield 0; structured reads (arrays, texts) check
// every length and count against the remaining bytes before allocating, and
// raise EKavException "TFileBufferReader: invalid content" when they do not fit.
class TFileBufferReader {
 public:
  TFileBufferReader() = default;
  TFileBufferReader(const TFileBufferReader&) = delete;
  TFileBufferReader& operator=(const TFileBufferReader&) = delete;
  ~TFileBufferReader() { Close(); }

  // Maps the file of the descriptor (not owned); reads through it when it
  // cannot be mapped.
  void Open(int fileHandle);
  // Reads from memory owned by the caller.
  void OpenFrom(const void* buffer, size_t size);
  // A file stream is read through its descriptor, a memory stream in place;
  // false for any other stream.
  bool OpenFrom(TStream& stream);
  void Close();

  // Upper bound of the count of an array whose values take no input bytes of
  // their own (step layouts, equal-length empty texts); larger counts are
  // refused before anything is allocated.
  void SetMaxArrayCount(uint32_t count) { fMaxArrayCount = count; }

  bool Seek(int64_t offset);
  // Copies up to length bytes (skips them without destination); returns the
  // count read.
  size_t Read(void* dest, size_t length);
  bool Read(RawUTF8& text);
  RawUTF8 ReadRawUTF8();
  uint8_t ReadByte();
  uint32_t ReadCardinal();
  uint32_t ReadVarUInt32();
  int32_t ReadVarInt32();
  uint64_t ReadVarUInt64();
  int64_t ReadVarInt64();
  // Returns the count, or the count negated after a wkFakeMarker; values is
  // grown to at least that count, never shrunk.
  int64_t ReadVarUInt32Array(std::vector<int32_t>& values);
  int64_t ReadVarUInt64Array(std::vector<int64_t>& values);
  int64_t ReadVarRawUTF8DynArray(std::vector<RawUTF8>& values);
  bool ReadRawUTF8List(TRawUTF8List* list);
  // length bytes: in the mapped input, or copied into temp when reading
  // through a descriptor; null when fewer remain.
  const uint8_t* ReadPointer(size_t length, std::string& temp);
  // A memory stream over length bytes (-1: a length-prefixed size first);
  // null for 0 or when they do not fit.
  std::unique_ptr<TMemoryStream> ReadStream(int64_t length = -1);
  const uint8_t* CurrentMemory() const;
  int64_t CurrentPosition() const;
  [[noreturn]] static void ErrorInvalidContent();

 private:
  bool InMemory() const { return fBuffer != nullptr || (fSize == 0 && fFd < 0); }
  size_t Remaining() const { return fCurrentPos < fSize ? fSize - fCurrentPos : 0; }
  // Reads one block length and returns its bytes, raising when it does not fit.
  std::string_view ReadBlock(std::string& temp);
  void CheckCount(uint64_t count, uint64_t minBytesPerValue);
  template <class DecodeOne>
  void DecodeBlocks(size_t first, size_t count, DecodeOne&& decodeOne);

  void* fMapped = nullptr;  // our own read-only mapping, unmapped by Close
  size_t fMappedSize = 0;
  const uint8_t* fBuffer = nullptr;
  size_t fSize = 0;
  size_t fCurrentPos = 0;
  int fFd = -1;  // set when reading through a descriptor
  uint32_t fMaxArrayCount = 64 << 20;
};

}  // namespace kav
