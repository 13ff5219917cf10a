// Variable-length integers used by every binary layout of the framework.
//
// Unsigned values take 7 bits per byte, least significant group first, with
// bit 7 set on every byte but the last. Signed values map 0 to 0, a positive v
// to 2v-1 and a negative v to -2v before that; the mapping is computed in a
// wider type so that the minimum integers stay distinct from zero (INT32_MIN
// maps to 2^32, which takes 5 bytes; INT64_MIN maps to 2^64, written as ten
// bytes).
//
// Encoders write into a buffer the caller sized (at most 5 bytes for 32-bit
// values, 10 for 64-bit ones) and return the end. Decoders take the end of the
// input and return nullptr on truncated or over-long input, never reading past
// the end. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kav {

inline constexpr size_t MaxVarUInt32Bytes = 5;
inline constexpr size_t MaxVarInt32Bytes = 5;
inline constexpr size_t MaxVarUInt64Bytes = 10;

uint8_t* EncodeVarUInt32(uint32_t value, uint8_t* dest);
uint8_t* EncodeVarInt32(int32_t value, uint8_t* dest);
uint8_t* EncodeVarUInt64(uint64_t value, uint8_t* dest);
uint8_t* EncodeVarInt64(int64_t value, uint8_t* dest);

const uint8_t* DecodeVarUInt32(const uint8_t* p, const uint8_t* end, uint32_t& value);
const uint8_t* DecodeVarInt32(const uint8_t* p, const uint8_t* end, int32_t& value);
const uint8_t* DecodeVarUInt64(const uint8_t* p, const uint8_t* end, uint64_t& value);
const uint8_t* DecodeVarInt64(const uint8_t* p, const uint8_t* end, int64_t& value);

// Number of bytes EncodeVarUInt32 writes for value.
size_t VarUInt32Length(uint32_t value);

}  // namespace kav
