#include "store/device_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "harness/keyring_session.h"
#include "harness/temp_dir.h"
#include "store/devices_save.h"
#include "store/init_crypto.h"
#include "store/store_testing.h"
#include "util/encoding.h"

namespace korvane {
namespace {

using storetest::CwdScope;
using storetest::LogCapture;
using testing::KeyringUnavailable;
using testing::TempDir;

std::string keyHex(std::uint8_t b) { return hexEncode(Bytes(32, b)); }

std::string plainFile(const std::vector<std::pair<std::string, std::uint8_t>>& devices) {
  std::string s = "{\"devices\": [";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (i > 0) s += ",";
    s += "{\"id\": \"" + devices[i].first + "\", \"key_hex\": \"" + keyHex(devices[i].second) +
         "\"}";
  }
  return s + "]}";
}

Bytes keyOf(const DeviceState& d) {
  return Bytes(d.staticKey->view().begin(), d.staticKey->view().end());
}

// Each test runs in its own folder with the default file names, no keyring, and no registry
// or server keys left over from another test.
class Registry : public ::testing::Test {
 protected:
  // The start-up step for the settings in cfg, with a registry made for them.
  Status initCrypto() {
    reg_ = std::make_unique<DeviceRegistry>(cfg.devicesFile, cfg.requireSealedDeviceStore);
    auto keys = korvane::initCrypto(cfg, *reg_);
    if (!keys) return fail(keys.error());
    keys_.emplace(std::move(*keys));
    return {};
  }
  DeviceRegistry& reg() { return *reg_; }

  StoreSettings cfg{.devicesFile = "devices.json", .serverKeysFile = "server_keys.json"};
  std::unique_ptr<DeviceRegistry> reg_ =
      std::make_unique<DeviceRegistry>(cfg.devicesFile, cfg.requireSealedDeviceStore);
  std::optional<ServerKeys> keys_;
  KeyringUnavailable noKeyring_;
  TempDir dir_;
  CwdScope cwd_{dir_.path()};
};

TEST_F(Registry, AbsentBeforeStartUp) {
  EXPECT_FALSE(reg().ready());
  EXPECT_FALSE(reg().isPaired());
  EXPECT_FALSE(reg().lookupDevice("ios-1").has_value());
}

TEST_F(Registry, NoDevicesFileStartsUnpaired) {
  LogCapture log;
  ASSERT_TRUE(initCrypto());
  EXPECT_TRUE(reg().ready());
  EXPECT_FALSE(reg().isPaired());
  EXPECT_FALSE(reg().lookupDevice("ios-1").has_value());
  EXPECT_TRUE(
      log.has("[pair] not paired (devices file missing/empty): devices.json not found "
              "(no paired devices found; pairing is available)\n"))
      << log.text();
  ASSERT_TRUE(keys_.has_value());
  EXPECT_EQ(keys_->kyberPub.size(), 1184u);
}

TEST_F(Registry, AnEmptyListStartsUnpaired) {
  dir_.write("devices.json", "{\"devices\": []}");
  LogCapture log;
  ASSERT_TRUE(initCrypto());
  EXPECT_TRUE(reg().ready());
  EXPECT_FALSE(reg().isPaired());
  EXPECT_TRUE(
      log.has("devices.json has no devices (no paired devices found; pairing is "
              "available)"))
      << log.text();
}

TEST_F(Registry, TwoDevicesAreLoadedAndFound) {
  cfg.devicesFile = "sub/../devices.json";  // logged absolute and cleaned
  ::mkdir(dir_.file("sub").c_str(), 0700);
  dir_.write("devices.json", plainFile({{"ios-1", 1}, {"ios-2", 2}}));
  LogCapture log;
  ASSERT_TRUE(initCrypto());
  EXPECT_TRUE(log.has("Loaded 2 device keys from " + dir_.file("devices.json") + "\n"))
      << log.text();
  EXPECT_TRUE(reg().isPaired());
  auto one = reg().lookupDevice("ios-1");
  auto two = reg().lookupDevice("ios-2");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->id, "ios-1");
  EXPECT_EQ(keyOf(*one), Bytes(32, 1));
  EXPECT_EQ(keyOf(*two), Bytes(32, 2));
  EXPECT_FALSE(reg().lookupDevice("ios-3").has_value());
  EXPECT_FALSE(reg().lookupDevice("IOS-1").has_value());  // identifiers compare as exact bytes
  EXPECT_FALSE(reg().lookupDevice("").has_value());
}

