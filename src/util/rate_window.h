// A fixed 60-second counting window: per device for messages, per remote address for
// pairing hellos. Not sliding: a window starts with its first counted event and admits at
// most the limit until 60 seconds after that start.
#pragma once

#include <cstdint>

namespace korvane {

inline constexpr std::int64_t kRateWindowSeconds = 60;

struct RateWindow {
  std::int64_t windowStart = 0;  // Unix seconds of the window's first event; 0: none yet
  std::int64_t count = 0;        // events counted in the window

  // The window in force at `now`: this one while it runs, else a new one starting now.
  RateWindow current(std::int64_t now) const {
    if (windowStart != 0 && now - windowStart < kRateWindowSeconds) return *this;
    return RateWindow{now, 0};
  }
};

}  // namespace korvane
