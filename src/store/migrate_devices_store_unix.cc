#include "store/migrate_devices_store_unix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "core/config.h"
#include "logging/logging.h"
#include "store/devices_keyring_unix.h"
#include "store/devices_save_unix.h"
#include "store/secret_file.h"
#include "util/clock.h"
#include "util/files.h"

namespace korvane {

namespace {

void writeAllTo(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void syncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

int runMigrateDevicesStoreMain() {
  if (auto st = runMigrateDevicesStore(); !st) {
    writeAllTo(STDERR_FILENO, fmt::format("{}: {}\n", migrateDevicesStoreCommand, st.error()));
    return 1;
  }
  writeAllTo(STDOUT_FILENO, fmt::format("{}: OK\n", migrateDevicesStoreCommand));
  return 0;
}

Status runMigrateDevicesStore() {
  if (auto st = loadConfig(); !st) return st;
  const std::string path = cfg.devicesFile.empty() ? "devices.json" : cfg.devicesFile;

  auto text = readSecretFile(path);
  if (!text) return fail(wrapf(text.error(), "read {}", path));

  if (auto sealed = recognizeSealedDevicesFile(*text)) {
    writeAllTo(STDOUT_FILENO,
               fmt::format("{} already appears sealed (v={} alg={}); nothing to do.\n", path,
                           sealed->v, sealed->alg));
    return {};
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
