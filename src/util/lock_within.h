// Taking a lock that a connection may wait for, within a deadline.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>

namespace korvane {

// Takes the lock within `wait`, trying every 2 ms. A plain mutex polled, not a timed one:
// the timed lock is a clock-based call that ThreadSanitizer cannot follow, so it would take
// every unlock for one of a mutex never locked.
inline bool lockWithin(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds wait) {
  const auto giveUp = std::chrono::steady_clock::now() + wait;
  while (!lock.try_lock()) {
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace korvane
