// The two-man approval gate: before a device's secret may be typed, the same device must
// have sent an approve message, which opens an approval window for it; an injection is
// allowed only while the window is open and normally uses the approval up. One approval
// per device ID, keyed by the sender; the daemon object holds the one gate. Nothing is
// persisted, so a restart forgets them all.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/clock.h"

namespace korvane {

class TwoManGate {
 public:
  TwoManGate() = default;
  TwoManGate(const TwoManGate&) = delete;
  TwoManGate& operator=(const TwoManGate&) = delete;

  // Opens (or replaces, longer or shorter) the device's approval window until now +
  // windowMs milliseconds (saturating) and returns that deadline. Drops every expired
  // approval first, of any device.
  TimePoint approve(std::string_view id, std::int64_t windowMs);

  // Whether the device holds an open approval now (the deadline is inclusive). With
  // `consume` true a successful check removes the approval. Drops every expired approval
  // first, so a failed check leaves no entry for the device.
  bool consume(std::string_view id, bool consume);

  // The device's recorded deadline, or the zero time when it has none. Neither cleans up
  // nor reads the clock: an expired entry not yet dropped still shows its past deadline.
  TimePoint approvedUntil(std::string_view id);

  // Drops the device's approval, open or not: a revoked phone keeps none.
  void forget(std::string_view id);

 private:
  // Removes every approval whose deadline is earlier than `now`; mu_ must be held.
  void cleanupLocked(const TimePoint& now);

  std::mutex mu_;
  std::unordered_map<std::string, TimePoint> approvals_;  // guarded by mu_; device ID -> deadline
};

}  // namespace korvane
