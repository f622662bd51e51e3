// Renaming and revoking a paired device in the devices file, by the person at the desktop:
// the file is rewritten in the form it has (a sealed file is sealed again under the key that
// opened it, never written in plaintext; a plaintext file stays plaintext), atomically and
// owner-only. The running daemon makes these edits for its control socket; with the daemon
// stopped the `korvane` command makes them itself, holding the folder lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace korvane {

// No device with that identifier is in the file.
extern const Error errNoSuchDevice;  // "no paired device with that id"

// Longest name a device may be given, in bytes.
inline constexpr std::size_t kDeviceNameMaxLen = 64;

// One paired device as the desktop lists it: nothing secret.
struct PairedDeviceInfo {
  std::string id;
  std::string name;           // empty: none stored
  std::int64_t pairedAt = 0;  // Unix seconds; 0: not known
};

// Checks a name given at the desktop: 1 to 64 bytes of valid UTF-8 without control
// characters, not only blanks (it is shown in notifications and on terminals).
// Errors: "name is empty", "name is longer than 64 bytes", "name is not valid UTF-8",
// "name contains a control character".
Status checkDeviceName(std::string_view name);

// The devices the file lists, in file order (an empty list for a missing file or one
// without devices). Errors: those of readDevicesList, errNotPaired excepted.
Result<std::vector<PairedDeviceInfo>> listDevicesFile(const std::string& path, bool requireSealed);

// Gives every entry of `id` the name. Errors: checkDeviceName's, errNoSuchDevice, those of
// reading (nothing is written then) and of the atomic write.
Status renameDeviceInFile(const std::string& path, bool requireSealed, std::string_view id,
                          std::string_view name);

// Removes every entry of `id` and returns the one removed (the last, as the table keeps it).
// Removing the last device leaves a file with an empty list. Errors as renameDeviceInFile's.
Result<PairedDeviceInfo> revokeDeviceInFile(const std::string& path, bool requireSealed,
                                            std::string_view id);

}  // namespace korvane
