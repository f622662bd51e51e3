// The daemon's files under faults: killed (SIGKILL) at random moments while a pairing
// writes the devices file and while the migration command seals it, a full disk under the
// devices file, the keyring out of reach at the moment of a write, and a umask of 000.
// Every daemon is the real binary on a free loopback port; the phone side is the phone
// library.
//
// KORVANE_FAULT_TRIALS sets the number of kill trials of each kind (default 200).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "crypto/aead.h"
#include "harness/daemon.h"
#include "harness/keyring_session.h"
#include "harness/secret_registry.h"
#include "harness/temp_dir.h"
#include "phone/pair_client.h"
#include "util/encoding.h"
#include "util/json.h"
#include "util/net.h"
#include "util/process.h"
#include "wire/protocol.h"

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kNoBus = "unix:path=/nonexistent/korvane-test-bus";
// The devices file as the trials start: a valid file that pairs nothing yet.
const std::string kEmptyList = "{\n  \"devices\": []\n}";

int trialCount() {
  const char* v = std::getenv("KORVANE_FAULT_TRIALS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 200;
}

int modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Temporary files of the devices file's writer left in `dir` (named "devices.json.tmp-...").
int devicesTempFilesIn(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string().rfind("devices.json.tmp-", 0) == 0) ++n;
  }
  return n;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What a phone scans from the QR code, pointed at loopback.
Result<phone::PairUri> scanUri(const std::string& dir, int port) {
  RunOptions o;
  o.stderrMode = ChildOutput::kDiscard;
  auto r = runProcess({"zbarimg", "--raw", "-q", dir + "/korvane-pair.png"}, o);
  if (!r.status) return fail(wrapf(r.status.error(), "zbarimg"));
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  auto u = phone::parsePairUri(r.out);
  if (!u) return fail(u.error());
  u->host = "127.0.0.1";
  u->port = port;
  return u;
}

// An unpaired daemon in `dir` (files put there beforehand are kept), on a fresh port, with
// no viewer on its search path and the given environment.
struct Unpaired {
  int port = 0;
  std::unique_ptr<Daemon> daemon;
  bool started = false;

  Unpaired(const TempDir& dir, const std::string& extraConfig,
           std::map<std::string, std::string> env, mode_t umaskForStart = 022) {
    port = freePort();
    dir.write("server_config.yaml",
              "listen_addr: \"127.0.0.1:" + std::to_string(port) + "\"\n" + extraConfig + "\n");
    ::mkdir(dir.file("bin").c_str(), 0755);
    DaemonOptions o;
    o.workDir = dir.path();
    o.env = std::move(env);
    if (!o.env.contains("DBUS_SESSION_BUS_ADDRESS")) o.env["DBUS_SESSION_BUS_ADDRESS"] = kNoBus;
    o.env["PATH"] = dir.file("bin");  // no xdg-open: the code is only written
    o.unsetEnv = {"DISPLAY"};
    const mode_t old = ::umask(umaskForStart);
    daemon = std::make_unique<Daemon>(o);
    ::umask(old);
    started = daemon->waitForLog("Korvane (Linux) started");
  }
};

// The pairing exchange up to the register frame, so the test knows when the daemon starts
// its devices write: hello, server key line, and the register frame ready to send.
class StagedPairing {
 public:
  Status prepare(const phone::PairUri& uri, const std::string& deviceId, ByteView key) {
    auto c = dialTcp("127.0.0.1:" + std::to_string(uri.port), 5s);
    if (!c) return fail(c.error());
    conn_ = std::move(*c);
    conn_->setDeadline(Clock::now() + 20s);
    const std::string hello = std::string(kPairRoutePreface) + pairHelloLine(uri.token);
    if (auto st = conn_->writeAll(asBytes(hello)); !st) return st;
    br_ = std::make_unique<BufReader>(*conn_, 8192);
    auto line = br_->readUntil('\n', 8192, Error("server key line too long"));
    if (!line) return fail(wrapf(line.error(), "read server_key"));
    auto sk = phone::parseServerKeyLine(*line, uri.fp);
    if (!sk) return fail(sk.error());
    auto token = base64UrlRawDecode(uri.token);
    if (!token) return fail(token.error());
    const std::string reg = pairRegisterJson(deviceId, hexEncode(key));
    auto frame = phone::buildRegisterFrame(sk->kyberPub, *token, asBytes(reg));
    if (!frame) return fail(frame.error());
    reg_ = std::move(*frame);
    return {};
  }
  // Sends the register frame and half-closes: from here the daemon decapsulates, writes
  // the devices file and reloads.
  Status send() {
    if (auto st = conn_->writeAll(reg_.frame); !st) return st;
    conn_->closeWrite();
    return {};
  }
  // The acknowledgement's device id, or the error.
  Result<std::string> ack() {
    Bytes ack;
    std::uint8_t buf[4096];
    for (;;) {
      auto n = br_->read(buf, sizeof buf);
      if (!n) return fail(n.error());
      if (*n == 0) break;
      ack.insert(ack.end(), buf, buf + *n);
    }
    return phone::openPairAck(reg_, ack);
  }

