// korvane-load-idle [IDLE_CONNS] [COPIES] [IDLE_SECONDS]: the real daemon on loopback
//   1. left alone for IDLE_SECONDS (default 60): context switches, CPU time, resident memory;
//   2. with IDLE_CONNS (default 2000) connections that send no preface: memory and threads
//      while they are held and a few seconds after the daemon closed them; then again with
//      approve messages sent meanwhile, and their reply times;
//   3. COPIES (default 1000) copies of one frame sent at once: how many are accepted;
//   4. started with too few file descriptors for its connections: CPU use while accept
//      fails, and whether it serves again once descriptors are free;
//   5. with the default caps on connections and the usual limit of 1024 descriptors, the
//      IDLE_CONNS connections again: what the caps closed, and the messages meanwhile.
// Sections 2 and 3 hold every connection at once, from one address: their daemon runs with
// caps above those counts. Prints figures; asserts nothing.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "harness/load_driver.h"
#include "harness/paired_daemon.h"
#include "harness/proc_stats.h"
#include "phone/msg_client.h"
#include "wire/protocol.h"

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint8_t kApprove = kMsgApprove, kArm = kMsgArm;

// Sends a message of `type` without payload; true when the daemon accepted it.
bool sentOk(const PairedDaemon& d, std::uint8_t type) {
  auto r = phone::sendMessage(d.creds("dev-a"), type, {});
  return r && r->status == 0;
}
bool armOk(const PairedDaemon& d) { return sentOk(d, kArm); }
bool approveOk(const PairedDaemon& d) { return sentOk(d, kApprove); }

void printStats(const char* what, const ProcStats& s) {
  std::printf("  %-28s private dirty %6lld KiB, PSS %6lld KiB, RSS %6lld KiB, %d threads\n",
              what, static_cast<long long>(s.privateDirtyKiB), static_cast<long long>(s.pssKiB),
              static_cast<long long>(s.rssKiB), s.threads);
}

}  // namespace

