// The outer frame's checks, in their order, against a real registry and server key.
#include <gtest/gtest.h>

#include <optional>

#include "harness/log_capture.h"
#include "harness/temp_dir.h"
#include "message/frame_open.h"
#include "phone/msg_client.h"
#include "store/init_crypto.h"
#include "util/encoding.h"

namespace korvane {
namespace {

class OuterFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("devices.json", R"({"devices":[{"id":"dev-a","key_hex":")" + std::string(64, 'a') +
                                   R"("}]})");
    auto keys = initCrypto(settings_, registry_);
    ASSERT_TRUE(keys);
    keys_.emplace(std::move(*keys));
    cred_.deviceId = "dev-a";
    cred_.deviceKey = SecretBytes(*hexDecode(std::string(64, 'a')));
    cred_.serverPub = keys_->kyberPub;
  }
  MessageKeys keys() const { return MessageKeys{&*keys_, registry_}; }
  Result<OpenedOuter> decryptOuterV3(const Bytes& frame) {
    return korvane::decryptOuterV3(frame, keys());
  }
  Result<DecryptedMessage> decryptMessageFrame(const Bytes& frame) {
    return korvane::decryptMessageFrame(frame, keys(), replay_);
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
  const StoreSettings settings_{.devicesFile = dir_.file("devices.json"),
                                .serverKeysFile = dir_.file("server_keys.json")};
  DeviceRegistry registry_{settings_.devicesFile, false};
  std::optional<ServerKeys> keys_;
  ReplayGuard replay_{60};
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
  const DeviceRegistry notLoaded(settings_.devicesFile, false);
  auto r = korvane::decryptOuterV3(f, MessageKeys{&*keys_, notLoaded});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "crypto not initialized (devices map nil)");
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
