// Pairing through the real korvane binary: the QR code it writes, the /pair exchange with
// the phone library, malformed exchanges from a raw socket, and the whole path a person
// takes (scan the code, pair, send) inside a network namespace where loopback is the only
// interface. Every daemon listens on a free loopback port; no traffic leaves loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include "harness/daemon.h"
#include "harness/keyring_session.h"
#include "harness/netns.h"
#include "harness/temp_dir.h"
#include "phone/msg_client.h"
#include "phone/pair_client.h"
#include "util/clock.h"
#include "util/encoding.h"
#include "util/files.h"
#include "util/json.h"
#include "util/net.h"
#include "util/process.h"
#include "wire/protocol.h"

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInNetnsEnv = "KORVANE_PAIR_TEST_IN_NETNS";
constexpr const char* kNoBus = "unix:path=/nonexistent/korvane-test-bus";
constexpr std::uint8_t kMsgArm = 3;  // the arm control message: harmless, answered at once

// ---- Small readers of what the daemon leaves behind ----

mode_t fileMode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Width and height from the PNG's IHDR chunk.
std::pair<std::uint32_t, std::uint32_t> pngSize(const std::string& png) {
  if (png.size() < 24 || png.compare(1, 3, "PNG") != 0 || png.compare(12, 4, "IHDR") != 0) {
    return {0, 0};
  }
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(png[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

// What a person's scanner reads from the image.
std::string scanQr(const std::string& path) {
  RunOptions o;
  o.stderrMode = ChildOutput::kDiscard;  // zbarimg chats about the system bus there
  auto r = runProcess({"zbarimg", "--raw", "-q", path}, o);
  if (!r.status) return "";
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r.out;
}

// ---- A daemon started with no device paired ----

struct PairingSetup {
  std::string listenAddr;  // empty: 127.0.0.1 and a free port
  std::string extraConfig;
  bool viewer = true;  // a recording xdg-open first on PATH; false: no xdg-open at all
  std::map<std::string, std::string> env;
  std::function<void(const TempDir&)> before;  // files put in place before the start
  bool waitStarted = true;
};

class PairingDaemon {
 public:
  explicit PairingDaemon(PairingSetup s = {}) {
    port_ = freePort();
    listenAddr_ = s.listenAddr.empty() ? "127.0.0.1:" + std::to_string(port_) : s.listenAddr;
    dir_.write("server_config.yaml",
               "listen_addr: \"" + listenAddr_ + "\"\n" + s.extraConfig + "\n");
    ::mkdir(dir_.file("bin").c_str(), 0755);
    if (s.viewer) {
      dir_.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> \"" +
                                     dir_.file("viewer-args") + "\"\n");
      ::chmod(dir_.file("bin/xdg-open").c_str(), 0755);
    }
    if (s.before) s.before(dir_);
    DaemonOptions o;
    o.workDir = dir_.path();
    o.env = s.env;
    if (!o.env.contains("DBUS_SESSION_BUS_ADDRESS")) o.env["DBUS_SESSION_BUS_ADDRESS"] = kNoBus;
    o.unsetEnv = {"DISPLAY"};
    const char* path = std::getenv("PATH");
    o.env["PATH"] = s.viewer ? dir_.file("bin") + ":" + (path ? path : "") : dir_.file("bin");
    startedAt_ = unixNow();
    d_ = std::make_unique<Daemon>(o);
    if (s.waitStarted) started_ = d_->waitForLog("Korvane (Linux) started");
  }

  bool started() const { return started_; }
  Daemon& daemon() { return *d_; }
  const TempDir& dir() const { return dir_; }
  int port() const { return port_; }
  std::int64_t startedAt() const { return startedAt_; }
  std::string log() const { return d_->log(); }
  bool waitLog(const std::string& s) const { return d_->waitForLog(s); }
  // Waits (bounded) until `text` has been logged `n` times: a connection's error line is
  // written after the daemon has closed it.
  bool waitLogCount(const std::string& text, int n) const {
    for (int i = 0; i < 2000; ++i) {
      if (countOf(log(), text) >= n) return countOf(log(), text) == n;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool waitConnError(const std::string& err) const {
    return d_->waitForLog("[pair] conn error: " + err + " (from 127.0.0.1:");
  }

  // The URI as scanned from the QR code: once, as a person does (the image goes when the
  // token is spent).
  std::string scannedUri() const {
    if (scanned_.empty()) scanned_ = scanQr(dir_.file("korvane-pair.png"));
    return scanned_;
  }

  // The scanned URI, parsed. The daemon listens on loopback, so the code advertises
  // loopback, and the phone goes where it says.
  phone::PairUri uri() const {
    auto u = phone::parsePairUri(scannedUri());
    EXPECT_TRUE(u) << (u ? "" : u.error().text()) << "\n" << log();
    if (!u) return {};
    EXPECT_EQ(u->port, port_);
    EXPECT_EQ(u->host, "127.0.0.1");
    return *u;
  }

  Result<phone::Credentials> pair(const phone::PairOptions& opts = {}) const {
    return phone::pairWithDaemon(uri(), opts);
  }

  Json devicesFile() const {
    auto j = parseJson(dir_.read("devices.json"));
    return j ? *j : Json();
  }

 private:
  TempDir dir_;
  int port_ = 0;
  std::string listenAddr_;
  std::unique_ptr<Daemon> d_;
  bool started_ = false;
  std::int64_t startedAt_ = 0;
  mutable std::string scanned_;
};

// The stored devices as id -> key_hex (plaintext devices file).
std::map<std::string, std::string> storedDevices(const Json& file) {
  std::map<std::string, std::string> out;
  const Json* list = file.is_object() ? jsonFind(file, "devices") : nullptr;
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& d : *list) {
    std::string id, key;
    (void)jsonGetString(d, "id", id);
    (void)jsonGetString(d, "key_hex", key);
    out[id] = key;
  }
  return out;
}

std::string ackBytesLine(const std::string& id) {
  const std::string json = R"({"device_id":")" + id + R"(","op":"ok","v":1})";
  return "[pair] wrote ack bytes=" + std::to_string(24 + json.size() + 16) + " to 127.0.0.1:";
}

// ---- A raw client for the malformed cases ----

class RawClient {
 public:
  // Connects to 127.0.0.1:port from `source` (any 127/8 address reaches loopback).
  explicit RawClient(int port, const char* source = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      ::close(fd);
      return;
    }
    conn_ = std::make_unique<Conn>(fd);
    conn_->setDeadline(std::chrono::steady_clock::now() + 20s);
    br_ = std::make_unique<BufReader>(*conn_, 8192);
  }
  bool ok() const { return conn_ != nullptr; }
  bool send(std::string_view s) { return send(asBytes(s)); }
  bool send(ByteView b) { return conn_ && conn_->writeAll(b).has_value(); }
  void closeWrite() { conn_->closeWrite(); }
  Result<std::string> readLine() { return br_->readUntil('\n', 8192, Error("line too long")); }
  // Everything until the daemon closes (bounded by the deadline).
  std::string readToEnd() {
    std::string out;
    std::uint8_t buf[4096];
    for (;;) {
      auto n = br_->read(buf, sizeof buf);
      if (!n || *n == 0) return out;
      out.append(reinterpret_cast<const char*>(buf), *n);
    }
  }

 private:
  std::unique_ptr<Conn> conn_;
  std::unique_ptr<BufReader> br_;
};

// Preface and `hello`; returns the checked server key.
Result<phone::ServerKeyInfo> sendHello(RawClient& c, const phone::PairUri& uri,
                                       const std::string& hello) {
  if (!c.send(std::string(kPairRoutePreface) + hello)) return fail(Error("send hello"));
  auto line = c.readLine();
  if (!line) return fail(line.error());
  return phone::parseServerKeyLine(*line, uri.fp);
}

// The version 1 hello, with the QR code's token.
Result<phone::ServerKeyInfo> rawHello(RawClient& c, const phone::PairUri& uri) {
  return sendHello(c, uri, pairHelloLine(uri.token));
}

// The version 2 hello, which carries no token.
Result<phone::ServerKeyInfo> rawHelloV2(RawClient& c, const phone::PairUri& uri) {
  return sendHello(c, uri, pairHelloV2Line());
}

Bytes tokenBytes(const phone::PairUri& uri) {
  auto b = base64UrlRawDecode(uri.token);
  return b ? *b : Bytes{};
}

// A relay on loopback between one phone and the daemon that keeps what the phone sends: what
// someone watching the phone's traffic sees.
class RecordingRelay {
 public:
  explicit RecordingRelay(int daemonPort) {
    auto ln = listenTcp("127.0.0.1:0");
    if (!ln) return;
    auto hp = splitHostPort((*ln)->addr());
    port_ = hp ? std::stoi(hp->second) : 0;
    thread_ = std::thread([this, daemonPort, l = std::shared_ptr<Listener>(std::move(*ln))] {
      auto phone = l->accept();
      if (!phone) return;
      accepted_ = true;
      auto daemon = dialTcp("127.0.0.1:" + std::to_string(daemonPort), 5s);
      if (!daemon) return;
      for (Conn* c : {phone->get(), daemon->get()})
        c->setDeadline(std::chrono::steady_clock::now() + 20s);
      std::thread up([&] { pump(**phone, **daemon, &sent_); });
      pump(**daemon, **phone, nullptr);
      up.join();
    });
  }
  ~RecordingRelay() { phoneSent(); }
  int port() const { return port_; }
  // Everything the phone sent, once both directions have ended.
  const std::string& phoneSent() {
    if (thread_.joinable()) {
      if (!accepted_ && port_ != 0) (void)dialTcp("127.0.0.1:" + std::to_string(port_), 5s);
      thread_.join();
    }
    return sent_;
  }

 private:
  // Copies `from` to `to` until the end of the stream, which it passes on as a half-close.
  static void pump(Conn& from, Conn& to, std::string* keep) {
    std::uint8_t buf[4096];
    for (;;) {
      auto n = from.read(buf, sizeof buf);
      if (!n || *n == 0) break;
      if (keep != nullptr) keep->append(reinterpret_cast<const char*>(buf), *n);
      if (!to.writeAll(ByteView(buf, *n))) break;
    }
    to.closeWrite();
  }

  int port_ = 0;
  std::atomic<bool> accepted_{false};
  std::string sent_;
  std::thread thread_;
};

std::string hex32(std::uint8_t fill) { return hexEncode(Bytes(32, fill)); }

// =====================================================================================
// The exchange with the phone library
// =====================================================================================

TEST(PairingE2E, AssignsAnIdStoresTheDeviceAndSpendsTheToken) {
  PairingDaemon d;
  ASSERT_TRUE(d.started()) << d.log();
  auto creds = d.pair();
  ASSERT_TRUE(creds) << creds.error().text() << "\n" << d.log();
  // The image carried the token it spent: it is gone.
  EXPECT_TRUE(d.waitLog("[pair] removed the pairing image korvane-pair.png (token spent)\n"))
      << d.log();
  EXPECT_FALSE(fileExists(d.dir().file("korvane-pair.png")));

  EXPECT_TRUE(std::regex_match(creds->deviceId, std::regex("ios-[0-9a-f]{16}"))) << creds->deviceId;
  EXPECT_EQ(creds->deviceKey.size(), 32u);
  EXPECT_EQ(fp16Hex(creds->serverPub), d.uri().fp);

  // Stored under the acknowledged id with the phone's key, owner-only; without a keyring
  // the file is plaintext and the daemon says so.
  const auto stored = storedDevices(d.devicesFile());
  ASSERT_EQ(stored.size(), 1u) << d.dir().read("devices.json");
  EXPECT_EQ(stored.begin()->first, creds->deviceId);
  EXPECT_EQ(stored.begin()->second, hexEncode(creds->deviceKey.view()));
  EXPECT_EQ(fileMode(d.dir().file("devices.json")), 0600u);
  const std::string log = d.log();
  EXPECT_NE(log.find("[warn] keyring unavailable ("), std::string::npos) << log;
  EXPECT_NE(log.find("[pair] reloaded 1 device keys from " + d.dir().file("devices.json") + "\n"),
            std::string::npos)
      << log;
  // Both lines name the phone's address.
  EXPECT_TRUE(std::regex_search(log, std::regex("\\[pair\\] paired device_id=\"" + creds->deviceId +
                                                "\" from 127\\.0\\.0\\.1:[0-9]+ \\(saved \\+ "
                                                "reloaded\\)\n")))
      << log;
  EXPECT_NE(log.find(ackBytesLine(creds->deviceId)), std::string::npos) << log;
  // Nothing secret in the log: neither the token nor the device key.
  EXPECT_EQ(log.find(d.uri().token), std::string::npos);
  EXPECT_EQ(log.find(hexEncode(creds->deviceKey.view())), std::string::npos);

  // The token is spent: a second phone gets nothing.
  auto again = d.pair();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "read server_key: EOF");
  EXPECT_TRUE(d.waitConnError("pairing not active")) << d.log();
  EXPECT_EQ(storedDevices(d.devicesFile()).size(), 1u);
}

TEST(PairingE2E, ChosenIdAndKeyAreStoredAsSent) {
  PairingDaemon d;
  ASSERT_TRUE(d.started()) << d.log();
  phone::PairOptions o;
  o.deviceId = "Pixel 8 \xe2\x80\x94 work";  // any bytes, kept exactly
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xa0 + i);
  o.deviceKey = SecretBytes(key);
  auto creds = d.pair(o);
  ASSERT_TRUE(creds) << creds.error().text() << "\n" << d.log();
  EXPECT_EQ(creds->deviceId, o.deviceId);
  const auto stored = storedDevices(d.devicesFile());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.at(o.deviceId), hexEncode(key));
  EXPECT_TRUE(d.waitLog(ackBytesLine(o.deviceId))) << d.log();
}

