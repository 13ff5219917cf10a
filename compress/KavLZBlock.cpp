#include "compress/KavLZBlock.h"

#include <bit>
#include <cstring>
#include <stdexcept>

namespace kav {

static_assert(std::endian::native == std::endian::little,
              "KavLZ loads and stores little-endian words with memcpy");

namespace {

constexpr uint32_t kSlotCount = 4096;
constexpr uint32_t kNoPosition = 0xFFFFFFFF;
// The main loop stops 11 bytes before the end; the rest are literals.
constexpr size_t kTailBytes = 11;
constexpr size_t kMaxK = 271;  // match length k + 2 is at most 273

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint16_t Load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void Store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// Slot of the three bytes held in the low 24 bits of v.
inline uint32_t SlotOf(uint32_t v) {
  v &= 0xFFFFFF;
  return (v ^ (v >> 12)) & 0xFFF;
}
inline uint32_t SlotAt(const uint8_t* p) { return SlotOf(Load16(p) | uint32_t(p[2]) << 16); }

uint8_t* WriteLengthHeader(uint8_t* out, uint32_t n) {
  if (n < 0x8000) {
    Store16(out, uint16_t(n));
    return out + 2;
  }
  Store16(out, uint16_t((n & 0x7FFF) | 0x8000));
  Store16(out + 2, uint16_t(n >> 15));
  return out + 4;
}

// Number of equal bytes at a and b, at most limit.
inline size_t MatchingBytes(const uint8_t* a, const uint8_t* b, size_t limit) {
  size_t m = 0;
  while (m + 8 <= limit) {
    uint64_t diff = Load64(a + m) ^ Load64(b + m);
    if (diff != 0) return m + (std::countr_zero(diff) >> 3);
    m += 8;
  }
  while (m < limit && a[m] == b[m]) ++m;
  return m;
}

}  // namespace

size_t KavLZCompress(const void* source, size_t n, void* destination) {
  if (n > KAVLZ_MAX_LENGTH)
    throw std::length_error("KavLZCompress: source exceeds the 2 GB block limit");
  const auto* src = static_cast<const uint8_t*>(source);
  auto* out = WriteLengthHeader(static_cast<uint8_t*>(destination), uint32_t(n));
  if (n == 0) return 2;

  uint32_t positions[kSlotCount];
  uint32_t values[kSlotCount];
  std::memset(positions, 0xFF, sizeof(positions));  // kNoPosition everywhere

  uint8_t* control = out;
  out += 4;
  uint32_t bits = 0;
  uint32_t item = 0;
  // After each item: the 32nd closes the group and opens the next one, even
  // when nothing follows.
  auto endItem = [&]() {
    if (item == 31) {
      Store32(control, bits);
      control = out;
      out += 4;
      bits = 0;
      item = 0;
    } else {
      ++item;
    }
  };

  size_t p = 0;
  if (n >= kTailBytes) {
    const size_t last = n - kTailBytes;
    while (p <= last) {
      const uint32_t v = Load32(src + p);
      const uint32_t s = SlotOf(v);
      const uint32_t candidate = positions[s];
      const uint32_t cached = values[s];
      positions[s] = uint32_t(p);
      values[s] = v;
      if (candidate != kNoPosition && ((cached ^ v) & 0xFFFFFF) == 0 && p - candidate >= 3) {
        bits |= 1u << item;
        size_t limit = n - p - 3;
        if (limit > kMaxK) limit = kMaxK;
        // k counts from 1: bytes 0-2 are equal, byte 3 onwards is compared
        // until k reaches the limit.
        const size_t k = 1 + MatchingBytes(src + candidate + 3, src + p + 3, limit - 1);
        if (k <= 15) {
          Store16(out, uint16_t(s << 4 | k));
          out += 2;
        } else {
          Store16(out, uint16_t(s << 4));
          out[2] = uint8_t(k - 16);
          out += 3;
        }
        p += k + 2;
      } else {
        *out++ = src[p++];
      }
      endItem();
    }
  }
  while (p < n) {
    *out++ = src[p++];
    endItem();
  }
  Store32(control, bits);
  return size_t(out - static_cast<uint8_t*>(destination));
}

int64_t KavLZDecodedLength(const void* block, size_t blockSize) noexcept {
  const auto* b = static_cast<const uint8_t*>(block);
  if (b == nullptr || blockSize < 2) return -1;
  const uint32_t w0 = Load16(b);
  if ((w0 & 0x8000) == 0) return w0;
  if (blockSize < 4) return -1;
  return int64_t((w0 & 0x7FFF) | uint32_t(Load16(b + 2)) << 15);
}

int64_t KavLZDecompress(const void* block, size_t blockSize, void* destination,
                        size_t dstCapacity) noexcept {
  const int64_t length = KavLZDecodedLength(block, blockSize);
  if (length < 0) return -1;
  if (length == 0) return 0;
  if (uint64_t(length) > dstCapacity || destination == nullptr) return -1;
  const auto* in = static_cast<const uint8_t*>(block);
  const uint8_t* const inEnd = in + blockSize;
  in += length < 0x8000 ? 2 : 4;
  auto* const dst = static_cast<uint8_t*>(destination);
  uint8_t* out = dst;
  uint8_t* const outEnd = dst + length;

  uint32_t positions[kSlotCount];
  std::memset(positions, 0xFF, sizeof(positions));
  // Last output position entered in the table; the decoder can hash a
  // position only once its three bytes are written, so it lags behind.
  int64_t entered = -1;
  auto enterUpTo = [&](int64_t last) {
    for (int64_t q = entered + 1; q <= last; ++q) positions[SlotAt(dst + q)] = uint32_t(q);
    if (last > entered) entered = last;
  };

  for (;;) {
    if (inEnd - in < 4) return -1;  // a control word cut short
    uint64_t control = Load32(in);
    in += 4;
    if (in == inEnd) break;
    unsigned itemsLeft = 32;
    while (itemsLeft != 0) {
      if ((control & 1) == 0) {
        // A run of literals, up to the next match bit or the group end.
        unsigned run = control == 0 ? 32 : unsigned(std::countr_zero(control));
        if (run > itemsLeft) run = itemsLeft;
        bool last = false;
        if (size_t(inEnd - in) <= run) {
          run = unsigned(inEnd - in);
          last = true;
        }
        if (size_t(outEnd - out) < run) return -1;
        if (inEnd - in >= 32 && outEnd - out >= 32)
          std::memcpy(out, in, 32);  // fixed size: the extra bytes are rewritten later
        else
          std::memcpy(out, in, run);
        in += run;
        out += run;
        if (last) goto done;
        enterUpTo((out - dst) - 3);
        control >>= run;
        itemsLeft -= run;
      } else {
        if (inEnd - in < 2) return -1;
        const uint32_t word = Load16(in);
        in += 2;
        size_t count = word & 15;
        if (count != 0) {
          count += 2;
        } else {
          if (in == inEnd) return -1;
          count = size_t(*in++) + 18;
        }
        const uint32_t from = positions[word >> 4];
        if (from == kNoPosition) return -1;
        if (size_t(outEnd - out) < count) return -1;
        const uint8_t* source = dst + from;
        const size_t distance = size_t(out - source);  // at least 3: see enterUpTo
        if (distance >= count) {
          if (count <= 16 && distance >= 16 && outEnd - out >= 16)
            std::memcpy(out, source, 16);
          else
            std::memcpy(out, source, count);
        } else {
          // Overlapping: a forward byte copy repeats the pattern, done in
          // chunks of the distance, each of which reads only written bytes.
          uint8_t* o = out;
          size_t left = count;
          while (left != 0) {
            const size_t chunk = left < distance ? left : distance;
            std::memcpy(o, o - distance, chunk);
            o += chunk;
            left -= chunk;
          }
        }
        const int64_t start = out - dst;
        out += count;
        enterUpTo(start);
        entered = (out - dst) - 1;  // positions inside the match are not entered
        control >>= 1;
        --itemsLeft;
        if (in == inEnd) goto done;
      }
    }
  }
done:
  return out == outEnd ? length : -1;
}

}  // namespace kav
