#include "message/reply.h"

#include <gtest/gtest.h>

#include <thread>

#include "util/clock.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

TEST(Reply, ReasonRule) {
  struct Case {
    ReplyReason reason;
    std::string msg, wantReason, wantMsg;
  };
  const Case cases[] = {
      {kReasonBadRequest, "invalid length", "ok", "reason=bad_request; invalid length"},
      {kReasonCryptoFail, "", "ok", "reason=crypto_fail; error"},
      {kReasonInternalError, "inject failed", "ok", "reason=internal_error; inject failed"},
      {"made_up", "x", "ok", "reason=made_up; x"},
      {kReasonNotArmed, "not armed", "not_armed", "not armed"},
      {kReasonNeedsApprove, "needs approve", "needs_approve", "needs approve"},
      {kReasonTypingFallback, "auto-typing used", "typing_fallback", "auto-typing used"},
      {kReasonClipboardFallback, "c", "clipboard_fallback", "c"},
      {kReasonInjectUnavailableWayland, "w", "inject_unavailable_wayland", "w"},
      {kReasonOK, "", "ok", ""},
  };
  for (const auto& c : cases) {
    const auto r = makeReply(7, 4, kStageMsg, c.reason, c.msg);
    EXPECT_EQ(r.reason, c.wantReason) << c.reason;
    EXPECT_EQ(r.msg, c.wantMsg) << c.reason;
  }
}

TEST(Reply, LineIsCompactOrderedAndEndsWithOneLineFeed) {
  testclock::freeze();
  const auto r = makeReply(42, 4, kStageMsg, kReasonBadRequest, "line\nbreak \"quoted\"");
  const std::string line = encodeReplyLine(r);
  EXPECT_EQ(line, "{\"v\":1,\"status\":4,\"stage\":\"msg\",\"reason\":\"ok\",\"msg\":\"reason="
                  "bad_request; line\\nbreak \\\"quoted\\\"\",\"ts_unix\":" +
                      std::to_string(unixNow()) + ",\"req_id\":42}\n");
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  testclock::unfreeze();
}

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