TEST_F(Registry, AnUnusableDevicesFileStopsStartUp) {
  dir_.write("devices.json", "{\"devices\": [{\"id\": \"ios-1\", \"key_hex\": \"zz\"}]}");
  LogCapture log;
  auto st = initCrypto();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "device \"ios-1\": invalid key_hex: encoding/hex: invalid byte: U+007A 'z'");
  EXPECT_TRUE(log.has("[fatal] device store error: " + st.error().text() + "\n")) << log.text();
  EXPECT_FALSE(reg().ready());

  dir_.write("devices.json", "{not json");
  LogCapture log2;
  st = initCrypto();
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), errDevicesUnavailable));
  EXPECT_TRUE(
      log2.has("[fatal] device store error: devices file \"devices.json\" is not valid "
               "JSON (json: parse error at line 1, column 2: "))
      << log2.text();
  EXPECT_FALSE(reg().ready());
}

TEST_F(Registry, BadServerKeysStopStartUpBeforeTheDevicesFile) {
  dir_.write("server_keys.json", "{}");
  dir_.write("devices.json", plainFile({{"ios-1", 1}}));
  LogCapture log;
  auto st = initCrypto();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "loading server Kyber keys: invalid " +
                                   dir_.file("server_keys.json") +
                                   ": missing kyber768_public or kyber768_secret");
  EXPECT_FALSE(reg().ready());
  EXPECT_FALSE(log.has("Loaded")) << log.text();
}

TEST_F(Registry, AReloadAfterAWriteFindsTheNewDevice) {
  dir_.write("devices.json", plainFile({{"ios-1", 1}}));
  ASSERT_TRUE(initCrypto());
  ASSERT_TRUE(writeDevicesFile("devices.json", "ios-new", keyHex(7), false));
  EXPECT_FALSE(reg().lookupDevice("ios-new").has_value());  // writing alone changes nothing

  LogCapture log;
  ASSERT_TRUE(reg().reloadDevicesFromDisk());
  EXPECT_TRUE(log.has("[pair] reloaded 2 device keys from " + dir_.file("devices.json") + "\n"))
      << log.text();
  auto dev = reg().lookupDevice("ios-new");
  ASSERT_TRUE(dev);
  EXPECT_EQ(keyOf(*dev), Bytes(32, 7));
  EXPECT_TRUE(reg().lookupDevice("ios-1").has_value());
}

TEST_F(Registry, AFailedReloadKeepsThePreviousTable) {
  dir_.write("devices.json", plainFile({{"ios-1", 1}}));
  ASSERT_TRUE(initCrypto());

  dir_.write("devices.json", "{broken");
  auto st = reg().reloadDevicesFromDisk();
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), errDevicesUnavailable));
  ASSERT_TRUE(reg().lookupDevice("ios-1").has_value());

  ::unlink(dir_.file("devices.json").c_str());  // not paired is a reload failure too
  st = reg().reloadDevicesFromDisk();
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), errNotPaired));
  EXPECT_TRUE(reg().isPaired());
  EXPECT_EQ(keyOf(*reg().lookupDevice("ios-1")), Bytes(32, 1));
}

TEST_F(Registry, AHeldEntryOutlivesTheTableItCameFrom) {
  dir_.write("devices.json", plainFile({{"ios-1", 1}}));
  ASSERT_TRUE(initCrypto());
  auto held = reg().lookupDevice("ios-1");
  ASSERT_TRUE(held);
  dir_.write("devices.json", plainFile({{"ios-1", 9}}));
  ASSERT_TRUE(reg().reloadDevicesFromDisk());
  EXPECT_EQ(keyOf(*held), Bytes(32, 1));
  EXPECT_EQ(keyOf(*reg().lookupDevice("ios-1")), Bytes(32, 9));
}

TEST_F(Registry, LookupsRunWhileTablesAreSwapped) {
  dir_.write("devices.json", plainFile({{"ios-1", 1}, {"ios-2", 2}}));
  ASSERT_TRUE(initCrypto());
  LogCapture log;  // forty reload lines
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto d = reg().lookupDevice("ios-1");
        // ios-1 is in every table, with key 1 or 3.
        if (!d || d->staticKey->size() != 32 ||
            (d->staticKey->data()[0] != 1 && d->staticKey->data()[0] != 3) || !reg().isPaired()) {
          bad.fetch_add(1);
        }
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    dir_.write("devices.json", plainFile({{"ios-1", i % 2 ? 1 : 3}, {"ios-2", 2}}));
    ASSERT_TRUE(reg().reloadDevicesFromDisk());
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace korvane
