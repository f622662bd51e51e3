#include "store/device_registry.h"

#include <mutex>

#include "logging/logging.h"
#include "util/files.h"

namespace korvane {

DeviceRegistry::DeviceRegistry(std::string devicesFile, bool requireSealed)
    : path_(std::move(devicesFile)), requireSealed_(requireSealed) {}

void DeviceRegistry::swapInTable(std::shared_ptr<const DeviceTable> table) {
  std::shared_ptr<const DeviceTable> old;
  {
    std::unique_lock lock(devicesMu_);
    old = std::exchange(devices_, std::move(table));
  }
  // `old` (and its keys, unless a lookup still holds them) is released here, outside the lock.
}

Status DeviceRegistry::load() {
  auto table = loadDevicesFromDisk(path_, requireSealed_);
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
  logf("Loaded {} device keys from {}", n, absPath(path_));
  return {};
}

bool DeviceRegistry::isPaired() const {
  std::shared_lock lock(devicesMu_);
  return devices_ != nullptr && !devices_->empty();
}

bool DeviceRegistry::ready() const {
  std::shared_lock lock(devicesMu_);
  return devices_ != nullptr;
}

std::optional<DeviceState> DeviceRegistry::lookupDevice(std::string_view id) const {
  std::shared_ptr<const DeviceTable> table;
  {
    std::shared_lock lock(devicesMu_);
    table = devices_;
  }
  // The table cannot change under us; holding it keeps its entries alive.
  if (table == nullptr) return std::nullopt;
  const auto it = table->find(id);
  if (it == table->end()) return std::nullopt;
  return it->second;
}

Status DeviceRegistry::reloadDevicesFromDisk() {
  auto table = loadDevicesFromDisk(path_, requireSealed_);
  if (!table) return fail(table.error());
  const std::size_t n = table->size();
  swapInTable(std::make_shared<const DeviceTable>(std::move(*table)));
  logf("[pair] reloaded {} device keys from {}", n, absPath(path_));
  return {};
}

Status DeviceRegistry::reloadAfterEdit() {
  auto table = loadDevicesFromDisk(path_, requireSealed_);
  if (!table && !is(table.error(), errNotPaired)) return fail(table.error());
  const std::size_t n = table ? table->size() : 0;
  swapInTable(std::make_shared<const DeviceTable>(table ? std::move(*table) : DeviceTable{}));
  logf("[control] reloaded {} device keys from {}", n, absPath(path_));
  return {};
}

std::vector<PairedDeviceInfo> DeviceRegistry::describe() const {
  std::shared_ptr<const DeviceTable> table;
  {
    std::shared_lock lock(devicesMu_);
    table = devices_;
  }
  std::vector<PairedDeviceInfo> out;
  if (table == nullptr) return out;
  for (const auto& [id, d] : *table) out.push_back(PairedDeviceInfo{id, d.name, d.pairedAt});
  return out;
}

}  // namespace korvane
