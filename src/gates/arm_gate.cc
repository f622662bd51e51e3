#include "gates/arm_gate.h"

namespace korvane {

TimePoint ArmGate::armFor(std::int64_t ms) {
  std::lock_guard lock(mu_);
  until_ = now().addMillis(ms);
  return until_;
}

void ArmGate::disarm() {
  std::lock_guard lock(mu_);
  until_ = TimePoint{};
}

bool ArmGate::consume(bool consume) {
  std::lock_guard lock(mu_);
  if (until_.isZero) return false;
  // Compared on the monotonic reading, so a change of the system clock neither extends
  // nor shortens the armed period.
  if (now().after(until_)) {
    until_ = TimePoint{};
    return false;
  }
  if (consume) until_ = TimePoint{};
  return true;
}

TimePoint ArmGate::armedUntil() {
  std::lock_guard lock(mu_);
  if (until_.isZero || now().after(until_)) return TimePoint{};
  return until_;
}

}  // namespace korvane
