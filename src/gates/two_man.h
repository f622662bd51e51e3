// The two-man approval gate: before a device's secret may be typed, the same device must
// have sent an approve message, which opens an approval window for it; an injection is
// allowed only while the window is open and normally uses the approval up. One approval
// per device ID, keyed by the sender; the daemon object holds the one gate. Nothing is
// persisted, so a restart forgets them all.
//
// An approval may name one window (by its token, desktop/focused_target.h windowToken):
// then it lets a secret through only when the window judged for typing is that window. A
// check for another window, or for a window that could not be told, fails and leaves the
// approval as it was, so the person can focus the window they approved and send again.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/clock.h"

namespace korvane {

// What a check found.
enum class Approval {
  kApproved,       // open, and for this window (or for any)
  kNotApproved,    // none, or it ran out
  kOtherWindow,    // open, for another window than the judged one
  kWindowUnknown,  // open, for a window, but the judged window could not be told
};

class TwoManGate {
 public:
  TwoManGate() = default;
  TwoManGate(const TwoManGate&) = delete;
  TwoManGate& operator=(const TwoManGate&) = delete;

  // Opens (or replaces, longer or shorter, bound to a window or not) the device's approval
  // window until now + windowMs milliseconds (saturating) and returns that deadline; with a
  // non-empty `windowToken` it holds for that window only. Drops every expired approval
  // first, of any device.
  TimePoint approve(std::string_view id, std::int64_t windowMs, std::string_view windowToken = {});

  // Whether the device holds an open approval now (the deadline is inclusive) for the
  // judged window, whose token is `judgedWindow` (nullopt: the window could not be told).
  // With `consume` true only a kApproved check removes the approval. Drops every expired
  // approval first, so a kNotApproved check leaves no entry for the device.
  Approval check(std::string_view id, bool consume, const std::optional<std::string>& judgedWindow);

  // check() without a judged window: true for an approval that names no window.
  bool consume(std::string_view id, bool consume);

  // The device's recorded deadline, or the zero time when it has none. Neither cleans up
  // nor reads the clock: an expired entry not yet dropped still shows its past deadline.
  TimePoint approvedUntil(std::string_view id);

  // Drops the device's approval, open or not: a revoked phone keeps none.
  void forget(std::string_view id);

 private:
  // Removes every approval whose deadline is earlier than `now`; mu_ must be held.
  void cleanupLocked(const TimePoint& now);

  struct Entry {
    TimePoint deadline;
    std::string window;  // empty: any window
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> approvals_;  // guarded by mu_; device ID -> approval
};

}  // namespace korvane
