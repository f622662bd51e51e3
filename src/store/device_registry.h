// The device registry: the in-memory view of the devices file that every message and pairing
// looks devices up in. It is an immutable table replaced as a whole under devicesMu; a
// replaced table stays alive for as long as a lookup still holds one of its entries. The
// daemon object owns the one registry; it is absent ("not ready") until start-up fills it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "store/devices_edit.h"
#include "store/devices_load.h"
#include "util/error.h"

namespace korvane {

class DeviceRegistry {
 public:
  // `devicesFile` is the configured path (the configuration's defaults already applied);
  // `requireSealed` is require_sealed_device_store, applied to every read of the file.
  DeviceRegistry(std::string devicesFile, bool requireSealed);
  DeviceRegistry(const DeviceRegistry&) = delete;
  DeviceRegistry& operator=(const DeviceRegistry&) = delete;

  // Start-up: fills the registry from the devices file. No file or no devices leaves an
  // empty registry and logs "[pair] %v (no paired devices found; pairing is available)"; any
  // other failure logs "[fatal] device store error: %v" and is returned unchanged (the
  // registry stays absent). Success logs "Loaded %d device keys from <absolute path>".
  Status load();

  // True when the registry exists and holds at least one device.
  bool isPaired() const;

  // True once load() has set up the registry (empty or not). Lets the message code tell
  // "crypto not initialized" from an unknown device.
  bool ready() const;

  // A copy of the device's entry (its key shared with the table), or nullopt.
  std::optional<DeviceState> lookupDevice(std::string_view id) const;

  // Reads the devices file again and swaps in the new table ("[pair] reloaded %d device keys
  // from %s"). Any error, errNotPaired included, is returned and the previous table kept.
  Status reloadDevicesFromDisk();

  // The same after the desktop edited the file (a rename, a revocation): a file left
  // without devices empties the registry instead of keeping the devices it had.
  Status reloadAfterEdit();

  // The devices as the desktop lists them (no keys), ordered by identifier; empty while the
  // registry is absent.
  std::vector<PairedDeviceInfo> describe() const;

  // The devices file this registry reads, and whether it must be sealed: what a writer of
  // the file (the pairing exchange) uses too.
  const std::string& devicesFile() const { return path_; }
  bool requireSealed() const { return requireSealed_; }

 private:
  void swapInTable(std::shared_ptr<const DeviceTable> table);

  const std::string path_;
  const bool requireSealed_;
  // Guards the reference only: tables are never changed after they are built. Held for the
  // instant of a swap or of copying one entry; no file, keyring or log call runs under it.
  mutable std::shared_mutex devicesMu_;
  std::shared_ptr<const DeviceTable> devices_;  // null until load(): "absent"
};

}  // namespace korvane
