// The real korvane binary run as "korvane migrate-devices-store": sealing a plaintext devices
// file under a key in a private keyring, keeping the backup, and the daemon reading the result.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <regex>

#include "crypto/aead.h"
#include "harness/daemon.h"
#include "harness/keyring_session.h"
#include "harness/temp_dir.h"
#include "util/encoding.h"
#include "util/files.h"
#include "util/json.h"
#include "wire/protocol.h"

namespace korvane::testing {
namespace {

constexpr const char* kCommand = "migrate-devices-store";

int modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> backupsIn(const std::string& dir, const std::string& base) {
  std::vector<std::string> out;
  for (const auto& n : filesIn(dir)) {
    if (n.rfind(base + ".bak.", 0) == 0) out.push_back(n);
  }
  return out;
}

struct CommandRun {
  int status = -1000;
  std::string out, err;
};

// Runs the command in `dir` with `env` and waits for it.
CommandRun migrate(const TempDir& dir, const std::map<std::string, std::string>& env,
                   std::vector<std::string> extra = {}) {
  DaemonOptions o;
  o.workDir = dir.path();
  o.args = {kCommand};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  o.env = env;
  Daemon d(o);
  CommandRun r;
  r.status = d.waitExit().value_or(-1000);
  r.out = d.out();
  r.err = d.log();
  ::unlink(dir.file("daemon.stdout").c_str());
  ::unlink(dir.file("daemon.stderr").c_str());
  return r;
}

std::string keyHex(std::uint8_t b) { return hexEncode(Bytes(32, b)); }

const std::string kTwoDevices =
    "{\"devices\": [{\"id\": \"ios-b\", \"key_hex\": \"" + keyHex(0xb0) +
    "\", \"label\": \"old phone\"}, {\"id\": \"ios-a\", \"key_hex\": \"ABCDEF" +
    keyHex(0xcd).substr(6) + "\"}], \"comment\": \"hand-written\"}\n";

const std::string kSealedNote =
    "devices.json already appears sealed (v=1 alg=xchacha20poly1305); nothing to do.\n";

TEST(MigrateE2E, SealsThePlaintextKeepsABackupAndTheDaemonReadsIt) {
  KeyringSession kr;
  ASSERT_TRUE(kr.ok()) << kr.error();
  TempDir dir;
  const std::string addr = "127.0.0.1:" + std::to_string(freePort());
  dir.write("server_config.yaml", "listen_addr: " + addr + "\n");
  dir.write("devices.json", kTwoDevices);

  const auto t0 = std::time(nullptr);
  const CommandRun r = migrate(dir, kr.env());
  const auto t1 = std::time(nullptr);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "migrate-devices-store: OK\n");
  // Log lines go to standard error with the header to the second, unredacted.
  const std::regex lines(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[pair\] created keyring item korvane/devices-key on linux\n)"
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[info\] migrated devices\.json from plaintext -> sealed wrapper \(backup created\)\n$)");
  EXPECT_TRUE(std::regex_match(r.err, lines)) << r.err;

  // The backup: exactly the bytes read, owner-only, named after the time in seconds.
  const auto backups = backupsIn(dir.path(), "devices.json");
  ASSERT_EQ(backups.size(), 1u);
  const std::string stamp = backups[0].substr(std::string("devices.json.bak.").size());
  ASSERT_TRUE(std::regex_match(stamp, std::regex("[0-9]{10}"))) << backups[0];
  EXPECT_GE(std::stoll(stamp), t0);
  EXPECT_LE(std::stoll(stamp), t1);
  EXPECT_EQ(dir.read(backups[0]), kTwoDevices);
  EXPECT_EQ(modeOf(dir.file(backups[0])), 0600);

  // The sealed file: owner-only, and inside the same entries in the same order, their texts
  // untouched, keys the record does not know dropped.
  EXPECT_EQ(modeOf(dir.file("devices.json")), 0600);
  EXPECT_FALSE(fileExists(dir.file("devices.json.tmp")));
  auto wrapper = parseJson(dir.read("devices.json"));
  ASSERT_TRUE(wrapper);
  EXPECT_EQ((*wrapper)["v"], 1);
  EXPECT_EQ((*wrapper)["alg"], "xchacha20poly1305");
  const ToolResult lookup =
      runTool({"secret-tool", "lookup", "service", "korvane", "username", "devices-key"}, kr.env());
  ASSERT_EQ(lookup.status, 0) << lookup.output;
  auto key = base64StdDecode(lookup.output.substr(0, 44));
  auto nonce = base64StdDecode((*wrapper)["nonce_b64"].get<std::string>());
  auto ct = base64StdDecode((*wrapper)["ct_b64"].get<std::string>());
  ASSERT_TRUE(key && nonce && ct);
  auto plain = aead::open(*key, *nonce, *ct, asBytes(devicesFileLabel));
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()),
            "{\n  \"devices\": [\n    {\n      \"id\": \"ios-b\",\n      \"key_hex\": \"" +
                keyHex(0xb0) +
                "\"\n    },\n    {\n      \"id\": \"ios-a\",\n      \"key_hex\": \"ABCDEF" +
                keyHex(0xcd).substr(6) + "\"\n    }\n  ]\n}");

  // The daemon opens it.
  {
    DaemonOptions o;
    o.workDir = dir.path();
    o.env = kr.env();
    Daemon d(o);
    ASSERT_TRUE(d.waitForLog("Korvane (Linux) started (listener=" + addr + ")")) << d.log();
    EXPECT_NE(d.log().find("Loaded 2 device keys from " + dir.file("devices.json") + "\n"),
              std::string::npos)
        << d.log();
  }

  // A second run finds the sealed form and changes nothing.
  const std::string sealed = dir.read("devices.json");
  const CommandRun again = migrate(dir, kr.env());
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, kSealedNote + "migrate-devices-store: OK\n");
  EXPECT_EQ(dir.read("devices.json"), sealed);
  EXPECT_EQ(backupsIn(dir.path(), "devices.json").size(), 1u);
}

