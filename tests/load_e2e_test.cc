// The daemon under connection load, with modest sizes (bench/load_idle runs the full ones
// and prints the figures): connections that never send a preface must not hold up
// messages and must be closed at the preface deadline; many copies of one frame at once
// are accepted once; an idle daemon does not wake up; running out of file descriptors
// neither ends the daemon nor makes it spin; silent connections hold no thread, one that has
// begun its preface holds one, and the threads left from a burst are few and serve the
// connections that come after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "listener/conn_workers.h"
#include "harness/load_driver.h"
#include "harness/paired_daemon.h"
#include "harness/proc_stats.h"
#include "phone/msg_client.h"
#include "wire/protocol.h"

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kApprove = kMsgApprove, kArm = kMsgArm;
constexpr double kPrefaceDeadlineSeconds = 5;
// No rate limit in the way, and caps above every count these tests open at once, all from
// one address: they are about the preface deadline and the replay check, not about the
// caps (conn_limits_e2e_test is).
constexpr const char* kLoadConfig =
    "max_requests_per_min: 100000\nmax_connections: 2000\nmax_connections_per_addr: 2000";

bool armOk(const PairedDaemon& d) {
  auto r = phone::sendMessage(d.creds("dev-a"), kArm, {});
  return r && r->status == 0;
}

// Waits (bounded) until the daemon runs `n` threads or fewer.
int waitThreadsAtMost(pid_t pid, int n, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  int t = procStats(pid).threads;
  while (t > n && Clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    t = procStats(pid).threads;
  }
  return t;
}

// Waits (bounded) until the daemon runs `n` threads or more.
int waitThreadsAtLeast(pid_t pid, int n, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  int t = procStats(pid).threads;
  while (t < n && Clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    t = procStats(pid).threads;
  }
  return t;
}

