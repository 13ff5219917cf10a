// In-place binary reader: reads what TFileBufferWriter (core/KavFileBufferWriter.h)
// wrote, from memory or a memory-mapped file, or through a file descriptor
// when the file cannot be mapped.
//
// A reader belongs to one thread at a time.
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
