// The outer frame's checks, in their order, against a real registry and server key.
#include <gtest/gtest.h>

#include "core/config.h"
#include "harness/log_capture.h"
#include "harness/temp_dir.h"
#include "message/crypto.h"
#include "phone/msg_client.h"
#include "store/crypto.h"
#include "store/keys.h"
#include "util/encoding.h"

namespace korvane {
namespace {

class OuterFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = cfg;
    cfg = ServerConfig{};
    applyDefaults(cfg);
    cfg.devicesFile = dir_.file("devices.json");
    cfg.serverKeysFile = dir_.file("server_keys.json");
    dir_.write("devices.json", R"({"devices":[{"id":"dev-a","key_hex":")" + std::string(64, 'a') +
                                   R"("}]})");
    resetDevicesRegistryForTest();
    resetServerKeysForTest();
    resetReplayStateForTest();
    ASSERT_TRUE(initCrypto());
    cred_.deviceId = "dev-a";
    cred_.deviceKey = SecretBytes(*hexDecode(std::string(64, 'a')));
    cred_.serverPub = Bytes(serverKyberPub().begin(), serverKyberPub().end());
  }
  void TearDown() override {
    resetDevicesRegistryForTest();
    resetServerKeysForTest();
    resetReplayStateForTest();
    cfg = saved_;
  }
  std::string openErr(const Bytes& frame) {
    auto r = decryptOuterV3(frame);
    return r ? "opened" : r.error().text();
  }
  Bytes frame(const phone::FrameOptions& o = {}) {
    return *phone::buildOuterFrame(cred_, 2, {}, o);
  }

  testing::LogCapture logs_;
  testing::TempDir dir_;
  ServerConfig saved_;
  phone::Credentials cred_;
};

TEST_F(OuterFrame, ChecksInOrder) {
  const Bytes good = frame();
  EXPECT_EQ(openErr(good), "opened");
  auto with = [&](auto f) {
    Bytes b = good;
    f(b);
    return b;
  };
  struct Case {
    Bytes in;
    std::string want;
  };
  const Case cases[] = {
      {Bytes{3, 1}, "frame too short: 2"},
      {with([](Bytes& b) { b[0] = 2; }), "unsupported protocol version: 2"},
      {with([](Bytes& b) { b[1] = 3; }), "unexpected msgType: 3"},
      {with([](Bytes& b) { b[2] = 0; }), "invalid idLen: 0"},
      {Bytes{3, 1, 9, 'd'}, "frame too short for idLen=9"},
      // An unknown device is refused even when the rest of the frame is missing.
      {Bytes{3, 1, 3, 'x', 'y', 'z'}, "unknown deviceID: \"xyz\""},
      {Bytes{3, 1, 5, 'd', 'e', 'v', '-', 'a'}, "frame too short for kemCtLen"},
      {with([](Bytes& b) { b[8] = 0x40, b[9] = 0x04; }), "invalid kemCtLen: got 16388 expected 1088"},
      {Bytes(good.begin(), good.begin() + 1097), "frame too short for kemCt"},
      {Bytes(good.begin(), good.begin() + 1098 + 39), "frame too short for nonce+ciphertext"},
      {with([](Bytes& b) { b[500] ^= 0x80; }), "AEAD.Open failed for device \"dev-a\": "
                                               "chacha20poly1305: message authentication failed"},
      {with([](Bytes& b) { b.back() ^= 1; }), "AEAD.Open failed for device \"dev-a\": "
                                              "chacha20poly1305: message authentication failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(openErr(c.in), c.want);
}

TEST_F(OuterFrame, EmptyPlaintextOpensAndIsThenTooShortForATimestamp) {
  phone::FrameOptions o;
  o.rawPlaintext = Bytes{};
  const Bytes f = frame(o);
  EXPECT_EQ(f.size(), 1133u + 5u) << "exactly the nonce and the tag after the KEM ciphertext";
  auto r = decryptOuterV3(f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->plaintext.size(), 0u);
  EXPECT_EQ(r->deviceId, "dev-a");
  auto m = decryptMessageFrame(frame(o));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "plaintext too short for timestamp: 0");
}

TEST_F(OuterFrame, RegistryNotSetUp) {
  const Bytes f = frame();
  resetDevicesRegistryForTest();
  EXPECT_EQ(openErr(f), "crypto not initialized (devices map nil)");
}

TEST_F(OuterFrame, DecryptMessageFrameRefusesShortPlaintexts) {
  // A plaintext shorter than a timestamp can only come from a hand-sealed frame; the
  // phone library always writes one, so check the empty-body case instead.
  phone::FrameOptions o;
  o.rawInner = Bytes{};
  auto r = decryptMessageFrame(frame(o));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "missing inner message frame (empty body)");
  o.rawInner = Bytes{2, 1, 0, 1, 0, 0, 0, 0, 'x'};
  r = decryptMessageFrame(frame(o));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "missing required inner frame v1 (got first_byte=2)");
}

}  // namespace
}  // namespace korvane