// Each thread of a process and the times it has gone to sleep of its own accord.
std::map<int, long> sleepsByThread(pid_t pid) {
  std::map<int, long> out;
  std::error_code ec;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(e.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) {
        out[std::stoi(e.path().filename().string())] = std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return out;
}

TEST(LoadE2E, SilentConnectionsTakeNoThreadAndTheKeptWorkersServeWhatComesAfter) {
  raiseFileLimit();
  PairedDaemon d({.extraConfig = kLoadConfig});
  ASSERT_TRUE(d.started()) << d.daemon().log();
  const pid_t pid = d.daemon().pid();
  const std::map<int, long> base = sleepsByThread(pid);
  const int baseThreads = static_cast<int>(base.size());
  ASSERT_GT(baseThreads, 0);

  constexpr int kHeld = 64;
  {
    // Connections that have sent nothing wait in the accept loop, not on threads: the
    // message behind them (accepted after them) is served by the one worker it starts.
    IdleConnections idle;
    ASSERT_EQ(idle.open(d.port(), kHeld), kHeld);
    EXPECT_TRUE(armOk(d));
    EXPECT_LE(procStats(pid).threads, baseThreads + 1);
    // Once a connection's first bytes come, it has a worker of its own until its preface
    // is complete: each of these holds one.
    ASSERT_EQ(idle.sendEach("KORVA/1"), kHeld);
    EXPECT_GE(waitThreadsAtLeast(pid, baseThreads + kHeld, 60s), baseThreads + kHeld);
    EXPECT_TRUE(armOk(d));
  }  // closed here: each worker reads the end of its stream and is done

  // Only the kept workers stay, parked.
  const int kept = baseThreads + static_cast<int>(kMaxParkedWorkers);
  ASSERT_EQ(waitThreadsAtMost(pid, kept, 60s), kept);
  ASSERT_TRUE(d.daemon().waitForLog("[net] reject: missing/invalid route preface: "));
  std::map<int, long> parked = sleepsByThread(pid);
  std::erase_if(parked, [&](const auto& t) { return base.contains(t.first); });
  ASSERT_EQ(parked.size(), kMaxParkedWorkers);

  // Messages one after another go to the parked workers: no thread is added, and the
  // parked ones wake (once at least per message) to serve them.
  constexpr int kMessages = 10;
  for (int i = 0; i < kMessages; ++i) EXPECT_TRUE(armOk(d)) << "message " << i;
  EXPECT_EQ(waitThreadsAtMost(pid, kept, 60s), kept);
  // The last of them may still be on its way back to sleep: wait for it, bounded.
  long woke = 0;
  bool keptAll = true;
  for (const auto end = Clock::now() + 60s; woke < kMessages && keptAll && Clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    std::map<int, long> now = sleepsByThread(pid);
    woke = 0;
    for (const auto& [tid, sleeps] : parked) {
      keptAll = keptAll && now.contains(tid);
      woke += now[tid] - sleeps;
    }
  }
  EXPECT_TRUE(keptAll) << "a kept worker exited";
  EXPECT_GE(woke, kMessages);
  EXPECT_EQ(procStats(pid).threads, kept);
}

TEST(LoadE2E, MessagesFlowPastIdleConnectionsWhichCloseAtTheDeadline) {
  raiseFileLimit();
  PairedDaemon d({.extraConfig = kLoadConfig});
  ASSERT_TRUE(d.started()) << d.daemon().log();
  const pid_t pid = d.daemon().pid();
  const ProcStats before = procStats(pid);

  constexpr int kIdle = 300;
  IdleConnections idle;
  ASSERT_EQ(idle.open(d.port(), kIdle), kIdle);
  const double openSpan =
      std::chrono::duration<double>(idle.openedAt() - idle.firstOpenedAt()).count();

  // Every message is answered while the idle connections are held. How fast is for
  // bench/load_idle to measure: under a sanitizer on two busy cores one message can take
  // seconds, so only the count of answers is asserted, with no bound on time.
  constexpr int kMessages = 10;
  const Timings t = timeCalls([&] { return armOk(d); }, kMessages, std::chrono::hours(1));
  const ProcStats loaded = procStats(pid);
  std::printf("%d idle connections: %zu replies, p50 %.1f ms, p99 %.1f ms, max %.1f ms; "
              "RSS %lld KiB (idle daemon %lld KiB), %d threads\n",
              kIdle, t.ms.size(), t.percentile(50), t.percentile(99), t.max(),
              static_cast<long long>(loaded.rssKiB), static_cast<long long>(before.rssKiB),
              loaded.threads);
  EXPECT_EQ(t.failed, 0);
  EXPECT_EQ(t.ms.size(), static_cast<std::size_t>(kMessages));

  const auto closed = idle.waitAllClosed(std::chrono::seconds(120));
  ASSERT_EQ(closed.size(), static_cast<std::size_t>(kIdle)) << "idle connections left open";
  // None before its deadline (counted from its own accept, which came after the first open).
  EXPECT_GE(*std::min_element(closed.begin(), closed.end()),
            kPrefaceDeadlineSeconds - openSpan - 0.25);
  EXPECT_TRUE(d.daemon().waitForLog("[net] reject: missing/invalid route preface: "));
  EXPECT_EQ(countOf(d.daemon().log(), "[net] reject: missing/invalid route preface: "), kIdle);
  // Every connection has ended; of their workers, no more than the kept ones stay parked.
  const int kept = before.threads + static_cast<int>(kMaxParkedWorkers);
  EXPECT_LE(waitThreadsAtMost(pid, kept, 60s), kept);
  std::printf("after the deadline: RSS %lld KiB, %d threads\n",
              static_cast<long long>(procStats(pid).rssKiB), procStats(pid).threads);
  EXPECT_TRUE(armOk(d));
}

TEST(LoadE2E, CopiesOfOneFrameSentAtOnceAreAcceptedOnce) {
  raiseFileLimit();
  PairedDaemon d({.extraConfig = kLoadConfig});
  ASSERT_TRUE(d.started()) << d.daemon().log();
  auto frame = phone::buildOuterFrame(d.creds("dev-a"), kApprove, {});
  ASSERT_TRUE(frame);
  constexpr int kCopies = 200;
  const AtOnceResult r = sendAtOnce(d.port(), *frame, kCopies);
  std::printf("%d copies at once: %d accepted, %d refused, %d without reply, %.2f s\n", kCopies,
              r.accepted, r.refused, r.noReply, r.seconds);
  EXPECT_EQ(r.accepted, 1);
  EXPECT_EQ(r.refused, kCopies - 1);
  EXPECT_EQ(r.noReply, 0);
  EXPECT_EQ(countOf(d.daemon().log(), "replay detected for device \"dev-a\""), kCopies - 1);
}

TEST(LoadE2E, AnIdleDaemonDoesNotWakeUp) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer runs a background thread of its own in the daemon";
#endif
  PairedDaemon d;
  ASSERT_TRUE(d.started()) << d.daemon().log();
  ASSERT_TRUE(armOk(d));  // a connection came and went: its worker, parked, must stay asleep
  const pid_t pid = d.daemon().pid();
  std::this_thread::sleep_for(300ms);
  const ProcStats a = procStats(pid);
  std::this_thread::sleep_for(2s);
  const ProcStats b = procStats(pid);
  EXPECT_EQ(b.ctxSwitches - a.ctxSwitches, 0) << "the idle daemon woke up";
  EXPECT_EQ(b.cpuTicks - a.cpuTicks, 0);
  EXPECT_EQ(b.threads, a.threads);
}

