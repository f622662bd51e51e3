// The system random source (libsodium's randombytes_buf) and the one-time libsodium set-up that
// every libsodium-backed function of the crypto core goes through first.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "crypto/crypto_error.h"

namespace korvane {

// Runs sodium_init() once per process, whichever thread gets here first; later calls only read
// the remembered outcome. False means libsodium could not start (no usable random source).
[[nodiscard]] bool sodiumReady();

// Fills `out` with bytes from the operating system's random source.
[[nodiscard]] std::expected<void, CryptoError> randomBytes(std::span<uint8_t> out);

}  // namespace korvane
