#include "compress/KavLZBlock.h"

#include <bit>
#include <cstring>
#include <type_traits>

#include "core/KavException.h"

namespace kav {

static_assert(std::endian::native == std::endian::little,
              "KavLZ loads and stores little-endian words with memcpy");

namespace {

constexpr uint32_t kSlotCount = 4096;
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

// Copies a match of count bytes from source, earlier in the output, as a
// forward byte copy would: when source is less than count bytes back, the
// bytes just written are read again and the pattern repeats. Wide copies
// may write up to 15 bytes past the match (within outEnd); later items
// overwrite them. kRoomChecked: the caller knows there is room for them.
template <bool kRoomChecked>
inline void CopyMatch(uint8_t* out, const uint8_t* source, size_t count, uint8_t* outEnd) {
  const size_t distance = size_t(out - source);
  if (distance >= 16 && (kRoomChecked || size_t(outEnd - out) >= count + 15)) {
    std::memcpy(out, source, 16);
    for (size_t done = 16; done < count; done += 16) std::memcpy(out + done, source + done, 16);
  } else if (distance >= 8 && (kRoomChecked || size_t(outEnd - out) >= count + 7)) {
    for (size_t done = 0; done < count; done += 8) std::memcpy(out + done, source + done, 8);
  } else if (distance >= count) {
    std::memcpy(out, source, count);
  } else {
    // Chunks of the distance, each reading only bytes already written.
    while (count != 0) {
      const size_t chunk = count < distance ? count : distance;
      std::memcpy(out, out - distance, chunk);
      out += chunk;
      count -= chunk;
    }
  }
}

// The item loop of the compressor; TPosition is wide enough for every
// position of the source (16 bits keep the table small for short bodies).
template <class TPosition>
uint8_t* CompressItems(const uint8_t* src, size_t n, uint8_t* out) {
  constexpr TPosition kNone = TPosition(~TPosition(0));
  TPosition positions[kSlotCount];
  uint32_t values[kSlotCount];
  std::memset(positions, 0xFF, sizeof(positions));  // kNone everywhere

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
      const TPosition candidate = positions[s];
      const uint32_t cached = values[s];
      positions[s] = TPosition(p);
      values[s] = v;
      if (candidate != kNone && ((cached ^ v) & 0xFFFFFF) == 0 && p - candidate >= 3) {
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
  return out;
}

}  // namespace

size_t KavLZCompress(const void* source, size_t n, void* destination) {
  if (n > KAVLZ_MAX_LENGTH)
    throw EKavException("KavLZCompress: source exceeds the 2 GB block limit");
  const auto* src = static_cast<const uint8_t*>(source);
  auto* const start = static_cast<uint8_t*>(destination);
  uint8_t* out = WriteLengthHeader(start, uint32_t(n));
  if (n == 0) return 2;
  out = n <= 0xFFFF ? CompressItems<uint16_t>(src, n, out) : CompressItems<uint32_t>(src, n, out);
  return size_t(out - start);
}

int64_t KavLZDecodedLength(const void* block, size_t blockSize) noexcept {
  const auto* b = static_cast<const uint8_t*>(block);
  if (b == nullptr || blockSize < 2) return -1;
  const uint32_t w0 = Load16(b);
  if ((w0 & 0x8000) == 0) return w0;
  if (blockSize < 4) return -1;
  return int64_t((w0 & 0x7FFF) | uint32_t(Load16(b + 2)) << 15);
}

namespace {

// The decoder's slot table, kept per thread so it is never cleared: a slot
// holds base + position, where base is above every value an earlier call
// stored, so a slot below the current base is empty for this call. Base moves
// past the decoded length after each call; the table is cleared only when the
// 32-bit values would wrap (once per 4 GB decoded on the thread).
struct TDecoderSlots {
  uint32_t values[kSlotCount] = {};  // zero: empty for every base from 1
  uint32_t base = 1;