// The identifier is the peer's text: logged quoted, on one line, so a pairing peer cannot
// write a line of its own into the log.
TEST(PairingE2E, AnIdWithALineFeedIsLoggedAsOneQuotedLine) {
  PairingDaemon d;
  ASSERT_TRUE(d.started()) << d.log();
  phone::PairOptions o;
  const std::string forged = "2026/01/01 00:00:00.000000 [pair] paired device_id=forged";
  o.deviceId = "ios-1\n" + forged + "\t\x01";
  auto creds = d.pair(o);
  ASSERT_TRUE(creds) << creds.error().text() << "\n" << d.log();
  EXPECT_EQ(creds->deviceId, o.deviceId);
  EXPECT_TRUE(
      d.waitLog("[pair] paired device_id=\"ios-1\\n" + forged + "\\t\\x01\" from 127.0.0.1:"))
      << d.log();
  EXPECT_EQ(d.log().find("\n" + forged), std::string::npos) << d.log();
}

// The newly paired device's first message is accepted at once, without a restart.
TEST(PairingE2E, NewDeviceCanSendAtOnce) {
  PairingDaemon d;
  ASSERT_TRUE(d.started()) << d.log();
  auto creds = d.pair();
  ASSERT_TRUE(creds) << creds.error().text() << "\n" << d.log();
  auto reply = phone::sendMessage(*creds, kMsgArm, asBytes(R"({"ms":1000})"));
  ASSERT_TRUE(reply) << reply.error().text() << "\n" << d.log();
  EXPECT_EQ(reply->stage, "arm") << reply->line;
  EXPECT_EQ(reply->reason, "ok") << reply->line;
}

