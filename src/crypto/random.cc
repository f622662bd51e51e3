#include "crypto/random.h"

#include <sodium.h>

namespace korvane {

bool sodiumReady() {
  // A function-local static is initialised exactly once even under concurrent first calls.
  // sodium_init() returns 1 when some other code already initialised the library: also ready.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::expected<void, CryptoError> randomBytes(std::span<uint8_t> out) {
  if (!sodiumReady()) {
    return std::unexpected(CryptoError{CryptoErrc::kUnavailable, "random: libsodium unavailable"});
  }
  if (!out.empty()) randombytes_buf(out.data(), out.size());  // the pointer must not be null
  return {};
}

}  // namespace korvane