TEST(MigrateE2E, AnAlreadySealedFileIsLeftAlone) {
  TempDir dir;
  dir.write("server_config.yaml", "");
  const std::string sealed =
      "{\"v\": 1, \"alg\": \"xchacha20poly1305\", \"nonce_b64\": \"AAAA\", \"ct_b64\": \"AAAA\"}";
  dir.write("devices.json", sealed);
  // No keyring is needed to see that nothing is to be done.
  const CommandRun r = migrate(dir, KeyringUnavailable::env(), {"extra", "words"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kSealedNote + "migrate-devices-store: OK\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(dir.read("devices.json"), sealed);
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"devices.json", "server_config.yaml"}));
}

TEST(MigrateE2E, FailuresLeaveTheFolderAsItWas) {
  struct Case {
    const char* name;
    std::string config;
    std::string devices;  // empty: no file
    bool keyring;
    std::string error;  // the whole standard error, or its start when ending in "..."
  };
  const Case cases[] = {
      {"no devices file", "", "", true,
       "migrate-devices-store: read devices.json: open devices.json: no such file or "
       "directory\n"},
      {"configured file missing", "devices_file: store/devs.json\n", "", true,
       "migrate-devices-store: read store/devs.json: open store/devs.json: no such file or "
       "directory\n"},
      {"empty list", "", "{\"devices\": []}", true,
       "migrate-devices-store: no devices found in devices.json; refusing to write a sealed "
       "empty store\n"},
      {"nothing but braces", "", "{}", true,
       "migrate-devices-store: no devices found in devices.json; refusing to write a sealed "
       "empty store\n"},
      {"not json", "", "devices: ios-1", true,
       "migrate-devices-store: devices file is not a sealed wrapper and not valid plaintext "
       "json: ..."},
      {"no keyring", "", kTwoDevices, false,
       "migrate-devices-store: keyring unavailable; cannot seal devices store: connect session "
       "bus: ..."},
      {"no configuration", "-", kTwoDevices, true,
       "migrate-devices-store: reading server_config.json: open server_config.json: no such "
       "file or directory\n"},
  };
  KeyringSession kr;
  ASSERT_TRUE(kr.ok()) << kr.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.config != "-") dir.write("server_config.yaml", c.config);
    if (!c.devices.empty()) dir.write("devices.json", c.devices);
    const auto before = filesIn(dir.path());
    const CommandRun r = migrate(dir, c.keyring ? kr.env() : KeyringUnavailable::env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (c.error.ends_with("...")) {
      EXPECT_EQ(r.err.rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    } else {
      EXPECT_EQ(r.err, c.error);
    }
    EXPECT_EQ(filesIn(dir.path()), before);
    if (!c.devices.empty()) {
      EXPECT_EQ(dir.read("devices.json"), c.devices);
    }
  }
  // None of them created a keyring item.
  EXPECT_EQ(kr.searchItems().output.find("devices-key"), std::string::npos);
}

TEST(MigrateE2E, AConfiguredFileInAFolderGetsItsBackupBesideIt) {
  KeyringSession kr;
  ASSERT_TRUE(kr.ok()) << kr.error();
  TempDir dir;
  dir.write("server_config.yaml", "devices_file: store/devs.json\n");
  ::mkdir(dir.file("store").c_str(), 0755);
  dir.write("store/devs.json", kTwoDevices);
  const CommandRun r = migrate(dir, kr.env());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("[info] migrated store/devs.json from plaintext -> sealed wrapper"),
            std::string::npos)
      << r.err;
  const auto backups = backupsIn(dir.file("store"), "devs.json");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(dir.read("store/" + backups[0]), kTwoDevices);
  auto wrapper = parseJson(dir.read("store/devs.json"));
  ASSERT_TRUE(wrapper);
  EXPECT_EQ((*wrapper)["alg"], "xchacha20poly1305");
}

}  // namespace
}  // namespace korvane::testing
