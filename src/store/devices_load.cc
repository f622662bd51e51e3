#include "store/devices_load.h"

#include "crypto/aead.h"
#include "store/devices_keyring.h"
#include "util/encoding.h"
#include "util/nearest_word.h"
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

// A file of members that are not the list, without the list, is a devices file written or
// mended by hand with its list under another name: not "no devices", which would open
// pairing, whose write would drop whatever stands under that name.
Status requireDevicesMember(const DevicesConfigFile& f, const std::string& path) {
  if (f.hasDevicesMember || f.otherMembers.empty()) return {};
  static constexpr std::string_view kList[] = {"devices"};
  for (const SecretString& name : f.otherMembers) {
    // A member name near "devices" is short, so it can be shown: it is no key.
    if (!nearestWord(name, kList).empty()) {
      return fail(errorw(errDevicesUnavailable,
                         "devices file {} has no \"devices\" member but {}: mend the file by hand "
                         "(the list of paired devices stands under \"devices\")",
                         quote(path), quote(name)));
    }
  }
  const std::size_t n = f.otherMembers.size();
  return fail(errorw(errDevicesUnavailable,
                     "devices file {} has no \"devices\" member, only {} other member{}: it holds "
                     "no list of paired devices; mend it by hand or move it away",
                     quote(path), n, n == 1 ? "" : "s"));
}

// A plaintext file that is not JSON at all: said as such, with where the parser stopped,
// rather than under the words of a device store that cannot be decrypted.
Error devicesSyntaxError(const std::string& path, const Error& parse) {
  return errorw(errDevicesUnavailable, "devices file {} is not valid JSON ({}): mend it by hand",
                quote(path), parse);
}

}  // namespace

namespace {

Result<DevicesConfigFile> openSealedList(const std::string& path, const SealedDevicesFileV1& w,
                                         SecretBytes* keyOut) {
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
  if (auto st = requireDevicesMember(*file, path); !st) return fail(st.error());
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
  if (classified.form == DevicesFileForm::kSealed) {
    return openSealedList(path, *classified.sealed, key);
  }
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
  if (!file && is(file.error(), errJsonSyntax)) return fail(devicesSyntaxError(path, file.error()));
  if (!file) return fail(unavailable("parsing devices file {}: {}", quote(path), file.error()));
  if (auto st = requireDevicesMember(*file, path); !st) return fail(st.error());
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
  auto file = openSealedList(path, w, nullptr);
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
    // Of two entries with one identifier only one could be used, and no write of ours makes
    // them: which key the phone holds is for the person who edited the file to say.
    auto kept = DontDumpBytes::copyOf(key.view());
    if (!kept) return fail(wrapf(kept.error(), "device {}: keeping its key", quote(d.id)));
    auto shared = std::make_shared<const DontDumpBytes>(std::move(*kept));
    if (!table.try_emplace(d.id, DeviceState{d.id, std::move(shared), d.name, d.pairedAt}).second) {
      return fail(
          errorf("device {} appears twice in {}: mend the file by hand (keep the entry of "
                 "the key the phone holds)",
                 quote(d.id), quote(path)));
    }
  }
  return table;
}

}  // namespace korvane