// With a private keyring the devices file written by pairing is the sealed form.
TEST(PairingE2E, DevicesFileIsSealedWhenAKeyringIsThere) {
  KeyringSession kr;
  if (!kr.ok()) GTEST_SKIP() << "no private keyring: " << kr.error();
  PairingSetup s;
  s.env = kr.env();
  PairingDaemon d(s);
  ASSERT_TRUE(d.started()) << d.log();
  auto creds = d.pair();
  ASSERT_TRUE(creds) << creds.error().text() << "\n" << d.log();
  const std::string file = d.dir().read("devices.json");
  auto j = parseJson(file);
  ASSERT_TRUE(j) << file;
  std::string alg;
  (void)jsonGetString(*j, "alg", alg);
  EXPECT_EQ(alg, "xchacha20poly1305") << file;
  EXPECT_EQ(file.find(creds->deviceId), std::string::npos) << "the id is inside the sealed part";
  EXPECT_EQ(file.find(hexEncode(creds->deviceKey.view())), std::string::npos);
  EXPECT_EQ(d.log().find("[warn] keyring unavailable"), std::string::npos) << d.log();
  EXPECT_TRUE(d.waitLog("[pair] reloaded 1 device keys from ")) << d.log();
}

// =====================================================================================
// Malformed exchanges: each spends the token (it is checked before the frame) and stores
// nothing; the daemon closes without a word and logs the reason.
// =====================================================================================

struct FrameCase {
  const char* name;
  // Builds what follows the server key line; the client half-closes after it.
  std::function<Bytes(const phone::PairUri&, const phone::ServerKeyInfo&)> frame;
  std::string want;  // the logged error; empty: pairing succeeds
};

Bytes sealedFrame(const phone::PairUri& uri, const phone::ServerKeyInfo& sk,
                  const std::string& plaintext) {
  auto reg = phone::buildRegisterFrame(sk.kyberPub, tokenBytes(uri), asBytes(plaintext));
  return reg ? reg->frame : Bytes{};
}

Bytes header(std::size_t ctLen, std::size_t fill) {
  Bytes b{static_cast<std::uint8_t>(ctLen >> 8), static_cast<std::uint8_t>(ctLen)};
  b.insert(b.end(), fill, 0x11);
  return b;
}