 private:
  std::unique_ptr<Conn> conn_;
  std::unique_ptr<BufReader> br_;
  phone::RegisterFrame reg_;
};

// The devices of a plaintext devices file: id -> key hex; nullopt when it is not one.
std::optional<std::map<std::string, std::string>> plaintextDevices(const std::string& text) {
  auto j = parseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  const Json* list = jsonFind(*j, "devices");
  if (list == nullptr || !list->is_array()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& d : *list) {
    std::string id, key;
    if (!jsonGetString(d, "id", id) || !jsonGetString(d, "key_hex", key)) return std::nullopt;
    out[id] = key;
  }
  return out;
}

// Removes what a trial left, keeping the configuration and the server keys.
void reseed(const TempDir& dir, const std::string& devices) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir.path(), ec)) {
    const std::string n = e.path().filename().string();
    if (n != "server_config.yaml" && n != "server_keys.json" && n != "bin") {
      std::filesystem::remove_all(e.path(), ec);
    }
  }
  dir.write("devices.json", devices);
}

// ---- Kill trials ----

TEST(FaultsE2E, KilledDuringPairingWritesLeaveOldOrNewDevicesFile) {
  const int trials = trialCount();
  TempDir dir;
  const Bytes key(32, 0x5c);
  noteSecretBytes(key);
  const std::string id = "killed-phone";

  // One full pairing first: it makes the server keys every trial reuses, and measures how
  // long the daemon takes from the register frame to its acknowledgement (the window in
  // which it writes).
  reseed(dir, kEmptyList);
  Clock::duration window{};
  {
    Unpaired d(dir, "", {});
    ASSERT_TRUE(d.started) << d.daemon->log();
    auto uri = scanUri(dir.path(), d.port);
    ASSERT_TRUE(uri) << uri.error().text();
    StagedPairing p;
    ASSERT_TRUE(p.prepare(*uri, id, key)) << d.daemon->log();
    const auto t0 = Clock::now();
    ASSERT_TRUE(p.send());
    auto acked = p.ack();
    window = Clock::now() - t0;
    ASSERT_TRUE(acked) << acked.error().text() << "\n" << d.daemon->log();
  }
  const auto windowUs = std::chrono::duration_cast<std::chrono::microseconds>(window).count();

  std::mt19937_64 rng(std::random_device{}());
  // Kill delays spread over twice the measured window, so kills land before, during and
  // after the write.
  std::uniform_int_distribution<std::int64_t> delayUs(0, 2 * windowUs + 200);
  int oldKept = 0, newWritten = 0, tmpLeft = 0;
  for (int i = 0; i < trials; ++i) {
    reseed(dir, kEmptyList);
    Unpaired d(dir, "", {});
    ASSERT_TRUE(d.started) << "trial " << i << "\n" << d.daemon->log();
    auto uri = scanUri(dir.path(), d.port);
    ASSERT_TRUE(uri) << "trial " << i << ": " << uri.error().text();
    StagedPairing p;
    ASSERT_TRUE(p.prepare(*uri, id, key)) << "trial " << i << "\n" << d.daemon->log();
    ASSERT_TRUE(p.send());
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    d.daemon->kill();

    const std::string text = slurp(dir.file("devices.json"));
    ASSERT_FALSE(text.empty()) << "trial " << i << ": devices file empty";
    if (text == kEmptyList) {
      ++oldKept;
    } else {
      auto devices = plaintextDevices(text);
      ASSERT_TRUE(devices) << "trial " << i << ": torn devices file:\n" << text;
      ASSERT_EQ(devices->size(), 1u) << text;
      EXPECT_EQ(devices->begin()->first, id);
      EXPECT_EQ(devices->begin()->second, hexEncode(key));
      ++newWritten;
    }
    tmpLeft += devicesTempFilesIn(dir.path());
  }
  std::printf("pairing kill trials: %d (window %lld us): old file %d, new file %d, stale .tmp %d\n",
              trials, static_cast<long long>(windowUs), oldKept, newWritten, tmpLeft);
  // Both outcomes must have been seen, or the kills missed the write altogether.
  EXPECT_GT(oldKept, 0);
  EXPECT_GT(newWritten, 0);
}

