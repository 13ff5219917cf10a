/*
 * Collects typed values in fBuf and passes them to a stream that is either owned through
 * fInternalStream or borrowed from the caller. fPos is the number of pending bytes, while
 * fTotalWritten counts all bytes accepted since the last Flush, pending or not. Arrays are encoded
 * as blocks built in place in the buffer, so that each length can be filled in once its codes are
 * known. Flush must be called before the writer goes away, because the destructor does not send
 * pending bytes. CancelAll instead takes the stream back to where the writer started.
 */
#include "core/KavFileBufferWriter.h"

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

// Must hold the largest room a block writer asks for at its start, the 4 + 4 + 16 = 24 bytes of
// WriteSortedBlocks.
constexpr size_t MinBufferLength = 32;
// Caps only the size asked for at construction; WriteDirectStart may grow the buffer beyond it.
constexpr size_t MaxBufferLength = 4194304;
constexpr size_t MaxDirectSize = 104857600;  // 100 MB
// Room kept free at the end of the buffer while a block grows, so that the
// next value always fits without a per-byte check.
constexpr size_t BlockTail = 32;
// Room reserved before encoding one variable-length integer.
constexpr size_t VarIntRoom = 16;

// Fixes the byte order of the format whatever the CPU: 0x11223344 is stored as 44 33 22 11. p
// needs no alignment.
void StoreLE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

[[noreturn]] void RaiseWriter(std::string_view what) {
  throw EKavException("TFileBufferWriter." + std::string(what));
}

}  // namespace

TFileBufferWriter::TFileBufferWriter(int fileHandle, size_t bufferLength) {
  // The stream works on a duplicate, so the caller still has its own handle to close. Both share
  // one file offset.
  int fd = ::dup(fileHandle);
  if (fd < 0) throw EKavException("TFileBufferWriter.Create: invalid file handle");
  fInternalStream = std::make_unique<TFileStream>(fd);
  fStream = fInternalStream.get();
  Init(bufferLength);
}

TFileBufferWriter::TFileBufferWriter(const std::string& fileName, size_t bufferLength,
                                     bool append) {
  if (append && ::access(fileName.c_str(), F_OK) == 0) {
    fInternalStream = std::make_unique<TFileStream>(fileName, TFileMode::fmOpenReadWrite);
    // Must come before Init, which records the position: CancelAll then removes only what this
    // writer appended, not the older content.
    fInternalStream->Seek(0, TSeekOrigin::soEnd);
  } else {
    fInternalStream = std::make_unique<TFileStream>(fileName, TFileMode::fmCreate);
  }
  fStream = fInternalStream.get();
  Init(bufferLength);
}

// The stream is borrowed and must outlive the writer.
TFileBufferWriter::TFileBufferWriter(TStream& stream, size_t bufferLength) : fStream(&stream) {
  Init(bufferLength);
}

// fStream is taken from the member because the parameter has already been moved from, which relies
// on fInternalStream being declared before fStream.
TFileBufferWriter::TFileBufferWriter(std::unique_ptr<TStream> stream, size_t bufferLength)
    : fInternalStream(std::move(stream)), fStream(fInternalStream.get()) {
  Init(bufferLength);
}

TFileBufferWriter::~TFileBufferWriter() = default;

void TFileBufferWriter::Init(size_t bufferLength) {
  fBuf.resize(std::clamp(bufferLength, MinBufferLength, MaxBufferLength));
  // Remembered for CancelAll; a negative position is taken as 0.
  fStartPosition = std::max<int64_t>(fStream->Position(), 0);
}

// Leaves fTotalWritten alone, since bytes are counted when accepted and not when sent. fPos is
// cleared last, so an exception from WriteBuffer would leave the bytes pending.
void TFileBufferWriter::FlushBuffer() {
  if (fPos == 0) return;
  fStream->WriteBuffer(fBuf.data(), fPos);
  fPos = 0;
}

int64_t TFileBufferWriter::Flush() {
  FlushBuffer();
  int64_t total = fTotalWritten;
  fTotalWritten = 0;
  return total;
}

// Also undoes bytes already sent, even those before an earlier Flush, as fStartPosition never
// moves after Init. In a borrowed stream everything beyond that position is cut.
void TFileBufferWriter::CancelAll() {
  fPos = 0;
  fTotalWritten = 0;
  fStream->Seek(fStartPosition, TSeekOrigin::soBeginning);
  fStream->SetSize(fStartPosition);
}

