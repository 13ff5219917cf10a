/*
 * Turns a byte range into typed values by moving one cursor, fCurrentPos, forward over it. Open
 * and OpenFrom first drop the previous input, then set up a range that is either in memory at
 * fBuffer or read through fFd. Read and ReadPointer hide that difference, so the scalar and array
 * readers built on them serve both. An array is a count, a layout code and mostly length-prefixed
 * blocks: CheckCount bounds the count, ReadBlock fetches a block, and DecodeBlocks or a loop of
 * its own decodes it. Scalars carry no type mark, so calls must follow the order of writing.
 */
#include "core/KavFileBufferReader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/KavException.h"
#include "core/KavFileBufferWriter.h"
#include "core/KavRawUTF8List.h"
#include "core/KavVarInt.h"

namespace kav {

namespace {

// Byte by byte, so neither the CPU's byte order nor the alignment of p matters: 01 02 00 00 gives
// 1 + 2 * 256 = 513. Each byte is widened before its shift, as p[3] << 24 could overflow an int.
uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

void TFileBufferReader::ErrorInvalidContent() {
  throw EKavException("TFileBufferReader: invalid content");
}

// Only the mapping is released; memory given to OpenFrom and the descriptor in fFd belong to the
// caller. Every field returns to the empty state, so a second call does nothing.
void TFileBufferReader::Close() {
  if (fMapped) ::munmap(fMapped, fMappedSize);
  fMapped = nullptr;
  fMappedSize = 0;
  fBuffer = nullptr;
  fSize = 0;
  fCurrentPos = 0;
  fFd = -1;
}

void TFileBufferReader::Open(int fileHandle) {
  Close();
  struct stat st;
  // mmap refuses a zero length, so an empty file stays in the closed state, where scalar reads
  // give 0.
  if (::fstat(fileHandle, &st) != 0 || st.st_size <= 0) return;  // empty input
  fSize = size_t(st.st_size);
  void* map = ::mmap(nullptr, fSize, PROT_READ, MAP_PRIVATE, fileHandle, 0);
  if (map == MAP_FAILED) {
    // In this mode the caller must keep the descriptor open while reading; a mapping would outlive
    // its closing.
    fFd = fileHandle;  // read through the descriptor
    return;
  }
  fMapped = map;
  fMappedSize = fSize;
  fBuffer = static_cast<const uint8_t*>(map);
}

// Keeps the pointer without copying, so the memory must stay in place until Close or the next
// open. A null buffer counts as empty whatever size says.
void TFileBufferReader::OpenFrom(const void* buffer, size_t size) {
  Close();
  fBuffer = static_cast<const uint8_t*>(buffer);
  fSize = buffer ? size : 0;
}

// Reading starts at offset 0 of the content, whatever the stream's own position is.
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

bool TFileBufferReader::Seek(int64_t offset) {
  // An offset equal to fSize is accepted and means the end of input; a refused offset leaves the
  // position as it was.
  if (offset < 0 || uint64_t(offset) > fSize) return false;
  fCurrentPos = size_t(offset);
  return true;
}

size_t TFileBufferReader::Read(void* dest, size_t length) {
  length = std::min(length, Remaining());
  if (length == 0) return 0;
  if (dest) {
    if (fBuffer) {
      std::memcpy(dest, fBuffer + fCurrentPos, length);
    } else {
      // pread takes an explicit offset and leaves the descriptor's own one alone. It may return
      // fewer bytes than asked, so the position advances only by what came.
      ssize_t got = ::pread(fFd, dest, length, off_t(fCurrentPos));
      if (got <= 0) return 0;
      length = size_t(got);
    }
  }
  fCurrentPos += length;
  return length;
}

uint8_t TFileBufferReader::ReadByte() {
  uint8_t b = 0;
  Read(&b, 1);
  return b;
}

uint32_t TFileBufferReader::ReadCardinal() {
  uint8_t b[4] = {};
  // With one to three bytes left the result is 0 and those bytes are consumed.
  if (Read(b, 4) != 4) return 0;
  return LoadLE32(b);
}

namespace {

// Reads one varint byte by byte through the reader (works for both modes).
template <class T, class Decode>
T ReadVarThrough(TFileBufferReader& r, size_t maxBytes, Decode decode) {
  uint8_t bytes[MaxVarUInt64Bytes];
  size_t n = 0;
  // A clear high bit marks the last byte: 0x85 0x03 is taken as one two-byte code. maxBytes stops
  // a code that never ends, and decode then judges the collected bytes.
  while (n < maxBytes) {
    if (r.Read(&bytes[n], 1) != 1) return 0;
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

// In memory the result points into the input and lasts until Close. Through a descriptor it points
// into temp, so it is valid only while temp is neither changed nor destroyed.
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
  // Checked before resize, so a damaged length cannot cause an allocation larger than the input
  // itself. At the end of input the length reads as 0 and the text becomes empty.
  if (length > Remaining()) ErrorInvalidContent();
  text.resize(length);
  return Read(text.data(), length) == length;
}

RawUTF8 TFileBufferReader::ReadRawUTF8() {
  RawUTF8 text;
  Read(text);
  return text;
}

std::unique_ptr<TMemoryStream> TFileBufferReader::ReadStream(int64_t length) {
  if (length < 0) length = ReadVarUInt32();
  if (length <= 0 || uint64_t(length) > Remaining()) return nullptr;
  auto stream = std::make_unique<TMemoryStream>();
  std::string temp;
  const uint8_t* p = ReadPointer(size_t(length), temp);
  if (!p) return nullptr;
  // The bytes are copied, so the returned stream does not depend on this reader; the rewind lets
  // the caller read it from the start.
  stream->WriteBuffer(p, size_t(length));
  stream->SetPosition(0);
  return stream;
}

// Answers only for input held in memory with bytes left; at the end, or when reading through a
// descriptor, it gives null, as CurrentPosition gives -1.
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
  // The length excludes its own four bytes. The writer puts at least one value in a block, so zero
  // marks damaged data.
  if (length == 0 || length > Remaining()) ErrorInvalidContent();
  const uint8_t* p = ReadPointer(length, temp);
  if (!p) ErrorInvalidContent();
  return {reinterpret_cast<const char*>(p), length};
}

void TFileBufferReader::CheckCount(uint64_t count, uint64_t minBytesPerValue) {
  // Dividing avoids the overflow that count * minBytesPerValue could have: 10 bytes left at 4 per
  // value allow 2. A minimum of 0 means the input size says nothing about the count, so
  // fMaxArrayCount is the limit.
  if (minBytesPerValue ? count > Remaining() / minBytesPerValue : count > fMaxArrayCount)
    ErrorInvalidContent();
}

// Decodes block after block, value n of [first, count) through
// decodeOne(p, end, n); raises when a block holds more values than count.
template <class DecodeOne>
void TFileBufferReader::DecodeBlocks(size_t first, size_t count, DecodeOne&& decodeOne) {
  size_t n = first;
  std::string temp;
  while (n < count) {
    std::string_view block = ReadBlock(temp);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(block.data());
    const uint8_t* end = p + block.size();
    while (p < end) {
      // decodeOne stores into slot n of an array sized for count values, so the bound is tested
      // before the call.
      if (n >= count) ErrorInvalidContent();
      p = decodeOne(p, end, n);
      if (!p) ErrorInvalidContent();
      n++;
    }
  }
}

int64_t TFileBufferReader::ReadVarUInt32Array(std::vector<int32_t>& values) {
  uint32_t count = ReadVarUInt32();
  // A zero count ends the array: no layout byte follows it.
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
      uint32_t step = count > 1 ? ReadVarUInt32() : 0;
      // Step 0 announces blocks of differences, at least one byte for each value after the first.
      // Any other step ends the data, so a few bytes may stand for a huge array and only
      // fMaxArrayCount bounds it.
      if (step == 0)
        CheckCount(count - 1, 1);
      else
        CheckCount(count, 0);
      if (values.size() < count) values.resize(count);
      values[0] = int32_t(first);
      if (count == 1) break;
      if (step != 0) {
        // First 10 and step 10 give 10, 20, 30. The arithmetic is unsigned and wraps in 32 bits,
        // as the writer's differences do.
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
        // Wrapping addition restores falling values too: after 3, a difference of 4294967288 gives
        // 4294967291, which is -5 as int32_t.
        values[n] = int32_t(uint32_t(values[n - 1]) + d);
        return p;
      });
      break;
    }
    case wkSorted: {
      CheckCount(count, 0);
      // A run code yields many values from few bytes: grow as values come.
      std::vector<int32_t> decoded;
      // The reservation follows the input as well as the count: a claimed million values with 100
      // bytes left reserves only 400.
      decoded.reserve(std::min<size_t>(count, Remaining() * 4));
      std::string temp;
      while (decoded.size() < count) {
        std::string_view block = ReadBlock(temp);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(block.data());
        const uint8_t* end = p + block.size();
        if (end - p < 4) ErrorInvalidContent();
        // Each block restarts from a raw value, so v carries nothing over from the block before.
        uint32_t v = LoadLE32(p);
        p += 4;
        decoded.push_back(int32_t(v));
        auto yield = [&](uint32_t value) {
          if (decoded.size() >= count) ErrorInvalidContent();
          decoded.push_back(int32_t(value));
        };
        while (p < end) {
          // Codes 1 to 253 are the difference itself, 0 is followed by a 16-bit difference, and
          // 255 or 254 by an 8- or 16-bit run length of steps of one. After 100, the bytes 255 3
          // yield 101, 102, 103.
          uint8_t code = *p++;
          if (code == 0 || code >= 254) {
            size_t extra = code == 255 ? 1 : 2;
            if (size_t(end - p) < extra) ErrorInvalidContent();
            uint32_t n = extra == 1 ? p[0] : uint32_t(p[0]) | uint32_t(p[1]) << 8;
            p += extra;
            if (code == 0) {
              v += n;
              yield(v);
            } else {
              // The whole run is checked before its loop starts; decoded.size() cannot exceed
              // count here, so the subtraction does not wrap.
              if (n > count - decoded.size()) ErrorInvalidContent();
              for (uint32_t k = 0; k < n; k++) yield(++v);
            }
          } else {
            v += code;
            yield(v);
          }
        }
      }
      // values is touched only once all blocks have decoded, so bad sorted data leaves the
      // caller's array unchanged.
      if (values.size() < count) values.resize(count);
      std::copy(decoded.begin(), decoded.end(), values.begin());
      break;
    }
    default:
      ErrorInvalidContent();
  }
  return count;
}