TEST(PairingE2E, MalformedRegisterFrames) {
  const std::string okJson = pairRegisterJson("", hex32(1));
  const FrameCase cases[] = {
      {"ctLen 0", [](auto&, auto&) { return header(0, 24 + 16); }, "invalid ctLen=0"},
      {"ctLen 4097", [](auto&, auto&) { return header(4097, 4097 + 24 + 16); },
       "invalid ctLen=4097"},
      {"ctLen 1000 read in full", [](auto&, auto&) { return header(1000, 1000 + 24 + 16); },
       "bad ct len: 1000"},
      {"frame cut inside the ciphertext", [](auto&, auto&) { return header(1088, 10); },
       "read ct: unexpected EOF"},
      {"15-byte sealed part",
       [&](auto& u, auto& sk) {
         Bytes f = sealedFrame(u, sk, okJson);
         f.resize(2 + 1088 + 24 + 15);
         return f;
       },
       "ciphertext too short"},
      {"tampered sealed register",
       [&](auto& u, auto& sk) {
         Bytes f = sealedFrame(u, sk, okJson);
         f.back() ^= 0x80;
         return f;
       },
       "pair decrypt failed: chacha20poly1305: message authentication failed"},
      {"tampered KEM ciphertext",
       [&](auto& u, auto& sk) {
         Bytes f = sealedFrame(u, sk, okJson);
         f[2 + 500] ^= 0x01;  // implicit rejection: another shared secret, another key
         return f;
       },
       "pair decrypt failed: chacha20poly1305: message authentication failed"},
      {"register is not JSON", [](auto& u, auto& sk) { return sealedFrame(u, sk, "register"); },
       "bad register json: "},
      {"register op in other case",
       [](auto& u, auto& sk) {
         return sealedFrame(u, sk,
                            R"({"op":"Register","v":1,"device_key_hex":")" + hex32(1) + "\"}");
       },
       "unexpected register op/v"},
      {"62-digit key",
       [](auto& u, auto& sk) {
         return sealedFrame(u, sk, pairRegisterJson("p62", hex32(1).substr(0, 62)));
       },
       "write devices: writeDevicesFile: device key must be 32 bytes, got 31"},
      {"key that is not hex",
       [](auto& u, auto& sk) {
         return sealedFrame(u, sk, pairRegisterJson("px", std::string(64, 'g')));
       },
       "write devices: writeDevicesFile: invalid device_key_hex: "},
      {"256-byte id",
       [](auto& u, auto& sk) {
         return sealedFrame(u, sk, pairRegisterJson(std::string(256, 'd'), hex32(2)));
       },
       "device id too long: 256 bytes (max 255)"},
      {"255-byte id is the longest accepted",
       [](auto& u, auto& sk) {
         return sealedFrame(u, sk, pairRegisterJson(std::string(255, 'd'), hex32(2)));
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairingDaemon d;
    ASSERT_TRUE(d.started()) << d.log();
    const phone::PairUri uri = d.uri();
    RawClient rc(d.port());
    ASSERT_TRUE(rc.ok());
    auto sk = rawHello(rc, uri);
    ASSERT_TRUE(sk) << sk.error().text() << "\n" << d.log();
    const Bytes frame = c.frame(uri, *sk);
    ASSERT_FALSE(frame.empty());
    rc.send(frame);
    rc.closeWrite();
    const std::string answer = rc.readToEnd();
    if (c.want.empty()) {
      EXPECT_GE(answer.size(), 24u + 16u);
      EXPECT_TRUE(d.waitLog("[pair] wrote ack bytes=")) << d.log();
      EXPECT_EQ(storedDevices(d.devicesFile()).count(std::string(255, 'd')), 1u);
      continue;
    }
    EXPECT_EQ(answer, "") << "nothing is written to the phone on failure";
    EXPECT_TRUE(d.waitLog("[pair] conn error: " + c.want)) << d.log();
    EXPECT_FALSE(fileExists(d.dir().file("devices.json"))) << d.dir().read("devices.json");
  }
}

TEST(PairingE2E, ABrokenFrameSpendsTheToken) {
  PairingDaemon d;
  ASSERT_TRUE(d.started()) << d.log();
  {
    RawClient rc(d.port());
    auto sk = rawHello(rc, d.uri());
    ASSERT_TRUE(sk) << sk.error().text();
    rc.send(header(1088, 100));
    rc.closeWrite();
    EXPECT_EQ(rc.readToEnd(), "");
  }
  ASSERT_TRUE(d.waitConnError("read ct: unexpected EOF")) << d.log();
  auto creds = d.pair();
  ASSERT_FALSE(creds);
  EXPECT_TRUE(d.waitConnError("pairing not active")) << d.log();
  EXPECT_FALSE(fileExists(d.dir().file("devices.json")));
}

// Hello lines that are refused leave the token usable; a hello ended by "\r\n" is taken.
TEST(PairingE2E, HelloVariants) {
  PairingDaemon d;
  ASSERT_TRUE(d.started()) << d.log();
  const phone::PairUri uri = d.uri();
  const std::string tok = uri.token;
  const std::string preface(kPairRoutePreface);
  const std::pair<std::string, std::string> refused[] = {
      {R"({"op":"HELLO","v":1,"token":")" + tok + "\"}\n", "unexpected hello op/v"},
      {R"({"op":"hello","v":2,"token":")" + tok + "\"}\n", "unexpected hello op/v"},
      {R"({"op":"hello","v":1})"
       "\n",
       "missing token"},
      {R"({"op":"hello","v":1,"token":""})"
       "\n",
       "missing token"},
      {R"({"op":"hello","v":"1","token":")" + tok + "\"}\n", "bad hello json: "},
      {"hello\n", "bad hello json: "},
      {R"({"op":"hello","v":1,"token":")" + tok + "\"}", "read hello: unexpected EOF"},
      {std::string(5000, 'x'), "read hello: line too long"},
      {R"({"op":"hello","v":1,"token":"AAAAAAAAAAAAAAAAAAAAAA"})"
       "\n",
       "unauthorized"},
      {R"({"op":"hello","v":1,"token":")" + tok + "=\"}\n", "invalid token encoding"},
  };
  for (const auto& [hello, want] : refused) {
    SCOPED_TRACE(want);
    RawClient rc(d.port());
    ASSERT_TRUE(rc.ok());
    rc.send(preface + hello);
    rc.closeWrite();
    EXPECT_EQ(rc.readToEnd(), "");
    EXPECT_TRUE(d.waitLog("[pair] conn error: " + want)) << d.log();
  }
  // Keys in other letter case and unknown keys are fine; "\r\n" ends the line.
  RawClient rc(d.port());
  rc.send(preface + R"({"OP":"hello","V":1,"Token":")" + tok +
          R"(","extra":true})"
          "\r\n");
  auto line = rc.readLine();
  ASSERT_TRUE(line) << line.error().text() << "\n" << d.log();
  auto sk = phone::parseServerKeyLine(*line, uri.fp);
  ASSERT_TRUE(sk) << sk.error().text();
  // The line as the daemon writes it: fixed key order, compact, a 1580-character key.
  EXPECT_TRUE(std::regex_match(
      *line,
      std::regex(R"(\{"op":"server_key","v":1,"kid":"1","kyber_pub_b64":"[A-Za-z0-9+/=]{1580}",)"
                 R"("fp16_hex":"[0-9a-f]{32}","expires_unix":\d+\}\n)")))
      << *line;
  EXPECT_NEAR(static_cast<double>(sk->expiresUnix), static_cast<double>(unixNow() + 120), 30);
}

