#include "wire/reply.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "util/clock.h"

namespace korvane {
namespace {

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
  EXPECT_EQ(line,
            "{\"v\":1,\"status\":4,\"stage\":\"msg\",\"reason\":\"ok\",\"msg\":\"reason="
            "bad_request; line\\nbreak \\\"quoted\\\"\",\"ts_unix\":" +
                std::to_string(unixNow()) + ",\"req_id\":42}\n");
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  testclock::unfreeze();
}

}  // namespace
}  // namespace korvane
