#include "store/devices_save.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "crypto/aead.h"
#include "harness/keyring_session.h"
#include "harness/temp_dir.h"
#include "store/devices_keyring.h"
#include "store/devices_load.h"
#include "store/devices_save.h"
#include "store/store_testing.h"
#include "util/encoding.h"
#include "util/files.h"
#include "util/json.h"
#include "wire/protocol.h"

namespace korvane {
namespace {

using storetest::fileMode;
using storetest::LogCapture;
using testing::KeyringSession;
using testing::KeyringUnavailable;
using testing::TempDir;

std::string keyHex(std::uint8_t b) { return hexEncode(Bytes(32, b)); }
Bytes keyOf(const DeviceState& d) {
  return Bytes(d.staticKey->view().begin(), d.staticKey->view().end());
}

// The plaintext layout, written out by hand.
std::string plaintextLayout(const std::vector<std::pair<std::string, std::string>>& devices) {
  std::string s = "{\n  \"devices\": [\n";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    s += "    {\n      \"id\": \"" + devices[i].first + "\",\n      \"key_hex\": \"" +
         devices[i].second + "\"\n    }";
    s += i + 1 < devices.size() ? ",\n" : "\n";
  }
  return s + "  ]\n}";
}

const std::regex kSealedLayout(
    "\\{\n  \"v\": 1,\n  \"alg\": \"xchacha20poly1305\",\n  \"nonce_b64\": \"[A-Za-z0-9+/]{32}\",\n"
    "  \"ct_b64\": \"[A-Za-z0-9+/]+=*\"\n\\}");

// Opens a sealed file with the keyring's key: the exact plaintext bytes inside.
std::string openSealed(const std::string& text) {
  auto w = parseJson(text);
  if (!w) return "";
  auto key = getOrCreateDevicesKey();
  auto nonce = base64StdDecode((*w)["nonce_b64"].get<std::string>());
  auto ct = base64StdDecode((*w)["ct_b64"].get<std::string>());
  if (!key || !nonce || !ct) return "";
  auto plain = aead::open(key->view(), *nonce, *ct, asBytes(devicesFileLabel));
  if (!plain) return "";
  return std::string(plain->begin(), plain->end());
}

TEST(DevicesStoreWrite, CreatesASealedFileAndItsMissingFolders) {
  KeyringSession kr;
  ASSERT_TRUE(kr.ok()) << kr.error();
  TempDir dir;
  const std::string path = dir.file("a/b/devices.json");
  ASSERT_TRUE(writeDevicesFile(path, "ios-b", keyHex(0xbb), false));
  ASSERT_TRUE(writeDevicesFile(path, "ios-a", keyHex(0xaa), false));

  EXPECT_EQ(fileMode(dir.file("a")), 0700);
  EXPECT_EQ(fileMode(dir.file("a/b")), 0700);
  EXPECT_EQ(fileMode(path), 0600);
  EXPECT_FALSE(fileExists(path + ".tmp"));
  const std::string text = dir.read("a/b/devices.json");
  EXPECT_TRUE(std::regex_match(text, kSealedLayout)) << text;
  // Inside: exactly the plaintext layout, devices in identifier order.
  EXPECT_EQ(openSealed(text), plaintextLayout({{"ios-a", keyHex(0xaa)}, {"ios-b", keyHex(0xbb)}}));

  auto table = loadDevicesFromDisk(path, false);
  ASSERT_TRUE(table) << table.error().text();
  EXPECT_EQ(keyOf(table->at("ios-a")), Bytes(32, 0xaa));
  EXPECT_EQ(keyOf(table->at("ios-b")), Bytes(32, 0xbb));
}

TEST(DevicesStoreWrite, TheSameIdentifierTwiceLeavesOneEntryWithTheSecondKey) {
  KeyringSession kr;
  ASSERT_TRUE(kr.ok()) << kr.error();
  TempDir dir;
  const std::string path = dir.file("devices.json");
  ASSERT_TRUE(writeDevicesFile(path, "ios-1", keyHex(1), false));
  const std::string first = dir.read("devices.json");
  ASSERT_TRUE(writeDevicesFile(path, "ios-1", keyHex(2), false));
  const std::string second = dir.read("devices.json");

  EXPECT_EQ(openSealed(second), plaintextLayout({{"ios-1", keyHex(2)}}));
  // Every write draws a new nonce.
  EXPECT_NE((*parseJson(first))["nonce_b64"], (*parseJson(second))["nonce_b64"]);
  auto table = loadDevicesFromDisk(path, false);
  ASSERT_TRUE(table);
  ASSERT_EQ(table->size(), 1u);
  EXPECT_EQ(keyOf(table->at("ios-1")), Bytes(32, 2));
}

TEST(DevicesStoreWrite, APlaintextFileIsSealedByTheFirstWriteOnceTheKeyringWorks) {
  KeyringSession kr;
  ASSERT_TRUE(kr.ok()) << kr.error();
  TempDir dir;
  std::string upper = keyHex(0xcd);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  dir.write("devices.json", plaintextLayout({{"ios-old", upper}}));
  ASSERT_TRUE(writeDevicesFile(dir.file("devices.json"), "ios-new", keyHex(0x01), false));
  const std::string text = dir.read("devices.json");
  EXPECT_TRUE(std::regex_match(text, kSealedLayout)) << text;
  EXPECT_EQ(openSealed(text),
            plaintextLayout({{"ios-new", keyHex(0x01)}, {"ios-old", keyHex(0xcd)}}));
}

TEST(DevicesStoreWrite, WithoutAKeyringThePlaintextFallbackIsAnnouncedAndOwnerOnly) {
  KeyringUnavailable none;
  const bool requireSealed = false;
  TempDir dir;
  const std::string path = dir.file("devices.json");
  // Upper-case digits of a hand-edited file come back in lower case; a world-readable old
  // file does not leak its bits, and a file at the old fixed temporary name is not ours to
  // touch.
  std::string upper = keyHex(0xef);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  dir.write("devices.json", plaintextLayout({{"ios-z", upper}}));
  ::chmod(path.c_str(), 0644);
  dir.write("devices.json.tmp", "stale");
  ::chmod((path + ".tmp").c_str(), 0644);

  LogCapture log;
  ASSERT_TRUE(writeDevicesFile(path, "ios-a", keyHex(0x0a), requireSealed));
  EXPECT_EQ(dir.read("devices.json"),
            plaintextLayout({{"ios-a", keyHex(0x0a)}, {"ios-z", keyHex(0xef)}}));
  EXPECT_EQ(fileMode(path), 0600);
  EXPECT_EQ(dir.read("devices.json.tmp"), "stale");
  EXPECT_EQ(fileMode(path + ".tmp"), 0644);
  EXPECT_EQ(testing::countOf(log.text(), "[warn] keyring unavailable (connect session bus: "), 1)
      << log.text();
  EXPECT_TRUE(log.has("); falling back to plaintext with 0600\n")) << log.text();
}

TEST(DevicesStoreWrite, ARequiredSealWithoutAKeyringWritesNothing) {
  KeyringUnavailable none;
  const bool requireSealed = true;
  TempDir dir;
  const std::string path = dir.file("new/devices.json");
  LogCapture log;
  auto st = writeDevicesFile(path, "ios-1", keyHex(1), requireSealed);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), errDevicesUnavailable));
  EXPECT_EQ(st.error().text().rfind("devices unavailable (cannot decrypt/access device store): "
                                    "require_sealed_device_store=true but keyring is "
                                    "unavailable: connect session bus: ",
                                    0),
            0u)
      << st.error().text();
  EXPECT_FALSE(fileExists(dir.file("new")));
  EXPECT_EQ(log.text(), "");
}