// Every connection to the route counts; the 31st from one address within the window is
// refused before its hello is read, and other addresses keep their own count.
TEST(PairingE2E, HelloRateLimitPerAddress) {
  PairingDaemon d;
  ASSERT_TRUE(d.started()) << d.log();
  const phone::PairUri uri = d.uri();
  for (int i = 0; i < 30; ++i) {
    RawClient rc(d.port());
    ASSERT_TRUE(rc.ok());
    rc.send(std::string(kPairRoutePreface) + "{}\n");
    rc.closeWrite();
    rc.readToEnd();  // the daemon has handled (and counted) this one when it closes
  }
  {
    RawClient rc(d.port());
    std::string hello = std::string(kPairRoutePreface) + pairHelloLine(uri.token);
    rc.send(hello);
    rc.closeWrite();
    EXPECT_EQ(rc.readToEnd(), "") << "no server key for the 31st";
  }
  EXPECT_TRUE(d.waitConnError("pair hello rate limited for 127.0.0.1")) << d.log();
  EXPECT_TRUE(d.waitLogCount("[pair] conn error: unexpected hello op/v", 30)) << d.log();
  // The refused hello did not spend the token: another address pairs with it.
  RawClient other(d.port(), "127.0.0.2");
  ASSERT_TRUE(other.ok());
  auto sk = rawHello(other, uri);
  EXPECT_TRUE(sk) << (sk ? "" : sk.error().text()) << "\n" << d.log();
}

// =====================================================================================
// Hello version 2: the token never travels; a register that opens spends it
// =====================================================================================

// The phone takes the pairing version from the link. The daemon's link ends with pv=4, and
// the version 4 hello, like version 2's (what a phone that knows no version 4 sends for
// it), keeps the token off the wire; the same link without pv (an older daemon's) makes
// the phone send version 1 with the token, which the daemon still takes. Only version 4
// makes a phone whose messages are of version 4.
TEST(PairingE2E, HelloOnTheWireFollowsTheLink) {
  struct Case {
    const char* name;
    const char* pv;  // what replaces the link's pv
    std::int64_t version;
  };
  for (const Case c : {Case{"link as shown: version 4", "&pv=4", 4},
                       Case{"a phone that knows version 2 at most", "&pv=2", 2},
                       Case{"link without pv: version 1", "", 1}}) {
    SCOPED_TRACE(c.name);
    const bool v1 = c.version == 1;
    PairingDaemon d;
    ASSERT_TRUE(d.started()) << d.log();
    const std::string scanned = d.scannedUri();
    ASSERT_TRUE(scanned.ends_with("&pv=4")) << scanned;
    auto uri = phone::parsePairUri(scanned.substr(0, scanned.size() - 5) + c.pv);
    ASSERT_TRUE(uri) << uri.error().text();
    EXPECT_EQ(uri->helloVersion, c.version);

    RecordingRelay relay(d.port());
    ASSERT_NE(relay.port(), 0);
    uri->host = "127.0.0.1";
    uri->port = relay.port();
    auto creds = phone::pairWithDaemon(*uri, {});
    ASSERT_TRUE(creds) << creds.error().text() << "\n" << d.log();
    EXPECT_EQ(storedDevices(d.devicesFile()).count(creds->deviceId), 1u);
    EXPECT_TRUE(d.waitLog("[pair] paired device_id=\"" + creds->deviceId + "\" from ")) << d.log();
    EXPECT_EQ(creds->msgVersion, c.version == 4 ? 4 : 3);

    const std::string sent = relay.phoneSent();
    const std::string hello =
        std::string(kPairRoutePreface) + (v1               ? pairHelloLine(uri->token)
                                          : c.version == 2 ? pairHelloV2Line()
                                                           : pairHelloV4Line());
    EXPECT_TRUE(sent.starts_with(hello)) << sent.substr(0, 80);
    const Bytes tok = tokenBytes(*uri);
    const bool textSent = sent.find(uri->token) != std::string::npos;
    const bool bytesSent = sent.find(asText(tok)) != std::string::npos;
    EXPECT_EQ(textSent, v1) << "the token text travels only in a version 1 hello";
    EXPECT_FALSE(bytesSent) << "the raw token bytes never travel";

    // Either way the token is spent: another phone gets nothing, at once.
    auto again = d.pair();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "read server_key: EOF");
    EXPECT_TRUE(d.waitConnError("pairing not active")) << d.log();
  }
}

// Versions 2 and 4 take the same hello but seal their registers apart: a register of the
// other version than the hello's does not open, and, as for any register that does not
// open, spends nothing. A watcher who rewrites a version 4 hello into version 2 gains no
// pairing: the phone's version 4 register cannot open.
TEST(PairingE2E, ARegisterOfTheOtherVersionDoesNotOpen) {
  PairingDaemon d;
  ASSERT_TRUE(d.started()) << d.log();
  const phone::PairUri uri = d.uri();
  ASSERT_EQ(uri.helloVersion, 4);
  struct Case {
    std::string hello;
    std::int64_t sealedAs;
  };
  for (const Case& c : {Case{pairHelloV2Line(), kPairHelloV4}, Case{pairHelloV4Line(), 1}}) {
    RawClient rc(d.port());
    ASSERT_TRUE(rc.ok());
    auto sk = sendHello(rc, uri, c.hello);
    ASSERT_TRUE(sk) << sk.error().text() << "\n" << d.log();
    auto reg = phone::buildRegisterFrame(
        sk->kyberPub, tokenBytes(uri),
        asBytes(pairRegisterJson("crossed", hex32(4), c.sealedAs == 1 ? 1 : kPairHelloV4)), {},
        c.sealedAs);
    ASSERT_TRUE(reg) << reg.error().text();
    rc.send(reg->frame);
    rc.closeWrite();
    EXPECT_EQ(rc.readToEnd(), "") << "nothing is written to the phone on failure";
  }
  EXPECT_TRUE(d.waitLogCount(
      "[pair] conn error: pair decrypt failed: chacha20poly1305: message authentication failed", 2))
      << d.log();
  EXPECT_FALSE(fileExists(d.dir().file("devices.json")));
  auto creds = d.pair();
  ASSERT_TRUE(creds) << creds.error().text() << "\n" << d.log();
  EXPECT_EQ(creds->msgVersion, 4);
}