// The sealed devices file's device list, opened with the keyring's key.
std::optional<std::map<std::string, std::string>> sealedDevices(const std::string& text,
                                                                ByteView key) {
  auto j = parseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  std::string nonceB64, ctB64, alg;
  std::int64_t v = 0;
  (void)jsonGetString(*j, "nonce_b64", nonceB64);
  (void)jsonGetString(*j, "ct_b64", ctB64);
  (void)jsonGetString(*j, "alg", alg);
  (void)jsonGetInt64(*j, "v", v);
  auto nonce = base64StdDecode(nonceB64);
  auto ct = base64StdDecode(ctB64);
  if (v != 1 || alg != "xchacha20poly1305" || !nonce || !ct) return std::nullopt;
  auto plain = aead::open(key, *nonce, *ct, asBytes(devicesFileLabel));
  if (!plain) return std::nullopt;
  return plaintextDevices(std::string(asText(*plain)));
}

TEST(FaultsE2E, KilledDuringMigrationLeavesPlaintextOrSealedFile) {
  const int trials = trialCount();
  KeyringSession kr;
  if (!kr.ok()) GTEST_SKIP() << "no keyring session: " << kr.error();
  TempDir dir;
  dir.write("server_config.yaml", "");
  std::map<std::string, std::string> devices;
  std::string plain = "{\"devices\": [";
  for (int i = 0; i < 3; ++i) {
    const Bytes k(32, static_cast<std::uint8_t>(0x71 + i));
    noteSecretBytes(k);
    const std::string id = "phone-" + std::to_string(i);
    devices[id] = hexEncode(k);
    plain += std::string(i ? ", " : "") + "{\"id\": \"" + id + "\", \"key_hex\": \"" +
             hexEncode(k) + "\"}";
  }
  plain += "]}\n";

  DaemonOptions o;
  o.workDir = dir.path();
  o.args = {"migrate-devices-store"};
  o.env = kr.env();
  o.unsetEnv = KeyringSession::unsetEnv();

  // Unkilled runs: the command works, and how long it takes (most of it start-up and the
  // keyring round trips; the backup and the sealed write come last).
  Clock::duration full{};
  for (int i = 0; i < 3; ++i) {
    reseed(dir, plain);
    const auto t0 = Clock::now();
    Daemon m(o);
    ASSERT_EQ(m.waitExit(), 0) << m.log();
    full = std::max(full, Clock::now() - t0);
  }
  auto lookup = runTool({"secret-tool", "lookup", "service", "korvane", "username", "devices-key"},
                        kr.env());
  ASSERT_EQ(lookup.status, 0) << lookup.output;
  while (!lookup.output.empty() && lookup.output.back() == '\n') lookup.output.pop_back();
  auto key = base64StdDecode(lookup.output);
  ASSERT_TRUE(key && key->size() == 32) << lookup.output;
  noteSecretBytes(*key);
  ASSERT_EQ(sealedDevices(slurp(dir.file("devices.json")), *key), devices);

  const auto fullUs = std::chrono::duration_cast<std::chrono::microseconds>(full).count();
  std::mt19937_64 rng(std::random_device{}());
  // Half the kills anywhere in the run, half in its last part, where the writes are.
  std::uniform_int_distribution<std::int64_t> anywhere(0, fullUs * 12 / 10);
  std::uniform_int_distribution<std::int64_t> late(fullUs * 6 / 10, fullUs * 12 / 10);
  int untouched = 0, sealed = 0, partialBackup = 0, finished = 0;
  for (int i = 0; i < trials; ++i) {
    reseed(dir, plain);
    const auto delay = std::chrono::microseconds(i % 2 ? late(rng) : anywhere(rng));
    Daemon m(o);
    std::this_thread::sleep_for(delay);
    m.kill();
    if (m.waitExit(0ms) == 0) ++finished;

    const std::string text = slurp(dir.file("devices.json"));
    ASSERT_FALSE(text.empty()) << "trial " << i << ": devices file empty";
    bool stillPlain = text == plain;
    if (stillPlain) {
      ++untouched;
    } else {
      auto opened = sealedDevices(text, *key);
      ASSERT_TRUE(opened) << "trial " << i << ": devices file neither old nor sealed:\n" << text;
      ASSERT_EQ(*opened, devices);
      ++sealed;
    }
    // Backups: once the sealed file is in place, a complete backup of the plaintext is
    // there too. A backup cut short can only exist beside the untouched plaintext.
    int complete = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir.path(), ec)) {
      const std::string n = e.path().filename().string();
      if (n.rfind("devices.json.bak.", 0) != 0) continue;
      const std::string b = slurp(e.path().string());
      if (b == plain) {
        ++complete;
      } else {
        ASSERT_TRUE(stillPlain) << "trial " << i << ": cut backup beside a sealed file";
        ++partialBackup;
      }
    }
    if (!stillPlain) {
      ASSERT_GE(complete, 1) << "trial " << i << ": sealed without a backup";
    }
  }
  std::printf("migration kill trials: %d (run %lld us): plaintext kept %d, sealed %d, "
              "cut backups beside the plaintext %d, runs that finished first %d\n",
              trials, static_cast<long long>(fullUs), untouched, sealed, partialBackup, finished);
  EXPECT_GT(untouched, 0);
  EXPECT_GT(sealed, 0);
}

