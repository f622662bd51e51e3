#include "gates/two_man.h"

#include <iterator>

namespace korvane {

TimePoint TwoManGate::approve(std::string_view id, std::int64_t windowMs) {
  std::lock_guard lock(mu_);
  const TimePoint t = now();
  cleanupLocked(t);
  const TimePoint deadline = t.addMillis(windowMs);
  approvals_.insert_or_assign(std::string(id), deadline);
  return deadline;
}

bool TwoManGate::consume(std::string_view id, bool consume) {
  std::lock_guard lock(mu_);
  const TimePoint t = now();
  cleanupLocked(t);
  const auto it = approvals_.find(std::string(id));
  if (it == approvals_.end() || t.after(it->second)) return false;
  if (consume) approvals_.erase(it);
  return true;
}

TimePoint TwoManGate::approvedUntil(std::string_view id) {
  std::lock_guard lock(mu_);
  const auto it = approvals_.find(std::string(id));
  return it == approvals_.end() ? TimePoint{} : it->second;
}

void TwoManGate::cleanupLocked(const TimePoint& now) {
  for (auto it = approvals_.begin(); it != approvals_.end();) {
    it = it->second.before(now) ? approvals_.erase(it) : std::next(it);
  }
}

void TwoManGate::forget(std::string_view id) {
  std::lock_guard lock(mu_);
  if (const auto it = approvals_.find(std::string(id)); it != approvals_.end())
    approvals_.erase(it);
}

}  // namespace korvane
