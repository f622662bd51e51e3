// The /pair exchange in-process, against the real store in a temporary folder, for the one
// case the daemon binary cannot reach: re-pairing a device the registry already knows. A
// started daemon issues a token only while nothing is paired, so here the registry is
// filled first and the token issued afterwards.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>

#include "listener/listener.h"
#include "harness/keyring_session.h"
#include "harness/log_capture.h"
#include "harness/temp_dir.h"
#include "pairing/pair_exchange.h"
#include "pairing/pair_token.h"
#include "phone/pair_client.h"
#include "store/init_crypto.h"
#include "util/encoding.h"
#include "util/json.h"
#include "wire/pairing.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

std::string hexOf(std::uint8_t fill) { return hexEncode(Bytes(32, fill)); }

std::map<std::string, std::string> storedDevices(const std::string& text) {
  std::map<std::string, std::string> out;
  auto j = parseJson(text);
  if (!j || !j->is_object()) return out;
  const Json* list = jsonFind(*j, "devices");
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& d : *list) {
    std::string id, key;
    (void)jsonGetString(d, "id", id);
    (void)jsonGetString(d, "key_hex", key);
    out[id] = key;
  }
  return out;
}

class PairingRepair : public ::testing::Test {
 protected:
  // The start-up step for this test's folder: the server key pair and a filled registry.
  Status initCrypto() {
    devices_ = std::make_unique<DeviceRegistry>(store_.devicesFile, false);
    auto keys = korvane::initCrypto(store_, *devices_);
    if (!keys) return fail(keys.error());
    keys_.emplace(std::move(*keys));
    return {};
  }
  std::optional<DeviceState> lookupDevice(std::string_view id) {
    return devices_->lookupDevice(id);
  }

  // Serves one connection of the /pair route on a loopback port, as the listener would.
  Result<phone::Credentials> pairOnce(const std::string& id, std::uint8_t keyFill) {
    PairToken token;
    PairHelloLimiter limiter(30);
    PairContext ctx{pair_, &*keys_, *devices_, token, limiter};
    const PairTokenGrant grant = token.startOrRefresh(600s);
    auto ln = listenTcp("127.0.0.1:0");
    if (!ln) return fail(ln.error());
    const RouteTable routes{
        {"/pair", Route{[&ctx](PreReadConn& c) { return handlePairConn(ctx, c); }, "[pair]"}}};
    std::thread server([&] {
      if (auto c = (*ln)->accept()) routeConn(std::move(*c), routes);
    });
    phone::PairUri uri;
    auto hp = splitHostPort((*ln)->addr());
    uri.host = hp->first;
    uri.port = std::stoi(hp->second);
    uri.token = grant.text;
    uri.fp = fp16Hex(keys_->kyberPub);
    uri.exp = grant.expiry.unixSeconds();
    phone::PairOptions o;
    o.deviceId = id;
    o.deviceKey = SecretBytes(Bytes(32, keyFill));
    auto creds = phone::pairWithDaemon(uri, o);
    server.join();
    return creds;
  }

  testing::TempDir dir_;
  testing::KeyringUnavailable noKeyring_;  // the devices file is written in plaintext
  const StoreSettings store_{.devicesFile = dir_.file("devices.json"),
                             .serverKeysFile = dir_.file("server_keys.json")};
  PairSettings pair_{.pairHelloMaxPerMin = 30};
  std::unique_ptr<DeviceRegistry> devices_;
  std::optional<ServerKeys> keys_;
};

TEST_F(PairingRepair, RotationDecidesWhoseKeyIsStored) {
  struct Case {
    const char* name;
    bool rotate;
    std::string id;
    bool storesSentKey;  // else a fresh key only the daemon knows
  };
  const Case cases[] = {
      {"known id, rotation off: the phone's new key replaces the old", false, "phone-1", true},
      {"known id, rotation on: a fresh key the phone is not told", true, "phone-1", false},
      {"new id, rotation on: the phone's key", true, "phone-3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pair_.rotateDevicePskOnRepair = c.rotate;
    dir_.write("devices.json", R"({"devices":[{"id":"phone-1","key_hex":")" + hexOf(0x11) +
                                   R"("},{"id":"phone-2","key_hex":")" + hexOf(0x22) + "\"}]}");
    ASSERT_TRUE(initCrypto());
    ASSERT_TRUE(lookupDevice("phone-1"));

    testing::LogCapture logs;
    auto creds = pairOnce(c.id, 0x33);
    ASSERT_TRUE(creds) << creds.error().text() << "\n" << logs.text();
    EXPECT_EQ(creds->deviceId, c.id) << "the acknowledgement names the id either way";

    const auto stored = storedDevices(dir_.read("devices.json"));
    EXPECT_EQ(stored.at("phone-2"), hexOf(0x22)) << "other devices stay as they were";
    const std::string key = stored.at(c.id);
    if (c.storesSentKey) {
      EXPECT_EQ(key, hexOf(0x33));
    } else {
      EXPECT_EQ(key.size(), 64u);
      EXPECT_NE(key, hexOf(0x33));
      EXPECT_NE(key, hexOf(0x11));
      EXPECT_EQ(logs.text().find(key), std::string::npos) << "the fresh key is never logged";
    }
    // The registry was reloaded: the stored key is the one messages are checked against.
    auto dev = lookupDevice(c.id);
    ASSERT_TRUE(dev);
    EXPECT_EQ(hexEncode(dev->staticKey->view()), key);
    EXPECT_TRUE(
        logs.contains("[pair] reloaded " + std::to_string(stored.size()) + " device keys from "))
        << logs.text();
  }
}

}  // namespace
}  // namespace korvane
