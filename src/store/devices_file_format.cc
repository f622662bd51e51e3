#include "store/devices_file_format.h"

#include <exception>

#include "crypto/aead.h"
#include "crypto/protocol_constants.h"
#include "crypto/random.h"
#include "util/encoding.h"

namespace korvane {

namespace {

Status parseDeviceEntry(const SecretJson& v, deviceConfig& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return fail(errorf("json: cannot unmarshal {} into field \"devices\" of type deviceConfig",
                       secretJsonTypeWord(v)));
  }
  if (auto st = secretJsonGetString(v, "id", out.ID); !st) return st;
  return secretJsonGetString(v, "key_hex", out.KeyHex);
}

}  // namespace

Result<devicesConfigFile> parseDevicesConfigFile(std::string_view text) {
  auto root = parseSecretJson(text);
  if (!root) return fail(root.error());
  if (auto st = secretJsonRequireRecord(*root); !st) return fail(st.error());
  devicesConfigFile f;
  const SecretJson* list = secretJsonFind(*root, "devices");
  if (list == nullptr || list->is_null()) return f;
  if (!list->is_array()) {
    return fail(errorf("json: cannot unmarshal {} into field \"devices\" of type []deviceConfig",
                       secretJsonTypeWord(*list)));
  }
  f.Devices.reserve(list->size());
  for (const SecretJson& entry : *list) {
    deviceConfig d;
    if (auto st = parseDeviceEntry(entry, d); !st) return fail(st.error());
    f.Devices.push_back(std::move(d));
  }
  return f;
}

Result<sealedDevicesFileV1> parseSealedDevicesFile(std::string_view text) {
  auto root = parseSecretJson(text);
  if (!root) return fail(root.error());
  if (auto st = secretJsonRequireRecord(*root); !st) return fail(st.error());
  sealedDevicesFileV1 w;
  if (auto st = secretJsonGetInt64(*root, "v", w.V); !st) return fail(st.error());
  if (auto st = secretJsonGetString(*root, "alg", w.Alg); !st) return fail(st.error());
  if (auto st = secretJsonGetString(*root, "nonce_b64", w.NonceB64); !st) return fail(st.error());
  if (auto st = secretJsonGetString(*root, "ct_b64", w.CtB64); !st) return fail(st.error());
  return w;
}

std::optional<sealedDevicesFileV1> recognizeSealedDevicesFile(std::string_view text) {
  auto w = parseSealedDevicesFile(text);
  if (!w) return std::nullopt;
  if (w->V != sealedDevicesVersion || w->Alg != sealedDevicesAlg || w->NonceB64.empty() ||
      w->CtB64.empty()) {
    return std::nullopt;
  }
  return std::move(*w);
}

Result<SecretString> marshalDevicesConfigFile(const devicesConfigFile& f) {
  try {
    SecretJson list = SecretJson::array();
    for (const deviceConfig& d : f.Devices) {
      SecretJson entry = SecretJson::object();
      entry["id"] = SecretString(d.ID.data(), d.ID.size());
      entry["key_hex"] = d.KeyHex;
      list.push_back(std::move(entry));
    }
    SecretJson root = SecretJson::object();
    root["devices"] = std::move(list);
    return secretJsonIndented(root);
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
}

Result<std::string> marshalSealedDevicesFile(const sealedDevicesFileV1& w) {
  try {
    SecretJson root = SecretJson::object();
    root["v"] = w.V;
    root["alg"] = SecretString(w.Alg.data(), w.Alg.size());
    root["nonce_b64"] = SecretString(w.NonceB64.data(), w.NonceB64.size());
    root["ct_b64"] = SecretString(w.CtB64.data(), w.CtB64.size());
    auto text = secretJsonIndented(root);
    if (!text) return fail(text.error());
    return std::string(text->data(), text->size());
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
}

Result<sealedDevicesFileV1> sealDevicesPlaintext(ByteView key, std::string_view plaintext) {
  // Checked here so that a wrong key is reported as the cipher set-up it is, not as a failed
  // seal; it cannot happen with a key from the keyring, which is always 32 bytes.
  if (key.size() != aead::kKeySize) {
    return fail(errorf("cipher setup: chacha20poly1305: bad key length"));
  }
  Bytes nonce(aead::kNonceSize);
  if (auto r = randomBytes(nonce); !r) {
    return fail(errorf("rand nonce: {}", r.error().text));
  }
  auto ct = aead::seal(key, nonce, asBytes(plaintext), asBytes(devicesFileLabel));
  if (!ct) return fail(errorf("cipher setup: {}", ct.error().text));
  sealedDevicesFileV1 w;
  w.V = sealedDevicesVersion;
  w.Alg = std::string(sealedDevicesAlg);
  w.NonceB64 = base64StdEncode(nonce);
  w.CtB64 = base64StdEncode(*ct);
  return w;
}

}  // namespace korvane
