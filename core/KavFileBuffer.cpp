/*
 * Turns values into a compact little-endian binary layout through a memory buffer, and reads the
 * same layouts back from a mapped file, a memory block or a file descriptor. The writing methods
 * append at fPos in fBuf; FlushBuffer hands the bytes to the stream, while fTotalWritten counts
 * what has been accepted. Writing must end with Flush, since destruction does not write out what
 * is left. Arrays are stored as a count, a small header and length-prefixed blocks, and the reader
 * mirrors these, checking counts and block lengths against the bytes that remain. Scalar reads
 * past the end yield 0, whereas a bad count or block length raises.
 */
#include "core/KavFileBuffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/KavException.h"
#include "core/KavRawUTF8List.h"
#include "core/KavVarInt.h"
#include "core/KavVariant.h"
#include "core/KavVariantBinary.h"

namespace kav {

namespace {

// The lower bound must cover the largest fixed reservation below, the 24 bytes of
// WriteSortedBlocks, and must not be under BlockTail.
constexpr size_t MinBufferLength = 32;
constexpr size_t MaxBufferLength = 4194304;
constexpr size_t MaxDirectSize = 104857600;  // 100 MB
// Room kept free at the end of the buffer while a block grows, so that the
// next value always fits without a per-byte check.
constexpr size_t BlockTail = 32;
// Room reserved before encoding one variable-length integer.
constexpr size_t VarIntRoom = 16;

// Stores by shifts, so the layout is the same on any host and p needs no alignment.
void StoreLE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// The casts come before the shifts: p[3] << 24 computed as a signed int could overflow.
uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

[[noreturn]] void RaiseWriter(std::string_view what) {
  throw EKavException("TFileBufferWriter." + std::string(what));
}

}  // namespace

// ---------------------------------------------------------------- writer

TFileBufferWriter::TFileBufferWriter(int fileHandle, size_t bufferLength) {
  // The stream gets a duplicate descriptor, so the caller's handle stays separate. Both still
  // share one file offset, so writing here also moves the caller's position.
  int fd = ::dup(fileHandle);
  if (fd < 0) throw EKavException("TFileBufferWriter.Create: invalid file handle");
  fInternalStream = std::make_unique<TFileStream>(fd);
  fStream = fInternalStream.get();
  Init(bufferLength);
}

TFileBufferWriter::TFileBufferWriter(const std::string& fileName, size_t bufferLength,
                                     bool append) {
  // Append applies when the file exists; otherwise it is created. The seek to the end must precede
  // Init, which records the position CancelAll truncates to: existing content then survives a
  // cancel.
  if (append && ::access(fileName.c_str(), F_OK) == 0) {
    fInternalStream = std::make_unique<TFileStream>(fileName, TFileMode::fmOpenReadWrite);
    fInternalStream->Seek(0, TSeekOrigin::soEnd);
  } else {
    fInternalStream = std::make_unique<TFileStream>(fileName, TFileMode::fmCreate);
  }
  fStream = fInternalStream.get();
  Init(bufferLength);
}

// The stream is borrowed: fInternalStream stays empty, so the caller must keep the stream alive as
// long as the writer.
TFileBufferWriter::TFileBufferWriter(TStream& stream, size_t bufferLength) : fStream(&stream) {
  Init(bufferLength);
}

TFileBufferWriter::TFileBufferWriter(std::unique_ptr<TStream> stream, size_t bufferLength)
    : fInternalStream(std::move(stream)), fStream(fInternalStream.get()) {
  Init(bufferLength);
}

// Does not flush: bytes still in fBuf are dropped unless Flush was called before.
TFileBufferWriter::~TFileBufferWriter() = default;

// Must run after fStream is set, with the stream already at the place where writing starts. A
// requested length outside the bounds is clamped, so 0 gives a 32-byte buffer; a negative position
// counts as 0.
void TFileBufferWriter::Init(size_t bufferLength) {
  fBuf.resize(std::clamp(bufferLength, MinBufferLength, MaxBufferLength));
  fStartPosition = std::max<int64_t>(fStream->Position(), 0);
}

// fPos is reset after the write, so if WriteBuffer raises, the bytes are still held. fTotalWritten
// is left alone because they were counted when accepted.
void TFileBufferWriter::FlushBuffer() {
  if (fPos == 0) return;
  fStream->WriteBuffer(fBuf.data(), fPos);
  fPos = 0;
}

// Returns the bytes accepted since the previous Flush or CancelAll, including those that already
// went to the stream, then restarts the count. Writing 10 bytes, Flush, 5 bytes, Flush returns 10,
// then 5.
int64_t TFileBufferWriter::Flush() {
  FlushBuffer();
  int64_t total = fTotalWritten;
  fTotalWritten = 0;
  return total;
}

// Undoes everything since construction, not just since the last Flush, because Flush leaves
// fStartPosition unchanged. It needs a stream that can seek and be resized.
void TFileBufferWriter::CancelAll() {
  fPos = 0;
  fTotalWritten = 0;
  fStream->Seek(fStartPosition, TSeekOrigin::soBeginning);
  fStream->SetSize(fStartPosition);
}

void TFileBufferWriter::Write(const void* data, size_t length) {
  if (length == 0) return;
  fTotalWritten += int64_t(length);
  // Buffered bytes must leave first to keep the order. Data larger than the whole buffer then
  // bypasses it; data of exactly the buffer size is still copied.
  if (fPos + length > fBuf.size()) {
    FlushBuffer();
    if (length > fBuf.size()) {
      fStream->WriteBuffer(data, length);
      return;
    }
  }
  std::memcpy(Buf() + fPos, data, length);
  fPos += length;
}

void TFileBufferWriter::Write1(uint8_t value) {
  Reserve(1);
  Buf()[fPos++] = value;
  fTotalWritten++;
}

void TFileBufferWriter::Write4(uint32_t value) {
  Reserve(4);
  StoreLE32(Buf() + fPos, value);
  fPos += 4;
  fTotalWritten += 4;
}

// Swapping before a little-endian store puts the most significant byte first: 0x11223344 becomes
// 0x44332211 and is stored as 11 22 33 44.
void TFileBufferWriter::Write4BigEndian(uint32_t value) { Write4(__builtin_bswap32(value)); }

void TFileBufferWriter::Write8(uint64_t value) {
  Write4(uint32_t(value));
  Write4(uint32_t(value >> 32));
}

// Fills the room that is left, chunk by chunk, so count may exceed the buffer size.
void TFileBufferWriter::WriteN(uint8_t value, size_t count) {
  while (count > 0) {
    Reserve(1);
    size_t n = std::min(count, fBuf.size() - fPos);
    std::memset(Buf() + fPos, value, n);
    fPos += n;
    fTotalWritten += int64_t(n);
    count -= n;
  }
}

// Raw bytes without a length: the reader has to know the size from elsewhere.
void TFileBufferWriter::WriteBinary(std::string_view bytes) { Write(bytes.data(), bytes.size()); }

// A variable-length byte count, then the bytes; TFileBufferReader::Read(RawUTF8&) is the inverse.
// The size check comes first, so nothing is written when it raises.
void TFileBufferWriter::Write(std::string_view text) {
  if (text.size() > UINT32_MAX) RaiseWriter("Write: text over 4 GB");
  WriteVarUInt32(uint32_t(text.size()));
  Write(text.data(), text.size());
}

// One length byte, then the text, cut at 255 bytes (bytes, not characters).
void TFileBufferWriter::WriteShort(std::string_view text) {
  size_t n = std::min<size_t>(text.size(), 255);
  Write1(uint8_t(n));
  Write(text.data(), n);
}

// Serializes into a temporary first, so a value that cannot be saved raises before reaching the
// buffer. No length is added in front.
void TFileBufferWriter::Write(const TVarData& value) {
  RawByteString bytes;
  if (!VariantSaveBinaryForWriter(value, bytes)) {
    throw EKavException("TFileBufferWriter.Write(VType=" + std::to_string(value.VType) +
                        ") VariantSaveLength=0");
  }
  Write(bytes.data(), bytes.size());
}

// Takes bytes from the start of the stream's memory, whatever its position; a negative or too
// large size means the whole stream. ReadStream with a negative length reads the prefix back.
void TFileBufferWriter::WriteStream(TMemoryStream& stream, int64_t size) {
  if (size < 0 || size > stream.Size()) size = stream.Size();
  WriteVarUInt32(uint32_t(size));
  Write(stream.Memory(), size_t(size));
}

template <class T>
void TFileBufferWriter::WriteVarInt(T value, uint8_t* (*encode)(T, uint8_t*)) {
  // Encodes directly into the buffer, so the room for the longest code must exist beforehand; the
  // real length is known from the returned end pointer.
  Reserve(VarIntRoom);
  size_t n = size_t(encode(value, Buf() + fPos) - (Buf() + fPos));
  fPos += n;
  fTotalWritten += int64_t(n);
}

void TFileBufferWriter::WriteVarUInt32(uint32_t value) { WriteVarInt(value, EncodeVarUInt32); }
void TFileBufferWriter::WriteVarInt32(int32_t value) { WriteVarInt(value, EncodeVarInt32); }
void TFileBufferWriter::WriteVarUInt64(uint64_t value) { WriteVarInt(value, EncodeVarUInt64); }
void TFileBufferWriter::WriteVarInt64(int64_t value) { WriteVarInt(value, EncodeVarInt64); }

// encode(i, dest) writes the code of value i at dest and returns its end.
// Each block is a 4-byte length and the codes of at least one value; it ends
// once it comes within BlockTail bytes of the buffer's end.
template <class Encode>
void TFileBufferWriter::WriteBlocks(size_t count, Encode encode) {
  size_t i = 0;
  while (i < count) {
    // Must come before start is taken, because a flush moves fPos. It covers the length field and
    // one code, which is what the do loop writes unconditionally.
    Reserve(4 + VarIntRoom);
    uint8_t* start = Buf() + fPos;
    uint8_t* p = start + 4;
    // With the minimum 32-byte buffer, limit is the buffer's start, so a block holds one value.
    // Block boundaries thus depend on buffer size; the reader relies on the stored lengths alone.
    uint8_t* limit = Buf() + fBuf.size() - std::min(fBuf.size(), BlockTail);
    do p = encode(i++, p);
    while (i < count && p < limit);
    // The length is filled in once known and excludes its own 4 bytes.
    StoreLE32(start, uint32_t(p - start - 4));
    size_t n = p - start;
    fPos += n;
    fTotalWritten += int64_t(n);
  }
}

// After its raw first value, a block holds codes: 1 to 253 is a step to the next value, 0 is
// followed by a 16-bit step, 255 by a one-byte count and 254 by a two-byte count of successive
// steps of one. For 10, 11, 12, 13, 20, 1000 the payload is raw 10, then 255 3, then 7, then 0 212
// 3 (980 = 3 * 256 + 212): 10 bytes.
void TFileBufferWriter::WriteSortedBlocks(const int32_t* values, size_t count) {
  size_t i = 0;
  while (i < count) {
    Reserve(4 + 4 + VarIntRoom);
    uint8_t* start = Buf() + fPos;
    uint8_t* p = start + 4;
    uint8_t* limit = Buf() + fBuf.size() - std::min(fBuf.size(), BlockTail);
    StoreLE32(p, uint32_t(values[i++]));  // each block starts with a raw value
    p += 4;
    while (i < count && p < limit) {
      // Unsigned subtraction wraps instead of overflowing, even between the extreme 32-bit values.
      // Equal neighbours give 0, which takes the three-byte form below, since code 0 announces a
      // 16-bit step.
      uint32_t d = uint32_t(values[i]) - uint32_t(values[i - 1]);
      if (d == 1) {
        // Counts the steps of one from here, capped at 65535 so that the count fits two bytes; a
        // longer run continues with another code.
        size_t k = 1;
        while (i + k < count && k < 65535 &&
               uint32_t(values[i + k]) - uint32_t(values[i + k - 1]) == 1)
          k++;
        // Runs of one or two are written as plain 1 codes, which take no more room than a run
        // code. A pass of the loop writes at most three bytes, well within BlockTail.
        if (k == 1) {
          *p++ = 1;
        } else if (k == 2) {
          *p++ = 1;
          *p++ = 1;
        } else if (k <= 255) {
          *p++ = 255;
          *p++ = uint8_t(k);
        } else {
          *p++ = 254;
          *p++ = uint8_t(k);
          *p++ = uint8_t(k >> 8);
        }
        i += k;
      } else if (d >= 2 && d <= 253) {
        *p++ = uint8_t(d);
        i++;
      } else if (d <= 65535) {
        *p++ = 0;
        *p++ = uint8_t(d);
        *p++ = uint8_t(d >> 8);
        i++;
      } else {
        break;  // a larger gap: the next block starts with the raw value
      }
    }
    StoreLE32(start, uint32_t(p - start - 4));
    size_t n = p - start;
    fPos += n;
    fTotalWritten += int64_t(n);
  }
}

// The count comes first, and an empty array ends there without a layout byte, as the reader
// expects.
void TFileBufferWriter::WriteVarUInt32Array(const int32_t* values, size_t count,
                                            TFileBufferWriterKind layout) {
  if (count > UINT32_MAX) RaiseWriter("WriteVarUInt32Array: too many values");
  WriteVarUInt32(uint32_t(count));
  if (count == 0) return;
  Write1(layout);
  switch (layout) {
    case wkUInt32:
      for (size_t i = 0; i < count; i++) Write4(uint32_t(values[i]));
      break;
    case wkVarUInt32:
      WriteBlocks(count,
                  [&](size_t i, uint8_t* p) { return EncodeVarUInt32(uint32_t(values[i]), p); });
      break;
    case wkVarInt32:
      WriteBlocks(count, [&](size_t i, uint8_t* p) { return EncodeVarInt32(values[i], p); });
      break;
    case wkSorted:
      // Equal neighbours are accepted; a decrease raises.
      for (size_t i = 1; i < count; i++)
        if (values[i] < values[i - 1]) RaiseWriter("WriteVarUInt32Array: data not sorted");
      WriteSortedBlocks(values, count);
      break;
    case wkOffsetU:
    // First value, then a step, then differences if needed. 5, 8, 11 stores 5 and step 3 and
    // nothing more; 5, 8, 12 stores 5, step 0 and a block with 3 and 4. A single value has no step
    // field. The two layouts differ in how the differences are encoded.
    case wkOffsetI: {
      WriteVarUInt32(uint32_t(values[0]));
      if (count == 1) break;
      // Differences wrap in 32 bits, so every pair of values round-trips.
      auto diff = [&](size_t i) { return uint32_t(values[i]) - uint32_t(values[i - 1]); };
      uint32_t step = diff(1);
      // A step of 0 tells the reader that differences follow, so equal values cannot use the
      // constant form; a descending first pair is sent as differences too.
      bool constant = int64_t(values[1]) > int64_t(values[0]);
      for (size_t i = 2; constant && i < count; i++) constant = diff(i) == step;
      if (!constant) step = 0;
      WriteVarUInt32(step);
      if (step != 0) break;
      if (layout == wkOffsetU)
        WriteBlocks(count - 1,
                    [&](size_t i, uint8_t* p) { return EncodeVarUInt32(diff(i + 1), p); });
      else
        WriteBlocks(count - 1,
                    [&](size_t i, uint8_t* p) { return EncodeVarInt32(int32_t(diff(i + 1)), p); });
      break;
    }
    default:
      break;  // wkFakeMarker: the caller's own data follows
  }
}

// Kind byte 0 stores full values, 1 stores the first value and 32-bit differences. Asking for
// offset is a request: 100, 5000000000 differs by 4999999900, over 4294967295, so it is stored
// with kind 0.
void TFileBufferWriter::WriteVarUInt64DynArray(const int64_t* values, size_t count, bool offset) {
  if (count > UINT32_MAX) RaiseWriter("WriteVarUInt64DynArray: too many values");
  WriteVarUInt32(uint32_t(count));
  if (count == 0) return;
  // The offset layout stores 32-bit differences: only take it when every
  // difference is one, so no value loses its upper bits.
  if (offset)
    for (size_t i = 1; i < count; i++) {
      // Computed unsigned so that it wraps; a descending pair shows up as a negative or too large
      // difference and selects the full layout.
      int64_t d = int64_t(uint64_t(values[i]) - uint64_t(values[i - 1]));
      if (d < 0 || d > int64_t(UINT32_MAX)) {
        offset = false;
        break;
      }
    }
  Write1(offset ? 1 : 0);
  if (!offset) {
    WriteBlocks(count,
                [&](size_t i, uint8_t* p) { return EncodeVarUInt64(uint64_t(values[i]), p); });
    return;
  }
  WriteVarUInt64(uint64_t(values[0]));
  if (count == 1) return;
  int64_t first = values[1] - values[0];
  // Steps outside 1 to 2147483646 are stored as 0, with the differences one by one: 3000000000 is
  // a valid difference but not a valid step.
  uint32_t step = first >= 1 && first <= 2147483646 ? uint32_t(first) : 0;
  for (size_t i = 2; step && i < count; i++)
    if (values[i] - values[i - 1] != first) step = 0;
  WriteVarUInt32(step);
  if (step != 0) return;
  // Index i of the block maps to the difference between values i and i+1, as the first value is
  // already written.
  WriteBlocks(count - 1, [&](size_t i, uint8_t* p) {
    return EncodeVarUInt32(uint32_t(values[i + 1] - values[i]), p);
  });
}

// When the texts share one non-zero length, it is stored once and the blocks hold bare bytes:
// "ab", "cd" gives 2 and a 4-byte block "abcd". Otherwise 0 is stored and each text carries its
// own length: "a", "bcd" gives a 6-byte block. Empty texts alone also use the second form.
void TFileBufferWriter::WriteRawUTF8DynArray(const RawUTF8* values, size_t count) {
  if (count > UINT32_MAX) RaiseWriter("WriteRawUTF8DynArray: too many values");
  WriteVarUInt32(uint32_t(count));
  if (count == 0) return;
  size_t fixed = values[0].size();
  for (size_t i = 1; fixed && i < count; i++)
    if (values[i].size() != fixed) fixed = 0;
  if (fixed > UINT32_MAX) fixed = 0;
  WriteVarUInt32(uint32_t(fixed));
  size_t i = 0;
  while (i < count) {
    Reserve(4 + MaxVarUInt32Bytes + 8);
    uint8_t* start = Buf() + fPos;
    uint8_t* p = start + 4;
    uint8_t* end = Buf() + fBuf.size();
    size_t inBlock = 0;
    // A block ends before a text that does not fit in what is left less 8 bytes.
    for (; i < count; i++, inBlock++) {
      const RawUTF8& s = values[i];
      if (size_t(end - p) < s.size() + (fixed ? 0 : MaxVarUInt32Bytes) + 8) break;
      if (!fixed) p = EncodeVarUInt32(uint32_t(s.size()), p);
      std::memcpy(p, s.data(), s.size());
      p += s.size();
    }
    // The next text did not fit, and fPos has not moved, so the room for the header is simply
    // abandoned.
    if (inBlock == 0) {
      if (fPos > 0) {
        FlushBuffer();  // retry in an empty buffer
        continue;
      }
      // A text larger than the whole buffer: its block goes straight to the stream.
      const RawUTF8& s = values[i++];
      uint8_t head[4 + MaxVarUInt32Bytes];
      uint8_t* h = head + 4;
      if (!fixed) h = EncodeVarUInt32(uint32_t(s.size()), h);
      // The length covers the text's own length prefix, if present, plus its bytes, but not these
      // 4.
      StoreLE32(head, uint32_t(h - head - 4 + s.size()));
      // Bypassing the buffer keeps the order because fPos is 0 here; the total must be updated by
      // hand.
      fStream->WriteBuffer(head, size_t(h - head));
      fStream->WriteBuffer(s.data(), s.size());
      fTotalWritten += int64_t(h - head) + int64_t(s.size());
      continue;
    }
    StoreLE32(start, uint32_t(p - start - 4));
    size_t n = p - start;
    fPos += n;
    fTotalWritten += int64_t(n);
  }
}

void TFileBufferWriter::WriteRawUTF8List(const TRawUTF8List* list, bool storeObjectsAsVarUInt32) {
  if (!list) {
    WriteVarUInt32(0);
    return;
  }
  const std::vector<RawUTF8>& items = list->ListPtr();
  WriteRawUTF8DynArray(items.data(), items.size());
  // One byte tells the reader whether a number per text follows. The objects are stored as the low
  // 32 bits of their pointer value, so this suits slots holding small integers, not real objects.
  bool withObjects = storeObjectsAsVarUInt32 && list->HasObjects();
  Write1(withObjects ? 1 : 0);
  if (withObjects)
    for (int i = 0; i < list->Count(); i++)
      WriteVarUInt32(uint32_t(reinterpret_cast<uintptr_t>(list->GetObject(i))));
}

// Lends room inside the buffer, which is enlarged when maxSize exceeds it. Fill it and call
// WriteDirectEnd before any other write: a flush or a resize would invalidate the returned
// pointer.
uint8_t* TFileBufferWriter::WriteDirectStart(size_t maxSize, std::string_view tooBigMessage) {
  if (maxSize > MaxDirectSize)
    RaiseWriter("WriteDirectStart: too big " + std::string(tooBigMessage) +
                " - we allow up to 100 MB block");
  Reserve(maxSize);
  if (maxSize > fBuf.size()) fBuf.resize(maxSize + 1024);
  return Buf() + fPos;
}

// Commits the bytes really produced, which may be fewer than the size requested; until then
// nothing counts as written.
void TFileBufferWriter::WriteDirectEnd(size_t realSize) {
  if (fPos + realSize > fBuf.size())
    RaiseWriter("WriteDirectEnd: too big " + std::to_string(realSize));
  fPos += realSize;
  fTotalWritten += int64_t(realSize);
}

// ---------------------------------------------------------------- reader

void TFileBufferReader::ErrorInvalidContent() {
  throw EKavException("TFileBufferReader: invalid content");
}

// Unmaps the file but leaves the descriptor open, as it belongs to the caller. fMapped is null for
// a caller's memory block, so that is not unmapped. Pointers obtained from a mapping become
// invalid.
void TFileBufferReader::Close() {
  if (fMapped) ::munmap(fMapped, fMappedSize);
  fMapped = nullptr;
  fMappedSize = 0;
  fBuffer = nullptr;
  fSize = 0;
  fCurrentPos = 0;
  fFd = -1;
}

// Reads from the start of the file, whatever the descriptor's position, with the size fixed at
// this moment. A failed fstat or an empty file leaves an empty reader instead of raising.
void TFileBufferReader::Open(int fileHandle) {
  Close();
  struct stat st;
  if (::fstat(fileHandle, &st) != 0 || st.st_size <= 0) return;  // empty input
  fSize = size_t(st.st_size);
  void* map = ::mmap(nullptr, fSize, PROT_READ, MAP_PRIVATE, fileHandle, 0);
  if (map == MAP_FAILED) {
    // Without a mapping the descriptor must stay open while reading; a successful mapping would
    // outlive its closing.
    fFd = fileHandle;  // read through the descriptor
    return;
  }
  fMapped = map;
  fMappedSize = fSize;
  fBuffer = static_cast<const uint8_t*>(map);
}

// The memory is not copied and must outlive its use here. A null buffer counts as empty whatever
// the size.
void TFileBufferReader::OpenFrom(const void* buffer, size_t size) {
  Close();
  fBuffer = static_cast<const uint8_t*>(buffer);
  fSize = buffer ? size : 0;
}

// Takes the whole content, ignoring the stream's position. Another stream type returns false and
// leaves the current input open.
bool TFileBufferReader::OpenFrom(TStream& stream) {
  if (auto* file = dynamic_cast<TFileStream*>(&stream)) {
    Open(file->Handle());
    return true;
  }
  if (auto* memory = dynamic_cast<TMemoryStream*>(&stream)) {
    OpenFrom(memory->Memory(), size_t(memory->Size()));
    return true;
  }
  return false;
}

// An offset equal to the size is valid and means the end; a refused offset leaves the position
// unchanged.
bool TFileBufferReader::Seek(int64_t offset) {
  if (offset < 0 || uint64_t(offset) > fSize) return false;
  fCurrentPos = size_t(offset);
  return true;
}

// Returns what is available, possibly less than asked. A null dest skips bytes, moving the
// position without reading.
size_t TFileBufferReader::Read(void* dest, size_t length) {
  length = std::min(length, Remaining());
  if (length == 0) return 0;
  if (dest) {
    if (fBuffer) {
      std::memcpy(dest, fBuffer + fCurrentPos, length);
    } else {
      // pread leaves the descriptor's own offset alone. It may return fewer bytes than asked, and
      // an error gives 0 with the position unchanged.
      ssize_t got = ::pread(fFd, dest, length, off_t(fCurrentPos));
      if (got <= 0) return 0;
      length = size_t(got);
    }
  }
  fCurrentPos += length;
  return length;
}

// Returns 0 at the end, which looks the same as a stored zero byte.
uint8_t TFileBufferReader::ReadByte() {
  uint8_t b = 0;
  Read(&b, 1);
  return b;
}

// Fewer than 4 bytes left gives 0, though those bytes are consumed.
uint32_t TFileBufferReader::ReadCardinal() {
  uint8_t b[4] = {};
  if (Read(b, 4) != 4) return 0;
  return LoadLE32(b);
}

namespace {

// Reads one varint byte by byte through the reader (works for both modes).
template <class T, class Decode>
T ReadVarThrough(TFileBufferReader& r, size_t maxBytes, Decode decode) {
  uint8_t bytes[MaxVarUInt64Bytes];
  size_t n = 0;
  while (n < maxBytes) {
    if (r.Read(&bytes[n], 1) != 1) return 0;
    // Bit 0x80 says that another byte follows: for AC 02 the second byte is read and ends the
    // loop. maxBytes stops an endless sequence.
    if (!(bytes[n++] & 0x80)) break;
  }
  T value = 0;
  if (!decode(bytes, bytes + n, value)) return 0;
  return value;
}

}  // namespace

uint32_t TFileBufferReader::ReadVarUInt32() {
  return ReadVarThrough<uint32_t>(*this, MaxVarUInt32Bytes, DecodeVarUInt32);
}
int32_t TFileBufferReader::ReadVarInt32() {
  return ReadVarThrough<int32_t>(*this, MaxVarInt32Bytes, DecodeVarInt32);
}
uint64_t TFileBufferReader::ReadVarUInt64() {
  return ReadVarThrough<uint64_t>(*this, MaxVarUInt64Bytes, DecodeVarUInt64);
}
int64_t TFileBufferReader::ReadVarInt64() {
  return ReadVarThrough<int64_t>(*this, MaxVarUInt64Bytes, DecodeVarInt64);
}

// With memory or a mapping, returns a pointer into the input and leaves temp alone; otherwise the
// bytes land in temp and live as long as it is unchanged. A length beyond the end gives nullptr
// without moving. The pointer may be unaligned.
const uint8_t* TFileBufferReader::ReadPointer(size_t length, std::string& temp) {
  if (length > Remaining()) return nullptr;
  if (fBuffer) {
    const uint8_t* p = fBuffer + fCurrentPos;
    fCurrentPos += length;
    return p;
  }
  temp.resize(length);
  if (Read(temp.data(), length) != length) return nullptr;
  return reinterpret_cast<const uint8_t*>(temp.data());
}

bool TFileBufferReader::Read(RawUTF8& text) {
  uint32_t length = ReadVarUInt32();
  // Checked before resizing, so a corrupt length cannot cause a huge allocation.
  if (length > Remaining()) ErrorInvalidContent();
  text.resize(length);
  return Read(text.data(), length) == length;
}

RawUTF8 TFileBufferReader::ReadRawUTF8() {
  RawUTF8 text;
  Read(text);
  return text;
}

// A negative length means that a length prefix comes first. Zero or too large gives nullptr. The
// result is a copy, positioned at 0, so it does not depend on the reader staying open.
std::unique_ptr<TMemoryStream> TFileBufferReader::ReadStream(int64_t length) {
  if (length < 0) length = ReadVarUInt32();
  if (length <= 0 || uint64_t(length) > Remaining()) return nullptr;
  auto stream = std::make_unique<TMemoryStream>();
  std::string temp;
  const uint8_t* p = ReadPointer(size_t(length), temp);
  if (!p) return nullptr;
  stream->WriteBuffer(p, size_t(length));
  stream->SetPosition(0);
  return stream;
}

// Null at the end of the input, and also when reading through a descriptor.
const uint8_t* TFileBufferReader::CurrentMemory() const {
  return fBuffer && fCurrentPos < fSize ? fBuffer + fCurrentPos : nullptr;
}

int64_t TFileBufferReader::CurrentPosition() const {
  return fBuffer && fCurrentPos < fSize ? int64_t(fCurrentPos) : -1;
}

std::string_view TFileBufferReader::ReadBlock(std::string& temp) {
  uint8_t head[4];
  if (Read(head, 4) != 4) ErrorInvalidContent();
  uint32_t length = LoadLE32(head);
  // The writer puts at least one value in a block, so an empty one is corrupt; refusing it also
  // guarantees that the callers' loops advance.
  if (length == 0 || length > Remaining()) ErrorInvalidContent();
  // The view points into the input or into temp, so the next ReadBlock with the same temp may
  // invalidate it.
  const uint8_t* p = ReadPointer(length, temp);
  if (!p) ErrorInvalidContent();
  return {reinterpret_cast<const char*>(p), length};
}

// Bounds a stored count before memory is allocated for it. With 3999 bytes left and 4 per value,
// 999 values are possible, so 1000 raises. A minimum of 0 means the size in bytes gives no bound,
// and fMaxArrayCount applies.
void TFileBufferReader::CheckCount(uint64_t count, uint64_t minBytesPerValue) {
  if (minBytesPerValue ? count > Remaining() / minBytesPerValue : count > fMaxArrayCount)
    ErrorInvalidContent();
}

// Decodes block after block, value n of [first, count) through
// decodeOne(p, end, n); raises when a block holds more values than count.
template <class DecodeOne>
void TFileBufferReader::DecodeBlocks(size_t first, size_t count, DecodeOne&& decodeOne) {
  // Runs on across blocks and starts at 1 when the caller has already read value 0.
  size_t n = first;
  std::string temp;
  while (n < count) {
    std::string_view block = ReadBlock(temp);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(block.data());
    const uint8_t* end = p + block.size();
    while (p < end) {
      if (n >= count) ErrorInvalidContent();
      p = decodeOne(p, end, n);
      if (!p) ErrorInvalidContent();
      n++;
    }
  }
}

// Returns the number of values, 0 when empty, or minus the count when the layout byte is
// wkFakeMarker and the caller must read its own data next. The vector is enlarged but not shrunk:
// use the result, not values.size().
int64_t TFileBufferReader::ReadVarUInt32Array(std::vector<int32_t>& values) {
  uint32_t count = ReadVarUInt32();
  if (count == 0) return 0;
  uint8_t layout = ReadByte();
  if (layout == wkFakeMarker) return -int64_t(count);
  auto decodeBlocks = [&](size_t first, auto&& decodeOne) {
    DecodeBlocks(first, count, decodeOne);
  };
  switch (layout) {
    case wkUInt32: {
      CheckCount(count, 4);
      if (values.size() < count) values.resize(count);
      for (uint32_t i = 0; i < count; i++) values[i] = int32_t(ReadCardinal());
      break;
    }
    case wkVarUInt32:
    case wkVarInt32: {
      CheckCount(count, 1);
      if (values.size() < count) values.resize(count);
      if (layout == wkVarUInt32)
        decodeBlocks(0, [&](const uint8_t* p, const uint8_t* end, size_t n) {
          uint32_t v;
          p = DecodeVarUInt32(p, end, v);
          values[n] = int32_t(v);
          return p;
        });
      else
        decodeBlocks(0, [&](const uint8_t* p, const uint8_t* end, size_t n) {
          return DecodeVarInt32(p, end, values[n]);
        });
      break;
    }
    case wkOffsetU:
    case wkOffsetI: {
      uint32_t first = ReadVarUInt32();
      // The writer omits the step for a single value, so reading it here would consume unrelated
      // bytes.
      uint32_t step = count > 1 ? ReadVarUInt32() : 0;
      // Listed differences take at least one byte each, while a constant step takes none, so that
      // count can be checked only against fMaxArrayCount.
      if (step == 0)
        CheckCount(count - 1, 1);
      else
        CheckCount(count, 0);
      if (values.size() < count) values.resize(count);
      values[0] = int32_t(first);
      if (count == 1) break;
      if (step != 0) {
        // Unsigned arithmetic wraps as in the writer: 5 with step 3 gives 5, 8, 11.
        for (uint32_t i = 1; i < count; i++) values[i] = int32_t(first + i * step);
        break;
      }
      decodeBlocks(1, [&](const uint8_t* p, const uint8_t* end, size_t n) {
        uint32_t d;
        if (layout == wkOffsetU) {
          p = DecodeVarUInt32(p, end, d);
        } else {
          int32_t s;
          p = DecodeVarInt32(p, end, s);
          d = uint32_t(s);
        }
        values[n] = int32_t(uint32_t(values[n - 1]) + d);
        return p;
      });
      break;
    }
    case wkSorted: {
      CheckCount(count, 0);
      // A run code yields many values from few bytes: grow as values come.
      std::vector<int32_t> decoded;
      // Merely a starting capacity, tied to the bytes left so that a false count does not reserve
      // much memory; push_back grows it if needed.
      decoded.reserve(std::min<size_t>(count, Remaining() * 4));
      std::string temp;
      while (decoded.size() < count) {
        std::string_view block = ReadBlock(temp);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(block.data());
        const uint8_t* end = p + block.size();
        if (end - p < 4) ErrorInvalidContent();
        uint32_t v = LoadLE32(p);
        p += 4;
        decoded.push_back(int32_t(v));
        auto yield = [&](uint32_t value) {
          if (decoded.size() >= count) ErrorInvalidContent();
          decoded.push_back(int32_t(value));
        };
        while (p < end) {
          uint8_t code = *p++;
          if (code == 0 || code >= 254) {
            // The inverse of WriteSortedBlocks: 255 has a one-byte operand, 254 and 0 a two-byte
            // one.
            size_t extra = code == 255 ? 1 : 2;
            if (size_t(end - p) < extra) ErrorInvalidContent();
            uint32_t n = extra == 1 ? p[0] : uint32_t(p[0]) | uint32_t(p[1]) << 8;
            p += extra;
            if (code == 0) {
              v += n;
              yield(v);
            } else {
              // Rejects an oversized run before producing it. decoded.size() does not exceed count
              // here, so the subtraction cannot wrap.
              if (n > count - decoded.size()) ErrorInvalidContent();
              // After 10, the codes 255 3 yield 11, 12 and 13.
              for (uint32_t k = 0; k < n; k++) yield(++v);
            }
          } else {
            v += code;
            yield(v);
          }
        }
      }
      // values is touched once decoding has succeeded, so corrupt sorted data leaves it as it was.
      if (values.size() < count) values.resize(count);
      std::copy(decoded.begin(), decoded.end(), values.begin());
      break;
    }
    default:
      ErrorInvalidContent();
  }
  return count;
}

// Kind 0 holds full values, kind 1 a first value with a step or differences; another kind raises.
// As in ReadVarUInt32Array, the vector may stay longer than the returned count.
int64_t TFileBufferReader::ReadVarUInt64Array(std::vector<int64_t>& values) {
  uint32_t count = ReadVarUInt32();
  if (count == 0) return 0;
  uint8_t kind = ReadByte();
  auto decodeBlocks = [&](size_t first, auto&& decodeOne) {
    DecodeBlocks(first, count, decodeOne);
  };
  if (kind == 0) {
    CheckCount(count, 1);
    if (values.size() < count) values.resize(count);
    decodeBlocks(0, [&](const uint8_t* p, const uint8_t* end, size_t n) {
      uint64_t v;
      p = DecodeVarUInt64(p, end, v);
      values[n] = int64_t(v);
      return p;
    });
  } else if (kind == 1) {
    uint64_t first = ReadVarUInt64();
    uint32_t step = count > 1 ? ReadVarUInt32() : 0;
    if (step == 0)
      CheckCount(count - 1, 1);
    else
      CheckCount(count, 0);
    if (values.size() < count) values.resize(count);
    values[0] = int64_t(first);
    if (step != 0) {
      for (uint32_t i = 1; i < count; i++) values[i] = int64_t(first + uint64_t(i) * step);
    } else if (count > 1) {
      decodeBlocks(1, [&](const uint8_t* p, const uint8_t* end, size_t n) {
        uint32_t d;
        p = DecodeVarUInt32(p, end, d);
        values[n] = int64_t(uint64_t(values[n - 1]) + d);
        return p;
      });
    }
  } else {
    ErrorInvalidContent();
  }
  return count;
}

int64_t TFileBufferReader::ReadVarRawUTF8DynArray(std::vector<RawUTF8>& values) {
  uint32_t count = ReadVarUInt32();
  if (count == 0) return 0;
  uint32_t fixed = ReadVarUInt32();
  // A text takes its fixed length, or at least one byte for its own length, so the count is
  // bounded before texts is allocated.
  CheckCount(count, fixed ? fixed : 1);
  std::vector<RawUTF8> texts(count);
  uint32_t n = 0;
  std::string temp;
  while (n < count) {
    std::string_view block = ReadBlock(temp);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(block.data());
    const uint8_t* end = p + block.size();
    while (p < end) {
      if (n >= count) ErrorInvalidContent();
      uint32_t length = fixed;
      if (!fixed && !(p = DecodeVarUInt32(p, end, length))) ErrorInvalidContent();
      if (length > size_t(end - p)) ErrorInvalidContent();
      texts[n++].assign(reinterpret_cast<const char*>(p), length);
      p += length;
    }
  }
  // The texts are moved in at the end, so an error while decoding leaves values unchanged.
  if (values.size() < count) values.resize(count);
  std::move(texts.begin(), texts.end(), values.begin());
  return count;
}

// Needs input in memory or mapped; otherwise returns false without reading. Corrupt content raises
// before the list is modified.
bool TFileBufferReader::ReadRawUTF8List(TRawUTF8List* list) {
  if (!list || !fBuffer) return false;
  std::vector<RawUTF8> texts;
  int64_t count = ReadVarRawUTF8DynArray(texts);
  texts.resize(size_t(std::max<int64_t>(count, 0)));
  std::vector<uint32_t> tags;
  // The flag byte written by WriteRawUTF8List: 1 means one number per text follows, in the same
  // order.
  if (count > 0 && ReadByte() == 1) {
    CheckCount(uint64_t(count), 1);
    tags.resize(size_t(count));
    for (uint32_t& tag : tags) tag = ReadVarUInt32();
  }
  list->AssignFrom(std::move(texts), std::move(tags));
  return true;
}

}  // namespace kav
