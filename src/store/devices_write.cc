#include "store/devices_write.h"

#include "crypto/protocol_constants.h"
#include "store/devices_save_unix.h"
#include "store/devices_store_unix.h"
#include "util/encoding.h"

namespace korvane {

Status writeDevicesFile(const std::string& path, const std::string& deviceID,
                        std::string_view deviceKeyHex) {
  if (deviceID.empty()) return fail(errorf("writeDevicesFile: empty deviceID"));
  auto decoded = hexDecode(deviceKeyHex);
  if (!decoded) return fail(wrapf(decoded.error(), "writeDevicesFile: invalid device_key_hex"));
  SecretBytes key = takeSecret(*decoded);
  if (key.size() != kDeviceKeySize) {
    return fail(errorf("writeDevicesFile: device key must be {} bytes, got {}", kDeviceKeySize,
                       key.size()));
  }

  DeviceTable table;
  if (auto current = loadDevicesFromDisk(path)) {
    table = std::move(*current);
  } else if (!is(current.error(), errNotPaired)) {
    return fail(current.error());
  }
  table.insert_or_assign(
      deviceID, DeviceState{deviceID, std::make_shared<const SecretBytes>(std::move(key))});

  // The table is ordered by identifier, so the file lists devices in a stable order.
  std::vector<DeviceConfig> list;
  list.reserve(table.size());
  for (const auto& [id, dev] : table) {
    std::string hex = hexEncode(dev.staticKey->view());
    list.push_back(DeviceConfig{id, SecretString(hex.data(), hex.size())});
    wipeString(hex);
  }
  return saveDevicesToDisk(path, list);
}

}  // namespace korvane
