#include "core/KavVarInt.h"

namespace kav {

namespace {

// Decodes up to maxBytes groups into a 64-bit accumulator; bits beyond 64 are
// reported through overflowBits (used only by the signed 64-bit form).
const uint8_t* DecodeGroups(const uint8_t* p, const uint8_t* end, size_t maxBytes, uint64_t& value,
                            uint32_t& overflowBits) {
  uint64_t result = 0;
  overflowBits = 0;
  for (size_t i = 0; i < maxBytes; i++) {
    if (p >= end) return nullptr;
    uint8_t b = *p++;
    uint64_t group = b & 0x7f;
    unsigned shift = unsigned(i) * 7;  // at most 63 for ten bytes
    result |= group << shift;
    if (shift == 63) overflowBits = uint32_t(group >> 1);
    if (!(b & 0x80)) {
      value = result;
      return p;
    }
  }
  return nullptr;  // too many continuation bytes
}

}  // namespace

uint8_t* EncodeVarUInt64(uint64_t value, uint8_t* dest) {
  while (value > 0x7f) {
    *dest++ = uint8_t(value | 0x80);
    value >>= 7;
  }
  *dest++ = uint8_t(value);
  return dest;
}

uint8_t* EncodeVarUInt32(uint32_t value, uint8_t* dest) { return EncodeVarUInt64(value, dest); }

uint8_t* EncodeVarInt32(int32_t value, uint8_t* dest) {
  int64_t v = value;
  uint64_t mapped = v > 0 ? uint64_t(v) * 2 - 1 : uint64_t(-v) * 2;
  return EncodeVarUInt64(mapped, dest);
}

uint8_t* EncodeVarInt64(int64_t value, uint8_t* dest) {
  if (value == INT64_MIN) {
    // -2 * INT64_MIN is 2^64: nine empty groups, then bit 64 in the tenth.
    for (int i = 0; i < 9; i++) *dest++ = 0x80;
    *dest++ = 0x02;
    return dest;
  }
  uint64_t mapped = value > 0 ? uint64_t(value) * 2 - 1 : uint64_t(-value) * 2;
  return EncodeVarUInt64(mapped, dest);
}

const uint8_t* DecodeVarUInt64(const uint8_t* p, const uint8_t* end, uint64_t& value) {
  uint32_t overflow;
  uint64_t v;
  p = DecodeGroups(p, end, MaxVarUInt64Bytes, v, overflow);
  if (!p || overflow) return nullptr;
  value = v;
  return p;
}

const uint8_t* DecodeVarUInt32(const uint8_t* p, const uint8_t* end, uint32_t& value) {
  uint32_t overflow;
  uint64_t v;
  p = DecodeGroups(p, end, MaxVarUInt32Bytes, v, overflow);
  if (!p || v > UINT32_MAX) return nullptr;
  value = uint32_t(v);
  return p;
}

const uint8_t* DecodeVarInt32(const uint8_t* p, const uint8_t* end, int32_t& value) {
  uint32_t overflow;
  uint64_t v;
  p = DecodeGroups(p, end, MaxVarInt32Bytes, v, overflow);
  // Odd values above 2^32-3 and even ones above 2^32 have no 32-bit source.
  if (!p || v > (uint64_t(1) << 32) || ((v & 1) && v > (uint64_t(1) << 32) - 3)) return nullptr;
  value = (v & 1) ? int32_t((v + 1) >> 1) : int32_t(-int64_t(v >> 1));
  return p;
}

const uint8_t* DecodeVarInt64(const uint8_t* p, const uint8_t* end, int64_t& value) {
  uint32_t overflow;
  uint64_t v;
  p = DecodeGroups(p, end, MaxVarUInt64Bytes, v, overflow);
  if (!p) return nullptr;
  if (overflow) {
    if (overflow != 1 || v != 0) return nullptr;  // only 2^64 itself is valid
    value = INT64_MIN;
    return p;
  }
  if (v == UINT64_MAX) return nullptr;  // would be 2^63, above INT64_MAX
  value = (v & 1) ? int64_t((v >> 1) + 1) : -int64_t(v >> 1);
  return p;
}

size_t VarUInt32Length(uint32_t value) {
  size_t n = 1;
  while (value > 0x7f) {
    value >>= 7;
    n++;
  }
  return n;
}

}  // namespace kav
