#include "store/devices_keyring.h"

#include <gtest/gtest.h>

#include <chrono>

#include "harness/keyring_session.h"
#include "store/store_testing.h"
#include "util/encoding.h"

namespace korvane {
namespace {

using storetest::LogCapture;
using testing::KeyringSession;
using testing::KeyringUnavailable;

constexpr const char* kCreatedLine = "[pair] created keyring item korvane/devices-key on linux";
const std::map<std::string, std::string> kItemAttrs = {{"service", "korvane"},
                                                       {"username", "devices-key"}};

// The value of "secret = ..." in secret-tool's listing.
std::string listedSecret(const std::string& listing) {
  const std::string tag = "secret = ";
  const auto at = listing.find(tag);
  if (at == std::string::npos) return "";
  const auto end = listing.find('\n', at);
  return listing.substr(at + tag.size(), end - at - tag.size());
}

// Item paths the collection's SearchItems returns for our two attributes.
std::string searchCollection(const KeyringSession& kr, const std::string& collection) {
  auto env = kr.env();
  env["DISPLAY"] = "";
  return testing::runTool(
             {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
              collection, "org.freedesktop.Secret.Collection.SearchItems",
              "dict:string:string:service,korvane,username,devices-key"},
             env)
      .output;
}

TEST(Keyring, FirstCallCreatesTheItemSecondReturnsTheSameKey) {
  KeyringSession kr;
  ASSERT_TRUE(kr.ok()) << kr.error();
  LogCapture log;

  auto first = getOrCreateDevicesKey();
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->size(), 32u);
  EXPECT_EQ(testing::countOf(log.text(), kCreatedLine), 1) << log.text();

  const auto listing = kr.searchItems();
  ASSERT_EQ(listing.status, 0) << listing.output;
  EXPECT_NE(listing.output.find("label = Password for 'devices-key' on 'korvane'"),
            std::string::npos)
      << listing.output;
  EXPECT_NE(listing.output.find("attribute.service = korvane"), std::string::npos);
  EXPECT_NE(listing.output.find("attribute.username = devices-key"), std::string::npos);
  // Exactly our two attributes and no schema of ours. gnome-keyring, in some runs, reports its
  // own default type for an item created without a schema; any other schema would be ours.
  EXPECT_EQ(testing::countOf(listing.output, "attribute."), 2) << listing.output;
  const auto schema = listing.output.find("schema = ");
  if (schema != std::string::npos) {
    EXPECT_EQ(listing.output.substr(schema, listing.output.find('\n', schema) - schema),
              "schema = org.freedesktop.Secret.Generic")
        << listing.output;
  }
  EXPECT_EQ(testing::countOf(listing.output, "label = "), 1) << listing.output;
  const std::string stored = listedSecret(listing.output);
  EXPECT_EQ(stored.size(), 44u);
  auto decoded = base64StdDecode(stored);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, Bytes(first->view().begin(), first->view().end()));

  auto second = getOrCreateDevicesKey();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(Bytes(second->view().begin(), second->view().end()),
            Bytes(first->view().begin(), first->view().end()));
  EXPECT_EQ(testing::countOf(log.text(), kCreatedLine), 1) << log.text();
  EXPECT_EQ(testing::countOf(kr.searchItems().output, "label = "), 1);
}

