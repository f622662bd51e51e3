#include "store/devices_save_unix.h"

#include "core/config.h"
#include "logging/logging.h"
#include "store/devices_keyring_unix.h"
#include "store/devices_store_unix.h"
#include "util/files.h"

namespace korvane {

Status saveDevicesToDisk(const std::string& path, const std::vector<DeviceConfig>& list) {
  auto plain = marshalDevicesConfigFile(DevicesConfigFile{list});
  if (!plain) return fail(wrapf(plain.error(), "marshal devices json"));

  auto key = getOrCreateDevicesKey();
  if (!key) {
    if (cfg.requireSealedDeviceStore) {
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

}  // namespace korvane