// A register sealed under another token does not open: the daemon closes, the token stays,
// and the phone that holds it pairs afterwards.
TEST(PairingE2E, HelloV2RegisterUnderAWrongTokenSpendsNothing) {
  PairingDaemon d;
  ASSERT_TRUE(d.started()) << d.log();
  const phone::PairUri uri = d.uri();
  ASSERT_GE(uri.helloVersion, 2) << "the link offers a hello without the token";
  {
    RawClient rc(d.port());
    ASSERT_TRUE(rc.ok());
    auto sk = rawHelloV2(rc, uri);
    ASSERT_TRUE(sk) << sk.error().text() << "\n" << d.log();
    Bytes guess = tokenBytes(uri);
    guess[7] ^= 0x01;
    auto reg = phone::buildRegisterFrame(sk->kyberPub, guess,
                                         asBytes(pairRegisterJson("guesser", hex32(3))));
    ASSERT_TRUE(reg) << reg.error().text();
    rc.send(reg->frame);
    rc.closeWrite();
    EXPECT_EQ(rc.readToEnd(), "") << "nothing is written to the phone on failure";
  }
  EXPECT_TRUE(
      d.waitConnError("pair decrypt failed: chacha20poly1305: message authentication failed"))
      << d.log();
  EXPECT_FALSE(fileExists(d.dir().file("devices.json")));

  auto creds = d.pair();
  ASSERT_TRUE(creds) << creds.error().text() << "\n" << d.log();
  const auto stored = storedDevices(d.devicesFile());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.begin()->first, creds->deviceId);
}

// Two phones that both hold the token get past the hello and both registers open: the
// first to open pairs, the other finds the token spent. Nothing of the second is stored.
TEST(PairingE2E, HelloV2TwoRegistersThatOpenPairOnce) {
  PairingDaemon d;
  ASSERT_TRUE(d.started()) << d.log();
  const phone::PairUri uri = d.uri();
  RawClient a(d.port()), b(d.port());
  ASSERT_TRUE(a.ok() && b.ok());
  auto ska = rawHelloV2(a, uri);
  auto skb = rawHelloV2(b, uri);
  ASSERT_TRUE(ska && skb) << d.log();
  auto fa = phone::buildRegisterFrame(ska->kyberPub, tokenBytes(uri),
                                      asBytes(pairRegisterJson("race-a", hex32(0xa))));
  auto fb = phone::buildRegisterFrame(skb->kyberPub, tokenBytes(uri),
                                      asBytes(pairRegisterJson("race-b", hex32(0xb))));
  ASSERT_TRUE(fa && fb);
  a.send(fa->frame);
  b.send(fb->frame);
  a.closeWrite();
  b.closeWrite();
  const std::string ackA = a.readToEnd(), ackB = b.readToEnd();
  EXPECT_NE(ackA.empty(), ackB.empty()) << "exactly one acknowledgement";
  const std::string winner = ackA.empty() ? "race-b" : "race-a";
  auto id = phone::openPairAck(ackA.empty() ? *fb : *fa, asBytes(ackA.empty() ? ackB : ackA));
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, winner);

  EXPECT_TRUE(d.waitLogCount("[pair] conn error: pairing not active (from 127.0.0.1:", 1))
      << d.log();
  EXPECT_EQ(countOf(d.log(), "[pair] paired device_id="), 1) << d.log();
  const auto stored = storedDevices(d.devicesFile());
  ASSERT_EQ(stored.size(), 1u) << d.dir().read("devices.json");
  EXPECT_EQ(stored.begin()->first, winner);
}

// With no token (a phone is paired, so none was issued) the route does not wait for a
// hello: each connection is counted, logged and closed at once; the phone reads the end of
// the stream, not a time-out.
TEST(PairingE2E, WithoutATokenThePairRouteClosesAtOnce) {
  PairingSetup s;
  s.extraConfig = "pair_hello_max_per_min: 3";
  s.before = [](const TempDir& dir) {
    dir.write("devices.json", R"({"devices":[{"id":"phone-1","key_hex":")" + hex32(7) + "\"}]}");
  };
  PairingDaemon d(s);
  ASSERT_TRUE(d.started()) << d.log();
  for (int i = 0; i < 3; ++i) {
    RawClient rc(d.port());
    ASSERT_TRUE(rc.ok());
    rc.send(kPairRoutePreface);  // no hello, and the sending side stays open
    auto line = rc.readLine();
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().text(), "EOF");
  }
  EXPECT_TRUE(d.waitLogCount("[pair] conn error: pairing not active (from 127.0.0.1:", 3))
      << d.log();
  // Counted before the token is looked at: the fourth within the minute is refused as such.
  RawClient rc(d.port());
  rc.send(kPairRoutePreface);
  EXPECT_FALSE(rc.readLine());
  EXPECT_TRUE(d.waitConnError("pair hello rate limited for 127.0.0.1")) << d.log();
  EXPECT_EQ(countOf(d.log(), "[pair] conn error: pairing not active"), 3) << d.log();
}

// =====================================================================================
// The QR code and the advertised address
// =====================================================================================