TEST(Keyring, AnUnusableValueIsAnErrorAndIsNeverReplaced) {
  struct Case {
    const char* name;
    std::string value;
    std::string error;
  };
  const Bytes k31(31, 0x41), k32(32, 0x42);
  const std::string unpadded = base64StdEncode(k32).substr(0, 43);
  const Case cases[] = {
      {"31 bytes", base64StdEncode(k31), "keyring key wrong length: got 31 want 32"},
      {"33 bytes", base64StdEncode(Bytes(33, 1)), "keyring key wrong length: got 33 want 32"},
      {"not base64", "not base64 at all!",
       "keyring key invalid base64: illegal base64 data at input byte 3"},
      {"padding missing", unpadded,
       "keyring key invalid base64: illegal base64 data at input byte"},
  };
  KeyringSession kr;
  ASSERT_TRUE(kr.ok()) << kr.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(kr.storeItem("hand-made", kItemAttrs, c.value).status, 0);
    LogCapture log;
    auto key = getOrCreateDevicesKey();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text().rfind(c.error, 0), 0u) << key.error().text();
    EXPECT_EQ(log.text(), "");
    const auto listing = kr.searchItems().output;
    EXPECT_EQ(listedSecret(listing), c.value) << listing;
    EXPECT_NE(listing.find("label = hand-made"), std::string::npos) << listing;
  }
}

TEST(Keyring, AValidHandMadeItemIsUsedAsItIs) {
  KeyringSession kr;
  ASSERT_TRUE(kr.ok()) << kr.error();
  Bytes want(32);
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_EQ(kr.storeItem("hand-made", kItemAttrs, base64StdEncode(want)).status, 0);
  LogCapture log;
  auto key = getOrCreateDevicesKey();
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(Bytes(key->view().begin(), key->view().end()), want);
  EXPECT_EQ(log.text(), "");
}

TEST(Keyring, NoSessionBusIsAnErrorQuicklyAndLogsNothing) {
  KeyringUnavailable none;
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  auto key = getOrCreateDevicesKey();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(key);
  EXPECT_NE(key.error().text().find("connect session bus"), std::string::npos)
      << key.error().text();
  EXPECT_EQ(log.text(), "");
  // Nothing waits for a bus to appear (D-Bus would wait 25 s for one it starts itself); the
  // bound leaves room for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(Keyring, ABusWithoutSecretServiceIsAnErrorAndLogsNothing) {
  KeyringSession bus(KeyringSession::Mode::kBusOnly);
  ASSERT_TRUE(bus.ok()) << bus.error();
  LogCapture log;
  auto key = getOrCreateDevicesKey();
  ASSERT_FALSE(key);
  EXPECT_NE(key.error().text().find("org.freedesktop.secrets"), std::string::npos)
      << key.error().text();
  EXPECT_EQ(log.text(), "");
}

TEST(Keyring, NoBusAddressAtAllNeverLaunchesABus) {
  testing::EnvGuard env;
  env.unset("DBUS_SESSION_BUS_ADDRESS");
  env.unset("DISPLAY");
  testing::TempDir emptyRuntime;  // no "bus" socket in it
  env.set("XDG_RUNTIME_DIR", emptyRuntime.path());
  LogCapture log;
  auto key = getOrCreateDevicesKey();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text(), "no session bus: DBUS_SESSION_BUS_ADDRESS is not set");
  EXPECT_EQ(log.text(), "");
}

TEST(Keyring, TheLoginCollectionIsPreferredOverTheDefaultAlias) {
  KeyringSession kr;
  ASSERT_TRUE(kr.ok()) << kr.error();
  // Point the default alias at the session collection: the key must still go to login.
  auto env = kr.env();
  env["DISPLAY"] = "";
  const auto alias =
      testing::runTool({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                        "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.SetAlias",
                        "string:default", "objpath:/org/freedesktop/secrets/collection/session"},
                       env);
  ASSERT_EQ(alias.status, 0) << alias.output;

  auto key = getOrCreateDevicesKey();
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_NE(searchCollection(kr, "/org/freedesktop/secrets/collection/login")
                .find("/org/freedesktop/secrets/collection/login/"),
            std::string::npos);
  EXPECT_EQ(searchCollection(kr, "/org/freedesktop/secrets/collection/session")
                .find("/org/freedesktop/secrets/collection/session/"),
            std::string::npos);
  auto again = getOrCreateDevicesKey();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(Bytes(again->view().begin(), again->view().end()),
            Bytes(key->view().begin(), key->view().end()));
}

}  // namespace
}  // namespace korvane
