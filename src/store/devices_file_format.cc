#include "store/devices_file_format.h"

#include <exception>

#include "crypto/aead.h"
#include "crypto/random.h"
#include "util/encoding.h"
#include "util/quote.h"
#include "util/text.h"
#include "wire/protocol.h"

namespace korvane {

namespace {

Status parseDeviceEntry(const SecretJson& v, DeviceConfig& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return fail(errorf("json: cannot unmarshal {} into field \"devices\" of type deviceConfig",
                       secretJsonTypeWord(v)));
  }
  if (auto st = secretJsonGetString(v, "id", out.id); !st) return st;
  if (auto st = secretJsonGetString(v, "key_hex", out.keyHex); !st) return st;
  if (auto st = secretJsonGetString(v, "name", out.name); !st) return st;
  return secretJsonGetInt64(v, "paired_at", out.pairedAt);
}

}  // namespace

Result<DevicesConfigFile> parseDevicesConfigFile(std::string_view text) {
  auto root = parseSecretJson(text);
  if (!root) return fail(root.error());
  if (auto st = secretJsonRequireRecord(*root); !st) return fail(st.error());
  DevicesConfigFile f;
  if (root->is_object()) {
    for (const auto& [name, value] : root->items()) {
      if (equalFold(name, "devices")) {
        f.hasDevicesMember = true;
      } else {
        f.otherMembers.emplace_back(name);
      }
    }
  }
  const SecretJson* list = secretJsonFind(*root, "devices");
  if (list == nullptr || list->is_null()) return f;
  if (!list->is_array()) {
    return fail(errorf("json: cannot unmarshal {} into field \"devices\" of type []deviceConfig",
                       secretJsonTypeWord(*list)));
  }
  f.devices.reserve(list->size());
  for (const SecretJson& entry : *list) {
    DeviceConfig d;
    if (auto st = parseDeviceEntry(entry, d); !st) return fail(st.error());
    f.devices.push_back(std::move(d));
  }
  return f;
}

Result<SealedDevicesFileV1> parseSealedDevicesFile(std::string_view text) {
  auto root = parseSecretJson(text);
  if (!root) return fail(root.error());
  if (auto st = secretJsonRequireRecord(*root); !st) return fail(st.error());
  SealedDevicesFileV1 w;
  if (auto st = secretJsonGetInt64(*root, "v", w.v); !st) return fail(st.error());
  if (auto st = secretJsonGetString(*root, "alg", w.alg); !st) return fail(st.error());
  if (auto st = secretJsonGetString(*root, "nonce_b64", w.nonceB64); !st) return fail(st.error());
  if (auto st = secretJsonGetString(*root, "ct_b64", w.ctB64); !st) return fail(st.error());
  return w;
}

std::optional<SealedDevicesFileV1> recognizeSealedDevicesFile(std::string_view text) {
  auto w = parseSealedDevicesFile(text);
  if (!w) return std::nullopt;
  if (w->v != sealedDevicesVersion || w->alg != sealedDevicesAlg || w->nonceB64.empty() ||
      w->ctB64.empty()) {
    return std::nullopt;
  }
  return std::move(*w);
}

ClassifiedDevicesFile classifyDevicesFile(std::string_view text) {
  ClassifiedDevicesFile out;
  if (auto sealed = recognizeSealedDevicesFile(text)) {
    out.form = DevicesFileForm::kSealed;
    out.sealed = std::move(*sealed);
    return out;
  }
  auto root = parseSecretJson(text);
  if (!root || !root->is_object()) return out;  // the plaintext parser reports what is wrong
  bool carriesSealedMember = false;
  for (std::string_view key : {"v", "alg", "nonce_b64", "ct_b64"}) {
    if (secretJsonFind(*root, key) != nullptr) carriesSealedMember = true;
  }
  if (!carriesSealedMember) return out;

  out.form = DevicesFileForm::kUnrecognisedSealed;
  auto w = parseSealedDevicesFile(text);
  if (!w) {
    out.reason = w.error().text();
  } else if (w->v != sealedDevicesVersion) {
    out.reason = fmt::format("v is {}, want {}", w->v, sealedDevicesVersion);
  } else if (w->alg != sealedDevicesAlg) {
    out.reason = fmt::format("alg is {}, want {}", quote(w->alg), quote(sealedDevicesAlg));
  } else if (w->nonceB64.empty()) {
    out.reason = "nonce_b64 is missing or empty";
  } else {
    out.reason = "ct_b64 is missing or empty";
  }
  return out;
}

Result<SecretString> marshalDevicesConfigFile(const DevicesConfigFile& f) {
  try {
    SecretJson list = SecretJson::array();
    for (const DeviceConfig& d : f.devices) {
      SecretJson entry = SecretJson::object();
      entry["id"] = SecretString(d.id.data(), d.id.size());
      entry["key_hex"] = d.keyHex;
      if (!d.name.empty()) entry["name"] = SecretString(d.name.data(), d.name.size());
      if (d.pairedAt != 0) entry["paired_at"] = d.pairedAt;
      list.push_back(std::move(entry));
    }
    SecretJson root = SecretJson::object();
    root["devices"] = std::move(list);
    return secretJsonIndented(root);
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
}

Result<std::string> marshalSealedDevicesFile(const SealedDevicesFileV1& w) {
  try {
    SecretJson root = SecretJson::object();
    root["v"] = w.v;
    root["alg"] = SecretString(w.alg.data(), w.alg.size());
    root["nonce_b64"] = SecretString(w.nonceB64.data(), w.nonceB64.size());
    root["ct_b64"] = SecretString(w.ctB64.data(), w.ctB64.size());
    auto text = secretJsonIndented(root);
    if (!text) return fail(text.error());
    return std::string(text->data(), text->size());
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
}

Result<SealedDevicesFileV1> sealDevicesPlaintext(ByteView key, std::string_view plaintext) {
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
  SealedDevicesFileV1 w;
  w.v = sealedDevicesVersion;
  w.alg = std::string(sealedDevicesAlg);
  w.nonceB64 = base64StdEncode(nonce);
  w.ctB64 = base64StdEncode(*ct);
  return w;
}

}  // namespace korvane
