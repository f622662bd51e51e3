#include "store/devices_save.h"

#include "logging/logging.h"
#include "store/devices_keyring.h"
#include "store/devices_load.h"
#include "util/encoding.h"
#include "util/files.h"
#include "wire/protocol.h"

namespace korvane {

Status saveDevicesToDisk(const std::string& path, const std::vector<DeviceConfig>& list,
                         bool requireSealed) {
  auto plain = marshalDevicesConfigFile(DevicesConfigFile{list});
  if (!plain) return fail(wrapf(plain.error(), "marshal devices json"));

  auto key = getOrCreateDevicesKey();
  if (!key) {
    if (requireSealed) {
      return fail(errorw(errDevicesUnavailable,
                         "{}: require_sealed_device_store=true but keyring is unavailable: {}",
                         errDevicesUnavailable.text(), key.error()));
    }
    logf("[warn] keyring unavailable ({}); falling back to plaintext with 0600", key.error());
    return atomicWrite0600(path, *plain);
  }

  auto sealed = sealDevicesPlaintext(key->view(), *plain);
  if (!sealed) return fail(sealed.error());
  auto out = marshalSealedDevicesFile(*sealed);
  if (!out) return fail(wrapf(out.error(), "marshal sealed wrapper"));
  return atomicWrite0600(path, *out);
}

Status atomicWrite0600(const std::string& path, std::string_view data) {
  return atomicWriteFile0600(path, data, /*createDir=*/true);
}

Status writeDevicesFile(const std::string& path, const std::string& deviceID,
                        std::string_view deviceKeyHex, bool requireSealed,
                        const PairedDeviceMeta& meta) {
  if (deviceID.empty()) return fail(errorf("writeDevicesFile: empty deviceID"));
  auto decoded = hexDecode(deviceKeyHex);
  if (!decoded) return fail(wrapf(decoded.error(), "writeDevicesFile: invalid device_key_hex"));
  SecretBytes key = takeSecret(*decoded);
  if (key.size() != kDeviceKeySize) {
    return fail(errorf("writeDevicesFile: device key must be {} bytes, got {}", kDeviceKeySize,
                       key.size()));
  }

  DeviceTable table;
  if (auto current = loadDevicesFromDisk(path, requireSealed)) {
    table = std::move(*current);
  } else if (!is(current.error(), errNotPaired)) {
    return fail(current.error());
  }
  std::string name = meta.name;
  if (name.empty()) {
    const auto old = table.find(deviceID);
    if (old != table.end()) name = old->second.name;
  }
  auto kept = DontDumpBytes::copyOf(key.view());
  if (!kept) return fail(wrapf(kept.error(), "writeDevicesFile: keeping the key"));
  table.insert_or_assign(
      deviceID, DeviceState{deviceID, std::make_shared<const DontDumpBytes>(std::move(*kept)),
                            std::move(name), meta.pairedAt});

  // The table is ordered by identifier, so the file lists devices in a stable order.
  std::vector<DeviceConfig> list;
  list.reserve(table.size());
  for (const auto& [id, dev] : table) {
    std::string hex = hexEncode(dev.staticKey->view());
    list.push_back(DeviceConfig{id, SecretString(hex.data(), hex.size()), dev.name, dev.pairedAt});
    wipeString(hex);
  }
  return saveDevicesToDisk(path, list, requireSealed);
}

}  // namespace korvane
