#include "store/crypto.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "core/config.h"
#include "logging/logging.h"
#include "store/keys.h"
#include "util/files.h"

namespace korvane {

namespace {

// Guards the reference only: tables are never changed after they are built. Held for the
// instant of a swap or of copying one entry; no file, keyring or log call runs under it.
std::shared_mutex devicesMu;
std::shared_ptr<const DeviceTable> devices;  // null until initCrypto: "absent"

void swapInTable(std::shared_ptr<const DeviceTable> table) {
  std::shared_ptr<const DeviceTable> old;
  {
    std::unique_lock lock(devicesMu);
    old = std::exchange(devices, std::move(table));
  }
  // `old` (and its keys, unless a lookup still holds them) is released here, outside the lock.
}

}  // namespace

std::string devicesFilePath() {
  return cfg.devicesFile.empty() ? std::string("devices.json") : cfg.devicesFile;
}

Status initCrypto() {
  if (auto st = loadOrCreateServerKeys(cfg.serverKeysFile); !st) {
    return fail(wrapf(st.error(), "loading server Kyber keys"));
  }
  if (serverDecapKey() == nullptr || serverKyberPub().empty()) {
    return fail(Error("server keys not initialized"));
  }

  const std::string path = devicesFilePath();
  auto table = loadDevicesFromDisk(path);
  if (!table) {
    if (is(table.error(), errNotPaired)) {
      swapInTable(std::make_shared<const DeviceTable>());
      logf("[pair] {} (no paired devices found; pairing is available)", table.error());
      return {};
    }
    logf("[fatal] device store error: {}", table.error());
    return fail(table.error());
  }
  const std::size_t n = table->size();
  swapInTable(std::make_shared<const DeviceTable>(std::move(*table)));
  logf("Loaded {} device keys from {}", n, absPath(path));
  return {};
}

bool isPaired() {
  std::shared_lock lock(devicesMu);
  return devices != nullptr && !devices->empty();
}

bool devicesRegistryReady() {
  std::shared_lock lock(devicesMu);
  return devices != nullptr;
}

std::optional<DeviceState> lookupDevice(std::string_view id) {
  std::shared_ptr<const DeviceTable> table;
  {
    std::shared_lock lock(devicesMu);
    table = devices;
  }
  // The table cannot change under us; holding it keeps its entries alive.
  if (table == nullptr) return std::nullopt;
  const auto it = table->find(id);
  if (it == table->end()) return std::nullopt;
  return it->second;
}

Status reloadDevicesFromDisk() {
  const std::string path = devicesFilePath();
  auto table = loadDevicesFromDisk(path);
  if (!table) return fail(table.error());
  const std::size_t n = table->size();
  swapInTable(std::make_shared<const DeviceTable>(std::move(*table)));
  logf("[pair] reloaded {} device keys from {}", n, absPath(path));
  return {};
}

void resetDevicesRegistryForTest() { swapInTable(nullptr); }

}  // namespace korvane
