#include "store/devices_keyring.h"

#include <fmt/format.h>

#include "crypto/random.h"
#include "logging/logging.h"
#include "store/secret_service_client.h"
#include "util/encoding.h"
#include "util/secret_json.h"

namespace korvane {

namespace {

constexpr std::string_view kContentType = "text/plain; charset=utf8";

SecretAttributes devicesKeyAttributes() {
  return {{"service", std::string(devicesKeyService)}, {"username", std::string(devicesKeyUser)}};
}

// The key held in the item's value: standard base64 of exactly 32 bytes.
Result<SecretBytes> decodeDevicesKey(const SecretBytes& value) {
  auto decoded = base64StdDecode(value.text());
  if (!decoded) return fail(errorf("keyring key invalid base64: {}", decoded.error()));
  SecretBytes key = takeSecret(*decoded);
  if (key.size() != devicesKeySize) {
    return fail(errorf("keyring key wrong length: got {} want {}", key.size(), devicesKeySize));
  }
  return key;
}

}  // namespace

Result<SecretBytes> getOrCreateDevicesKey() {
  auto client = SecretServiceClient::open();
  if (!client) return fail(client.error());
  SecretServiceClient& kr = **client;

  const std::string collection = kr.chooseCollection();
  if (auto st = kr.unlock(collection); !st) return fail(st.error());
  auto item = kr.findItem(collection, devicesKeyAttributes());
  if (!item) return fail(item.error());
  if (item->has_value()) {
    if (auto st = kr.unlock(**item); !st) return fail(st.error());
    auto value = kr.readSecret(**item);
    if (!value) return fail(value.error());
    if (!value->empty()) return decodeDevicesKey(*value);
  }

  // No item, or one without a value: make the key.
  SecretBytes key(devicesKeySize);
  if (auto r = randomBytes(key.span()); !r) {
    return fail(errorf("rand devices key: {}", r.error().text));
  }
  std::string b64 = base64StdEncode(key.view());
  SecretBytes value(asBytes(b64));
  wipeString(b64);
  const std::string label =
      fmt::format("Password for '{}' on '{}'", devicesKeyUser, devicesKeyService);
  if (auto st = kr.createItem(collection, label, devicesKeyAttributes(), value,
                              std::string(kContentType));
      !st) {
    return fail(st.error());
  }
  logf("[pair] created keyring item {}/{} on {}", devicesKeyService, devicesKeyUser, "linux");
  return key;
}

}  // namespace korvane
