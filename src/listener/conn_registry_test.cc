#include "listener/conn_registry.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace korvane {
namespace {

using namespace std::chrono_literals;

// A connected pair of sockets: `daemonEnd` is what the registry is given, `peerEnd` the
// other side, which reads the end of the stream once the registry shuts the first down.
struct SocketPair {
  int daemonEnd = -1, peerEnd = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    daemonEnd = fds[0];
    peerEnd = fds[1];
  }
  ~SocketPair() {
    if (daemonEnd >= 0) ::close(daemonEnd);
    if (peerEnd >= 0) ::close(peerEnd);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  // Whether the registry shut the daemon's end down (the peer sees the stream end).
  bool shutDown() const {
    pollfd p{peerEnd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    char c;
    return ::recv(peerEnd, &c, 1, MSG_DONTWAIT) == 0;
  }
};

// Admits `n` connections from `host`, each on a socket pair of its own.
std::vector<ConnRegistry::Id> admitAll(ConnRegistry& r, const std::string& host,
                                       std::vector<std::unique_ptr<SocketPair>>& socks, int n) {
  std::vector<ConnRegistry::Id> ids;
  for (int i = 0; i < n; ++i) {
    socks.push_back(std::make_unique<SocketPair>());
    auto a = r.admit(host, socks.back()->daemonEnd);
    EXPECT_TRUE(a.id) << host << " #" << i;
    EXPECT_FALSE(a.closedHost) << host << " #" << i;
    ids.push_back(a.id.value_or(0));
  }
  return ids;
}

TEST(ConnRegistry, AddressAtItsCapMakesRoomFromItsOwnOldestWaitingConnection) {
  ConnRegistry r({.maxConnections = 100, .maxPerAddr = 3});
  std::vector<std::unique_ptr<SocketPair>> socks;
  const auto a = admitAll(r, "10.0.0.1", socks, 3);
  const auto b = admitAll(r, "10.0.0.2", socks, 1);

  SocketPair next;
  const auto got = r.admit("10.0.0.1", next.daemonEnd);
  ASSERT_TRUE(got.id);
  EXPECT_EQ(got.closedHost, std::optional<std::string>("10.0.0.1"));
  EXPECT_TRUE(socks[0]->shutDown()) << "the oldest of the address makes room";
  EXPECT_FALSE(r.holds(a[0]));
  for (int i : {1, 2, 3}) EXPECT_FALSE(socks[i]->shutDown()) << i;
  EXPECT_TRUE(r.holds(b[0]));
  EXPECT_EQ(r.heldFrom("10.0.0.1"), 3u);
  EXPECT_EQ(r.heldFrom("10.0.0.2"), 1u);
  EXPECT_EQ(r.held(), 4u);
  EXPECT_EQ(r.waiting(), 4u);
}

TEST(ConnRegistry, DaemonAtItsCapMakesRoomFromTheOldestWaitingConnectionOfAnyAddress) {
  ConnRegistry r({.maxConnections = 3, .maxPerAddr = 10});
  std::vector<std::unique_ptr<SocketPair>> socks;
  const auto a = admitAll(r, "10.0.0.1", socks, 1);
  const auto b = admitAll(r, "10.0.0.2", socks, 1);
  admitAll(r, "10.0.0.3", socks, 1);
  ASSERT_TRUE(r.prefaceDone(a[0]));  // the oldest, but past its preface

  SocketPair next;
  const auto got = r.admit("10.0.0.4", next.daemonEnd);
  ASSERT_TRUE(got.id);
  EXPECT_EQ(got.closedHost, std::optional<std::string>("10.0.0.2"));
  EXPECT_FALSE(socks[0]->shutDown());
  EXPECT_TRUE(socks[1]->shutDown());
  EXPECT_FALSE(socks[2]->shutDown());
  EXPECT_FALSE(r.holds(b[0]));
  EXPECT_EQ(r.heldFrom("10.0.0.2"), 0u);
  EXPECT_EQ(r.held(), 3u);
}

TEST(ConnRegistry, WithEveryHeldConnectionPastItsPrefaceTheNewOneIsRefused) {
  struct Case {
    ConnLimits limits;
    std::vector<std::string> held;  // admitted, then past their preface
    std::string newHost;
  };
  const Case cases[] = {
      {{.maxConnections = 2, .maxPerAddr = 5}, {"a", "b"}, "c"},  // overall cap
      {{.maxConnections = 9, .maxPerAddr = 2}, {"a", "a"}, "a"},  // the address's cap
      {{.maxConnections = 1, .maxPerAddr = 1}, {"a"}, "a"},
  };
  for (const auto& c : cases) {
    ConnRegistry r(c.limits);
    std::vector<std::unique_ptr<SocketPair>> socks;
    for (const auto& h : c.held) {
      const auto ids = admitAll(r, h, socks, 1);
      ASSERT_TRUE(r.prefaceDone(ids[0]));
    }
    SocketPair next;
    const auto got = r.admit(c.newHost, next.daemonEnd);
    EXPECT_FALSE(got.id) << c.newHost;
    EXPECT_FALSE(got.closedHost);
    for (const auto& s : socks) EXPECT_FALSE(s->shutDown());
    EXPECT_EQ(r.held(), c.held.size());
    EXPECT_EQ(r.waiting(), 0u);
  }
}

TEST(ConnRegistry, AddressCapRefusesEvenWhenOtherAddressesHaveWaitingConnections) {
  ConnRegistry r({.maxConnections = 3, .maxPerAddr = 1});
  std::vector<std::unique_ptr<SocketPair>> socks;
  const auto a = admitAll(r, "a", socks, 1);
  admitAll(r, "b", socks, 1);
  ASSERT_TRUE(r.prefaceDone(a[0]));
  SocketPair next;
  EXPECT_FALSE(r.admit("a", next.daemonEnd).id);
  EXPECT_FALSE(socks[1]->shutDown()) << "another address's connection is not taken for this one";
}

TEST(ConnRegistry, ReleaseFreesThePlaceOnceAndIgnoresConnectionsClosedToMakeRoom) {
  ConnRegistry r({.maxConnections = 2, .maxPerAddr = 2});
  std::vector<std::unique_ptr<SocketPair>> socks;
  const auto ids = admitAll(r, "a", socks, 2);
  SocketPair third;
  const auto got = r.admit("a", third.daemonEnd);  // closes ids[0] to make room
  ASSERT_TRUE(got.id);
  ASSERT_FALSE(r.holds(ids[0]));

  // The owner of the closed connection finds out and gives its place back: nothing changes.
  EXPECT_FALSE(r.prefaceDone(ids[0]));
  EXPECT_FALSE(r.release(ids[0]));
  EXPECT_EQ(r.heldFrom("a"), 2u);

  EXPECT_TRUE(r.release(ids[1]));
  EXPECT_FALSE(r.release(ids[1]));  // twice: still one place
  EXPECT_EQ(r.heldFrom("a"), 1u);
  ASSERT_TRUE(r.prefaceDone(*got.id));
  EXPECT_TRUE(r.release(*got.id));
  EXPECT_EQ(r.held(), 0u);
  EXPECT_EQ(r.heldFrom("a"), 0u);
  EXPECT_EQ(r.waiting(), 0u);
  // With every place free again, admitting closes nothing.
  admitAll(r, "a", socks, 2);
  EXPECT_FALSE(socks[1]->shutDown());
}

TEST(ConnRegistry, TicketReleasesItsPlaceWhenItGoes) {
  ConnRegistry r({.maxConnections = 4, .maxPerAddr = 4});
  SocketPair s;
  {
    ConnTicket outer;
    {
      ConnTicket t(r, *r.admit("a", s.daemonEnd).id);
      EXPECT_FALSE(t.closedToMakeRoom());
      outer = std::move(t);
    }
    EXPECT_EQ(r.held(), 1u) << "a moved-from ticket releases nothing";
    EXPECT_TRUE(outer.prefaceDone());
    EXPECT_EQ(r.waiting(), 0u);
  }
  EXPECT_EQ(r.held(), 0u);

  ConnTicket none;  // counted nowhere: a router without caps
  EXPECT_TRUE(none.prefaceDone());
  EXPECT_FALSE(none.closedToMakeRoom());
}

// The accept loop admits while the connections' own tasks finish their prefaces, release
// their places and close their sockets: the caps hold at every admission, each task whose
// connection was closed to make room wakes from its read, and every place comes back.
TEST(ConnRegistry, OwnersOnOtherThreadsRaceTheAdmissions) {
  constexpr int kConns = 300;
  constexpr ConnLimits kLimits{.maxConnections = 16, .maxPerAddr = 6};
  ConnRegistry r(kLimits);
  const std::vector<std::string> hosts = {"a", "b", "c", "d"};
  std::vector<int> peers(kConns, -1);
  std::vector<std::thread> owners;
  std::atomic<int> woken{0}, prefaced{0};
  std::size_t maxHeld = 0;
  for (int i = 0; i < kConns; ++i) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const std::string& host = hosts[i % hosts.size()];
    auto a = r.admit(host, fds[0]);
    maxHeld = std::max(maxHeld, r.held());
    EXPECT_LE(r.heldFrom(host), kLimits.maxPerAddr);
    if (!a.id) {
      ::close(fds[0]);
      ::close(fds[1]);
      continue;
    }
    peers[i] = fds[1];
    // Owner: reads its "preface" (one byte) or the end of the stream, like routeConn.
    owners.emplace_back([&r, &woken, &prefaced, fd = fds[0], id = *a.id] {
      ConnTicket t(r, id);
      char c;
      const ssize_t n = ::recv(fd, &c, 1, 0);
      if (n == 1 && t.prefaceDone()) {
        prefaced.fetch_add(1);
        t.release();
      } else if (!t.release()) {  // before the close, as routeConn does
        woken.fetch_add(1);
      }
      ::close(fd);
    });
    // Every third connection behaves like a phone and sends its preface at once.
    if (i % 3 == 0) {
      EXPECT_EQ(::send(peers[i], "K", 1, MSG_NOSIGNAL), 1);
    }
  }
  // The rest end their streams, so that every owner finishes.
  for (int fd : peers) {
    if (fd >= 0) ::shutdown(fd, SHUT_WR);
  }
  for (auto& t : owners) t.join();
  for (int fd : peers) {
    if (fd >= 0) ::close(fd);
  }
  EXPECT_LE(maxHeld, kLimits.maxConnections);
  EXPECT_EQ(r.held(), 0u);
  EXPECT_EQ(r.waiting(), 0u);
  EXPECT_GT(woken.load(), 0) << "no connection was closed to make room";
  EXPECT_GT(prefaced.load(), 0);
}

TEST(CapClosingLog, OneLinePerBurstWithTheCountsAndTheBusiestAddress) {
  using Clock = CapClosingLog::Clock;
  const Clock::time_point t0 = Clock::now();
  CapClosingLog log;
  EXPECT_FALSE(log.dueAt());
  EXPECT_FALSE(log.takeLine(t0 + 1h));

  log.closedWaiting("10.0.0.9", t0);
  log.closedWaiting("10.0.0.9", t0 + 100ms);
  log.refused("10.0.0.7", t0 + 200ms);
  log.closedWaiting("10.0.0.9", t0 + 300ms);
  ASSERT_EQ(log.dueAt(), t0 + 300ms + CapClosingLog::kQuiet);
  EXPECT_FALSE(log.takeLine(t0 + 1200ms)) << "the burst is still going";
  EXPECT_EQ(log.takeLine(t0 + 1300ms),
            std::optional<std::string>(
                "[net] connection limit reached: closed 3 waiting for a route preface and 1 new; "
                "most from 10.0.0.9 (3)"));
  EXPECT_FALSE(log.dueAt()) << "the tally starts afresh";
  EXPECT_FALSE(log.takeLine(t0 + 1h));
}

TEST(CapClosingLog, AClosingEveryFewHundredMillisecondsStillGivesALinePerMinute) {
  using Clock = CapClosingLog::Clock;
  const Clock::time_point t0 = Clock::now();
  CapClosingLog log;
  std::vector<std::string> lines;
  for (auto t = t0; t < t0 + 150s; t += 500ms) {
    log.closedWaiting("10.0.0.9", t);
    if (auto line = log.takeLine(t)) lines.push_back(*line);
  }
  ASSERT_EQ(lines.size(), 2u);
  // Each line covers a whole span: 60 s of a closing every 500 ms, both ends included.
  for (const auto& line : lines)
    EXPECT_NE(line.find("closed 121 waiting"), std::string::npos) << line;
}

TEST(CapClosingLog, AFloodFromManyAddressesIsCountedInFull) {
  const auto t0 = CapClosingLog::Clock::now();
  CapClosingLog log;
  for (int i = 0; i < 1000; ++i) log.refused("10.0." + std::to_string(i % 250) + ".1", t0);
  log.refused("10.0.0.1", t0);
  const auto line = log.takeLine(t0 + CapClosingLog::kQuiet);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("closed 0 waiting for a route preface and 1001 new; most from 10.0.0.1 (5)"),
            std::string::npos)
      << *line;
}

}  // namespace
}  // namespace korvane