void TFileBufferWriter::Write(const void* data, size_t length) {
  if (length == 0) return;
  fTotalWritten += int64_t(length);
  if (fPos + length > fBuf.size()) {
    // Pending bytes go first, or a large block written straight to the stream would overtake them.
    // With a 32-byte buffer holding 20 bytes, 20 more cause a flush and are then copied to its
    // start.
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

// Swapping cancels the little-endian order of Write4: 0x01020304 becomes 0x04030201 and is stored
// as 01 02 03 04.
void TFileBufferWriter::Write4BigEndian(uint32_t value) { Write4(__builtin_bswap32(value)); }

void TFileBufferWriter::Write8(uint64_t value) {
  // Low half first, which makes the eight bytes one little-endian number.
  Write4(uint32_t(value));
  Write4(uint32_t(value >> 32));
}

void TFileBufferWriter::WriteN(uint8_t value, size_t count) {
  while (count > 0) {
    // Guarantees at least one free byte, so each round makes progress. With a 32-byte buffer
    // filled to 30, a count of 40 goes out as 2, 32 and 6 bytes.
    Reserve(1);
    size_t n = std::min(count, fBuf.size() - fPos);
    std::memset(Buf() + fPos, value, n);
    fPos += n;
    fTotalWritten += int64_t(n);
    count -= n;
  }
}

// Writes no length, so the reading side must know the size; the text overload of Write stores it
// in front.
void TFileBufferWriter::WriteBinary(std::string_view bytes) { Write(bytes.data(), bytes.size()); }

void TFileBufferWriter::Write(std::string_view text) {
  if (text.size() > UINT32_MAX) RaiseWriter("Write: text over 4 GB");
  WriteVarUInt32(uint32_t(text.size()));
  Write(text.data(), text.size());
}

void TFileBufferWriter::WriteShort(std::string_view text) {
  // The length has to fit one byte, so a text of 300 bytes is stored as 255 and its first 255
  // bytes.
  size_t n = std::min<size_t>(text.size(), 255);
  Write1(uint8_t(n));
  Write(text.data(), n);
}

void TFileBufferWriter::Write(const TVarData& value) {
  RawByteString bytes;
  // Encoding goes to a temporary first, so a value that cannot be saved raises before anything is
  // written.
  if (!VariantSaveBinaryForWriter(value, bytes)) {
    throw EKavException("TFileBufferWriter.Write(VType=" + std::to_string(value.VType) +
                        ") VariantSaveLength=0");
  }
  Write(bytes.data(), bytes.size());
}

void TFileBufferWriter::WriteStream(TMemoryStream& stream, int64_t size) {
  // A negative or too large size means the whole stream. Bytes are taken from its start, not from
  // its current position.
  if (size < 0 || size > stream.Size()) size = stream.Size();
  WriteVarUInt32(uint32_t(size));
  Write(stream.Memory(), size_t(size));
}

template <class T>
void TFileBufferWriter::WriteVarInt(T value, uint8_t* (*encode)(T, uint8_t*)) {
  Reserve(VarIntRoom);
  // encode returns the end of its code, so the pointer difference is the length. It writes without
  // checks, which is why the room is reserved first.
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
    // May flush and so change fPos, so start is taken only afterwards. Nothing below may flush
    // until the length is stored, because the block's head is still in the buffer.
    Reserve(4 + VarIntRoom);
    uint8_t* start = Buf() + fPos;
    uint8_t* p = start + 4;
    // A 100-byte buffer stops taking values from offset 68 on. At the minimum of 32 the limit is
    // the buffer's start, and the do loop still puts one value in each block.
    uint8_t* limit = Buf() + fBuf.size() - std::min(fBuf.size(), BlockTail);
    do p = encode(i++, p);
    while (i < count && p < limit);
    StoreLE32(start, uint32_t(p - start - 4));
    size_t n = p - start;
    fPos += n;
    fTotalWritten += int64_t(n);
  }
}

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
      // The values are sorted, so the unsigned difference is the true distance even from a
      // negative to a positive value. A duplicate gives 0 and takes the three-byte form 0 0 0.
      uint32_t d = uint32_t(values[i]) - uint32_t(values[i - 1]);
      if (d == 1) {
        size_t k = 1;
        // Counts how many steps of one follow each other, up to what a 16-bit run length can hold.
        while (i + k < count && k < 65535 &&
               uint32_t(values[i + k]) - uint32_t(values[i + k - 1]) == 1)
          k++;
        // A run code costs two or three bytes, so one or two steps are written as plain 1s. For
        // 100, 101, 102, 103, 110 the block holds the raw 100, then 255 3 for the run and 7 for
        // the last gap.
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

void TFileBufferWriter::WriteVarUInt32Array(const int32_t* values, size_t count,
                                            TFileBufferWriterKind layout) {
  if (count > UINT32_MAX) RaiseWriter("WriteVarUInt32Array: too many values");
  WriteVarUInt32(uint32_t(count));
  // An empty array is its count alone; the reader expects no layout byte after 0.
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
      // Checked over the whole array because a falling pair would look like a huge gap to the
      // block writer. Equal neighbours pass.
      for (size_t i = 1; i < count; i++)
        if (values[i] < values[i - 1]) RaiseWriter("WriteVarUInt32Array: data not sorted");
      WriteSortedBlocks(values, count);
      break;
    case wkOffsetU:
    case wkOffsetI: {
      WriteVarUInt32(uint32_t(values[0]));
      if (count == 1) break;
      // Differences wrap in 32 bits, so every pair of values round-trips.
      auto diff = [&](size_t i) { return uint32_t(values[i]) - uint32_t(values[i - 1]); };
      uint32_t step = diff(1);
      // Step 0 is reserved to say that differences follow, so equal values cannot use the step
      // form; falling ones do not either. 10, 20, 30 shrinks to the first value and step 10, while
      // 30, 20, 10 goes out as differences.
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

// offset is only a request: a falling pair or a gap such as 5000000000 switches the array to full
// 64-bit codes, and the stored kind byte tells the reader which was used.
void TFileBufferWriter::WriteVarUInt64DynArray(const int64_t* values, size_t count, bool offset) {
  if (count > UINT32_MAX) RaiseWriter("WriteVarUInt64DynArray: too many values");
  WriteVarUInt32(uint32_t(count));
  if (count == 0) return;
  // The offset layout stores 32-bit differences: only take it when every
  // difference is one, so no value loses its upper bits.
  if (offset)
    for (size_t i = 1; i < count; i++) {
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
  // Equal values, or a constant gap above the limit such as 3000000000, leave step at 0 and are
  // written as differences.
  uint32_t step = first >= 1 && first <= 2147483646 ? uint32_t(first) : 0;
  for (size_t i = 2; step && i < count; i++)
    if (values[i] - values[i - 1] != first) step = 0;
  WriteVarUInt32(step);
  if (step != 0) return;
  WriteBlocks(count - 1, [&](size_t i, uint8_t* p) {
    return EncodeVarUInt32(uint32_t(values[i + 1] - values[i]), p);
  });
}

void TFileBufferWriter::WriteRawUTF8DynArray(const RawUTF8* values, size_t count) {
  if (count > UINT32_MAX) RaiseWriter("WriteRawUTF8DynArray: too many values");
  WriteVarUInt32(uint32_t(count));
  if (count == 0) return;
  // Texts of one length store it once: "ab", "cd" give length 2 and the block "abcd". "a", "bcd"
  // give 0, then a 6-byte block with a length before each text. Empty texts also take the second
  // form, as 0 already means separate lengths.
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
      // Uses the longest possible length code, not the actual one. In an empty 32-byte buffer 28
      // bytes remain after the block head, so a text of 15 bytes (15 + 5 + 8) fits and one of 16
      // does not.
      if (size_t(end - p) < s.size() + (fixed ? 0 : MaxVarUInt32Bytes) + 8) break;
      if (!fixed) p = EncodeVarUInt32(uint32_t(s.size()), p);
      std::memcpy(p, s.data(), s.size());
      p += s.size();
    }
    if (inBlock == 0) {
      if (fPos > 0) {
        FlushBuffer();  // retry in an empty buffer
        continue;
      }
      // A text larger than the whole buffer: its block goes straight to the stream.
      const RawUTF8& s = values[i++];
      // The buffer is empty here, so writing directly keeps the byte order. The count is added by
      // hand because these bytes bypass Write.
      uint8_t head[4 + MaxVarUInt32Bytes];
      uint8_t* h = head + 4;
      if (!fixed) h = EncodeVarUInt32(uint32_t(s.size()), h);
      StoreLE32(head, uint32_t(h - head - 4 + s.size()));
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
  // The flag is 1 only when objects were asked for and the list has some. Each slot then follows
  // as the low 32 bits of its pointer value, which suits slots that carry small numbers.
  bool withObjects = storeObjectsAsVarUInt32 && list->HasObjects();
  Write1(withObjects ? 1 : 0);
  if (withObjects)
    for (int i = 0; i < list->Count(); i++)
      WriteVarUInt32(uint32_t(reinterpret_cast<uintptr_t>(list->GetObject(i))));
}

// Lends the caller room in the buffer to fill with at most maxSize bytes, to be followed by
// WriteDirectEnd. No other write may come between, since it would use the same bytes.
uint8_t* TFileBufferWriter::WriteDirectStart(size_t maxSize, std::string_view tooBigMessage) {
  if (maxSize > MaxDirectSize)
    RaiseWriter("WriteDirectStart: too big " + std::string(tooBigMessage) +
                " - we allow up to 100 MB block");
  Reserve(maxSize);
  // Growing may move the storage, so the pointer is computed after it. Bytes already pending are
  // kept by resize.
  if (maxSize > fBuf.size()) fBuf.resize(maxSize + 1024);
  return Buf() + fPos;
}

// Only here do the caller's bytes become part of the output. realSize may be less than the room
// asked for; the next write reuses the rest.
void TFileBufferWriter::WriteDirectEnd(size_t realSize) {
  if (fPos + realSize > fBuf.size())
    RaiseWriter("WriteDirectEnd: too big " + std::to_string(realSize));
  fPos += realSize;
  fTotalWritten += int64_t(realSize);
}

}  // namespace kav
