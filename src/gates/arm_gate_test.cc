#include "gates/arm_gate.h"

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

TEST(ArmGate, FreshGateIsDisarmed) {
  FrozenClock clock;
  ArmGate gate;
  EXPECT_FALSE(gate.consume(false));
  EXPECT_FALSE(gate.consume(true));
}

TEST(ArmGate, ConsumingCheckUsesTheArmUp) {
  FrozenClock clock;
  ArmGate gate;
  gate.armFor(20'000);
  testclock::advance(milliseconds(19'999));
  EXPECT_TRUE(gate.consume(true));
  EXPECT_FALSE(gate.consume(true));
  EXPECT_FALSE(gate.consume(false));
}

TEST(ArmGate, NonConsumingChecksStayArmedUntilTheInclusiveDeadline) {
  FrozenClock clock;
  ArmGate gate;
  const TimePoint start = now();
  const TimePoint deadline = gate.armFor(20'000);
  EXPECT_EQ(deadline.mono - start.mono, milliseconds(20'000));
  EXPECT_TRUE(gate.consume(false));
  EXPECT_TRUE(gate.consume(false));
  testclock::advance(milliseconds(20'000));  // exactly at the deadline: still armed
  EXPECT_TRUE(gate.consume(false));
  testclock::advance(nanoseconds(1));
  EXPECT_FALSE(gate.consume(false));
}

TEST(ArmGate, ExpiredDeadlineIsClearedByTheFirstCheck) {
  FrozenClock clock;
  ArmGate gate;
  gate.armFor(100);
  testclock::advance(milliseconds(200));
  EXPECT_FALSE(gate.consume(false));
  // Had the expired deadline stayed, moving the reading back inside the old window would
  // open the gate again; the check has cleared it instead.
  testclock::advance(milliseconds(-150));
  EXPECT_FALSE(gate.consume(false));
}

TEST(ArmGate, ExpiredDeadlineStaysUntilChecked) {
  FrozenClock clock;
  ArmGate gate;
  gate.armFor(100);
  testclock::advance(milliseconds(200));
  // No check happened while expired (no timer clears it), so back inside the window the
  // recorded deadline still answers.
  testclock::advance(milliseconds(-150));
  EXPECT_TRUE(gate.consume(false));
}

TEST(ArmGate, ArmForReplacesTheDeadlineEvenWithAShorterOne) {
  FrozenClock clock;
  ArmGate gate;
  gate.armFor(60'000);
  gate.armFor(1'000);
  testclock::advance(milliseconds(1'001));
  EXPECT_FALSE(gate.consume(false));

  gate.armFor(1'000);
  gate.armFor(60'000);
  testclock::advance(milliseconds(59'000));
  EXPECT_TRUE(gate.consume(false));
}

TEST(ArmGate, DisarmClosesTheGate) {
  FrozenClock clock;
  ArmGate gate;
  gate.armFor(20'000);
  gate.disarm();
  EXPECT_FALSE(gate.consume(false));
  gate.disarm();  // disarming a disarmed gate changes nothing
  EXPECT_FALSE(gate.consume(true));
  gate.armFor(20'000);
  EXPECT_TRUE(gate.consume(true));
}

TEST(ArmGate, HugeDurationsSaturateInsteadOfWrapping) {
  FrozenClock clock;
  ArmGate gate;
  // An arm message may carry any "ms"; a wrapped sum would put the deadline in the past
  // (or a huge negative one in the far future).
  const TimePoint start = now();
  const TimePoint far = gate.armFor(std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(far.after(start));
  testclock::advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_TRUE(gate.consume(false));

  const TimePoint past = gate.armFor(std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(past.before(now()));
  EXPECT_FALSE(gate.consume(false));
}

TEST(ArmGate, NonPositiveDurationOpensOnlyTheCurrentInstant) {
  FrozenClock clock;
  ArmGate gate;
  gate.armFor(0);
  EXPECT_TRUE(gate.consume(false));  // the deadline is now, and deadlines are inclusive
  testclock::advance(nanoseconds(1));
  EXPECT_FALSE(gate.consume(false));
  gate.armFor(-5);
  EXPECT_FALSE(gate.consume(false));
}

TEST(ArmGate, ConcurrentConsumingChecksLetExactlyOneThrough) {
  FrozenClock clock;
  ArmGate gate;
  for (int round = 0; round < 20; ++round) {
    gate.armFor(20'000);
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        if (gate.consume(true)) opened.fetch_add(1);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(opened.load(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace korvane
