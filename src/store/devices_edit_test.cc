#include "store/devices_edit.h"

#include <gtest/gtest.h>

#include "harness/keyring_session.h"
#include "harness/temp_dir.h"
#include "store/devices_load.h"
#include "util/encoding.h"

namespace korvane {
namespace {

using testing::KeyringUnavailable;
using testing::TempDir;

std::string keyHex(std::uint8_t b) { return hexEncode(Bytes(32, b)); }

TEST(DeviceName, WhatTheDesktopMayCallAPhone) {
  struct Case {
    std::string name;
    std::string err;  // empty: accepted
  } const cases[] = {
      {"Anna's phone", ""},
      {"Téléphone 📱", ""},
      {std::string(64, 'x'), ""},
      {"", "name is empty"},
      {"   ", "name is empty"},
      {std::string(65, 'x'), "name is longer than 64 bytes"},
      {"bad\xff", "name is not valid UTF-8"},
      {"two\nlines", "name contains a control character"},
      {"esc\x1b[2J", "name contains a control character"},
      {"c1\xc2\x9b", "name contains a control character"},
  };
  for (const Case& c : cases) {
    auto st = checkDeviceName(c.name);
    EXPECT_EQ(st ? "" : st.error().text(), c.err) << c.name;
  }
}

class DevicesEdit : public ::testing::Test {
 protected:
  KeyringUnavailable noKeyring_;  // plaintext files stay plaintext; sealed ones cannot open
  TempDir dir_;
  std::string path_ = dir_.file("devices.json");
};

TEST_F(DevicesEdit, RenameAndRevokeKeepThePlaintextLayoutAndOrder) {
  dir_.write("devices.json", R"({"devices": [{"id": "ios-z", "key_hex": ")" + keyHex(1) +
                                 R"(", "label": "kept?"}, {"id": "ios-a", "key_hex": ")" +
                                 keyHex(2) + R"(", "name": "Old", "paired_at": 1700000000}]})");
  ASSERT_TRUE(renameDeviceInFile(path_, false, "ios-z", "Work phone"));
  EXPECT_EQ(dir_.read("devices.json"),
            "{\n  \"devices\": [\n    {\n      \"id\": \"ios-z\",\n      \"key_hex\": \"" +
                keyHex(1) +
                "\",\n      \"name\": \"Work phone\"\n    },\n    {\n      \"id\": \"ios-a\",\n"
                "      \"key_hex\": \"" +
                keyHex(2) +
                "\",\n      \"name\": \"Old\",\n      \"paired_at\": 1700000000\n    }\n  ]\n}");
  auto removed = revokeDeviceInFile(path_, false, "ios-a");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->name, "Old");
  EXPECT_EQ(removed->pairedAt, 1700000000);
  auto list = listDevicesFile(path_, false);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, "ios-z");
  EXPECT_EQ((*list)[0].name, "Work phone");
  // The keys the daemon reads are the same as before.
  auto table = loadDevicesFromDisk(path_, false);
  ASSERT_TRUE(table);
  EXPECT_EQ(hexEncode(table->at("ios-z").staticKey->view()), keyHex(1));
  EXPECT_EQ(table->at("ios-z").name, "Work phone");
}

TEST_F(DevicesEdit, RevokingTheLastLeavesAnEmptyListAndUnknownIdsChangeNothing) {
  const std::string one =
      R"({"devices": [{"id": "ios-1", "key_hex": ")" + keyHex(1) + R"("}]})";
  dir_.write("devices.json", one);
  auto st = renameDeviceInFile(path_, false, "ios-2", "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), errNoSuchDevice));
  EXPECT_FALSE(revokeDeviceInFile(path_, false, "IOS-1")) << "ids compare as exact bytes";
  EXPECT_EQ(dir_.read("devices.json"), one);
  ASSERT_TRUE(revokeDeviceInFile(path_, false, "ios-1"));
  EXPECT_EQ(dir_.read("devices.json"), "{\n  \"devices\": []\n}");
  auto table = loadDevicesFromDisk(path_, false);
  ASSERT_FALSE(table);
  EXPECT_TRUE(is(table.error(), errNotPaired));
}

TEST_F(DevicesEdit, AFileThatCannotBeReadIsNeverWritten) {
  struct Case {
    std::string what, text;
    bool requireSealed;
  } const cases[] = {
      {"sealed without a keyring",
       R"({"v": 1, "alg": "xchacha20poly1305", "nonce_b64": "AAAA", "ct_b64": "AAAA"})", false},
      {"an unknown sealed form", R"({"v": 2, "alg": "x", "nonce_b64": "A", "ct_b64": "A"})",
       false},
      {"plaintext while sealing is required",
       R"({"devices": [{"id": "ios-1", "key_hex": ")" + keyHex(1) + R"("}]})", true},
      {"a name that is not text",
       R"({"devices": [{"id": "ios-1", "key_hex": ")" + keyHex(1) + R"(", "name": 5}]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir_.write("devices.json", c.text);
    EXPECT_FALSE(renameDeviceInFile(path_, c.requireSealed, "ios-1", "n"));
    EXPECT_FALSE(revokeDeviceInFile(path_, c.requireSealed, "ios-1"));
    EXPECT_EQ(dir_.read("devices.json"), c.text);
  }
}

}  // namespace
}  // namespace korvane
