#include "wire/message_frame.h"

#include <gtest/gtest.h>

#include "phone/msg_client.h"

namespace korvane {
namespace {

TEST(MessageFrame, RoundTripAndRefusals) {
  const Bytes payload{'p', 'w', '!'};
  const Bytes good = encodeInnerFrame("dev-a", kMsgInject, payload);
  auto ok = decodeMessageFrame(good);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->deviceId, "dev-a");
  EXPECT_EQ(ok->msgType, kMsgInject);
  EXPECT_EQ(Bytes(ok->payload.begin(), ok->payload.end()), payload);

  auto mutate = [&](auto f) {
    Bytes b = good;
    f(b);
    return b;
  };
  struct Case {
    Bytes frame;
    std::string want;
  };
  const Case cases[] = {
      {Bytes(7, 1), "frame too short"},
      {mutate([](Bytes& b) { b[0] = 2; }), "unsupported frame version=2"},
      {mutate([](Bytes& b) { b[1] = 0; }), "invalid msgType=0"},
      {mutate([](Bytes& b) { b[1] = 5; }), "invalid msgType=5"},
      {mutate([](Bytes& b) { b[2] = 0, b[3] = 0; }), "deviceIDLen invalid"},
      {mutate([](Bytes& b) { b.push_back(0); }), "length mismatch: have=17 want=16"},
      {mutate([](Bytes& b) { b.pop_back(); }), "length mismatch: have=15 want=16"},
      // The largest declared lengths must not overflow the expected size.
      {mutate([](Bytes& b) { b[2] = b[3] = b[4] = b[5] = b[6] = b[7] = 0xff; }),
       "length mismatch: have=16 want=4295032838"},
  };
  for (const auto& c : cases) {
    auto r = decodeMessageFrame(c.frame);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
  }
  // Approve and disarm payloads are not read; an empty payload is fine.
  auto empty = decodeMessageFrame(encodeInnerFrame("d", kMsgDisarm, {}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->payload.empty());
}

}  // namespace
}  // namespace korvane
