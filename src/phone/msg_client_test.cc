#include "phone/msg_client.h"

#include <gtest/gtest.h>

#include "crypto/mlkem768.h"
#include "wire/protocol.h"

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

}  // namespace
}  // namespace korvane::phone
