#include "inject/arm_gate.h"

namespace korvane {

TimePoint ArmGate::armFor(std::int64_t ms) {
  std::lock_guard lock(mu);
  until = now().addMillis(ms);
  return until;
}

void ArmGate::disarm() {
  std::lock_guard lock(mu);
  until = TimePoint{};
}

bool ArmGate::consume(bool consume) {
  std::lock_guard lock(mu);
  if (until.isZero) return false;
  // Compared on the monotonic reading, so a change of the system clock neither extends
  // nor shortens the armed period.
  if (now().after(until)) {
    until = TimePoint{};
    return false;
  }
  if (consume) until = TimePoint{};
  return true;
}

ArmGate& armGate() {
  static ArmGate gate;
  return gate;
}

}  // namespace korvane