int64_t TFileBufferReader::ReadVarUInt64Array(std::vector<int64_t>& values) {
  uint32_t count = ReadVarUInt32();
  if (count == 0) return 0;
  uint8_t kind = ReadByte();
  auto decodeBlocks = [&](size_t first, auto&& decodeOne) {
    DecodeBlocks(first, count, decodeOne);
  };
  // Kind 0 holds full 64-bit codes; kind 1 holds the first value, then a constant step or 32-bit
  // differences.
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
      // i is widened before multiplying, since the product may pass 32 bits: 3 * 2000000000 is
      // 6000000000.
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
  // A non-zero fixed is the shared length of all texts, stored once. With 0, each text has its own
  // length code of at least one byte.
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
  if (values.size() < count) values.resize(count);
  // Decoding into texts first keeps values unchanged if a later block is invalid.
  std::move(texts.begin(), texts.end(), values.begin());
  return count;
}

bool TFileBufferReader::ReadRawUTF8List(TRawUTF8List* list) {
  if (!list || !fBuffer) return false;
  std::vector<RawUTF8> texts;
  int64_t count = ReadVarRawUTF8DynArray(texts);
  texts.resize(size_t(std::max<int64_t>(count, 0)));
  std::vector<uint32_t> tags;
  if (count > 0 && ReadByte() == 1) {
    // Each tag takes at least one byte, so the count is checked against the input before tags is
    // sized.
    CheckCount(uint64_t(count), 1);
    tags.resize(size_t(count));
    for (uint32_t& tag : tags) tag = ReadVarUInt32();
  }
  list->AssignFrom(std::move(texts), std::move(tags));
  return true;
}

}  // namespace kav