// ---- A full disk under the devices file ----

class TmpfsMount {
 public:
  TmpfsMount(const std::string& at, const std::string& size) : at_(at) {
    ::mkdir(at.c_str(), 0700);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) != 0) {
      error_ = std::string("mount tmpfs: ") + std::strerror(errno);
    }
  }
  ~TmpfsMount() {
    if (error_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
  }
  const std::string& error() const { return error_; }

  // Fills the file system to the last byte.
  void fill() const {
    std::ofstream f(at_ + "/filler", std::ios::binary);
    const std::string chunk(4096, 'x');
    while (f.write(chunk.data(), chunk.size())) f.flush();
    f.close();
    std::ofstream g(at_ + "/filler-tail", std::ios::binary);
    while (g.put('x')) g.flush();
  }

 private:
  std::string at_;
  std::string error_;
};

TEST(FaultsE2E, FullDiskDuringPairingKeepsTheOldFile) {
  TempDir dir;
  TmpfsMount disk(dir.file("store"), "64k");
  if (!disk.error().empty()) GTEST_SKIP() << disk.error() << " (mounting needs root)";
  dir.write("store/devices.json", kEmptyList);
  disk.fill();

  Unpaired d(dir, "devices_file: store/devices.json", {});
  ASSERT_TRUE(d.started) << d.daemon->log();
  auto uri = scanUri(dir.path(), d.port);
  ASSERT_TRUE(uri) << uri.error().text();
  phone::PairOptions po;
  po.deviceKey = SecretBytes(Bytes(32, 0x3e));
  noteSecretBytes(po.deviceKey.view());
  po.timeout = 10s;
  auto paired = phone::pairWithDaemon(*uri, po);
  EXPECT_FALSE(paired) << "pairing reported success on a full disk";
  ASSERT_TRUE(d.daemon->waitForLog("[pair] conn error: write devices: ")) << d.daemon->log();
  EXPECT_NE(d.daemon->log().find("no space left on device"), std::string::npos) << d.daemon->log();
  EXPECT_EQ(dir.read("store/devices.json"), kEmptyList);
  EXPECT_EQ(devicesTempFilesIn(dir.file("store")), 0)
      << "the temporary file of the failed write was left behind";
  d.daemon->kill();
}

// ---- The keyring out of reach when the devices file is written ----

