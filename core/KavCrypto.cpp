/*
 * Wraps one-shot libcrypto calls so that a failed digest, derivation or random request surfaces as
 * an EKavException and callers have no status to test. Digests come back by value as 32-byte
 * arrays, and Sha256Hex passes one through LowerHex to get its text form.
 */
#include "core/KavCrypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>

#include "core/KavException.h"

namespace kav {

TSha256Digest Sha256(std::string_view data) {
  TSha256Digest d{};
  unsigned int len = 0;
  if (!EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr))
    throw EKavException("Sha256: the digest failed");
  return d;
}

RawUTF8 LowerHex(const uint8_t* data, size_t length) {
  static const char digits[] = "0123456789abcdef";
  RawUTF8 r(length * 2, '0');
  for (size_t i = 0; i < length; ++i) {
    // High nibble first, so byte 0xA7 becomes "a7".
    r[2 * i] = digits[data[i] >> 4];
    r[2 * i + 1] = digits[data[i] & 15];
  }
  return r;
}

RawUTF8 Sha256Hex(std::string_view data) {
  const TSha256Digest d = Sha256(data);
  return LowerHex(d.data(), d.size());
}

TSha256Digest HmacSha256(std::string_view key, std::string_view data) {
  TSha256Digest d{};
  unsigned int len = 0;
  // HMAC takes the key length as an int, so a longer key is refused before the narrowing cast.
  if (key.size() > INT_MAX ||
      !HMAC(EVP_sha256(), key.data(), int(key.size()),
            reinterpret_cast<const uint8_t*>(data.data()), data.size(), d.data(), &len))
    throw EKavException("HmacSha256: the digest failed");
  return d;
}

TSha256Digest Pbkdf2HmacSha256(std::string_view password, std::string_view salt, uint32_t rounds) {
  TSha256Digest d{};
  // Lengths and rounds are narrowed to int below, hence the limits; zero rounds is refused as
  // well.
  if (password.size() > INT_MAX || salt.size() > INT_MAX || rounds == 0 || rounds > INT_MAX ||
      !PKCS5_PBKDF2_HMAC(password.data(), int(password.size()),
                         reinterpret_cast<const uint8_t*>(salt.data()), int(salt.size()),
                         int(rounds), EVP_sha256(), int(d.size()), d.data()))
    throw EKavException("Pbkdf2HmacSha256: the derivation failed");
  return d;
}

void RandomBytes(void* dest, size_t length) {
  auto* p = static_cast<uint8_t*>(dest);
  while (length) {
    // RAND_bytes counts in int, so large requests are filled in pieces of at most 1 MiB.
    const int chunk = length > 1 << 20 ? 1 << 20 : int(length);
    if (RAND_bytes(p, chunk) != 1) throw EKavException("RandomBytes: no random source");
    p += chunk;
    length -= size_t(chunk);
  }
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so sizes must match first.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kav

namespace kav {

void SecureErase(std::string& secret) {
  // Must precede clear(), after which size() is 0; unlike a plain memset, OPENSSL_cleanse is not
  // optimised away.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace kav
