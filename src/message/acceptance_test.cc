// Freshness, rate and replay checks, on the clock seam.
#include "message/acceptance.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "message/frame_open.h"
#include "util/clock.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

class Acceptance : public ::testing::Test {
 protected:
  void SetUp() override { testclock::freeze(); }
  void TearDown() override { testclock::unfreeze(); }
  // A fresh guard (nothing seen, no window) with max_requests_per_min = limit.
  void setLimit(std::int64_t limit) { guard_ = std::make_unique<ReplayGuard>(limit); }
  static MessageNonce nonce(std::uint8_t n) {
    MessageNonce out{};
    out.fill(n);
    return out;
  }
  std::string check(const std::string& dev, std::uint8_t n, std::int64_t ts) {
    auto st = guard_->validateFreshnessAndRate(dev, nonce(n), ts);
    return st ? "ok" : st.error().text();
  }
  std::unique_ptr<ReplayGuard> guard_ = std::make_unique<ReplayGuard>(60);
};

TEST_F(Acceptance, TimestampWindowIsInclusive) {
  const std::int64_t now = unixNow();
  EXPECT_EQ(check("d", 1, now + 120), "ok");
  EXPECT_EQ(check("d", 2, now + 121), fmt::format("message timestamp is in the future (ts={}, "
                                                  "now={})", now + 121, now));
  EXPECT_EQ(check("d", 3, now - 300), "ok");
  EXPECT_EQ(check("d", 4, now - 301), fmt::format("message too old (ts={}, now={})", now - 301, now));
  // Hostile extremes neither wrap around nor crash.
  EXPECT_NE(check("d", 5, std::numeric_limits<std::int64_t>::min()), "ok");
  EXPECT_NE(check("d", 6, std::numeric_limits<std::int64_t>::max()), "ok");
}

TEST_F(Acceptance, ReplayIsRefusedAndDoesNotCount) {
  setLimit(2);
  const std::int64_t now = unixNow();
  EXPECT_EQ(check("d", 1, now), "ok");
  testclock::advance(5s);
  EXPECT_EQ(check("d", 1, now),
            fmt::format("replay detected for device \"d\" (nonce seen at ts={})", now));
  EXPECT_EQ(check("d", 2, now), "ok") << "the replay did not use up the second slot";
}

TEST_F(Acceptance, FixedRateWindow) {
  setLimit(2);
  const std::int64_t start = unixNow();
  EXPECT_EQ(check("d", 1, start), "ok");
  testclock::advance(10s);
  EXPECT_EQ(check("d", 2, unixNow()), "ok");
  testclock::advance(10s);
  EXPECT_EQ(check("d", 3, unixNow()),
            "rate limit exceeded for device \"d\": 3 requests in window (limit=2)");
  EXPECT_EQ(check("other", 4, unixNow()), "ok") << "devices have their own windows";
  testclock::advance(40s);  // 60 s after the window began: a new one starts
  EXPECT_EQ(check("d", 5, unixNow()), "ok");
}

TEST_F(Acceptance, LimitBelowOneMeansSixty) {
  for (std::int64_t limit : {0, -3}) {
    setLimit(limit);
    for (int i = 0; i < 60; ++i) ASSERT_EQ(check("d", static_cast<std::uint8_t>(i), unixNow()), "ok");
    EXPECT_EQ(check("d", 200, unixNow()),
              "rate limit exceeded for device \"d\": 61 requests in window (limit=60)");
  }
}

TEST_F(Acceptance, SeenNoncesAreForgottenAfterTenMinutes) {
  EXPECT_EQ(check("d", 9, unixNow()), "ok");
  testclock::advance(600s);
  EXPECT_NE(check("d", 9, unixNow()), "ok") << "600 s after: still remembered";
  testclock::advance(1s);
  EXPECT_EQ(check("d", 9, unixNow()), "ok");
}

}  // namespace
}  // namespace korvane
