// What /proc tells about a running process: resident memory, threads, CPU time and context
// switches (the count of times its threads went to sleep or were taken off the CPU: with no
// timers, an idle daemon makes none). For load tests and benchmarks.
// Resident memory counts every page of the shared libraries the process maps, pages that
// every desktop program mapping them shares; the private dirty pages (its heap, stacks and
// written data) are what the process itself costs, and PSS charges each shared page in
// part, by how many processes map it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace korvane::testing {

struct ProcStats {
  std::int64_t rssKiB = -1;
  std::int64_t pssKiB = -1;           // from smaps_rollup
  std::int64_t privateDirtyKiB = -1;  // from smaps_rollup
  int threads = -1;
  std::int64_t cpuTicks = -1;        // user + system, in clock ticks
  std::int64_t ctxSwitches = -1;     // voluntary + involuntary, summed over all threads
};

ProcStats procStats(pid_t pid);

// The address ranges of a process's mappings that core dumps leave out (VmFlags "dd" in
// /proc/PID/smaps), as [begin, end).
std::vector<std::pair<std::uintptr_t, std::uintptr_t>> dontDumpRanges(pid_t pid);
// Whether `p` lies in one of this process's mappings that core dumps leave out.
bool excludedFromCoreDumps(const void* p);

// Raises this process's soft limit on open files to its hard limit; returns the new limit.
std::int64_t raiseFileLimit();

}  // namespace korvane::testing