int main(int argc, char** argv) {
  const int idleConns = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int copies = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int idleSeconds = argc > 3 ? std::atoi(argv[3]) : 60;
  const long hz = ::sysconf(_SC_CLK_TCK);
  std::printf("file descriptor limit of the driver (and the daemon it starts): %lld\n",
              static_cast<long long>(raiseFileLimit()));

  // Caps above what sections 2 and 3 hold at once, so that those measure a daemon holding
  // them all; section 5 shows what the default caps do with the same load.
  const int caps = std::min<int>(std::max(idleConns, copies) + 64, 65536);
  std::printf("max_connections and max_connections_per_addr: %d for sections 1 to 3 "
              "(defaults: 256, 64)\n",
              caps);
  PairedDaemon d({.extraConfig = "max_requests_per_min: 1000000\nmax_connections: " +
                                 std::to_string(caps) +
                                 "\nmax_connections_per_addr: " + std::to_string(caps)});
  if (!d.started()) {
    std::fprintf(stderr, "daemon did not start:\n%s\n", d.daemon().log().c_str());
    return 1;
  }
  const pid_t pid = d.daemon().pid();

  // 1. Idle.
  std::printf("1. idle for %d s\n", idleSeconds);
  (void)armOk(d);  // one message first, so what an idle daemon keeps after use is counted
  std::this_thread::sleep_for(500ms);
  const ProcStats i0 = procStats(pid);
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const ProcStats i1 = procStats(pid);
  printStats("idle:", i1);
  std::printf("  context switches %lld, CPU ticks %lld over %d s\n",
              static_cast<long long>(i1.ctxSwitches - i0.ctxSwitches),
              static_cast<long long>(i1.cpuTicks - i0.cpuTicks), idleSeconds);

  // 2. Idle connections: first alone, for what the burst itself leaves behind; then again
  // while a phone sends. Every accepted message is remembered for the nonce memory window
  // (its nonce in the replay cache and the journal), so memory after the second burst also
  // holds those messages.
  std::printf("2. %d connections without a preface\n", idleConns);
  {
    IdleConnections idle;
    const int opened = idle.open(d.port(), idleConns);
    std::this_thread::sleep_for(1s);
    printStats("with idle connections:", procStats(pid));
    const auto closed = idle.waitAllClosed(60s);
    std::printf("  closed by the daemon: %zu of %d\n", closed.size(), opened);
    std::this_thread::sleep_for(3s);
    printStats("3 s after they were closed:", procStats(pid));
  }
  std::printf("   again, while a phone sends approve messages\n");
  {
    IdleConnections idle;
    const int opened = idle.open(d.port(), idleConns);
    std::printf("  opened %d in %.2f s\n", opened,
                std::chrono::duration<double>(idle.openedAt() - idle.firstOpenedAt()).count());
    const Timings t = timeCalls([&] { return approveOk(d); }, 1000000, 4s);
    int within100 = 0;
    for (double ms : t.ms) within100 += ms <= 100.0;
    std::printf("  %zu approve messages meanwhile, %d without reply: p50 %.2f ms, p99 %.2f ms, "
                "max %.2f ms, %d of them within 100 ms\n",
                t.ms.size(), t.failed, t.percentile(50), t.percentile(99), t.max(), within100);
    // The first message is sent right after the opens and waits in the listen queue until
    // the daemon has accepted every idle connection before it; the others do not.
    if (t.ms.size() > 1) {
      std::printf("  first message (queued behind the %d accepts): %.2f ms; the others: max %.2f ms\n",
                  opened, t.ms.front(), *std::max_element(t.ms.begin() + 1, t.ms.end()));
    }
    const auto closed = idle.waitAllClosed(60s);
    std::printf("  closed by the daemon: %zu of %d, first %.2f s, last %.2f s after the last open\n",
                closed.size(), opened, closed.empty() ? 0.0 : closed.front(),
                closed.empty() ? 0.0 : closed.back());
    std::this_thread::sleep_for(3s);
    printStats("3 s after they were closed:", procStats(pid));
  }

  // 3. One frame, many copies at once.
  std::printf("3. %d copies of one frame at once\n", copies);
  if (auto frame = phone::buildOuterFrame(d.creds("dev-a"), kApprove, {})) {
    const AtOnceResult r = sendAtOnce(d.port(), *frame, copies);
    std::printf("  accepted %d, refused %d, no reply %d, in %.2f s\n", r.accepted, r.refused,
                r.noReply, r.seconds);
    printStats("after:", procStats(pid));
  }

  // 4. Out of file descriptors.
  std::printf("4. daemon limited to 64 file descriptors, 300 connections\n");
  {
    PairedDaemon small({.launcher = {"prlimit", "--nofile=64", "--"}});
    if (!small.started()) {
      std::fprintf(stderr, "limited daemon did not start\n");
      return 1;
    }
    IdleConnections idle;
    idle.open(small.port(), 300);
    small.daemon().waitForLog("[net] accept: ", 5s);
    const ProcStats a = procStats(small.daemon().pid());
    std::this_thread::sleep_for(3s);
    const ProcStats b = procStats(small.daemon().pid());
    std::printf("  while accept fails: CPU %.1f%% of one core, %d \"[net] accept:\" lines\n",
                100.0 * static_cast<double>(b.cpuTicks - a.cpuTicks) / (3.0 * hz),
                countOf(small.daemon().log(), "[net] accept: "));
    const auto closed = idle.waitAllClosed(120s);
    const auto t0 = Clock::now();
    auto r = phone::sendMessage(small.creds("dev-a"), kArm, {});
    std::printf("  all %zu closed after %.1f s; then a message: %s in %.1f ms\n", closed.size(),
                closed.empty() ? 0.0 : closed.back(),
                r ? (r->status == 0 ? "accepted" : "refused") : r.error().text().c_str(),
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }

  // 5. The default caps.
  std::printf("5. default caps (256, 64 per address), 1024 file descriptors, %d connections "
              "without a preface\n",
              idleConns);
  {
    PairedDaemon capped({.extraConfig = "max_requests_per_min: 1000000",
                         .launcher = {"prlimit", "--nofile=1024", "--"}});
    if (!capped.started()) {
      std::fprintf(stderr, "daemon with the default caps did not start\n");
      return 1;
    }
    const pid_t cpid = capped.daemon().pid();
    IdleConnections idle;
    const int opened = idle.open(capped.port(), idleConns);
    const Timings t = timeCalls([&] { return armOk(capped); }, 1000000, 4s);
    printStats("with idle connections:", procStats(cpid));
    std::printf("  opened %d; %zu messages meanwhile, %d without reply: p50 %.2f ms, "
                "p99 %.2f ms, max %.2f ms\n",
                opened, t.ms.size(), t.failed, t.percentile(50), t.percentile(99), t.max());
    const auto closed = idle.waitAllClosed(60s);
    std::this_thread::sleep_for(1500ms);  // the last burst's line comes a second after it
    const std::string log = capped.daemon().log();
    const CapLines cl = capLines(log);
    std::printf("  closed by the daemon: %zu of %d; %d to make room (in %d log lines), %d at "
                "the preface deadline; %d \"[net] accept:\" lines\n",
                closed.size(), opened, cl.closedWaiting, cl.lines,
                countOf(log, "[net] reject: missing/invalid route preface: "),
                countOf(log, "[net] accept: "));
  }
  return 0;
}
