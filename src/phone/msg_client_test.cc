#include "phone/msg_client.h"

#include <gtest/gtest.h>

#include "crypto/mlkem768.h"
#include "wire/protocol.h"
#include "wire/reply.h"

namespace korvane::phone {
namespace {

// The two length bytes carry the whole frame or the request is refused: a length cut to 16
// bits would announce a shorter frame than the bytes that follow.
TEST(MsgRequest, CarriesTheFrameLengthOrRefusesTheFrame) {
  struct Case {
    std::size_t size;
    bool fits;
  };
  for (const Case c :
       {Case{0, true}, Case{1, true}, Case{256, true}, Case{kMaxFrameLen, true},
        Case{kMaxFrameLen + 1, false}, Case{65536 + 300, false}, Case{200000, false}}) {
    SCOPED_TRACE(c.size);
    Bytes frame(c.size);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 13);
    auto request = buildMsgRequest(frame);
    if (!c.fits) {
      ASSERT_FALSE(request);
      EXPECT_EQ(request.error().text(),
                "frame too large: " + std::to_string(c.size) + " bytes (max 65535)");
      continue;
    }
    ASSERT_TRUE(request) << request.error().text();
    const std::size_t preface = kMsgRoutePreface.size();
    ASSERT_EQ(request->size(), preface + 2 + c.size);
    EXPECT_EQ(Bytes(request->begin(), request->begin() + preface),
              Bytes(kMsgRoutePreface.begin(), kMsgRoutePreface.end()));
    EXPECT_EQ(std::size_t{(*request)[preface]} << 8 | (*request)[preface + 1], c.size);
    EXPECT_EQ(Bytes(request->begin() + preface + 2, request->end()), frame);
  }
}

// A frame built for a payload too large to carry is refused on the way out, not sent cut.
TEST(MsgRequest, AnOversizedMessageIsRefusedBeforeSending) {
  Credentials cred;
  cred.deviceId = "ios-1";
  cred.deviceKey = SecretBytes(Bytes(32, 0x11));
  cred.host = "127.0.0.1";
  cred.port = 1;  // never dialled: the refusal comes first
  auto seed = Bytes(64, 0x22);
  // Any valid encapsulation key will do; a key pair from a fixed seed keeps it deterministic.
  auto dk = mlkem768::DecapsulationKey::fromSeed(seed);
  ASSERT_TRUE(dk);
  const auto ek = dk->encapsulationKey();
  cred.serverPub = Bytes(ek.begin(), ek.end());
  const Bytes payload(kMaxFrameLen, 'x');
  auto reply = sendMessage(cred, kMsgInject, payload);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text().rfind("frame too large: ", 0), 0u) << reply.error().text();
}

// A version 4 phone takes only the sealed answer to its own request for the daemon's word:
// a forged, changed, swapped (another request's) or replayed (an earlier request's) reply
// is refused; a plain line is handed over marked unauthenticated.
class V4Reply : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dk = mlkem768::DecapsulationKey::fromSeed(Bytes(64, 0x33));
    ASSERT_TRUE(dk);
    const auto ek = dk->encapsulationKey();
    cred_.deviceId = "ios-1";
    cred_.deviceKey = SecretBytes(Bytes(32, 0x11));
    cred_.serverPub = Bytes(ek.begin(), ek.end());
    cred_.msgVersion = kOuterVersionV4;
  }
  BuiltMessage message() {
    auto m = buildMessage(cred_, kMsgArm, {});
    EXPECT_TRUE(m) << m.error().text();
    return std::move(*m);
  }
  // What the daemon writes back for `m`.
  Bytes answer(const BuiltMessage& m, std::string_view msg) {
    std::array<std::uint8_t, 24> replyNonce{};
    replyNonce.fill(0x5a);
    auto f = sealReplyFrame(makeReply(1, kStatusDone, kStageArm, kReasonOK, msg), m.replyKey.view(),
                            m.nonce, replyNonce);
    EXPECT_TRUE(f);
    return *f;
  }
  Result<Reply> read(const Bytes& wire, const BuiltMessage& m) {
    MemoryReader s(wire);
    BufReader r(s, 4096);
    return readReply(r, m);
  }
  Credentials cred_;
};

TEST_F(V4Reply, OnlyTheSealedAnswerToThisRequestIsTheDaemons) {
  const BuiltMessage first = message(), second = message();
  auto ok = read(answer(first, "armed_for_ms=20000"), first);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(ok->sealed);
  EXPECT_EQ(ok->msg, "armed_for_ms=20000");
  EXPECT_TRUE(ok->line.empty());

  Bytes forged = answer(first, "armed_for_ms=20000");
  forged[40] ^= 0x20;
  Bytes random(28 + 60, 0x04);
  random[1] = 2;
  random[2] = 0;
  random[3] = 60;
  struct Case {
    const char* name;
    Bytes wire;
    const BuiltMessage& for_;
  };
  const Case cases[] = {
      {"changed on the way", forged, first},
      {"made up by someone without the key", random, first},
      {"the answer to another request (swapped)", answer(first, "disarmed"), second},
      {"an earlier request's answer (replayed)", answer(first, "armed_for_ms=20000"), second},
  };
  for (const auto& c : cases) {
    auto r = read(c.wire, c.for_);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().text().starts_with("reply not authentic: "))
        << c.name << ": " << r.error().text();
  }
}

TEST_F(V4Reply, APlainLineIsHandedOverUnauthenticated) {
  const BuiltMessage m = message();
  const std::string line =
      R"({"v":1,"status":0,"stage":"inject","reason":"typing_fallback","msg":"auto-typing used","ts_unix":1,"req_id":1})"
      "\n";
  auto r = read(Bytes(line.begin(), line.end()), m);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->sealed) << "nothing vouches for a plain line";
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->line, line);
  auto junk = read(Bytes{0x07, 1, 2, 3}, m);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().text(), "not a reply: first byte 0x07");
  const Bytes whole = answer(m, "x");
  auto cut = read(Bytes(whole.begin(), whole.begin() + 40), m);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().text().starts_with("read reply: ")) << cut.error().text();
}

// A version 3 phone reads what it always read, whatever the first byte.
TEST_F(V4Reply, Version3CredentialsBuildVersion3FramesAndReadLines) {
  const Bytes sealedAnswer = answer(message(), "x");
  cred_.msgVersion = kOuterVersion;
  auto m = buildMessage(cred_, kMsgArm, {});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->frame[0], 3);
  EXPECT_TRUE(m->replyKey.empty());
  EXPECT_FALSE(read(sealedAnswer, *m)) << "a version 3 phone expects a reply line";
}

}  // namespace
}  // namespace korvane::phone
