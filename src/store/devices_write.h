// Adding or replacing one device in the devices file: the write the pairing exchange makes.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace korvane {

// Reads the current table (a missing file or an empty list starts an empty one; any other
// read error is returned and nothing is written), puts the device in, replacing one with the
// same identifier, and writes the file again, re-sealed with a new nonce. Devices are written
// sorted by identifier, keys as 64 lower-case hex digits.
// Errors of its own: "writeDevicesFile: empty deviceID", "writeDevicesFile: invalid
// device_key_hex: %w", "writeDevicesFile: device key must be %d bytes, got %d".
// A read-modify-write under one fixed temporary name: callers never run two at once.
Status writeDevicesFile(const std::string& path, const std::string& deviceID,
                        std::string_view deviceKeyHex);

}  // namespace korvane
