// The daemon object as the entry point builds it, for what only the whole object shows.
#include "daemon/daemon.h"

#include <gtest/gtest.h>

#include "harness/keyring_session.h"
#include "harness/proc_stats.h"
#include "harness/temp_dir.h"
#include "util/encoding.h"

namespace korvane {
namespace {

// The keys the daemon keeps for its whole life lie in pages that core dumps leave out.
TEST(DaemonObject, LongLivedKeysAreExcludedFromCoreDumps) {
  testing::TempDir dir;
  testing::KeyringUnavailable noKeyring;  // the devices file stays plaintext
  dir.write("devices.json", R"({"devices":[{"id":"a","key_hex":")" + hexEncode(Bytes(32, 1)) +
                                R"("},{"id":"b","key_hex":")" + hexEncode(Bytes(32, 2)) + "\"}]}");
  ServerConfig cfg;
  cfg.devicesFile = dir.file("devices.json");
  cfg.serverKeysFile = dir.file("server_keys.json");
  applyDefaults(cfg);
  Daemon daemon(cfg);
  ASSERT_TRUE(daemon.initCrypto());
  ASSERT_NE(daemon.serverKeys(), nullptr);
  EXPECT_TRUE(testing::excludedFromCoreDumps(&daemon.serverKeys()->decapKey));
  for (const char* id : {"a", "b"}) {
    auto dev = daemon.devices().lookupDevice(id);
    ASSERT_TRUE(dev) << id;
    EXPECT_TRUE(testing::excludedFromCoreDumps(dev->staticKey->data())) << id;
  }
}

}  // namespace
}  // namespace korvane
