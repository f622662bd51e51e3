#include "inject/two_man.h"

#include <iterator>

namespace korvane {

TimePoint TwoManGate::approve(std::string_view id, std::int64_t windowMs) {
  std::lock_guard lock(mu);
  const TimePoint t = now();
  cleanupLocked(t);
  const TimePoint deadline = t.addMillis(windowMs);
  approvals.insert_or_assign(std::string(id), deadline);
  return deadline;
}

bool TwoManGate::consume(std::string_view id, bool consume) {
  std::lock_guard lock(mu);
  const TimePoint t = now();
  cleanupLocked(t);
  const auto it = approvals.find(std::string(id));
  if (it == approvals.end() || t.after(it->second)) return false;
  if (consume) approvals.erase(it);
  return true;
}

TimePoint TwoManGate::approvedUntil(std::string_view id) {
  std::lock_guard lock(mu);
  const auto it = approvals.find(std::string(id));
  return it == approvals.end() ? TimePoint{} : it->second;
}

void TwoManGate::cleanupLocked(const TimePoint& now) {
  for (auto it = approvals.begin(); it != approvals.end();) {
    it = it->second.before(now) ? approvals.erase(it) : std::next(it);
  }
}

TwoManGate newTwoManGate() { return TwoManGate(); }

TwoManGate& twoMan() {
  static TwoManGate gate = newTwoManGate();
  return gate;
}

}  // namespace korvane
