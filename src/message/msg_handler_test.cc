// The reply line's write deadline, against a peer that stops reading.
#include "message/msg_handler.h"

#include <gtest/gtest.h>

#include <thread>

namespace korvane {
namespace {

using namespace std::chrono_literals;

TEST(Reply, WriteGivesUpAfterTwoSecondsWhenThePeerStopsReading) {
  auto ln = listenTcp("127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto client = dialTcp((*ln)->addr(), 2s);
  ASSERT_TRUE(client);
  auto accepted = (*ln)->accept();
  ASSERT_TRUE(accepted);
  Conn& raw = **accepted;
  auto reader = std::make_unique<BufReader>(raw, 4096);
  PreReadConn pc(std::move(*accepted), std::move(reader));
  // Far more than both loopback socket buffers hold: the client never reads. The bound only
  // shows that the write ends instead of hanging; it is loose for slow instrumented builds.
  const auto r = makeReply(1, 0, kStageMsg, kReasonOK, std::string(64 << 20, 'x'));
  const auto start = std::chrono::steady_clock::now();
  writeReplyLine(pc, r);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 15s);
}

}  // namespace
}  // namespace korvane
