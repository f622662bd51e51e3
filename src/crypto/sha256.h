// SHA-256 and HMAC-SHA256 (libsodium's crypto_hash_sha256 and crypto_auth_hmacsha256): the hash
// under HKDF.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace korvane {

inline constexpr size_t kSha256Size = 32;
using Sha256Digest = std::array<uint8_t, kSha256Size>;

Sha256Digest sha256(std::span<const uint8_t> data);

// HMAC-SHA256 with a key of any length (RFC 2104: longer keys are hashed first).
Sha256Digest hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);

// Incremental HMAC-SHA256, so a MAC over several pieces needs no joined copy. The state holds
// key-derived material and is wiped on destruction. finish() is called once.
class HmacSha256 {
 public:
  explicit HmacSha256(std::span<const uint8_t> key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  void update(std::span<const uint8_t> data);
  Sha256Digest finish();

 private:
  crypto_auth_hmacsha256_state state_;
};

}  // namespace korvane
