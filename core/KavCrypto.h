// The cryptographic primitives of the framework, all from OpenSSL's
// libcrypto: SHA-256, HMAC-SHA256, PBKDF2-HMAC-SHA256, random bytes from the
// system generator and comparison in constant time. Stateless and safe from
// any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/KavTypes.h"

namespace kav {

using TSha256Digest = std::array<uint8_t, 32>;

TSha256Digest Sha256(std::string_view data);
// 64 lower-case hexadecimal digits.
RawUTF8 Sha256Hex(std::string_view data);
TSha256Digest HmacSha256(std::string_view key, std::string_view data);
// One 32-byte block of PBKDF2 with HMAC-SHA256.
TSha256Digest Pbkdf2HmacSha256(std::string_view password, std::string_view salt, uint32_t rounds);
// Lower-case hexadecimal digits of bytes.
RawUTF8 LowerHex(const uint8_t* data, size_t length);
// Fills dest from the system's cryptographic generator; raises EKavException
// when it cannot (never falls back to a weaker source).
void RandomBytes(void* dest, size_t length);
// True when a and b hold the same bytes; the time taken depends on their
// lengths only, never on where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);
// Overwrites the bytes of a secret before it is released.
void SecureErase(std::string& secret);

}  // namespace kav
