#include "gates/two_man.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

namespace korvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The clock stands still while it lives; tests move it by hand instead of sleeping.
struct FrozenClock {
  FrozenClock() { testclock::freeze(); }
  ~FrozenClock() { testclock::unfreeze(); }
};

TEST(TwoMan, FreshGateHasNoApprovals) {
  TwoManGate gate;
  EXPECT_FALSE(gate.consume("dev-a", false));
  EXPECT_FALSE(gate.consume("dev-a", true));
  EXPECT_TRUE(gate.approvedUntil("dev-a").isZero);
}

TEST(TwoMan, ConsumingCheckUsesTheApprovalUp) {
  FrozenClock clock;
  TwoManGate gate;
  const TimePoint start = now();
  const TimePoint deadline = gate.approve("dev-a", 15'000);
  EXPECT_EQ(deadline.mono - start.mono, milliseconds(15'000));
  EXPECT_EQ(deadline.wall - start.wall, milliseconds(15'000));  // what the log line prints
  EXPECT_FALSE(gate.approvedUntil("dev-a").after(deadline));
  EXPECT_FALSE(gate.approvedUntil("dev-a").before(deadline));

  testclock::advance(milliseconds(14'999));
  EXPECT_TRUE(gate.consume("dev-a", true));
  EXPECT_FALSE(gate.consume("dev-a", true));
  EXPECT_TRUE(gate.approvedUntil("dev-a").isZero);
}

TEST(TwoMan, ApprovalsBelongToTheirDevice) {
  FrozenClock clock;
  TwoManGate gate;
  gate.approve("dev-a", 15'000);
  EXPECT_FALSE(gate.consume("dev-b", true));
  EXPECT_FALSE(gate.consume("DEV-A", true));  // IDs compare as exact bytes
  EXPECT_FALSE(gate.consume(std::string_view("dev-a\0", 6), true));
  EXPECT_FALSE(gate.approvedUntil("dev-a").isZero);
  EXPECT_TRUE(gate.consume("dev-a", true));
}

TEST(TwoMan, NonConsumingChecksKeepTheApprovalUntilTheInclusiveDeadline) {
  FrozenClock clock;
  TwoManGate gate;
  gate.approve("dev-a", 15'000);
  EXPECT_TRUE(gate.consume("dev-a", false));
  EXPECT_TRUE(gate.consume("dev-a", false));
  testclock::advance(milliseconds(15'000));  // exactly at the deadline: still open
  EXPECT_TRUE(gate.consume("dev-a", false));
  testclock::advance(nanoseconds(1));
  EXPECT_FALSE(gate.consume("dev-a", false));
  EXPECT_TRUE(gate.approvedUntil("dev-a").isZero);  // the failed check dropped it
}

TEST(TwoMan, ExpiredApprovalShowsUntilACleanUp) {
  FrozenClock clock;
  TwoManGate gate;
  const TimePoint deadline = gate.approve("dev-a", 100);
  testclock::advance(milliseconds(200));
  // approvedUntil neither cleans up nor reads the clock: the past deadline still shows,
  // which is what the handler prints as "approval expired at".
  const TimePoint shown = gate.approvedUntil("dev-a");
  ASSERT_FALSE(shown.isZero);
  EXPECT_EQ(shown.mono, deadline.mono);
  EXPECT_FALSE(gate.consume("dev-a", false));
  EXPECT_TRUE(gate.approvedUntil("dev-a").isZero);
}

TEST(TwoMan, AnyApproveOrConsumeDropsEveryExpiredApproval) {
  FrozenClock clock;
  TwoManGate gate;
  gate.approve("dev-a", 100);
  gate.approve("dev-c", 100);
  testclock::advance(milliseconds(200));
  ASSERT_FALSE(gate.approvedUntil("dev-a").isZero);
  gate.approve("dev-b", 15'000);
  EXPECT_TRUE(gate.approvedUntil("dev-a").isZero);
  EXPECT_TRUE(gate.approvedUntil("dev-c").isZero);

  gate.approve("dev-d", 100);
  testclock::advance(milliseconds(200));
  ASSERT_FALSE(gate.approvedUntil("dev-d").isZero);
  EXPECT_FALSE(gate.consume("dev-x", false));  // a check for another device cleans too
  EXPECT_TRUE(gate.approvedUntil("dev-d").isZero);
  EXPECT_TRUE(gate.consume("dev-b", false));  // an open approval is left alone
}

TEST(TwoMan, ApproveReplacesTheDeadlineEvenWithAShorterOne) {
  FrozenClock clock;
  TwoManGate gate;
  gate.approve("dev-a", 60'000);
  const TimePoint shorter = gate.approve("dev-a", 1'000);
  EXPECT_EQ(gate.approvedUntil("dev-a").mono, shorter.mono);
  testclock::advance(milliseconds(1'001));
  EXPECT_FALSE(gate.consume("dev-a", false));
}

TEST(TwoMan, WindowsSaturateAndNonPositiveOnesOpenOnlyTheCurrentInstant) {
  FrozenClock clock;
  TwoManGate gate;
  gate.approve("dev-a", std::numeric_limits<std::int64_t>::max());
  testclock::advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_TRUE(gate.consume("dev-a", false));

  gate.approve("dev-b", 0);
  EXPECT_TRUE(gate.consume("dev-b", false));
  testclock::advance(nanoseconds(1));
  EXPECT_FALSE(gate.consume("dev-b", false));

  gate.approve("dev-c", std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(gate.consume("dev-c", false));
  EXPECT_TRUE(gate.approvedUntil("dev-c").isZero);
}

TEST(TwoMan, ConcurrentConsumingChecksLetAtMostOneThrough) {
  TwoManGate gate;
  for (int round = 0; round < 20; ++round) {
    gate.approve("dev-a", 60'000);
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        if (gate.consume("dev-a", true)) opened.fetch_add(1);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(opened.load(), 1) << "round " << round;
  }
}

// An approval for one window lets a secret through only into that window; a check for
// another window, or for a window that could not be told, leaves it as it was.
TEST(TwoMan, AnApprovalForAWindowHoldsForThatWindowOnly) {
  TwoManGate gate;
  const std::optional<std::string> a = "window-a", b = "window-b", unknown;
  gate.approve("dev-a", 60'000, *a);
  EXPECT_EQ(gate.check("dev-a", true, b), Approval::kOtherWindow);
  EXPECT_EQ(gate.check("dev-a", true, unknown), Approval::kWindowUnknown);
  EXPECT_FALSE(gate.consume("dev-a", true)) << "a check that tells no window cannot pass";
  EXPECT_EQ(gate.check("dev-b", true, a), Approval::kNotApproved) << "another device's";
  EXPECT_EQ(gate.check("dev-a", true, a), Approval::kApproved);
  EXPECT_EQ(gate.check("dev-a", true, a), Approval::kNotApproved) << "used up";

  // An approval without a window lets any judged window through, told or not.
  gate.approve("dev-a", 60'000);
  EXPECT_EQ(gate.check("dev-a", false, b), Approval::kApproved);
  EXPECT_EQ(gate.check("dev-a", false, unknown), Approval::kApproved);
  // A new approval replaces the old one, window and all.
  gate.approve("dev-a", 60'000, *b);
  EXPECT_EQ(gate.check("dev-a", false, a), Approval::kOtherWindow);
  gate.approve("dev-a", 60'000);
  EXPECT_EQ(gate.check("dev-a", true, a), Approval::kApproved);

  // One that ran out is gone, whatever window it named.
  testclock::freeze();
  gate.approve("dev-a", 1000, *a);
  testclock::advance(std::chrono::seconds(2));
  EXPECT_EQ(gate.check("dev-a", true, a), Approval::kNotApproved);
  EXPECT_TRUE(gate.approvedUntil("dev-a").isZero);
  testclock::unfreeze();
}

}  // namespace
}  // namespace korvane