TEST(DevicesStoreWrite, ARequiredSealRefusesToExtendAPlaintextFile) {
  KeyringSession kr;
  ASSERT_TRUE(kr.ok()) << kr.error();
  const bool requireSealed = true;
  TempDir dir;
  const std::string before = plaintextLayout({{"ios-1", keyHex(1)}});
  dir.write("devices.json", before);
  auto st = writeDevicesFile(dir.file("devices.json"), "ios-2", keyHex(2), requireSealed);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), errDevicesUnavailable));
  EXPECT_NE(st.error().text().find("devices file is not sealed (plaintext)"), std::string::npos);
  EXPECT_EQ(dir.read("devices.json"), before);
}

TEST(DevicesStoreWrite, ASealedFileIsNeverRewrittenInPlaintextWhenTheKeyringGoesAway) {
  TempDir dir;
  const std::string path = dir.file("devices.json");
  std::string before;
  {
    KeyringSession kr;
    ASSERT_TRUE(kr.ok()) << kr.error();
    ASSERT_TRUE(writeDevicesFile(path, "ios-1", keyHex(1), false));
    before = dir.read("devices.json");
  }
  KeyringUnavailable none;
  auto st = writeDevicesFile(path, "ios-2", keyHex(2), false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), errDevicesUnavailable));
  EXPECT_EQ(dir.read("devices.json"), before);
}

