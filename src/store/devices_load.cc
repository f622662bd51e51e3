#include "store/devices_load.h"

#include "crypto/aead.h"
#include "store/devices_keyring.h"
#include "util/encoding.h"
#include "util/quote.h"
#include "util/secret_file.h"
#include "wire/protocol.h"

namespace korvane {

const Error errNotPaired = Error::sentinel("not paired (devices file missing/empty)");
const Error errDevicesUnavailable =
    Error::sentinel("devices unavailable (cannot decrypt/access device store)");

namespace {

Error notPairedNoDevices(const std::string& path) {
  return errorw(errNotPaired, "{}: {} has no devices", errNotPaired.text(), path);
}

template <typename... Args>
Error unavailable(fmt::format_string<Args...> f, Args&&... args) {
  return errorw(errDevicesUnavailable, "{}: {}", errDevicesUnavailable.text(),
                fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace

namespace {

Result<DevicesConfigFile> openSealedList(const SealedDevicesFileV1& w, SecretBytes* keyOut) {
  auto key = getOrCreateDevicesKey();
  if (!key)
    return fail(unavailable("keyring unavailable for sealed devices file: {}", key.error()));
  // The cipher takes any 32-byte key; the keyring only ever hands out 32 bytes.
  if (key->size() != aead::kKeySize) {
    return fail(unavailable("cipher setup: chacha20poly1305: bad key length"));
  }
  auto nonce = base64StdDecode(w.nonceB64);
  if (!nonce) return fail(unavailable("decode nonce_b64: {}", nonce.error()));
  if (nonce->size() != aead::kNonceSize) {
    return fail(
        unavailable("invalid nonce length: got {} want {}", nonce->size(), aead::kNonceSize));
  }
  auto ct = base64StdDecode(w.ctB64);
  if (!ct) return fail(unavailable("decode ct_b64: {}", ct.error()));
  if (ct->size() < aead::kTagSize) {
    return fail(
        unavailable("ciphertext too short: got {} need at least {}", ct->size(), aead::kTagSize));
  }
  SecretString plain(ct->size() - aead::kTagSize, '\0');
  auto n = aead::openInto(key->view(), *nonce, *ct, asBytes(devicesFileLabel),
                          std::span(reinterpret_cast<std::uint8_t*>(plain.data()), plain.size()));
  if (!n) return fail(unavailable("decrypt sealed devices file: {}", n.error().text));
  auto file = parseDevicesConfigFile(plain);
  if (!file) return fail(unavailable("parse devices json inside sealed wrapper: {}", file.error()));
  if (keyOut != nullptr) *keyOut = std::move(*key);
  return file;
}

}  // namespace

Result<DevicesConfigFile> readDevicesList(const std::string& path, bool requireSealed,
                                          DevicesFileForm* form, SecretBytes* key) {
  // The plaintext form holds the device keys.
  auto text = readSecretFile(path);
  if (!text) {
    if (is(text.error(), errNotExist)) {
      return fail(errorw(errNotPaired, "{}: {} not found", errNotPaired.text(), path));
    }
    return fail(unavailable("reading devices file {}: {}", quote(path), text.error()));
  }

  ClassifiedDevicesFile classified = classifyDevicesFile(*text);
  if (form != nullptr) *form = classified.form;
  if (classified.form == DevicesFileForm::kSealed) return openSealedList(*classified.sealed, key);
  if (classified.form == DevicesFileForm::kUnrecognisedSealed) {
    // A sealed file we cannot read holds the only copy of the device keys: it is unavailable,
    // never "not paired", so that no pairing and no write replaces it.
    return fail(unavailable("devices file {} is not a recognised sealed wrapper: {}", quote(path),
                            classified.reason));
  }
  if (requireSealed) {
    return fail(unavailable(
        "require_sealed_device_store=true but devices file is not sealed (plaintext): {}", path));
  }
  auto file = parseDevicesConfigFile(*text);
  if (!file) return fail(unavailable("parsing devices file {}: {}", quote(path), file.error()));
  return file;
}

Result<DeviceTable> loadDevicesFromDisk(const std::string& path, bool requireSealed) {
  auto file = readDevicesList(path, requireSealed);
  if (!file) return fail(file.error());
  if (file->devices.empty()) return fail(notPairedNoDevices(path));
  return buildDevicesMap(file->devices, path);
}

Result<DeviceTable> loadDevicesFromSealedWrapper(const std::string& path,
                                                 const SealedDevicesFileV1& w) {
  auto file = openSealedList(w, nullptr);
  if (!file) return fail(file.error());
  if (file->devices.empty()) return fail(notPairedNoDevices(path));
  return buildDevicesMap(file->devices, path);
}

Result<DeviceTable> buildDevicesMap(const std::vector<DeviceConfig>& list,
                                    const std::string& path) {
  if (list.empty()) return fail(notPairedNoDevices(path));
  DeviceTable table;
  for (const DeviceConfig& d : list) {
    if (d.id.empty()) return fail(errorf("device with empty id in {}", quote(path)));
    auto decoded = hexDecode(d.keyHex);
    if (!decoded) {
      return fail(wrapf(decoded.error(), "device {}: invalid key_hex", quote(d.id)));
    }
    SecretBytes key = takeSecret(*decoded);
    if (key.size() != kDeviceKeySize) {
      return fail(errorf("device {}: key must be {} bytes, got {}", quote(d.id), kDeviceKeySize,
                         key.size()));
    }
    // Later entries with the same identifier replace earlier ones.
    table.insert_or_assign(
        d.id,
        DeviceState{d.id, std::make_shared<const SecretBytes>(std::move(key)), d.name, d.pairedAt});
  }
  return table;
}

}  // namespace korvane
