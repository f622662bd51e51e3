// The caps on connections held at once, through the real daemon: a flood of idle
// connections from one address under the usual descriptor limit leaves phones getting
// through; at a cap the oldest connection still waiting for its preface makes room, and a
// new one is refused when every held one is past its preface; the open file limit in force
// is logged at start.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "harness/load_driver.h"
#include "harness/paired_daemon.h"
#include "harness/proc_stats.h"
#include "phone/msg_client.h"
#include "util/net.h"
#include "wire/protocol.h"

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kArm = kMsgArm;
constexpr const char* kRejectLine = "[net] reject: missing/invalid route preface: ";

std::vector<std::string> prlimit(const std::string& nofile) {
  return {"prlimit", "--nofile=" + nofile, "--"};
}

bool armOk(const PairedDaemon& d) {
  auto r = phone::sendMessage(d.creds("dev-a"), kArm, {});
  return r && r->status == 0;
}

// Polls `cond` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& cond, Clock::duration limit = 120s) {
  const auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(ConnLimitsE2E, IdleFloodFromOneAddressUnderTheUsualDescriptorLimitLeavesRoomForPhones) {
  raiseFileLimit();  // the flood's sockets are this process's descriptors too
  PairedDaemon d({.extraConfig = "max_requests_per_min: 100000", .launcher = prlimit("1024")});
  ASSERT_TRUE(d.started()) << d.daemon().log();
  EXPECT_NE(d.daemon().log().find("[net] open file limit: 1024\n"), std::string::npos)
      << d.daemon().log();

  // More idle connections than the daemon has descriptors, in waves, with a phone's
  // message after each wave: every message is answered (how fast is the benchmark's
  // business), and accepting never fails for want of descriptors.
  constexpr int kWaves = 10, kPerWave = 150;
  IdleConnections idle;
  int answered = 0;
  for (int w = 0; w < kWaves; ++w) {
    ASSERT_EQ(idle.open(d.port(), kPerWave), kPerWave) << "wave " << w;
    answered += armOk(d) ? 1 : 0;
  }
  EXPECT_EQ(answered, kWaves);

  // Each idle connection ends either closed to make room or at its preface deadline;
  // the daemon's log accounts for every one of them, in a handful of lines.
  const auto closed = idle.waitAllClosed(300s);
  EXPECT_EQ(closed.size(), static_cast<std::size_t>(kWaves * kPerWave));
  constexpr int kIdle = kWaves * kPerWave;
  ASSERT_TRUE(eventually([&] {
    const std::string log = d.daemon().log();
    return capLines(log).closedWaiting + countOf(log, kRejectLine) >= kIdle;
  })) << d.daemon().log().substr(0, 4000);
  const std::string log = d.daemon().log();
  const CapLines caps = capLines(log);
  EXPECT_EQ(caps.closedWaiting + countOf(log, kRejectLine), kIdle);
  EXPECT_GE(caps.closedWaiting, kIdle - 64 * kWaves) << "the address's cap of 64 bound";
  EXPECT_EQ(caps.refused, 0);
  EXPECT_LT(caps.lines * 10, caps.closedWaiting) << "one line per burst, not per connection";
  EXPECT_EQ(caps.busiest, std::set<std::string>{"127.0.0.1"});
  EXPECT_EQ(countOf(log, "[net] accept: "), 0) << "the daemon ran out of descriptors";
  EXPECT_TRUE(armOk(d));
}

// A connection from the test, with the address the daemon sees it from.
struct Client {
  std::unique_ptr<Conn> conn;
  std::string addr() const { return conn->localAddr(); }
};

Client dial(int port) {
  auto c = dialTcp("127.0.0.1:" + std::to_string(port), 10s);
  EXPECT_TRUE(c) << c.error().text();
  return Client{c ? std::move(*c) : nullptr};
}

