// The per-address limit on pairing attempts: each remote address gets a fixed 60-second
// window of at most pair_hello_max_per_min attempts. The daemon object holds the one limiter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "util/rate_window.h"

namespace korvane {

inline constexpr std::int64_t kDefaultPairHelloMaxPerMin = 30;
// Past this many remembered addresses, windows that have ended are dropped.
inline constexpr std::size_t kPairHelloPruneAt = 4096;

class PairHelloLimiter {
 public:
  // `maxPerMin` is pair_hello_max_per_min; zero or below: 30.
  explicit PairHelloLimiter(std::int64_t maxPerMin);
  PairHelloLimiter(const PairHelloLimiter&) = delete;
  PairHelloLimiter& operator=(const PairHelloLimiter&) = delete;

  // Counts an attempt from `ip` in its window and says whether it is within the limit.
  bool allowPairHelloFromIP(const std::string& ip);

  // How many addresses are remembered.
  std::size_t windowCount();

 private:
  void maybePruneEndedWindowsLocked(std::int64_t now);

  const std::int64_t limit_;
  std::mutex pairHelloMu_;
  std::map<std::string, RateWindow, std::less<>> pairHelloWindows_;  // guarded by pairHelloMu_
  // Sweeps of ended windows: only once the map is large, and then at most once per window
  // length unless the map has doubled since the last sweep, so a map full of running
  // windows is not walked on every new address.
  std::size_t pruneAt_ = kPairHelloPruneAt;  // guarded by pairHelloMu_
  std::int64_t lastSweep_ = 0;               // guarded by pairHelloMu_
};

}  // namespace korvane