TEST(FaultsE2E, KeyringUnavailableAtTheWrite) {
  struct Case {
    const char* name;
    bool requireSealed;
    bool keyringGoesAway;  // false: there never was a bus
  };
  const Case cases[] = {
      {"no bus, plaintext fallback", false, false},
      {"keyring gone, plaintext fallback", false, true},
      {"no bus, sealed required", true, false},
      {"keyring gone, sealed required", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::unique_ptr<KeyringSession> kr;
    std::map<std::string, std::string> env;
    if (c.keyringGoesAway) {
      kr = std::make_unique<KeyringSession>();
      if (!kr->ok()) GTEST_SKIP() << "no keyring session: " << kr->error();
      env = kr->env();
    }
    Unpaired d(dir, c.requireSealed ? "require_sealed_device_store: true" : "", env);
    ASSERT_TRUE(d.started) << d.daemon->log();
    kr.reset();  // bus and keyring stop; the daemon's next keyring call finds nobody
    auto uri = scanUri(dir.path(), d.port);
    ASSERT_TRUE(uri) << uri.error().text();
    phone::PairOptions po;
    po.deviceId = "fallback-phone";
    po.deviceKey = SecretBytes(Bytes(32, 0x4d));
    noteSecretBytes(po.deviceKey.view());
    po.timeout = 20s;
    auto paired = phone::pairWithDaemon(*uri, po);
    if (c.requireSealed) {
      EXPECT_FALSE(paired);
      ASSERT_TRUE(d.daemon->waitForLog("[pair] conn error: write devices: ")) << d.daemon->log();
      EXPECT_NE(d.daemon->log().find("require_sealed_device_store=true but keyring is unavailable"),
                std::string::npos)
          << d.daemon->log();
      EXPECT_NE(::access(dir.file("devices.json").c_str(), F_OK), 0) << "a devices file was written";
    } else {
      ASSERT_TRUE(paired) << paired.error().text() << "\n" << d.daemon->log();
      EXPECT_NE(d.daemon->log().find("[warn] keyring unavailable ("), std::string::npos)
          << d.daemon->log();
      EXPECT_NE(d.daemon->log().find("); falling back to plaintext with 0600"), std::string::npos);
      auto devices = plaintextDevices(dir.read("devices.json"));
      ASSERT_TRUE(devices);
      EXPECT_EQ((*devices)["fallback-phone"], hexEncode(Bytes(32, 0x4d)));
      EXPECT_EQ(modeOf(dir.file("devices.json")), 0600);
    }
  }
}

// ---- Key-bearing files under umask 000 ----

TEST(FaultsE2E, KeyBearingFilesAreOwnerOnlyUnderUmaskZero) {
  KeyringSession kr;
  if (!kr.ok()) GTEST_SKIP() << "no keyring session: " << kr.error();
  TempDir dir;
  // A file at the temporary name older versions used, open to everyone: not ours to touch.
  dir.write("devices.json.tmp", "stale");
  ::chmod(dir.file("devices.json.tmp").c_str(), 0666);

  Unpaired d(dir, "", kr.env(), 0);
  ASSERT_TRUE(d.started) << d.daemon->log();
  EXPECT_EQ(modeOf(dir.file("server_keys.json")), 0600);
  EXPECT_EQ(modeOf(dir.file("korvane-pair.png")), 0600);
  auto uri = scanUri(dir.path(), d.port);
  ASSERT_TRUE(uri) << uri.error().text();
  phone::PairOptions po;
  po.deviceId = "umask-phone";
  po.timeout = 20s;
  auto paired = phone::pairWithDaemon(*uri, po);
  ASSERT_TRUE(paired) << paired.error().text() << "\n" << d.daemon->log();
  noteSecretBytes(paired->deviceKey.view());
  EXPECT_EQ(modeOf(dir.file("devices.json")), 0600);
  d.daemon->kill();

  // The migration command under umask 000: its backup and the sealed file.
  TempDir m;
  m.write("server_config.yaml", "");
  const Bytes k(32, 0x29);
  noteSecretBytes(k);
  m.write("devices.json", "{\"devices\": [{\"id\": \"p\", \"key_hex\": \"" + hexEncode(k) + "\"}]}");
  DaemonOptions o;
  o.workDir = m.path();
  o.args = {"migrate-devices-store"};
  o.env = kr.env();
  o.unsetEnv = KeyringSession::unsetEnv();
  const mode_t old = ::umask(0);
  Daemon mig(o);
  ::umask(old);
  ASSERT_EQ(mig.waitExit(), 0) << mig.log();
  EXPECT_EQ(modeOf(m.file("devices.json")), 0600);
  int backups = 0;
  for (const auto& e : std::filesystem::directory_iterator(m.path())) {
    if (e.path().filename().string().rfind("devices.json.bak.", 0) == 0) {
      ++backups;
      EXPECT_EQ(modeOf(e.path().string()), 0600) << e.path();
    }
  }
  EXPECT_EQ(backups, 1);
}

}  // namespace
}  // namespace korvane::testing
