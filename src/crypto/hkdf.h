// HKDF with HMAC-SHA256 (RFC 5869), which turns the ML-KEM shared secret into message keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <vector>

#include "crypto/crypto_error.h"
#include "crypto/sha256.h"

namespace korvane {

// RFC 5869 section 2.3: at most 255 blocks of output.
inline constexpr size_t kHkdfSha256MaxLength = 255 * kSha256Size;

// HKDF-Extract (section 2.2): PRK = HMAC(salt, IKM). An empty salt acts as HashLen zero bytes,
// as the RFC asks, because HMAC pads short keys with zeros anyway. The PRK is secret.
Sha256Digest hkdfSha256Extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm);

// HKDF-Expand (section 2.3) of `prk` into all of `out`; an error only if `out` is longer than
// kHkdfSha256MaxLength.
[[nodiscard]] std::expected<void, CryptoError> hkdfSha256Expand(std::span<const uint8_t> prk,
                                                                std::span<const uint8_t> info,
                                                                std::span<uint8_t> out);

// Extract then Expand into `out` (fixed-size keys: no allocation).
[[nodiscard]] std::expected<void, CryptoError> hkdfSha256Into(std::span<const uint8_t> salt,
                                                              std::span<const uint8_t> ikm,
                                                              std::span<const uint8_t> info,
                                                              std::span<uint8_t> out);

// One Extract, then an Expand into each output with its own info: the same bytes as a whole
// HKDF per (info, output), one HMAC cheaper for each after the first (keys of one shared
// secret for several purposes). An error if any output is too long; then every output is
// left zeroed.
struct HkdfOutput {
  std::span<const uint8_t> info;
  std::span<uint8_t> out;
};
[[nodiscard]] std::expected<void, CryptoError> hkdfSha256IntoEach(
    std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
    std::initializer_list<HkdfOutput> outputs);

// Extract then Expand to `length` fresh bytes; the caller wipes them when done.
[[nodiscard]] std::expected<std::vector<uint8_t>, CryptoError> hkdfSha256(
    std::span<const uint8_t> salt, std::span<const uint8_t> ikm, std::span<const uint8_t> info,
    size_t length);

}  // namespace korvane
