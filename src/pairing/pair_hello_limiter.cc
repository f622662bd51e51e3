#include "pairing/pair_hello_limiter.h"

#include <algorithm>

#include "util/clock.h"

namespace korvane {

PairHelloLimiter::PairHelloLimiter(std::int64_t maxPerMin)
    : limit_(maxPerMin > 0 ? maxPerMin : kDefaultPairHelloMaxPerMin) {}

void PairHelloLimiter::maybePruneEndedWindowsLocked(std::int64_t now) {
  const std::size_t n = pairHelloWindows_.size();
  if (n < kPairHelloPruneAt) return;
  if (n < pruneAt_ && now - lastSweep_ < kRateWindowSeconds) return;
  std::erase_if(pairHelloWindows_, [now](const auto& kv) {
    return now - kv.second.windowStart >= kRateWindowSeconds;
  });
  lastSweep_ = now;
  pruneAt_ = std::max(kPairHelloPruneAt, 2 * pairHelloWindows_.size());
}

bool PairHelloLimiter::allowPairHelloFromIP(const std::string& ip) {
  const std::int64_t t = unixNow();
  std::lock_guard lock(pairHelloMu_);
  auto it = pairHelloWindows_.find(ip);
  if (it == pairHelloWindows_.end()) {
    maybePruneEndedWindowsLocked(t);
    it = pairHelloWindows_.emplace(ip, RateWindow{}).first;
  }
  RateWindow w = it->second.current(t);
  w.count++;
  it->second = w;
  return w.count <= limit_;
}

std::size_t PairHelloLimiter::windowCount() {
  std::lock_guard lock(pairHelloMu_);
  return pairHelloWindows_.size();
}

}  // namespace korvane
