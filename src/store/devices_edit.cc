#include "store/devices_edit.h"

#include <functional>

#include "store/devices_load.h"
#include "store/devices_save.h"
#include "util/text.h"

namespace korvane {

const Error errNoSuchDevice = Error::sentinel("no paired device with that id");

namespace {

PairedDeviceInfo infoOf(const DeviceConfig& d) { return {d.id, d.name, d.pairedAt}; }

// Reads the list, lets `edit` change it, and writes it back in the form it was read in.
Status editDevicesFile(const std::string& path, bool requireSealed,
                       const std::function<Status(std::vector<DeviceConfig>&)>& edit) {
  DevicesFileForm form = DevicesFileForm::kPlaintext;
  SecretBytes key;
  auto file = readDevicesList(path, requireSealed, &form, &key);
  if (!file) return fail(file.error());
  if (auto st = edit(file->devices); !st) return st;
  auto plain = marshalDevicesConfigFile(*file);
  if (!plain) return fail(wrapf(plain.error(), "marshal devices json"));
  if (form != DevicesFileForm::kSealed) return atomicWrite0600(path, *plain);
  // Sealed under the key that just opened it: a keyring that went away in between cannot
  // turn the file into plaintext, and no other key can take its place.
  auto sealed = sealDevicesPlaintext(key.view(), *plain);
  if (!sealed) return fail(sealed.error());
  auto out = marshalSealedDevicesFile(*sealed);
  if (!out) return fail(wrapf(out.error(), "marshal sealed wrapper"));
  return atomicWrite0600(path, *out);
}

}  // namespace

Status checkDeviceName(std::string_view name) {
  if (trimSpace(name).empty()) return fail(Error("name is empty"));
  if (name.size() > kDeviceNameMaxLen) {
    return fail(errorf("name is longer than {} bytes", kDeviceNameMaxLen));
  }
  if (!isValidUtf8(name)) return fail(Error("name is not valid UTF-8"));
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    i += decodeUtf8(name, i, cp);
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) {
      return fail(Error("name contains a control character"));
    }
  }
  return {};
}

Result<std::vector<PairedDeviceInfo>> listDevicesFile(const std::string& path, bool requireSealed) {
  auto file = readDevicesList(path, requireSealed);
  if (!file) {
    if (is(file.error(), errNotPaired)) return std::vector<PairedDeviceInfo>{};
    return fail(file.error());
  }
  std::vector<PairedDeviceInfo> out;
  for (const DeviceConfig& d : file->devices) out.push_back(infoOf(d));
  return out;
}

Status renameDeviceInFile(const std::string& path, bool requireSealed, std::string_view id,
                          std::string_view name) {
  if (auto st = checkDeviceName(name); !st) return st;
  return editDevicesFile(path, requireSealed, [&](std::vector<DeviceConfig>& list) -> Status {
    bool found = false;
    for (DeviceConfig& d : list) {
      if (d.id != id) continue;
      d.name = std::string(name);
      found = true;
    }
    if (!found) return fail(errNoSuchDevice);
    return {};
  });
}

Result<PairedDeviceInfo> revokeDeviceInFile(const std::string& path, bool requireSealed,
                                            std::string_view id) {
  PairedDeviceInfo removed;
  auto st = editDevicesFile(path, requireSealed, [&](std::vector<DeviceConfig>& list) -> Status {
    bool found = false;
    std::erase_if(list, [&](const DeviceConfig& d) {
      if (d.id != id) return false;
      removed = infoOf(d);
      found = true;
      return true;
    });
    if (!found) return fail(errNoSuchDevice);
    return {};
  });
  if (!st) return fail(st.error());
  return removed;
}

}  // namespace korvane