TEST(LoadE2E, OutOfFileDescriptorsTheDaemonWaitsAndGoesOn) {
  // UBSan's dynamic-type check probes a vtable by writing it into a pipe; a process with no
  // descriptor left cannot make that pipe, and the check then reports valid objects as
  // having an invalid vptr (and, built not to recover, ends the daemon).
  if (std::string_view(KORVANE_SANITIZERS).find("undefined") != std::string_view::npos) {
    GTEST_SKIP() << "UBSan's vptr check needs a free file descriptor of its own";
  }
  // About 30 descriptors for connections, soft and hard limit alike (the daemon raises
  // its soft limit to the hard one), far fewer than the caps allow.
  auto d = std::make_unique<PairedDaemon>(
      PairedDaemonOptions{.launcher = {"prlimit", "--nofile=40", "--"}});
  ASSERT_TRUE(d->started()) << d->daemon().log();
  ASSERT_NE(d->daemon().log().find("[net] open file limit: 40\n"), std::string::npos);
  const pid_t pid = d->daemon().pid();

  // More connections than it can take: the rest wait in the listen queue.
  IdleConnections idle;
  ASSERT_EQ(idle.open(d->port(), 80), 80);
  ASSERT_TRUE(d->daemon().waitForLog("[net] accept: ")) << d->daemon().log();
  const ProcStats a = procStats(pid);
  const int linesBefore = countOf(d->daemon().log(), "[net] accept: ");
  std::this_thread::sleep_for(2s);
  const ProcStats b = procStats(pid);
  const int lines = countOf(d->daemon().log(), "[net] accept: ") - linesBefore;
  const long hz = ::sysconf(_SC_CLK_TCK);
  const double cpuShare = static_cast<double>(b.cpuTicks - a.cpuTicks) / (2.0 * hz);
  std::printf("out of descriptors: CPU %.0f%% of one core, %d \"[net] accept:\" lines in 2 s\n",
              cpuShare * 100, lines);
  // A loop that retried at once would log tens of thousands of lines here (and use a core
  // when the machine has one to give); one that waits between tries logs a handful.
  EXPECT_LT(lines, 50) << "the accept loop spins on EMFILE";
  EXPECT_LT(cpuShare, 0.5);
  EXPECT_NE(d->daemon().log().find("too many open files"), std::string::npos);

  // As the preface deadlines free descriptors, the queued connections are taken and closed
  // in turn, and then messages are served again.
  const auto closed = idle.waitAllClosed(std::chrono::seconds(60));
  EXPECT_EQ(closed.size(), 80u);
  Result<phone::Reply> r = fail(Error("not sent"));
  for (int i = 0; i < 20 && !(r && r->status == 0); ++i) {
    r = phone::sendMessage(d->creds("dev-a"), kArm, {});
    if (!r) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(r) << r.error().text() << "\n" << d->daemon().log().substr(0, 4000);
  EXPECT_EQ(r->status, 0) << r->line;
}

}  // namespace
}  // namespace korvane::testing
