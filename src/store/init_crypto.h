// The store's start-up step: the server key pair, then the device registry.
#pragma once

#include <string>

#include "store/device_registry.h"
#include "store/server_keys.h"
#include "util/error.h"

namespace korvane {

// The configuration's store keys, as the daemon's entry point hands them over.
struct StoreSettings {
  std::string devicesFile;                // devices_file
  std::string serverKeysFile;             // server_keys_file; empty: "server_keys.json"
  bool requireSealedDeviceStore = false;  // require_sealed_device_store
  bool rotateKyberKeys = false;           // rotate_kyber_keys
};

// Loads or creates the server key pair ("loading server Kyber keys: %w"), then fills
// `registry` (made for the same settings) from the devices file; see DeviceRegistry::load.
// On failure nothing is returned and the registry stays absent.
Result<ServerKeys> initCrypto(const StoreSettings& settings, DeviceRegistry& registry);

}  // namespace korvane
