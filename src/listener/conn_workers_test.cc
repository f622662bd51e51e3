#include "listener/conn_workers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls `cond` until it holds or a minute passes.
bool eventually(const std::function<bool()>& cond) {
  const auto end = Clock::now() + 60s;
  while (!cond()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Jobs that stand for slow connections: each records the thread it runs on and stays until
// the gate opens. Whatever happens in a test, the gate opens before the pool is destroyed
// (declare the gate first), since destroying the pool waits for running jobs.
class Gate {
 public:
  ~Gate() { open(); }

  ConnWorkers::Job blockedJob() {
    return [this] {
      std::unique_lock lock(mu_);
      threads_.insert(std::this_thread::get_id());
      ++running_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      --running_;
      ++finished_;
    };
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  int running() const {
    std::lock_guard lock(mu_);
    return running_;
  }
  int finished() const {
    std::lock_guard lock(mu_);
    return finished_;
  }
  std::size_t distinctThreads() const {
    std::lock_guard lock(mu_);
    return threads_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int running_ = 0, finished_ = 0;
  std::set<std::thread::id> threads_;
};

// Runs a job that returns at once and waits until it has run; its thread's id.
std::thread::id runQuickJob(ConnWorkers& workers) {
  std::mutex mu;
  std::optional<std::thread::id> ranOn;
  EXPECT_TRUE(workers.run([&] {
    std::lock_guard lock(mu);
    ranOn = std::this_thread::get_id();
  }));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return ranOn.has_value();
  }));
  std::lock_guard lock(mu);
  return ranOn.value_or(std::thread::id{});
}

TEST(ConnWorkers, EveryJobGetsAWorkerOfItsOwnWhileOthersAreHeldUp) {
  Gate gate;
  ConnWorkers workers;
  constexpr int kSlow = 3 * static_cast<int>(kMaxParkedWorkers);
  for (int i = 0; i < kSlow; ++i) ASSERT_TRUE(workers.run(gate.blockedJob()));
  // Were any two sharing a worker, one would wait behind the other and never count.
  ASSERT_TRUE(eventually([&] { return gate.running() == kSlow; })) << gate.running();
  EXPECT_EQ(gate.distinctThreads(), static_cast<std::size_t>(kSlow));
  // One more connection is served while all of them hang on.
  EXPECT_NE(runQuickJob(workers), std::thread::id{});
  EXPECT_EQ(gate.running(), kSlow);
  EXPECT_EQ(workers.counts().started, static_cast<std::uint64_t>(kSlow + 1));
  gate.open();
  EXPECT_TRUE(eventually([&] { return gate.finished() == kSlow; }));
}

TEST(ConnWorkers, AWorkerDoneWithItsJobTakesTheNext) {
  ConnWorkers workers;
  const std::thread::id first = runQuickJob(workers);
  for (int i = 0; i < 100; ++i) {
    // The worker parks once it is done; the next job is handed to it, not to a new thread.
    ASSERT_TRUE(eventually([&] { return workers.counts().parked == 1; })) << "job " << i;
    EXPECT_EQ(runQuickJob(workers), first) << "job " << i;
  }
  ASSERT_TRUE(eventually([&] { return workers.counts().parked == 1; }));
  const ConnWorkers::Counts c = workers.counts();
  EXPECT_EQ(c.started, 1u);
  EXPECT_EQ(c.live, 1u);
}

TEST(ConnWorkers, AfterABurstOnlyTheWorkersItMayKeepStayParked) {
  struct Case {
    std::size_t maxParked;
    int burst;
    std::size_t kept;
  };
  for (const Case& tc :
       {Case{kMaxParkedWorkers, 40, kMaxParkedWorkers}, Case{4, 3, 3}, Case{0, 5, 0}}) {
    SCOPED_TRACE(testing::Message() << "keep " << tc.maxParked << ", burst " << tc.burst);
    Gate gate;
    ConnWorkers workers(tc.maxParked);
    for (int i = 0; i < tc.burst; ++i) ASSERT_TRUE(workers.run(gate.blockedJob()));
    ASSERT_TRUE(eventually([&] { return gate.running() == tc.burst; }));
    EXPECT_EQ(workers.counts().live, static_cast<std::size_t>(tc.burst));
    gate.open();
    // The workers beyond the keep limit exit; the others park.
    ASSERT_TRUE(eventually([&] {
      const ConnWorkers::Counts c = workers.counts();
      return c.live == tc.kept && c.parked == tc.kept;
    })) << workers.counts().live;
    // The next job goes to a parked worker when one is left, else to a new thread.
    runQuickJob(workers);
    EXPECT_EQ(workers.counts().started,
              static_cast<std::uint64_t>(tc.burst) + (tc.kept == 0 ? 1 : 0));
  }
}

// Worker stacks in this process: writable mappings of exactly `bytes` right above a
// one-page guard that allows no access. (A sanitizer's shadow of the stacks can repeat
// their sizes, but not their guards.)
int stacksOfSize(std::size_t bytes) {
  std::ifstream maps("/proc/self/maps");
  const auto page = static_cast<unsigned long>(::sysconf(_SC_PAGESIZE));
  int n = 0;
  unsigned long guardEnd = 0;
  for (std::string line; std::getline(maps, line);) {
    unsigned long lo = 0, hi = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) != 3) continue;
    if (perms[1] == 'w' && hi - lo == bytes && lo == guardEnd) ++n;
    guardEnd = (std::string_view(perms) == "---p" && hi - lo == page) ? hi : 0;
  }
  return n;
}

TEST(ConnWorkers, TheStacksOfWorkersThatExitedGoBackToTheSystem) {
  // A size no other mapping here has; the burst's stacks (24 MiB) fit in the C library's
  // own cache of stacks, where they would stay.
  constexpr int kBurst = 20;
  Gate gate;
  ConnWorkers workers(0, 1024 * 1024 + 13 * 4096);
  const std::size_t stackSize = workers.stackMappingSize();
  for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(workers.run(gate.blockedJob()));
  ASSERT_TRUE(eventually([&] { return gate.running() == kBurst; }));
  EXPECT_EQ(stacksOfSize(stackSize), kBurst);
  gate.open();
  ASSERT_TRUE(eventually([&] { return workers.counts().live == 0; }));
  // Each exiting worker unmaps the stack of the one before it; only the last one's waits.
  EXPECT_TRUE(eventually([&] { return stacksOfSize(stackSize) <= 1; }))
      << stacksOfSize(stackSize);
}

TEST(ConnWorkers, AThreadThatCannotStartLeavesItsJobUnrunAndLetGo) {
  // No system can map a stack this size: the thread fails to start.
  ConnWorkers workers(kMaxParkedWorkers, std::numeric_limits<std::size_t>::max() / 4);
  bool ran = false;
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;
  auto st = workers.run([&ran, owned = std::move(owned)] { ran = true; });
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().text().empty());
  EXPECT_FALSE(ran);
  EXPECT_TRUE(watch.expired()) << "what the job held was kept";
  const ConnWorkers::Counts c = workers.counts();
  EXPECT_EQ(c.live, 0u);
  EXPECT_EQ(c.started, 0u);
}

}  // namespace
}  // namespace korvane