  // The base for a call decoding length bytes.
  uint32_t Begin(size_t length) {
    if (uint64_t(base) + length > 0xFFFFFFFFu) {
      std::memset(values, 0, sizeof(values));
      base = 1;
    }
    return base;
  }
  void End(size_t length) { base += uint32_t(length); }
};

// The item loop of the decoder: true when the items fill dst exactly up to
// outEnd. Slots are read and written as base + position (see TDecoderSlots):
// the distance of an output byte from origin, an address base bytes before
// dst, so that storing and reading a slot cost what plain positions would.
bool DecompressItems(const uint8_t* in, const uint8_t* const inEnd, uint8_t* const dst,
                     uint8_t* const outEnd, uint32_t* const positions, const uint32_t base) {
  using TPosition = uint32_t;
  const uintptr_t origin = uintptr_t(dst) - base;
  auto slotOf = [origin](const uint8_t* at) { return TPosition(uintptr_t(at) - origin); };
  uint8_t* out = dst;
  // Next output position to enter in the table. The decoder can hash a
  // literal's position only once its three bytes are known, so it lags
  // behind the output by up to two positions; positions inside a match are
  // skipped. Hash values come from the literals in the input and from the
  // match source, never from the output just written (a wide load over
  // recent narrow stores stalls the processor).
  uint8_t* pending = dst;
  // The last three literals, the oldest in the low byte; whenever a hash
  // needs them they are exactly the bytes after the match that preceded.
  uint32_t recent = 0;

  // Decodes the items of one group. Checked: the input may end after any item
  // (every read is bounds-checked); unchecked, for a group that cannot reach
  // the input's end. Roomy: the output has room for the longest group (32
  // longest matches, with the slack of the wide copies), so output room is
  // not checked item by item. The result is in done: 0 carry on, 1 block
  // complete, -1 damaged.
  int done = 0;
  // bits holds the group's control bits, the next item's in the low bit,
  // above a stop bit that ends the group (so a run ends at the group's end).
  auto group = [&](uint64_t bits, auto checked, auto roomy) -> void {
    constexpr bool kChecked = decltype(checked)::value;
    constexpr bool kRoomy = decltype(roomy)::value;
    while (bits != 1) {
      if ((bits & 1) == 0) {
        // A run of literals, up to the next match or the group end: copied
        // at once, its positions hashed from the input bytes.
        const unsigned run = unsigned(std::countr_zero(bits));
        const size_t room = size_t(outEnd - out);
        if constexpr (kChecked) {
          const size_t available = size_t(inEnd - in);
          if (run >= available) {
            // The block ends with this run: no item follows, nothing more to
            // enter.
            if (room < available) {
              done = -1;
              return;
            }
            std::memcpy(out, in, available);
            out += available;
            done = out == outEnd ? 1 : -1;
            return;
          }
          if (room < run) {
            done = -1;
            return;
          }
          if (available >= 32 && room >= 32)
            std::memcpy(out, in, 32);  // fixed size: the extra bytes are rewritten later
          else
            std::memcpy(out, in, run);
        } else {
          if (kRoomy || room >= 32) {
            std::memcpy(out, in, 32);  // fixed size: the extra bytes are rewritten later
          } else if (room >= run) {
            std::memcpy(out, in, run);
          } else {
            done = -1;
            return;
          }
        }
        uint8_t* const runEnd = out + run;
        // At least one input byte follows the run, so 4- and 8-byte loads up
        // to its end stay inside the block.
        if (pending < out && pending + 3 <= runEnd) {
          // Up to two positions before the run (the previous group's last
          // literals): recent literals, then the run's first bytes.
          const uint64_t window = recent | uint64_t(in[0]) << 24 | uint64_t(in[1]) << 32;
          do {
            positions[SlotOf(uint32_t(window >> (8 * (3 - (out - pending)))))] = slotOf(pending);
            ++pending;
          } while (pending < out && pending + 3 <= runEnd);
        }
        // Four positions per 8-byte load while five bytes of the run follow
        // them (the load reads at most the run and the byte after it).
        const uint8_t* from = in + (pending - out);
        TPosition at = slotOf(pending);
        for (; pending + 8 <= runEnd + 1; pending += 4, from += 4, at += 4) {
          const uint64_t w = Load64(from);
          positions[SlotOf(uint32_t(w))] = at;
          positions[SlotOf(uint32_t(w >> 8))] = at + 1;
          positions[SlotOf(uint32_t(w >> 16))] = at + 2;
          positions[SlotOf(uint32_t(w >> 24))] = at + 3;
        }
        for (; pending + 3 <= runEnd; ++pending, ++from, ++at) positions[SlotOf(Load32(from))] = at;
        if (run >= 3) {
          recent = Load32(in + run - 3) & 0xFFFFFF;
        } else if (run == 2) {
          recent = (recent >> 16) | uint32_t(Load16(in)) << 8;
        } else {
          recent = (recent >> 8) | uint32_t(in[0]) << 16;
        }
        in += run;
        out = runEnd;
        bits >>= run;
        continue;
      }
      if constexpr (kChecked) {
        if (inEnd - in < 3 && (inEnd - in < 2 || (Load16(in) & 15) == 0)) {
          done = -1;  // a match word or its length byte cut short
          return;
        }
      }
      const uint32_t word = Load16(in);
      in += 2;
      size_t count = (word & 15) + 2;
      if (count == 2) count = size_t(*in++) + 18;
      const uint32_t s = word >> 4;
      const TPosition slot = positions[s];
      if (slot < base || (!kRoomy && size_t(outEnd - out) < count)) {
        done = -1;  // an empty slot (set by no earlier item of this block), or no room
        return;
      }
      const uint8_t* source = reinterpret_cast<const uint8_t*>(origin + slot);
      // The positions pending before the match (at most two, literals): their
      // bytes are the recent literals followed by the match's first bytes,
      // the source's, read one by one (the source may have just been
      // written). The match start itself hashes to the slot it names: the
      // compressor named the slot of its three bytes.
      if (pending != out) {
        const uint32_t head = uint32_t(source[0]) | uint32_t(source[1]) << 8;
        if (out - pending == 2) positions[SlotOf(recent >> 8 | head << 16)] = slotOf(out - 2);
        positions[SlotOf(recent >> 16 | head << 8)] = slotOf(out - 1);
      }
      positions[s] = slotOf(out);
      CopyMatch<kRoomy>(out, source, count, outEnd);
      out += count;
      pending = out;
      bits >>= 1;
      if (kChecked && in == inEnd) {
        done = out == outEnd ? 1 : -1;
        return;
      }
    }
  };

  for (;;) {
    if (inEnd - in < 4) return false;  // a control word cut short
    const uint64_t bits = Load32(in) | uint64_t(1) << 32;
    in += 4;
    if (in == inEnd) break;
    // A group reads at most 3 bytes per item, and a literal run's wide copy
    // reads 32 bytes from where it starts (after at most 31 items); it
    // writes at most 273 bytes per item, and wide copies run up to 32 bytes
    // further.
    if (size_t(inEnd - in) > 31 * 3 + 32) {
      if (size_t(outEnd - out) >= 32 * 273 + 32)
        group(bits, std::false_type(), std::true_type());
      else
        group(bits, std::false_type(), std::false_type());
    } else {
      group(bits, std::true_type(), std::false_type());
    }
    if (done != 0) return done > 0;
  }
  return out == outEnd;
}

}  // namespace

int64_t KavLZDecompress(const void* block, size_t blockSize, void* destination,
                        size_t dstCapacity) noexcept {
  const int64_t length = KavLZDecodedLength(block, blockSize);
  if (length <= 0) return length;
  if (uint64_t(length) > dstCapacity || destination == nullptr) return -1;
  const auto* in = static_cast<const uint8_t*>(block);
  auto* const dst = static_cast<uint8_t*>(destination);
  const uint8_t* const items = in + ((Load16(in) & 0x8000) ? 4 : 2);  // header form as written
  static thread_local TDecoderSlots slots;
  const uint32_t base = slots.Begin(size_t(length));
  const bool ok = DecompressItems(items, in + blockSize, dst, dst + length, slots.values, base);
  slots.End(size_t(length));
  return ok ? length : -1;
}

}  // namespace kav
