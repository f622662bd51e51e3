// The devices key: 32 random bytes that seal the devices file, kept as one item in the
// desktop keyring and never on disk. Nothing is cached: every call asks the keyring again.
#pragma once

#include <string_view>

#include "util/bytes.h"
#include "util/error.h"

namespace korvane {

inline constexpr std::string_view devicesKeyService = "korvane";
inline constexpr std::string_view devicesKeyUser = "devices-key";
inline constexpr std::size_t devicesKeySize = 32;

// Finds the keyring item and returns its key, or creates a random key and stores it when the
// item is missing (or holds an empty value), logging
// "[pair] created keyring item korvane/devices-key on linux".
// Any other failure (no bus, no keyring, an unlock refused, an unreadable value, a value that
// is not base64 of 32 bytes) is an error and leaves the item untouched: a value that cannot be
// read may be the only key to an existing sealed devices file.
Result<SecretBytes> getOrCreateDevicesKey();

}  // namespace korvane
