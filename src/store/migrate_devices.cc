#include "store/migrate_devices.h"

#include <unistd.h>

#include "logging/logging.h"
#include "store/devices_keyring.h"
#include "store/devices_save.h"
#include "util/clock.h"
#include "util/files.h"
#include "util/secret_file.h"

namespace korvane {

Status runMigrateDevicesStore(const std::string& path) {
  auto text = readSecretFile(path);
  if (!text) return fail(wrapf(text.error(), "read {}", path));

  if (auto sealed = recognizeSealedDevicesFile(*text)) {
    (void)writeAll(STDOUT_FILENO,
                   fmt::format("{} already appears sealed (v={} alg={}); nothing to do.\n", path,
                               sealed->v, sealed->alg));
    return {};
  }
  if (ClassifiedDevicesFile form = classifyDevicesFile(*text);
      form.form == DevicesFileForm::kUnrecognisedSealed) {
    // Sealed in a form we cannot open: migrating it would replace the only copy of the keys.
    return fail(errorf(
        "devices file is not a sealed wrapper and not valid plaintext json: not a recognised "
        "sealed wrapper: {}",
        form.reason));
  }
  auto file = parseDevicesConfigFile(*text);
  if (!file) {
    return fail(
        wrapf(file.error(), "devices file is not a sealed wrapper and not valid plaintext json"));
  }
  if (file->devices.empty()) {
    return fail(errorf("no devices found in {}; refusing to write a sealed empty store", path));
  }
  auto key = getOrCreateDevicesKey();
  if (!key) return fail(wrapf(key.error(), "keyring unavailable; cannot seal devices store"));

  if (auto st = writeBackup0600(path, *text); !st) return fail(wrapf(st.error(), "backup"));
  if (auto st = sealAndWrite0600(path, *file, *key); !st) {
    return fail(wrapf(st.error(), "seal/write"));
  }
  logf("[info] migrated {} from plaintext -> sealed wrapper (backup created)", path);
  return {};
}

Status writeBackup0600(const std::string& path, std::string_view raw) {
  const std::string backup = fmt::format("{}.bak.{}", path, unixNow());
  const std::string dir = dirName(path);
  if (dir != ".") {
    if (auto st = mkdirAll(dir, 0700); !st) return fail(wrapf(st.error(), "mkdir {}", dir));
  }
  if (auto st = writeFile0600(backup, raw); !st) {
    // A partial backup would look like a good one later; better none at all.
    ::unlink(backup.c_str());
    return fail(wrapf(st.error(), "write backup {}", backup));
  }
  syncDir(dir);
  return {};
}

Status sealAndWrite0600(const std::string& path, const DevicesConfigFile& file,
                        const SecretBytes& key) {
  auto plain = marshalDevicesConfigFile(file);
  if (!plain) return fail(wrapf(plain.error(), "marshal plaintext"));
  auto sealed = sealDevicesPlaintext(key.view(), *plain);
  if (!sealed) return fail(sealed.error());
  auto out = marshalSealedDevicesFile(*sealed);
  if (!out) return fail(wrapf(out.error(), "marshal wrapper"));
  return atomicWrite0600(path, *out);
}

}  // namespace korvane
