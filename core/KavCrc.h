// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78).
//
// The running value is inverted on entry and on exit, so calls chain:
// Crc32c(Crc32c(0, a), b) equals Crc32c(0, a + b). The default hash of hashed
// lists and the ETag of response bodies. Crc32c picks, once, the SSE4.2
// instruction when the processor has it, else eight 256-entry tables (eight
// bytes per step); both give the same results. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kav {

uint32_t Crc32c(uint32_t previous, const void* data, size_t length);
inline uint32_t Crc32c(uint32_t previous, std::string_view data) {
  return Crc32c(previous, data.data(), data.size());
}

// The two implementations behind Crc32c, for tests and measurements.
uint32_t Crc32cTables(uint32_t previous, const void* data, size_t length);
// Only valid when Crc32cHasHardware() is true.
uint32_t Crc32cSse42(uint32_t previous, const void* data, size_t length);
bool Crc32cHasHardware();

}  // namespace kav
