// Load on the real daemon over loopback: connections that never send a preface, many copies
// of one message sent at the same moment, and the timing of ordinary messages meanwhile.
// Shared by the load test (modest sizes) and bench/load_idle (full sizes).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.h"

namespace korvane::testing {

// Connections to 127.0.0.1:port that send nothing; closed when the object goes.
class IdleConnections {
 public:
  IdleConnections() = default;
  ~IdleConnections();
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  // Opens up to n more; returns how many opened (a failed connect stops the opening).
  int open(int port, int n);
  int count() const { return static_cast<int>(fds_.size()); }
  // Writes `bytes` on each of them (a start of a preface, say); returns how many took all.
  int sendEach(std::string_view bytes);
  // When the first and the last of them were opened.
  std::chrono::steady_clock::time_point firstOpenedAt() const { return firstOpenedAt_; }
  std::chrono::steady_clock::time_point openedAt() const { return openedAt_; }
  // Waits until the daemon has closed each of them, at most until `limit` after the last
  // was opened. Returns the seconds from the last open to each close, in the order seen;
  // connections still open at the limit are missing from the result.
  std::vector<double> waitAllClosed(std::chrono::steady_clock::duration limit);

 private:
  std::vector<int> fds_;
  std::chrono::steady_clock::time_point firstOpenedAt_{}, openedAt_{};
};

struct AtOnceResult {
  int accepted = 0;  // status 0
  int refused = 0;   // any other status
  int noReply = 0;   // closed without a reply line, or no connection
  double seconds = 0;
};

// Connects n times, sends the /msg preface on each, then writes the same request (the
// frame's two-byte length and the frame) on all of them back to back and collects the
// replies.
AtOnceResult sendAtOnce(int port, const Bytes& frame, int n);

// Calls `send` repeatedly for `duration` (or `count` times, whichever ends first) and
// returns each call's time in milliseconds; `send` returns false for a missing reply.
struct Timings {
  std::vector<double> ms;
  int failed = 0;
  double percentile(double p) const;
  double max() const;
};
Timings timeCalls(const std::function<bool()>& send, int count,
                  std::chrono::steady_clock::duration duration);

// What the daemon's log says of its caps on connections: the lines "[net] connection limit
// reached: closed %d waiting for a route preface and %d new; most from %s (%d)", summed.
struct CapLines {
  int closedWaiting = 0;  // closed to make room before their preface
  int refused = 0;        // new ones closed at once
  int lines = 0;
  std::set<std::string> busiest;  // the "most from" address of each line
};
CapLines capLines(const std::string& log);

}  // namespace korvane::testing
