// The outer frame's checks, in their order, against a real registry and server key.
#include <gtest/gtest.h>

#include <optional>

#include "harness/log_capture.h"
#include "harness/temp_dir.h"
#include "message/frame_open.h"
#include "phone/msg_client.h"
#include "store/init_crypto.h"
#include "util/clock.h"
#include "util/encoding.h"
#include "wire/protocol.h"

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

// Version 4 beside version 3: its own version byte and keys, so neither version's frame
// opens as the other's; the reply key the daemon derives is the phone's.
TEST_F(OuterFrame, Version4OpensWithItsOwnKeysAndGivesTheReplyKey) {
  phone::FrameOptions o;
  o.version = kOuterVersionV4;
  auto built = phone::buildMessage(cred_, kMsgApprove, {}, o);
  ASSERT_TRUE(built) << built.error().text();
  ASSERT_EQ(built->frame[0], 4);
  auto opened = decryptOuter(built->frame, keys());
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->version, 4);
  EXPECT_EQ(opened->deviceId, "dev-a");
  EXPECT_EQ(Bytes(opened->replyKey.view().begin(), opened->replyKey.view().end()),
            Bytes(built->replyKey.view().begin(), built->replyKey.view().end()));
  EXPECT_EQ(opened->nonce, built->nonce);
  EXPECT_EQ(openErr(built->frame), "unsupported protocol version: 4");

  // The version byte is bound into the keys: relabelled, neither opens.
  const std::string authFail =
      "AEAD.Open failed for device \"dev-a\": chacha20poly1305: message authentication failed";
  Bytes asV3 = built->frame;
  asV3[0] = 3;
  EXPECT_EQ(openErr(asV3), authFail);
  Bytes asV4 = frame();
  asV4[0] = 4;
  auto r = decryptOuter(asV4, keys());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), authFail);
  // Other versions keep version 3's refusal.
  Bytes v5 = frame();
  v5[0] = 5;
  EXPECT_EQ(decryptOuter(v5, keys()).error().text(), "unsupported protocol version: 5");
}

// Version 4 frames are judged against their own, shorter window; version 3 keeps its own.
// Once a version 4 frame has opened, its refusal can be sealed for the sender.
TEST_F(OuterFrame, Version4FreshnessWindowWithAFrozenClock) {
  testclock::freeze();
  const std::int64_t t = unixNow();
  const FreshnessWindow v4 = freshnessWindowV4(30000);
  ASSERT_EQ(v4.backSeconds, 30);
  ASSERT_EQ(v4.aheadSeconds, 30);
  struct Case {
    std::uint8_t version;
    std::int64_t ts;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {4, t - 30, ""},
      {4, t + 30, ""},
      {4, t - 31,
       "message too old (ts=" + std::to_string(t - 31) + ", now=" + std::to_string(t) +
           "): made 31 s before the daemon's clock, at most 30 s are accepted"},
      {4, t + 31,
       "message timestamp is in the future (ts=" + std::to_string(t + 31) +
           ", now=" + std::to_string(t) +
           "): 31 s ahead of the daemon's clock, at most 30 s are "
           "accepted"},
      {3, t - 31, ""},
      {3, t - 300, ""},
      {3, t - 301,
       "message too old (ts=" + std::to_string(t - 301) + ", now=" + std::to_string(t) + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " " + std::to_string(c.ts - t));
    phone::FrameOptions o;
    o.version = c.version;
    o.timestamp = c.ts;
    auto built = phone::buildMessage(cred_, kMsgArm, {}, o);
    ASSERT_TRUE(built);
    ReplySeal seal;
    auto m = korvane::decryptMessageFrame(built->frame, keys(), replay_, seal, v4);
    EXPECT_EQ(m ? "" : m.error().text(), c.want);
    EXPECT_EQ(seal.sealed(), c.version == 4);
    if (seal.sealed()) {
      EXPECT_EQ(seal.requestNonce, built->nonce);
      EXPECT_TRUE(std::ranges::equal(seal.key.view(), built->replyKey.view()));
    }
  }
  // The frame held back past the window stays refused however often it comes.
  testclock::advance(std::chrono::seconds(31));
  phone::FrameOptions o;
  o.version = kOuterVersionV4;
  o.timestamp = t;
  auto late = phone::buildMessage(cred_, kMsgArm, {}, o);
  ReplySeal seal;
  EXPECT_FALSE(korvane::decryptMessageFrame(late->frame, keys(), replay_, seal, v4));
  testclock::unfreeze();

  // The configured milliseconds in whole seconds, rounded up, within the replay cache's span.
  EXPECT_EQ(freshnessWindowV4(1000).backSeconds, 1);
  EXPECT_EQ(freshnessWindowV4(1500).backSeconds, 2);
  EXPECT_EQ(freshnessWindowV4(300000).backSeconds, 300);
  EXPECT_EQ(freshnessWindowV4(3600000).backSeconds, 300);
}

// Look is a message of version 4 only.
TEST_F(OuterFrame, LookIsAVersion4Type) {
  phone::FrameOptions o;
  o.version = kOuterVersionV4;
  ReplySeal seal;
  auto v4 = phone::buildMessage(cred_, kMsgLook, {}, o);
  auto m = korvane::decryptMessageFrame(v4->frame, keys(), replay_, seal, freshnessWindowV4(30000));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->msgType, kMsgLook);
  EXPECT_EQ(m->version, 4);
  auto v3 = decryptMessageFrame(*phone::buildOuterFrame(cred_, kMsgLook, {}));
  ASSERT_FALSE(v3);
  EXPECT_EQ(v3.error().text(), "invalid inner message frame: invalid msgType=5");
}

}  // namespace
}  // namespace korvane
