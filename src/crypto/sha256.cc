#include "crypto/sha256.h"

// libsodium's SHA-256 has no CPU-specific variants to select, so unlike the AEAD it works
// without sodium_init().

namespace korvane {

Sha256Digest sha256(std::span<const uint8_t> data) {
  Sha256Digest digest;
  crypto_hash_sha256(digest.data(), data.data(), data.size());
  return digest;
}

Sha256Digest hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  HmacSha256 mac(key);
  mac.update(data);
  return mac.finish();
}

HmacSha256::HmacSha256(std::span<const uint8_t> key) {
  // libsodium declares the key pointer non-null even for an empty key (HKDF's default salt).
  static const uint8_t kNoKey = 0;
  crypto_auth_hmacsha256_init(&state_, key.empty() ? &kNoKey : key.data(), key.size());
}

HmacSha256::~HmacSha256() { sodium_memzero(&state_, sizeof(state_)); }

void HmacSha256::update(std::span<const uint8_t> data) {
  crypto_auth_hmacsha256_update(&state_, data.data(), data.size());
}

Sha256Digest HmacSha256::finish() {
  Sha256Digest mac;
  crypto_auth_hmacsha256_final(&state_, mac.data());
  return mac;
}

}  // namespace korvane
