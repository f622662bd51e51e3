// The crypto state every message and pairing needs: the server key pair and the device
// registry, the in-memory view of the devices file. The registry is an immutable table
// replaced as a whole under devicesMu; a replaced table stays alive for as long as a lookup
// still holds one of its entries.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "store/devices_store_unix.h"
#include "util/error.h"

namespace korvane {

// Start-up: loads or creates the server key pair ("loading server Kyber keys: %w"), then
// fills the registry from the devices file. No file or no devices leaves an empty registry
// and logs "[pair] %v (no paired devices found; pairing is available)"; any other failure
// logs "[fatal] device store error: %v" and is returned unchanged.
Status initCrypto();

// True when the registry exists and holds at least one device.
bool isPaired();

// True once initCrypto has set up the registry (empty or not). Lets the message code tell
// "crypto not initialized" from an unknown device.
bool devicesRegistryReady();

// A copy of the device's entry (its key shared with the table), or nullopt.
std::optional<DeviceState> lookupDevice(std::string_view id);

// Reads the devices file again and swaps in the new table ("[pair] reloaded %d device keys
// from %s"). Any error, errNotPaired included, is returned and the previous table kept.
Status reloadDevicesFromDisk();

// The configured devices file, or "devices.json".
std::string devicesFilePath();

// Test seam: back to "no registry".
void resetDevicesRegistryForTest();

}  // namespace korvane
