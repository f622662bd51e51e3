// What /proc tells about a running process: resident memory, threads, CPU time and context
// switches (the count of times its threads went to sleep or were taken off the CPU: with no
// timers, an idle daemon makes none). For load tests and benchmarks.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace korvane::testing {

struct ProcStats {
  std::int64_t rssKiB = -1;
  int threads = -1;
  std::int64_t cpuTicks = -1;        // user + system, in clock ticks
  std::int64_t ctxSwitches = -1;     // voluntary + involuntary, summed over all threads
};

ProcStats procStats(pid_t pid);

// Raises this process's soft limit on open files to its hard limit; returns the new limit.
std::int64_t raiseFileLimit();

}  // namespace korvane::testing
