// Reading the devices file, in either form, into a device table.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/devices_file_format.h"
#include "util/bytes.h"
#include "util/dontdump.h"
#include "util/error.h"

namespace korvane {

// No usable list of devices yet (no file, an empty list): pairing is the remedy.
extern const Error errNotPaired;
// A devices file exists but cannot be read, opened or accepted.
extern const Error errDevicesUnavailable;

// One paired device. The key is shared: a table that has been replaced stays readable for
// whoever still holds one of its entries, and its bytes never change once built.
struct DeviceState {
  std::string id;
  std::shared_ptr<const DontDumpBytes> staticKey;  // 32 bytes, in pages no core dump holds
  std::string name;                                // as the file has it; empty: none
  std::int64_t pairedAt = 0;                       // Unix seconds; 0: not known
};

// Device identifier -> device; identifiers compare as exact bytes.
using DeviceTable = std::map<std::string, DeviceState, std::less<>>;

// Reads the file at `path` (as configured). Errors wrap errNotPaired (no file, no devices) or
// errDevicesUnavailable (unreadable, unparsable, cannot be opened, not sealed while
// `requireSealed` (require_sealed_device_store) is set, carrying sealed-wrapper members
// without passing the recognition rule: "devices file %q is not a recognised sealed
// wrapper: %s", not JSON: "devices file %q is not valid JSON (%v): mend it by hand", or
// members without the "devices" list: "devices file %q has no \"devices\" member ..."), or
// are plain errors for a bad entry.
Result<DeviceTable> loadDevicesFromDisk(const std::string& path, bool requireSealed);

// The list the file holds, in file order and not validated, read as loadDevicesFromDisk
// reads it (same errors, apart from an empty list, which is returned as it is). `form` is
// set to the form the file has; with a sealed file, `key` (when given) receives the devices
// key that opened it, so that a writer can seal it again under the same key.
Result<DevicesConfigFile> readDevicesList(const std::string& path, bool requireSealed,
                                          DevicesFileForm* form = nullptr,
                                          SecretBytes* key = nullptr);

// Opens a recognised sealed file with the devices key from the keyring.
Result<DeviceTable> loadDevicesFromSealedWrapper(const std::string& path,
                                                 const SealedDevicesFileV1& w);

// Validates the entries in file order. Errors: "device with empty id in %q",
// "device %q: invalid key_hex: %w", "device %q: key must be %d bytes, got %d",
// "device %q appears twice in %q: ...".
Result<DeviceTable> buildDevicesMap(const std::vector<DeviceConfig>& list, const std::string& path);

}  // namespace korvane
