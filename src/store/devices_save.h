// Writing the devices file: sealed under the devices key when the keyring works, otherwise
// (unless require_sealed_device_store is set) in plaintext, always owner-only and atomic; and
// adding or replacing one device in it, the write the pairing exchange makes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/devices_file_format.h"
#include "util/error.h"

namespace korvane {

// Serialises the list and writes it, sealed when the devices key can be had. Without a
// keyring: with `requireSealed` (require_sealed_device_store) an error wrapping
// errDevicesUnavailable and nothing written; otherwise the "[warn] keyring unavailable (%v);
// falling back to plaintext with 0600" line and the plaintext file.
Status saveDevicesToDisk(const std::string& path, const std::vector<DeviceConfig>& list,
                         bool requireSealed);

// Replaces `path` with `data` through a temporary file of a fresh random name beside it,
// created exclusively and never through a link: the folder is created (0700) when missing,
// the file is mode 0600 whatever the umask, the data reaches the disk before the rename and
// the rename before we return, and a temporary file that could not be written or renamed is
// removed. Errors: "mkdir %s: %w", "write %s: %w",
// "rename %s -> %s: %w".
Status atomicWrite0600(const std::string& path, std::string_view data);

// What pairing stores with a device besides its key.
struct PairedDeviceMeta {
  std::string name;           // empty: keep the name the device has (if any)
  std::int64_t pairedAt = 0;  // Unix seconds; 0: none
};

// Reads the current table (a missing file or an empty list starts an empty one; any other
// read error is returned and nothing is written), puts the device in, replacing one with the
// same identifier, and writes the file again, re-sealed with a new nonce. Devices are written
// sorted by identifier, keys as 64 lower-case hex digits; the other devices keep their name
// and pairing time, and this one gets `meta`'s.
// Errors of its own: "writeDevicesFile: empty deviceID", "writeDevicesFile: invalid
// device_key_hex: %w", "writeDevicesFile: device key must be %d bytes, got %d".
// A read-modify-write: callers never run two at once. A file that exists but cannot be read
// (errDevicesUnavailable, an unrecognised sealed wrapper among them) is never written over.
Status writeDevicesFile(const std::string& path, const std::string& deviceID,
                        std::string_view deviceKeyHex, bool requireSealed,
                        const PairedDeviceMeta& meta = {});

}  // namespace korvane
