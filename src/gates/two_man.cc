#include "gates/two_man.h"

#include <iterator>

namespace korvane {

TimePoint TwoManGate::approve(std::string_view id, std::int64_t windowMs,
                              std::string_view windowToken) {
  std::lock_guard lock(mu_);
  const TimePoint t = now();
  cleanupLocked(t);
  const TimePoint deadline = t.addMillis(windowMs);
  approvals_.insert_or_assign(std::string(id), Entry{deadline, std::string(windowToken)});
  return deadline;
}

Approval TwoManGate::check(std::string_view id, bool consume,
                           const std::optional<std::string>& judgedWindow) {
  std::lock_guard lock(mu_);
  const TimePoint t = now();
  cleanupLocked(t);
  const auto it = approvals_.find(std::string(id));
  if (it == approvals_.end() || t.after(it->second.deadline)) return Approval::kNotApproved;
  if (!it->second.window.empty()) {
    if (!judgedWindow) return Approval::kWindowUnknown;
    if (*judgedWindow != it->second.window) return Approval::kOtherWindow;
  }
  if (consume) approvals_.erase(it);
  return Approval::kApproved;
}

bool TwoManGate::consume(std::string_view id, bool consume) {
  return check(id, consume, std::nullopt) == Approval::kApproved;
}

TimePoint TwoManGate::approvedUntil(std::string_view id) {
  std::lock_guard lock(mu_);
  const auto it = approvals_.find(std::string(id));
  return it == approvals_.end() ? TimePoint{} : it->second.deadline;
}

void TwoManGate::cleanupLocked(const TimePoint& now) {
  for (auto it = approvals_.begin(); it != approvals_.end();) {
    it = it->second.deadline.before(now) ? approvals_.erase(it) : std::next(it);
  }
}

void TwoManGate::forget(std::string_view id) {
  std::lock_guard lock(mu_);
  if (const auto it = approvals_.find(std::string(id)); it != approvals_.end())
    approvals_.erase(it);
}

}  // namespace korvane
