// Writing the devices file: sealed under the devices key when the keyring works, otherwise
// (unless require_sealed_device_store is set) in plaintext, always owner-only and atomic.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/devices_file_format.h"
#include "util/error.h"

namespace korvane {

// Serialises the list and writes it, sealed when the devices key can be had. Without a
// keyring: with require_sealed_device_store an error wrapping errDevicesUnavailable and
// nothing written; otherwise the "[warn] keyring unavailable (%v); falling back to plaintext
// with 0600" line and the plaintext file.
Status saveDevicesToDisk(const std::string& path, const std::vector<DeviceConfig>& list);

// Replaces `path` with `data` through path + ".tmp": the folder is created (0700) when
// missing, the file is mode 0600 even when a stale temporary file had other bits, the data
// reaches the disk before the rename and the rename before we return, and a temporary file
// that could not be written or renamed is removed. Errors: "mkdir %s: %w", "write %s: %w",
// "rename %s -> %s: %w".
Status atomicWrite0600(const std::string& path, std::string_view data);

}  // namespace korvane
