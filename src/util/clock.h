// The one clock seam. A TimePoint carries a wall-clock and a monotonic reading taken
// together: deadlines compare the monotonic readings (so changing the system clock
// neither extends nor shortens them), logs and the wire use the wall clock.
// Tests freeze or move the clock here instead of sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace korvane {

using WallClock = std::chrono::system_clock;
using MonoClock = std::chrono::steady_clock;

struct TimePoint {
  WallClock::time_point wall{};
  MonoClock::time_point mono{};
  bool isZero = true;  // the zero time: "no deadline", "disarmed"

  // Monotonic comparisons; the zero time is before every real time.
  bool after(const TimePoint& o) const;
  bool before(const TimePoint& o) const;

  // Adds a duration in milliseconds, saturating instead of overflowing, so a huge
  // configured or received value gives a far-future deadline, never a past one.
  TimePoint addMillis(std::int64_t ms) const;
  TimePoint addSeconds(std::int64_t s) const;

  std::int64_t unixSeconds() const;  // wall clock, whole seconds since the epoch

  // Local date and time in RFC 3339: with fractional seconds (up to nine digits, trailing
  // zeros dropped) or whole seconds; "Z" when the local offset is zero.
  std::string rfc3339Nano() const;
  std::string rfc3339() const;
};

// The current time from the seam.
TimePoint now();
// Whether `deadline` has passed; the zero time stands for no deadline and never passes.
bool deadlinePassed(const TimePoint& deadline);
std::int64_t unixNow();

// For a thread that waits in poll() until a deadline of the seam (a clipboard that clears
// itself, a pairing image that goes when its token expires): it waits on fd() too, which
// becomes readable whenever a test moves the clock (testclock::advance, unfreeze), so that
// the thread looks at the time again instead of sleeping out what the real clock says. In
// the daemon nothing moves the clock and the descriptor never becomes readable.
class ClockWatch {
 public:
  ClockWatch();  // fd() is -1 when no descriptor could be made: only real time then wakes
  ~ClockWatch();
  ClockWatch(const ClockWatch&) = delete;
  ClockWatch& operator=(const ClockWatch&) = delete;

  int fd() const { return fd_; }
  // Takes the notice after fd() became readable.
  void drain();

 private:
  int fd_ = -1;
};

// The poll() timeout until `deadline` by the seam: -1 for the zero time (no deadline: wait
// for events alone), 0 once it has passed, else the milliseconds left, rounded up (at most
// a day: a longer wait looks again then).
int pollMillisUntil(const TimePoint& deadline);

// Test seam: freeze the clock at its current reading, move it, and let it run again.
namespace testclock {
void freeze();
void advance(std::chrono::nanoseconds d);
void unfreeze();
}  // namespace testclock

// Formats a wall-clock time in local time with strftime-style `fmt` ("%Y/%m/%d %H:%M:%S").
std::string formatLocal(WallClock::time_point t, const char* fmt);

}  // namespace korvane