TEST(ConnLimitsE2E, AtTheAddressCapTheOldestWaitingConnectionMakesRoomForAPhone) {
  PairedDaemon d({.extraConfig = "max_connections_per_addr: 4"});
  ASSERT_TRUE(d.started()) << d.daemon().log();
  // Built first, so that the phone connects right after the idle ones.
  auto frame = phone::buildOuterFrame(d.creds("dev-a"), kArm, {});
  ASSERT_TRUE(frame);
  auto request = phone::buildMsgRequest(*frame);
  ASSERT_TRUE(request);

  std::vector<Client> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(dial(d.port()));
  ASSERT_TRUE(idle.back().conn);
  auto r = phone::sendRequest("127.0.0.1", d.port(), *request);
  ASSERT_TRUE(r) << r.error().text() << "\n" << d.daemon().log();
  EXPECT_EQ(r->status, 0) << r->line;

  // The other three wait out their preface deadline; the oldest was closed to make room,
  // so it has no line of its own, only its share of the cap line.
  ASSERT_TRUE(eventually([&] { return countOf(d.daemon().log(), kRejectLine) == 3; }))
      << d.daemon().log();
  ASSERT_TRUE(d.daemon().waitForLog(
      "[net] connection limit reached: closed 1 waiting for a route preface and 0 new; most from "
      "127.0.0.1 (1)\n"))
      << d.daemon().log();
  const std::string log = d.daemon().log();
  EXPECT_EQ(log.find("->" + idle[0].addr() + ": "), std::string::npos) << log;
  for (int i = 1; i < 4; ++i) {
    EXPECT_NE(log.find("->" + idle[i].addr() + ": i/o timeout"), std::string::npos) << i << log;
  }
  EXPECT_EQ(capLines(log).lines, 1);
}

TEST(ConnLimitsE2E, WithEveryHeldConnectionPastItsPrefaceANewOneIsClosedAtOnce) {
  PairedDaemon d({.extraConfig = "max_connections_per_addr: 2"});
  ASSERT_TRUE(d.started()) << d.daemon().log();
  // Two connections past their preface: the message handler waits for their length.
  std::vector<Client> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(dial(d.port()));
    ASSERT_TRUE(held.back().conn);
    ASSERT_TRUE(held.back().conn->writeAll(asBytes(kMsgRoutePreface)));
  }
  for (const auto& c : held) {
    ASSERT_TRUE(d.daemon().waitForLog("connection opened from " + c.addr() + "\n"))
        << d.daemon().log();
  }
  // The third is closed without a reply, and the phone hears nothing but the close.
  auto refused = phone::sendMessage(d.creds("dev-a"), kArm, {});
  EXPECT_FALSE(refused) << refused->line;
  ASSERT_TRUE(d.daemon().waitForLog(
      "[net] connection limit reached: closed 0 waiting for a route preface and 1 new; most from "
      "127.0.0.1 (1)\n"))
      << d.daemon().log();

  // Once the held ones are done, their places are free again.
  held.clear();
  ASSERT_TRUE(eventually([&] { return armOk(d); }, 60s)) << d.daemon().log();
}

TEST(ConnLimitsE2E, TheOpenFileLimitInForceIsLogged) {
  struct Case {
    std::string nofile;      // soft:hard given to the daemon
    std::string line;        // what it logs
    bool warnsOfTheCap;      // too few descriptors for max_connections (256 by default)
  };
  const Case cases[] = {
      {"1024", "[net] open file limit: 1024\n", false},
      {"1024:4096", "[net] open file limit: 4096\n", false},  // raised to the hard limit
      {"200", "[net] open file limit: 200\n", true},
  };
  for (const auto& c : cases) {
    PairedDaemon d({.launcher = prlimit(c.nofile)});
    ASSERT_TRUE(d.started()) << d.daemon().log();
    const std::string log = d.daemon().log();
    EXPECT_EQ(countOf(log, "[net] open file limit: "), 1) << log;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    // Logged before the listener's own line.
    EXPECT_LT(log.find(c.line), log.find("[net] listening on ")) << log;
    const std::string warn = "[warn] the open file limit of 200 is too small for max_connections "
                             "256: accepting fails before the cap is reached\n";
    EXPECT_EQ(log.find(warn) != std::string::npos, c.warnsOfTheCap) << log;
    EXPECT_TRUE(armOk(d));
  }
}

}  // namespace
}  // namespace korvane::testing
