// The real korvane binary starting up against its key files: the server key pair, the devices
// file in both forms, and what stops start-up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "harness/daemon.h"
#include "harness/keyring_session.h"
#include "harness/temp_dir.h"
#include "harness/unrecognised_sealed.h"
#include "util/encoding.h"
#include "util/files.h"

namespace korvane::testing {
namespace {

int modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

std::string keyHex(std::uint8_t b) { return hexEncode(Bytes(32, b)); }

// A folder with a configuration that listens on a free loopback port.
struct DaemonFolder {
  TempDir dir;
  std::string addr = "127.0.0.1:" + std::to_string(freePort());
  explicit DaemonFolder(const std::string& extraConfig = "") {
    dir.write("server_config.yaml", "listen_addr: " + addr + "\n" + extraConfig);
  }
  DaemonOptions options(const std::map<std::string, std::string>& env,
                        std::vector<std::string> args = {}) const {
    DaemonOptions o;
    o.workDir = dir.path();
    o.env = env;
    o.args = std::move(args);
    return o;
  }
  std::string started() const { return "Korvane (Linux) started (listener=" + addr + ")"; }
};

TEST(StoreE2E, AFreshStartMakesServerKeysAndRunsUnpaired) {
  DaemonFolder s;
  const std::string keys = s.dir.file("server_keys.json");
  std::string firstKeys;
  {
    Daemon d(s.options(KeyringUnavailable::env()));
    ASSERT_TRUE(d.waitForLog(s.started())) << d.log();
    const std::regex order("\\[keys\\] server keys file " + keys +
                           " not found; generating new ML-KEM-768 keypair\n[\\s\\S]*\\[keys\\] "
                           "generated new server ML-KEM "
                           "keys at " +
                           keys +
                           "\n[\\s\\S]*\\[pair\\] not paired \\(devices file missing/empty\\): "
                           "devices\\.json not found "
                           "\\(no paired devices found; pairing is available\\)\n[\\s\\S]*Korvane "
                           "\\(Linux\\) started");
    EXPECT_TRUE(std::regex_search(d.log(), order)) << d.log();
    EXPECT_EQ(modeOf(keys), 0600);
    firstKeys = s.dir.read("server_keys.json");
  }
  Daemon again(s.options(KeyringUnavailable::env()));
  ASSERT_TRUE(again.waitForLog(s.started())) << again.log();
  EXPECT_NE(again.log().find("[keys] loaded server ML-KEM keys from " + keys + "\n"),
            std::string::npos)
      << again.log();
  EXPECT_EQ(again.log().find("generat"), std::string::npos) << again.log();
  EXPECT_EQ(s.dir.read("server_keys.json"), firstKeys);
}

TEST(StoreE2E, APlaintextDevicesFileIsLoaded) {
  DaemonFolder s;
  s.dir.write("devices.json", "{\"devices\": [{\"id\": \"ios-1\", \"key_hex\": \"" + keyHex(1) +
                                  "\"}, {\"id\": \"ios-2\", \"key_hex\": \"" + keyHex(2) + "\"}]}");
  Daemon d(s.options(KeyringUnavailable::env()));
  ASSERT_TRUE(d.waitForLog(s.started())) << d.log();
  EXPECT_NE(d.log().find("Loaded 2 device keys from " + s.dir.file("devices.json") + "\n"),
            std::string::npos)
      << d.log();
  // Keys never reach the log.
  EXPECT_EQ(d.log().find(keyHex(1)), std::string::npos);
}

TEST(StoreE2E, BadKeyFilesStopStartUp) {
  struct Case {
    const char* name;
    std::string extraConfig;
    std::string ServerKeysRecord;          // empty: no file
    std::string devices;             // empty: no file
    std::vector<std::string> lines;  // in the log, in this order; {dir} is the folder
  };
  const Case cases[] = {
      {"server keys without members",
       "",
       "{}",
       "",
       {"initCrypto failed: loading server Kyber keys: invalid {dir}/server_keys.json: missing "
        "kyber768_public or kyber768_secret\n"}},
      {"server keys not json",
       "",
       "{\"kyber768_public\": ",
       "",
       {"initCrypto failed: loading server Kyber keys: parsing {dir}/server_keys.json: "}},
      {"server keys in a missing folder",
       "server_keys_file: missing/keys.json\n",
       "",
       "",
       {"initCrypto failed: loading server Kyber keys: write missing/keys.json.tmp-",
        ": open missing/keys.json.tmp-", ": no such file or directory\n"}},
      {"a bad device entry",
       "",
       "",
       "{\"devices\": [{\"id\": \"\", \"key_hex\": \"00\"}]}",
       {"[fatal] device store error: device with empty id in \"devices.json\"\n",
        "initCrypto failed: device with empty id in \"devices.json\"\n"}},
      // Neither is "no devices", which would open pairing and let its write drop them.
      {"the list under a misspelt name",
       "",
       "",
       "{\"Devics\": [{\"id\": \"ios-1\", \"key_hex\": \"" + keyHex(1) + "\"}]}",
       {"initCrypto failed: devices file \"devices.json\" has no \"devices\" member but "
        "\"Devics\": mend the file by hand (the list of paired devices stands under "
        "\"devices\")\n"}},
      {"one id twice",
       "",
       "",
       "{\"devices\": [{\"id\": \"ios-1\", \"key_hex\": \"" + keyHex(1) +
           "\"}, {\"id\": \"ios-1\", \"key_hex\": \"" + keyHex(2) + "\"}]}",
       {"initCrypto failed: device \"ios-1\" appears twice in \"devices.json\": mend the file by "
        "hand (keep the entry of the key the phone holds)\n"}},
      {"a plaintext file that is not JSON",
       "",
       "",
       "{\"devices\": [\n  {\"id\": \"ios-1\",, \"key_hex\": \"" + keyHex(1) + "\"}\n]}",
       {"initCrypto failed: devices file \"devices.json\" is not valid JSON (json: parse error at "
        "line 2, column 18: expected a string as object key): mend it by hand\n"}},
      {"plaintext while a seal is required",
       "require_sealed_device_store: true\n",
       "",
       "{\"devices\": [{\"id\": \"ios-1\", \"key_hex\": \"" + keyHex(1) + "\"}]}",
       {"[fatal] device store error: devices unavailable (cannot decrypt/access device store): "
        "require_sealed_device_store=true but devices file is not sealed (plaintext): "
        "devices.json\n",
        "initCrypto failed: devices unavailable (cannot decrypt/access device store): "
        "require_sealed_device_store=true but devices file is not sealed (plaintext): "
        "devices.json\n"}},
      {"a sealed file without a keyring",
       "",
       "",
       "{\"v\": 1, \"alg\": \"xchacha20poly1305\", \"nonce_b64\": \"AAAA\", \"ct_b64\": \"AAAA\"}",
       {"[fatal] device store error: devices unavailable (cannot decrypt/access device store): "
        "keyring unavailable for sealed devices file: connect session bus: ",
        "initCrypto failed: devices unavailable"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonFolder s(c.extraConfig);
    if (!c.ServerKeysRecord.empty()) s.dir.write("server_keys.json", c.ServerKeysRecord);
    if (!c.devices.empty()) s.dir.write("devices.json", c.devices);
    Daemon d(s.options(KeyringUnavailable::env()));
    ASSERT_EQ(d.waitExit(), 1) << d.log();
    const std::string log = d.log();
    std::size_t at = 0;
    for (std::string line : c.lines) {
      const auto p = line.find("{dir}");
      if (p != std::string::npos) line.replace(p, 5, s.dir.path());
      const auto found = log.find(line, at);
      ASSERT_NE(found, std::string::npos) << line << "\n" << log;
      at = found + line.size();
    }
    EXPECT_EQ(log.find("started"), std::string::npos) << log;
    EXPECT_EQ(log.find("pairing is available"), std::string::npos) << log;
    EXPECT_FALSE(fileExists(s.dir.file("korvane-pair.png")));
    if (!c.devices.empty()) {
      EXPECT_EQ(s.dir.read("devices.json"), c.devices);
    }
  }
}

TEST(StoreE2E, ASealedFileWhoseKeyringItemIsGoneStopsStartUp) {
  KeyringSession kr;
  ASSERT_TRUE(kr.ok()) << kr.error();
  DaemonFolder s;
  s.dir.write("devices.json",
              "{\"devices\": [{\"id\": \"ios-1\", \"key_hex\": \"" + keyHex(1) + "\"}]}");
  {
    Daemon m(s.options(kr.env(), {"migrate-devices-store"}));
    ASSERT_EQ(m.waitExit(), 0) << m.log();
  }
  {
    Daemon d(s.options(kr.env()));
    ASSERT_TRUE(d.waitForLog(s.started())) << d.log();
    EXPECT_NE(d.log().find("Loaded 1 device keys from " + s.dir.file("devices.json")),
              std::string::npos)
        << d.log();
  }
  ASSERT_EQ(kr.clearItems().status, 0);
  const std::string sealed = s.dir.read("devices.json");
  Daemon d(s.options(kr.env()));
  ASSERT_EQ(d.waitExit(), 1) << d.log();
  const std::string failure =
      "devices unavailable (cannot decrypt/access device store): decrypt sealed devices file: "
      "chacha20poly1305: message authentication failed\n";
  const std::regex lines(
      "\\[pair\\] created keyring item korvane/devices-key on linux\n"
      "[\\s\\S]*\\[fatal\\] device store error: " +
      std::regex_replace(failure, std::regex(R"([()])"), "\\$&") + "[\\s\\S]*initCrypto failed: " +
      std::regex_replace(failure, std::regex(R"([()])"), "\\$&") + "$");
  EXPECT_TRUE(std::regex_search(d.log(), lines)) << d.log();
  EXPECT_EQ(s.dir.read("devices.json"), sealed);
}

// A devices file with sealed-wrapper members that the daemon does not recognise holds the
// paired devices' keys in a form it cannot read: start-up stops on the store error instead of
// offering pairing, whose first write would replace the file.
TEST(StoreE2E, AnUnrecognisedSealedFileStopsStartUpAndStaysAsItIs) {
  for (const auto& c : unrecognisedSealedFiles()) {
    SCOPED_TRACE(c.name);
    DaemonFolder s;
    s.dir.write("devices.json", c.content);
    Daemon d(s.options(KeyringUnavailable::env()));
    ASSERT_EQ(d.waitExit(), 1) << d.log();
    const std::string failure =
        "devices unavailable (cannot decrypt/access device store): devices file "
        "\"devices.json\" is not a recognised sealed wrapper: " +
        c.reason + "\n";
    const std::string log = d.log();
    const auto fatal = log.find("[fatal] device store error: " + failure);
    ASSERT_NE(fatal, std::string::npos) << log;
    EXPECT_NE(log.find("initCrypto failed: " + failure, fatal), std::string::npos) << log;
    EXPECT_EQ(log.find("pairing is available"), std::string::npos) << log;
    EXPECT_EQ(log.find("started"), std::string::npos) << log;
    EXPECT_EQ(s.dir.read("devices.json"), c.content);
    EXPECT_FALSE(fileExists(s.dir.file("korvane-pair.png")));
  }
}

// The downgrade itself, with a keyring that works: a later version's wrapper is not opened
// with this version's key, not taken for an empty list, and not re-sealed over.
TEST(StoreE2E, ANewerWrapperIsLeftAloneWithAWorkingKeyring) {
  KeyringSession kr;
  ASSERT_TRUE(kr.ok()) << kr.error();
  const auto files = unrecognisedSealedFiles();
  DaemonFolder s;
  s.dir.write("devices.json", files.front().content);
  Daemon d(s.options(kr.env()));
  ASSERT_EQ(d.waitExit(), 1) << d.log();
  EXPECT_NE(d.log().find("[fatal] device store error: devices unavailable (cannot "
                         "decrypt/access device store): devices file \"devices.json\" is not a "
                         "recognised sealed wrapper: v is 2, want 1\n"),
            std::string::npos)
      << d.log();
  EXPECT_EQ(s.dir.read("devices.json"), files.front().content);
}

}  // namespace
}  // namespace korvane::testing
