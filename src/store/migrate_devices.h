// The migrate-devices-store command's work: seals a plaintext devices file under the devices
// key, keeping a backup of the plaintext. It runs before the daemon's start sequence (the
// entry point reads the configuration and ends the process afterwards), so its log lines go
// to standard error with the second-resolution header.
#pragma once

#include <string>
#include <string_view>

#include "store/devices_file_format.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvane {

// The migration of the devices file at `path` (as configured). A file that is sealed already
// is left alone (a note on standard output). Errors: "read %s: %w", "devices file is not a sealed
// wrapper and not valid plaintext json: %w", "no devices found in %s; refusing to write a
// sealed empty store", "keyring unavailable; cannot seal devices store: %w", "backup: %w",
// "seal/write: %w". Nothing is written before the keyring has handed out the key.
Status runMigrateDevicesStore(const std::string& path);

// Writes the raw bytes to "<path>.bak.<unix seconds>" with mode 0600 (also over an existing
// file with other bits), flushed. Errors: "mkdir %s: %w", "write backup %s: %w".
Status writeBackup0600(const std::string& path, std::string_view raw);

// Serialises the parsed list (entries and texts as they are, unknown keys dropped), seals it
// and writes it with atomicWrite0600. Errors: "marshal plaintext: %w", "rand nonce: %w",
// "marshal wrapper: %w", and the atomic write's.
Status sealAndWrite0600(const std::string& path, const DevicesConfigFile& file,
                        const SecretBytes& key);

}  // namespace korvane
