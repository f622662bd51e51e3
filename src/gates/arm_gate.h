// The arm gate: the daemon's master switch for typing. A secret is typed only while the
// gate is armed; an arm message opens it for a limited time, a disarm message closes it,
// and an injection normally uses the armed state up, so every secret needs its own arm.
// The daemon object holds the one gate: an arm from any paired device opens it for all.
// It starts disarmed and is never persisted (a restart disarms it).
#pragma once

#include <cstdint>
#include <mutex>

#include "util/clock.h"

namespace korvane {

class ArmGate {
 public:
  ArmGate() = default;
  ArmGate(const ArmGate&) = delete;
  ArmGate& operator=(const ArmGate&) = delete;

  // Arms the gate until now + ms (milliseconds), replacing any earlier deadline, longer
  // or shorter, and returns the new deadline. The sum saturates, so a huge value gives a
  // far-future deadline, never a past one; a value of zero or below gives a deadline at
  // or before now, which the next later check finds expired.
  TimePoint armFor(std::int64_t ms);

  // Closes the gate. Disarming a disarmed gate changes nothing.
  void disarm();

  // Whether the gate is armed now (the deadline is inclusive). With `consume` true a
  // successful check also disarms the gate. A check after the deadline clears it and
  // answers false.
  bool consume(bool consume);

  // The deadline while the gate is armed, else the zero time; changes nothing (for the
  // desktop's status).
  TimePoint armedUntil();

 private:
  std::mutex mu_;
  TimePoint until_;  // guarded by mu_; the zero time means disarmed
};

}  // namespace korvane
