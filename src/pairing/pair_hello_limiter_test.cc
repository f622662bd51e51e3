#include "pairing/pair_hello_limiter.h"

#include <gtest/gtest.h>

#include <memory>

#include "util/clock.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

class PairingHelloLimit : public ::testing::Test {
 protected:
  void SetUp() override { testclock::freeze(); }
  void TearDown() override { testclock::unfreeze(); }
  // A fresh limiter (no address remembered) with pair_hello_max_per_min = limit.
  void setLimit(std::int64_t limit) { limiter_ = std::make_unique<PairHelloLimiter>(limit); }
  bool allowPairHelloFromIP(const std::string& ip) { return limiter_->allowPairHelloFromIP(ip); }
  // How many of `n` attempts from `ip` are allowed.
  int allowedOf(int n, const std::string& ip) {
    int ok = 0;
    for (int i = 0; i < n; ++i) ok += allowPairHelloFromIP(ip);
    return ok;
  }
  std::unique_ptr<PairHelloLimiter> limiter_ = std::make_unique<PairHelloLimiter>(30);
};

TEST_F(PairingHelloLimit, FixedWindowPerAddress) {
  setLimit(30);
  EXPECT_EQ(allowedOf(30, "10.0.0.1"), 30);
  EXPECT_FALSE(allowPairHelloFromIP("10.0.0.1")) << "the 31st within the window";
  EXPECT_TRUE(allowPairHelloFromIP("10.0.0.2")) << "other addresses have their own window";
  testclock::advance(59s);
  EXPECT_FALSE(allowPairHelloFromIP("10.0.0.1")) << "the window is fixed, not extended";
  testclock::advance(1s);
  EXPECT_EQ(allowedOf(31, "10.0.0.1"), 30) << "a new window starts 60 s after the first";
}

TEST_F(PairingHelloLimit, RefusedAttemptsKeepCountingInTheirWindow) {
  setLimit(2);
  EXPECT_EQ(allowedOf(10, "::1"), 2);
  testclock::advance(30s);
  EXPECT_FALSE(allowPairHelloFromIP("::1"));
  testclock::advance(30s);
  EXPECT_TRUE(allowPairHelloFromIP("::1"));
}

TEST_F(PairingHelloLimit, ZeroOrNegativeLimitActsAs30) {
  for (std::int64_t limit : {0, -5}) {
    SCOPED_TRACE(limit);
    setLimit(limit);
    EXPECT_EQ(allowedOf(40, "192.0.2.1"), 30);
  }
}

TEST_F(PairingHelloLimit, EndedWindowsAreDroppedOnceTheMapIsLarge) {
  setLimit(30);
  for (int i = 0; i < 5000; ++i) allowPairHelloFromIP("10.1." + std::to_string(i));
  EXPECT_EQ(limiter_->windowCount(), 5000u) << "running windows are all kept";
  testclock::advance(30s);
  for (int i = 0; i < 100; ++i) allowPairHelloFromIP("10.2." + std::to_string(i));
  testclock::advance(30s);  // the first 5000 windows have ended, the next 100 have not
  allowPairHelloFromIP("10.3.0");
  EXPECT_EQ(limiter_->windowCount(), 101u);
  // A remembered address whose window is still running keeps its count.
  EXPECT_EQ(allowedOf(30, "10.2.7"), 29);
}

}  // namespace
}  // namespace korvane
