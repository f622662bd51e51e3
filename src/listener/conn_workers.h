// The threads that serve connections. Each connection runs on a worker of its own from its
// first bytes to its close, so a slow peer holds up no one else (before its first bytes it
// waits in the accept loop, which costs no thread); a worker whose connection is done parks
// and takes the next one, because starting a thread per connection cost the kernel more
// than the message itself. The connection caps (ConnRegistry) bound how many run at once.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "util/error.h"

namespace korvane {

// Workers parked at once, at most. A few cover ordinary traffic (a phone or two, a connection
// at a time); a burst of hundreds of idle connections must not leave hundreds of parked
// threads, each holding its stack, behind it: a worker that finds this many parked exits.
inline constexpr std::size_t kMaxParkedWorkers = 8;

// A connection needs a few tens of KiB of stack at most.
inline constexpr std::size_t kConnStackSize = 512 * 1024;

// Workers run on stacks the pool maps itself. A stack the C library maps is kept in its own
// cache when the thread exits (up to 40 MiB of them, a few pages of each still in memory),
// so after a burst of connections the daemon would stay about a MiB larger for good. A
// stack of ours goes back to the system once its thread has ended: each exiting worker
// waits for the one that exited before it and unmaps that one's stack, so at most one
// ended worker's stack is ever left mapped. The last worker of a burst to exit also hands
// the allocator's free pages back to the system (malloc_trim), once the others have ended:
// a burst's connection buffers are spread over the heaps, which would keep those pages.

class ConnWorkers {
 public:
  // What a worker runs: one connection, from its preface to its close. It owns what it
  // captures; it is destroyed on the worker before the worker parks.
  using Job = std::move_only_function<void()>;

  struct Counts {
    std::size_t live = 0;       // worker threads alive: running a job or parked
    std::size_t parked = 0;     // waiting for a job
    std::uint64_t started = 0;  // threads ever started
  };

  // Each worker gets `stackSize` bytes of stack, and above them room for what the C library
  // keeps at the top of a thread's stack (its TLS blocks and descriptor).
  explicit ConnWorkers(std::size_t maxParked = kMaxParkedWorkers,
                       std::size_t stackSize = kConnStackSize);
  // Wakes the parked workers so that they exit, and waits until every worker has: a job
  // still running is waited for.
  ~ConnWorkers();
  ConnWorkers(const ConnWorkers&) = delete;
  ConnWorkers& operator=(const ConnWorkers&) = delete;

  // Hands `job` to a parked worker, or starts a new one when none is parked. When a thread
  // cannot be started, `job` is destroyed without running and the error is the system's
  // reason ("resource temporarily unavailable").
  Status run(Job job);

  Counts counts() const;
  // The writable part of each worker's stack mapping (the guard page below it apart).
  std::size_t stackMappingSize() const;

 private:
  // A parked worker's place: the job handed to it and what wakes it. It lives on the
  // worker's own stack while the worker waits.
  struct Parked {
    Job job;
    std::condition_variable wake;
  };
  struct Start;
  // A stack of ours: the whole mapping, its lowest page a guard that stops an overflow.
  struct Stack {
    void* base = nullptr;
    std::size_t size = 0;
  };
  // The worker that exited last: joined, and its stack unmapped, by the next one to exit
  // (or by the destructor).
  struct Ended {
    pthread_t thread;
    Stack stack;
  };

  static void* threadMain(void* arg);
  void work(Job job, Stack stack);
  // Maps `usable` bytes (whole pages) with a guard page below them.
  static Status mapStack(std::size_t usable, Stack& out);
  static void reap(const Ended& e);

  const std::size_t maxParked_;
  const std::size_t stackSize_;  // the stack, the thread area above it, in whole pages
  mutable std::mutex mu_;        // guards everything below
  std::vector<Parked*> parked_;  // the last to park is woken first: its stack is warm
  std::size_t live_ = 0;
  std::uint64_t started_ = 0;
  bool stopping_ = false;
  bool hasEnded_ = false;
  Ended ended_{};                    // valid while hasEnded_
  std::condition_variable allGone_;  // signalled when the last worker exits
};

}  // namespace korvane