TEST(PairQrE2E, ImageFileAndViewer) {
  PairingSetup s;
  s.before = [](const TempDir& dir) {
    dir.write("korvane-pair.png", "an older image");
    ::chmod(dir.file("korvane-pair.png").c_str(), 0644);
  };
  PairingDaemon d(s);
  ASSERT_TRUE(d.started()) << d.log();
  const std::string png = d.dir().read("korvane-pair.png");
  EXPECT_EQ(pngSize(png), std::make_pair(512u, 512u));
  EXPECT_EQ(fileMode(d.dir().file("korvane-pair.png")), 0600u) << "also over a 0644 file";

  // The URI's fields.
  const std::string text = d.scannedUri();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex(R"(korvane://pair\?v=3&host=([0-9.]+)&port=(\d+)&token=([A-Za-z0-9_-]{22}))"
                 R"(&fp=([0-9a-f]{32})&exp=(\d+)&pv=4)")))
      << text;
  // A listener on loopback is reached there only: that is what the code advertises, and the
  // log says only this machine can pair.
  EXPECT_EQ(m[1].str(), "127.0.0.1");
  EXPECT_EQ(std::stoi(m[2].str()), d.port());
  EXPECT_NE(d.log().find("[warn] pairing: the listener is bound to loopback (127.0.0.1:" +
                         std::to_string(d.port()) +
                         "), so the code advertises it and only this machine can pair; set "
                         "listen_addr to an address the phone can reach\n"),
            std::string::npos)
      << d.log();
  // Issued during start-up, which takes seconds at most even under a sanitizer on a busy
  // machine: far from any other lifetime than 600 s.
  EXPECT_NEAR(std::stod(m[5].str()), static_cast<double>(d.startedAt() + 600), 60);
  // fp is the fingerprint of the key in the server keys file and on the server key line.
  auto keys = parseJson(d.dir().read("server_keys.json"));
  ASSERT_TRUE(keys);
  std::string pubB64;
  (void)jsonGetString(*keys, "kyber768_public", pubB64);
  auto pub = base64StdDecode(pubB64);
  ASSERT_TRUE(pub);
  EXPECT_EQ(m[4].str(), fp16Hex(*pub));

  // One token line each, with the same id; the viewer got the path as its only argument.
  const std::regex idLine(R"(\[pair\] pairing token active id=([0-9a-f]{8}) expires=(\S+)\n)");
  std::smatch im;
  const std::string log = d.log();
  ASSERT_TRUE(std::regex_search(log, im, idLine)) << log;
  EXPECT_NE(log.find("[pair] token id=" + im[1].str() + " expires=" + im[2].str() +
                     "; QR opened at korvane-pair.png\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(m[3].str()), std::string::npos) << "the token text is never logged";
  for (int i = 0; i < 500 && d.dir().read("viewer-args").empty(); ++i) {
    std::this_thread::sleep_for(10ms);  // the viewer is started detached
  }
  EXPECT_EQ(d.dir().read("viewer-args"), "1\nkorvane-pair.png\n");
}

TEST(PairQrE2E, WithoutAViewerTheDaemonStillRuns) {
  PairingSetup s;
  s.viewer = false;
  PairingDaemon d(s);
  ASSERT_TRUE(d.started()) << d.log();
  EXPECT_TRUE(std::regex_search(
      d.log(),
      std::regex(
          R"(\[pair\] token id=[0-9a-f]{8} expires=\S+; QR at korvane-pair\.png )"
          R"(\(viewer open failed: exec: "xdg-open": executable file not found in PATH\)\n)")))
      << d.log();
  EXPECT_EQ(pngSize(d.dir().read("korvane-pair.png")), std::make_pair(512u, 512u));
  // Still serving: pairing works.
  auto creds = d.pair();
  EXPECT_TRUE(creds) << (creds ? "" : creds.error().text()) << "\n" << d.log();
}

TEST(PairQrE2E, APairedDaemonShowsNoCode) {
  PairingSetup s;
  s.before = [](const TempDir& dir) {
    dir.write("devices.json", R"({"devices":[{"id":"phone-1","key_hex":")" + hex32(7) + "\"}]}");
    // An image a killed daemon left: its token died with that daemon.
    dir.write("korvane-pair.png", "an image of an earlier run");
  };
  PairingDaemon d(s);
  ASSERT_TRUE(d.started()) << d.log();
  EXPECT_TRUE(d.waitLog("Loaded 1 device keys from ")) << d.log();
  EXPECT_FALSE(fileExists(d.dir().file("korvane-pair.png")));
  EXPECT_TRUE(d.waitLog("[pair] removed the pairing image korvane-pair.png (its token ended"))
      << d.log();
  EXPECT_EQ(d.log().find("[pair] token"), std::string::npos) << d.log();
  EXPECT_EQ(d.log().find("[pair] pairing token"), std::string::npos) << d.log();
  // And no token exists: a hello is refused.
  RawClient rc(d.port());
  rc.send(std::string(kPairRoutePreface) + pairHelloLine("AAAAAAAAAAAAAAAAAAAAAA"));
  rc.closeWrite();
  EXPECT_EQ(rc.readToEnd(), "");
  EXPECT_TRUE(d.waitConnError("pairing not active")) << d.log();
}

TEST(PairQrE2E, UnusableListenAddrEndsTheProcess) {
  const std::pair<const char*, const char*> cases[] = {
      {"abc", "invalid listen_addr \"abc\": address abc: missing port in address\n"},
      {"host:abc", "invalid listen_addr port \"abc\": parsing \"abc\": invalid syntax\n"},
  };
  for (const auto& [addr, msg] : cases) {
    SCOPED_TRACE(addr);
    PairingSetup s;
    s.listenAddr = addr;
    s.waitStarted = false;
    PairingDaemon d(s);
    ASSERT_EQ(d.daemon().waitExit(), 1) << d.log();
    EXPECT_NE(d.log().find(msg), std::string::npos) << d.log();
    EXPECT_EQ(d.log().find("[net] listening"), std::string::npos);
    EXPECT_FALSE(fileExists(d.dir().file("korvane-pair.png")));
  }
}

// The code is made once the listener is bound: a start that fails at the bind (the port
// taken, an address not on this machine) leaves no code behind and issues no token.
TEST(PairQrE2E, AStartThatFailsAtTheBindLeavesNoCode) {
  auto taken = listenTcp("127.0.0.1:0");
  ASSERT_TRUE(taken);
  const std::string cases[] = {(*taken)->addr(), "192.0.2.7:" + std::to_string(freePort())};
  for (const std::string& addr : cases) {
    SCOPED_TRACE(addr);
    PairingSetup s;
    s.listenAddr = addr;
    s.waitStarted = false;
    PairingDaemon d(s);
    ASSERT_EQ(d.daemon().waitExit(), 1) << d.log();
    EXPECT_NE(d.log().find("startUnifiedListener failed: listen " + addr + ": bind: "),
              std::string::npos)
        << d.log();
    EXPECT_FALSE(fileExists(d.dir().file("korvane-pair.png")));
    EXPECT_EQ(d.log().find("[pair] pairing token"), std::string::npos) << d.log();
    EXPECT_EQ(d.dir().read("viewer-args"), "") << "no viewer was opened";
  }
}

