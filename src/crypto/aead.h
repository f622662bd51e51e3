// XChaCha20-Poly1305 (IETF variant, libsodium's crypto_aead_xchacha20poly1305_ietf), the cipher
// of every message and of the sealed devices file. Its 24-byte nonce is large enough to be
// chosen at random for every message.
//
// Wrong key or nonce sizes come back as error values, never as a crash. Opened plaintexts are
// secrets: the caller wipes them when done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crypto/crypto_error.h"

namespace korvane::aead {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kTagSize = 16;

// Returns ciphertext || tag (plaintext.size() + kTagSize bytes).
[[nodiscard]] std::expected<std::vector<uint8_t>, CryptoError> seal(
    std::span<const uint8_t> key, std::span<const uint8_t> nonce,
    std::span<const uint8_t> plaintext, std::span<const uint8_t> ad);

// Authenticates and decrypts ciphertext || tag. kAuthFailed ("chacha20poly1305: message
// authentication failed") for any forged, damaged or truncated input.
[[nodiscard]] std::expected<std::vector<uint8_t>, CryptoError> open(
    std::span<const uint8_t> key, std::span<const uint8_t> nonce,
    std::span<const uint8_t> ciphertext, std::span<const uint8_t> ad);

// As open(), writing the plaintext into the caller's buffer (at least ciphertext.size() -
// kTagSize bytes) so it can go straight into wiped storage; returns the plaintext length.
// Nothing but zeros is written when authentication fails.
[[nodiscard]] std::expected<size_t, CryptoError> openInto(std::span<const uint8_t> key,
                                                          std::span<const uint8_t> nonce,
                                                          std::span<const uint8_t> ciphertext,
                                                          std::span<const uint8_t> ad,
                                                          std::span<uint8_t> out);

}  // namespace korvane::aead
