#include "store/migrate_devices.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "crypto/aead.h"
#include "harness/temp_dir.h"
#include "store/store_testing.h"
#include "util/clock.h"
#include "util/encoding.h"
#include "util/files.h"
#include "util/json.h"
#include "wire/protocol.h"

namespace korvane {
namespace {

using storetest::fileMode;
using testing::TempDir;

struct FrozenClock {
  FrozenClock() { testclock::freeze(); }
  ~FrozenClock() { testclock::unfreeze(); }
};

TEST(Migrate, TheBackupIsOwnerOnlyEvenOverAnOpenFileOfTheSameName) {
  FrozenClock frozen;
  TempDir dir;
  const std::string path = dir.file("devices.json");
  const std::string backup = path + ".bak." + std::to_string(unixNow());
  dir.write(baseName(backup), "an older backup from the same second");
  ::chmod(backup.c_str(), 0644);

  ASSERT_TRUE(writeBackup0600(path, std::string("raw\0bytes\n", 10)));
  EXPECT_EQ(dir.read(baseName(backup)), std::string("raw\0bytes\n", 10));
  EXPECT_EQ(fileMode(backup), 0600);
}

TEST(Migrate, TheBackupFolderIsMadeOwnerOnly) {
  FrozenClock frozen;
  TempDir dir;
  const std::string path = dir.file("a/b/devices.json");
  ASSERT_TRUE(writeBackup0600(path, "{}"));
  EXPECT_EQ(fileMode(dir.file("a")), 0700);
  EXPECT_EQ(fileMode(dir.file("a/b")), 0700);
  EXPECT_EQ(dir.read("a/b/devices.json.bak." + std::to_string(unixNow())), "{}");

  dir.write("file", "x");
  auto st = writeBackup0600(dir.file("file/devices.json"), "{}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("mkdir " + dir.file("file") + ": ", 0), 0u)
      << st.error().text();
}

TEST(Migrate, AFailedBackupWriteNamesTheBackup) {
  FrozenClock frozen;
  TempDir dir;
  const std::string path = dir.file("devices.json");
  const std::string backup = path + ".bak." + std::to_string(unixNow());
  ::mkdir(backup.c_str(), 0700);  // cannot be opened for writing
  auto st = writeBackup0600(path, "{}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write backup " + backup + ": open " + backup + ": is a directory");
}

TEST(Migrate, SealingKeepsEntriesAsTheyAreAndDropsUnknownKeys) {
  TempDir dir;
  const SecretBytes key(Bytes(32, 0x42));
  DevicesConfigFile file;
  file.devices.push_back({"ios-b", SecretString("ABCDEF")});  // not validated, kept as is
  file.devices.push_back({"ios-a", SecretString("00")});
  ASSERT_TRUE(sealAndWrite0600(dir.file("devices.json"), file, key));
  EXPECT_EQ(fileMode(dir.file("devices.json")), 0600);

  const std::string text = dir.read("devices.json");
  auto sealed = recognizeSealedDevicesFile(text);
  ASSERT_TRUE(sealed);
  auto nonce = base64StdDecode(sealed->nonceB64);
  auto ct = base64StdDecode(sealed->ctB64);
  ASSERT_TRUE(nonce && ct);
  auto plain = aead::open(key.view(), *nonce, *ct, asBytes(devicesFileLabel));
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()),
            "{\n  \"devices\": [\n    {\n      \"id\": \"ios-b\",\n      \"key_hex\": \"ABCDEF\"\n"
            "    },\n    {\n      \"id\": \"ios-a\",\n      \"key_hex\": \"00\"\n    }\n  ]\n}");
}

}  // namespace
}  // namespace korvane