// A listener bound to loopback answers nowhere else: the code advertises the address it is
// bound to (a name such as localhost included), a phone on this machine pairs from it as it
// stands, and the log says that only this machine can.
TEST(PairQrE2E, ALoopbackListenerAdvertisesItsOwnAddress) {
  struct Case {
    std::string host, advertised;
  };
  const Case cases[] = {{"127.0.0.1", "127.0.0.1"}, {"localhost", "127.0.0.1"}, {"[::1]", "::1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    if (c.advertised == "::1" && !listenTcp("[::1]:0")) {
      std::fprintf(stderr, "IPv6 loopback case skipped: ::1 cannot be bound here\n");
      continue;
    }
    const int port = freePort();
    PairingSetup s;
    s.listenAddr = c.host + ":" + std::to_string(port);
    PairingDaemon d(s);
    ASSERT_TRUE(d.started()) << d.log();
    auto uri = phone::parsePairUri(d.scannedUri());
    ASSERT_TRUE(uri) << d.scannedUri();
    EXPECT_EQ(uri->host, c.advertised);
    EXPECT_EQ(uri->port, port);
    EXPECT_NE(d.log().find("[warn] pairing: the listener is bound to loopback (" +
                           joinHostPort(c.advertised, std::to_string(port)) +
                           "), so the code advertises it and only this machine can pair"),
              std::string::npos)
        << d.log();
    auto creds = phone::pairWithDaemon(*uri, {});
    ASSERT_TRUE(creds) << creds.error().text() << "\n" << d.log();
    auto reply = phone::sendMessage(*creds, kMsgArm, asBytes(R"({"ms":1000})"));
    ASSERT_TRUE(reply) << reply.error().text() << "\n" << d.log();
    EXPECT_EQ(reply->status, 0) << reply->line;
  }
}

// The port the system binds is the port written: one it would take modulo 65536, or none,
// stops the start before anything is bound or shown.
TEST(PairQrE2E, APortOutsideTheRangeStopsTheStart) {
  for (const std::string addr : {"127.0.0.1:99999", "127.0.0.1:0"}) {
    SCOPED_TRACE(addr);
    PairingSetup s;
    s.listenAddr = addr;
    s.waitStarted = false;
    PairingDaemon d(s);
    ASSERT_EQ(d.daemon().waitExit(), 1) << d.log();
    EXPECT_NE(d.log().find("loadConfig failed: parsing server_config.yaml: listen_addr \"" + addr +
                           "\": the port must be between 1 and 65535, got "),
              std::string::npos)
        << d.log();
    EXPECT_EQ(d.log().find("[net] listening"), std::string::npos) << d.log();
    EXPECT_FALSE(fileExists(d.dir().file("korvane-pair.png")));
  }
}

// =====================================================================================
// The whole path a person takes, in a network namespace with only loopback
// =====================================================================================

TEST(PairingNetns, ScanPairAndSendFromTheQrCode) {
  std::string why;
  switch (runInNetns("PairingNetns.ScanPairAndSendFromTheQrCode", kInNetnsEnv, why)) {
    case NetnsStep::kSkip:
      GTEST_SKIP() << why;
    case NetnsStep::kDone:
      return;
    case NetnsStep::kInside:
      break;
  }
  // Inside: the only interface is loopback, so the daemon listening on every address
  // advertises 127.0.0.1, says that only this machine can pair, and that is where the phone
  // goes.
  const int port = freePort();
  PairingSetup s;
  s.listenAddr = "0.0.0.0:" + std::to_string(port);
  PairingDaemon d(s);
  ASSERT_TRUE(d.started()) << d.log();
  EXPECT_NE(d.log().find("[warn] pairing: this machine has no network address besides loopback, "
                         "so the code advertises 127.0.0.1:" +
                         std::to_string(port) + " and only this machine can pair"),
            std::string::npos)
      << d.log();

  const std::string scanned = d.scannedUri();
  auto uri = phone::parsePairUri(scanned);
  ASSERT_TRUE(uri) << scanned;
  EXPECT_EQ(uri->host, "127.0.0.1");
  EXPECT_EQ(uri->port, port);
  EXPECT_EQ(uri->token.size(), 22u);
  EXPECT_NEAR(static_cast<double>(uri->exp), static_cast<double>(d.startedAt() + 600), 60);

  auto creds = phone::pairWithDaemon(*uri, {});
  ASSERT_TRUE(creds) << creds.error().text() << "\n" << d.log();
  EXPECT_EQ(creds->host, "127.0.0.1");
  EXPECT_EQ(fp16Hex(creds->serverPub), uri->fp);
  const auto stored = storedDevices(d.devicesFile());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.begin()->first, creds->deviceId);
  EXPECT_TRUE(d.waitLog("[pair] reloaded 1 device keys from ")) << d.log();
  EXPECT_TRUE(d.waitLog("[pair] paired device_id=\"" + creds->deviceId + "\" from "));

  auto reply = phone::sendMessage(*creds, kMsgArm, asBytes(R"({"ms":1000})"));
  ASSERT_TRUE(reply) << reply.error().text() << "\n" << d.log();
  EXPECT_EQ(reply->reason, "ok") << reply->line;
}

// An address of this machine is advertised as configured, with no warning. Inside the
// namespace the address is put on loopback, so the pairing traffic stays there.
TEST(PairingNetns, AConfiguredAddressIsAdvertisedAsItIs) {
  std::string why;
  switch (runInNetns("PairingNetns.AConfiguredAddressIsAdvertisedAsItIs", kInNetnsEnv, why)) {
    case NetnsStep::kSkip:
      GTEST_SKIP() << why;
    case NetnsStep::kDone:
      return;
    case NetnsStep::kInside:
      break;
  }
  const auto added = runTool({"ip", "addr", "add", "192.0.2.7/32", "dev", "lo"});
  ASSERT_EQ(added.status, 0) << added.output;
  const int port = freePort();
  PairingSetup s;
  s.listenAddr = "192.0.2.7:" + std::to_string(port);
  PairingDaemon d(s);
  ASSERT_TRUE(d.started()) << d.log();
  auto uri = phone::parsePairUri(d.scannedUri());
  ASSERT_TRUE(uri) << d.scannedUri();
  EXPECT_EQ(uri->host, "192.0.2.7");
  EXPECT_EQ(uri->port, port);
  EXPECT_EQ(d.log().find("[warn] pairing"), std::string::npos) << d.log();
  auto creds = phone::pairWithDaemon(*uri, {});
  ASSERT_TRUE(creds) << creds.error().text() << "\n" << d.log();
  EXPECT_EQ(creds->host, "192.0.2.7");
}

}  // namespace
}  // namespace korvane::testing