TEST(DevicesStoreWrite, BadArgumentsAndBadFilesWriteNothing) {
  KeyringUnavailable none;
  TempDir dir;
  const std::string path = dir.file("devices.json");
  struct Case {
    const char* name;
    std::string existing;  // empty: no file
    std::string id;
    std::string hex;
    std::string error;
  };
  const Case cases[] = {
      {"empty id", "", "", keyHex(1), "writeDevicesFile: empty deviceID"},
      {"bad hex", "", "ios-1", "xy",
       "writeDevicesFile: invalid device_key_hex: encoding/hex: invalid byte: U+0078 'x'"},
      {"short key", "", "ios-1", keyHex(1).substr(2),
       "writeDevicesFile: device key must be 32 bytes, got 31"},
      {"bad entry in the file", plaintextLayout({{"ios-0", "00"}}), "ios-1", keyHex(1),
       "device \"ios-0\": key must be 32 bytes, got 1"},
      {"unparsable file", "{\"devices\": [", "ios-1", keyHex(1), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    if (!c.existing.empty()) dir.write("devices.json", c.existing);
    auto st = writeDevicesFile(path, c.id, c.hex, false);
    ASSERT_FALSE(st);
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().text(), c.error);
    } else {
      EXPECT_TRUE(is(st.error(), errDevicesUnavailable)) << st.error().text();
    }
    if (c.existing.empty()) {
      EXPECT_FALSE(fileExists(path));
    } else {
      EXPECT_EQ(dir.read("devices.json"), c.existing);
    }
  }
}

TEST(DevicesStoreWrite, AFailedRenameRemovesTheTemporaryFileAndKeepsTheOldOne) {
  TempDir dir;
  // A non-empty folder where the file should go: the rename onto it fails.
  const std::string path = dir.file("devices.json");
  ::mkdir(path.c_str(), 0700);
  dir.write("devices.json/keep", "x");
  auto st = atomicWrite0600(path, "data");
  ASSERT_FALSE(st);
  EXPECT_TRUE(std::regex_match(
      st.error().text(),
      std::regex("rename " + path + "\\.tmp-[0-9a-f]{16} -> " + path + ": is a directory")))
      << st.error().text();
  // Only the folder is left: no temporary file.
  int entries = 0;
  if (DIR* d = ::opendir(dir.path().c_str())) {
    while (const dirent* e = ::readdir(d)) entries += e->d_name[0] != '.';
    ::closedir(d);
  }
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(dir.read("devices.json/keep"), "x");
}

TEST(DevicesStoreWrite, AFolderThatCannotBeMadeIsReported) {
  TempDir dir;
  dir.write("file", "x");  // a file where a folder is needed
  auto st = atomicWrite0600(dir.file("file/sub/devices.json"), "data");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("mkdir " + dir.file("file/sub") + ": ", 0), 0u)
      << st.error().text();
}

}  // namespace
}  // namespace korvane
