#include "listener/listener.h"

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <thread>

#include "listener/conn_workers.h"
#include "logging/logging.h"
#include "util/quote.h"
#include "util/text.h"

namespace korvane {

const Error errRouteLineTooLong = Error::sentinel("route line too long");

namespace {

struct ConnTask {
  std::unique_ptr<Conn> conn;
  std::shared_ptr<const RouteTable> routes;
  ConnTicket ticket;  // declared after the connection: released before its socket closes
};

using SteadyClock = std::chrono::steady_clock;

// `prefaceLeft`: what remains of the preface deadline, counted from the accept.
void startConnTask(ConnWorkers& workers, std::unique_ptr<Conn> conn,
                   const std::shared_ptr<const RouteTable>& routes, ConnTicket ticket,
                   std::chrono::milliseconds prefaceLeft) {
  auto task = std::make_unique<ConnTask>(ConnTask{std::move(conn), routes, std::move(ticket)});
  auto st = workers.run([task = std::move(task), prefaceLeft]() mutable {
    routeConn(std::move(task->conn), *task->routes, prefaceLeft, std::move(task->ticket));
  });
  if (!st) {
    // The task went without running: its ticket is released and its connection closed.
    logf("[net] accept: cannot start a connection task: {}", st.error());
  }
}

// After a failed accept the loop stops accepting for a pause, doubling it up to a second
// while failures go on. A failure such as "too many open files" leaves the waiting
// connection in the queue, so an immediate retry fails at once again: without the pause
// the loop would spin on a core and write a log line per turn until descriptors free up.
constexpr std::chrono::milliseconds kAcceptRetryMin{5};
constexpr std::chrono::milliseconds kAcceptRetryMax{1000};
// Connections taken per turn of the loop, and readiness events read per turn: a burst of
// accepts does not keep the connections already waiting from their workers.
constexpr int kAcceptsPerTurn = 64;
constexpr int kEventsPerTurn = 256;
// Once this many connections have waited at once, the loop hands the heap's free pages back
// to the system when the last of them is gone: their buffers and records would otherwise
// stay with the daemon (2,000 silent connections left about 740 KiB behind).
constexpr std::size_t kTrimAfterWaiting = 128;
// Key of the listening socket in the accept loop's epoll set; waiting connections have keys
// from 1 up.
constexpr std::uint64_t kListenerKey = 0;

// The address a connection counts under: the peer's host without its port.
std::string hostOf(const Conn& c) {
  auto hp = splitHostPort(c.remoteAddr());
  return hp ? hp->first : c.remoteAddr();
}

void logCapClosings(CapClosingLog& closings) {
  if (auto line = closings.takeLine(CapClosingLog::Clock::now())) logf("{}", *line);
}

// Sets what the epoll set `ep` reports for `fd` (`op`: EPOLL_CTL_ADD or EPOLL_CTL_MOD),
// under `key`. False when the system refuses.
bool setInterest(int ep, int op, int fd, std::uint32_t events, std::uint64_t key) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = key;
  return ::epoll_ctl(ep, op, fd, &ev) == 0;
}

// Milliseconds from now until `t`, rounded up so the wait never ends a millisecond early
// and spins; -1 (wait without end) for no time at all.
int waitMs(std::optional<SteadyClock::time_point> t) {
  if (!t) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*t - SteadyClock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
}

std::optional<SteadyClock::time_point> earliest(std::optional<SteadyClock::time_point> a,
                                                std::optional<SteadyClock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The accept loop. A connection whose first bytes have not come yet waits in the loop's
// epoll set instead of on a worker of its own: a host that opens many connections and
// says nothing costs the daemon no threads, and a phone's connection behind such a burst
// waits only for the accepts, not for a thread to start for each. A waiting connection goes
// to a worker once it is readable (its preface, its end, or its shutdown by the registry),
// with what is left of its preface deadline; at the deadline it is refused here, with the
// line a worker would have logged.
class AcceptLoop {
 public:
  AcceptLoop(std::shared_ptr<Listener> ln, std::shared_ptr<const RouteTable> routes,
             ConnRegistry* registry, int epollFd)
      : ln_(std::move(ln)), routes_(std::move(routes)), registry_(registry), ep_(epollFd) {}
  ~AcceptLoop() { ::close(ep_); }
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  void run() {
    epoll_event evs[kEventsPerTurn];
    for (;;) {
      refuseSilentPastDeadline();
      resumeAcceptingWhenDue();
      const auto wake = earliest(earliest(nextDeadline(), closings_.dueAt()), acceptPausedUntil_);
      const int n = ::epoll_wait(ep_, evs, kEventsPerTurn, waitMs(wake));
      if (n < 0 && errno != EINTR) {
        // Not expected with a valid set; pause as after a failed accept, not spin.
        logf("[net] accept: epoll: {}", errnoText(errno));
        std::this_thread::sleep_for(kAcceptRetryMax);
        continue;
      }
      for (int i = 0; i < n; ++i) {
        if (evs[i].data.u64 == kListenerKey) {
          acceptSome();
        } else {
          handOver(evs[i].data.u64);
        }
      }
      logCapClosings(closings_);
    }
  }

 private:
  struct Waiting {
    std::unique_ptr<Conn> conn;
    ConnTicket ticket;  // declared after the connection: released before its socket closes
    SteadyClock::time_point deadline;
  };

  void acceptSome() {
    for (int k = 0; k < kAcceptsPerTurn; ++k) {
      auto conn = ln_->acceptWaiting();
      if (!conn) {
        logf("[net] accept: {}", conn.error());
        pauseAccepting();
        return;
      }
      if (!*conn) break;  // nothing more waiting
      pause_ = std::chrono::milliseconds{0};
      admit(std::move(*conn));
    }
  }

  void admit(std::unique_ptr<Conn> conn) {
    const std::string host = hostOf(*conn);
    auto admission = registry_->admit(host, conn->fd());
    const auto now = SteadyClock::now();
    if (admission.closedHost) closings_.closedWaiting(*admission.closedHost, now);
    if (!admission.id) {
      closings_.refused(host, now);  // the connection closes here, nothing written
      return;
    }
    ConnTicket ticket(*registry_, *admission.id);
    // A phone writes its preface at once, so its bytes are often here already: straight to
    // a worker, without a turn through the epoll set. So too when the set is full (the
    // system's limit on watches): this one waits on a worker.
    const std::uint64_t key = nextKey_++;
    if (conn->readable() ||
        !setInterest(ep_, EPOLL_CTL_ADD, conn->fd(), EPOLLIN | EPOLLRDHUP, key)) {
      startConnTask(workers_, std::move(conn), routes_, std::move(ticket), kPrefaceTimeout);
      return;
    }
    // Keys grow with each accept and the deadline is the same for all: the first waiting
    // connection in the map is the first to reach its deadline.
    waiting_.emplace(key, Waiting{std::move(conn), std::move(ticket), now + kPrefaceTimeout});
    peakWaiting_ = std::max(peakWaiting_, waiting_.size());
  }

  Waiting takeOut(std::map<std::uint64_t, Waiting>::iterator it) {
    Waiting w = std::move(it->second);
    waiting_.erase(it);
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, w.conn->fd(), nullptr);
    return w;
  }

  void trimAfterBurst() {
    if (!waiting_.empty() || peakWaiting_ < kTrimAfterWaiting) return;
    peakWaiting_ = 0;
    ::malloc_trim(0);
  }

  void handOver(std::uint64_t key) {
    const auto it = waiting_.find(key);
    if (it == waiting_.end()) return;
    {
      Waiting w = takeOut(it);
      // Shut down to make room: the accept loop's line counts it; it just closes.
      if (!w.ticket.closedToMakeRoom()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(w.deadline - SteadyClock::now());
        startConnTask(workers_, std::move(w.conn), routes_, std::move(w.ticket),
                      std::max(left, std::chrono::milliseconds{0}));
      }
    }
    trimAfterBurst();
  }

  void refuseSilentPastDeadline() {
    const auto now = SteadyClock::now();
    while (!waiting_.empty() && waiting_.begin()->second.deadline <= now) {
      Waiting w = takeOut(waiting_.begin());
      if (w.ticket.release()) {
        logf("[net] reject: missing/invalid route preface: {}", w.conn->timeoutError("read"));
      }
    }
    trimAfterBurst();
  }

  std::optional<SteadyClock::time_point> nextDeadline() const {
    if (waiting_.empty()) return std::nullopt;
    return waiting_.begin()->second.deadline;
  }

  // The listening socket leaves the set for the pause, so the loop goes on serving the
  // waiting connections meanwhile.
  void pauseAccepting() {
    pause_ = pause_.count() == 0 ? kAcceptRetryMin : std::min(pause_ * 2, kAcceptRetryMax);
    setInterest(ep_, EPOLL_CTL_MOD, ln_->fd(), 0, kListenerKey);
    acceptPausedUntil_ = SteadyClock::now() + pause_;
  }

  void resumeAcceptingWhenDue() {
    if (!acceptPausedUntil_ || SteadyClock::now() < *acceptPausedUntil_) return;
    acceptPausedUntil_.reset();
    setInterest(ep_, EPOLL_CTL_MOD, ln_->fd(), EPOLLIN, kListenerKey);
  }

  std::shared_ptr<Listener> ln_;
  std::shared_ptr<const RouteTable> routes_;
  ConnRegistry* registry_;
  const int ep_;
  ConnWorkers workers_;  // lives as long as the loop, which runs until the process ends
  CapClosingLog closings_;
  std::map<std::uint64_t, Waiting> waiting_;
  std::size_t peakWaiting_ = 0;  // most connections waiting at once since the last trim
  std::uint64_t nextKey_ = kListenerKey + 1;
  std::chrono::milliseconds pause_{0};
  std::optional<SteadyClock::time_point> acceptPausedUntil_;
};

// Descriptors the daemon needs besides its connections: standard streams, the listener,
// log files, the replay journal, pipes to helper programs, the display and the session bus.
constexpr std::uint64_t kSpareDescriptors = 64;

std::string limitText(rlim_t v) {
  return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v);
}

// Every held connection takes a descriptor, and the usual soft limit of 1024 is far below
// what the hard limit allows: raise it, and say what is in force. Start-up goes on either
// way; a limit that leaves too few descriptors for max_connections is worth a warning, as
// accepting then fails before the cap can make room.
void raiseOpenFileLimit(const ConnLimits& conns) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    logf("[net] open file limit: unknown ({})", errnoText(errno));
    return;
  }
  if (rl.rlim_cur == rl.rlim_max) {
    logf("[net] open file limit: {}", limitText(rl.rlim_cur));
  } else if (rlimit raised{rl.rlim_max, rl.rlim_max}; ::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
    rl = raised;
    logf("[net] open file limit: {}", limitText(rl.rlim_cur));
  } else {
    const int err = errno;
    logf("[net] open file limit: {} (raising it to {} failed: {})", limitText(rl.rlim_cur),
         limitText(rl.rlim_max), errnoText(err));
  }
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < conns.maxConnections + kSpareDescriptors) {
    logf(
        "[warn] the open file limit of {} is too small for max_connections {}: accepting "
        "fails before the cap is reached",
        rl.rlim_cur, conns.maxConnections);
  }
}

}  // namespace

PreReadConn::PreReadConn(std::unique_ptr<Conn> conn, std::unique_ptr<BufReader> reader)
    : conn_(std::move(conn)), reader_(std::move(reader)) {}

Result<std::size_t> PreReadConn::read(std::uint8_t* buf, std::size_t n) {
  return reader_->read(buf, n);
}

std::unique_ptr<PreReadConn> newPreReadConn(std::unique_ptr<Conn> conn,
                                            std::unique_ptr<BufReader> reader) {
  return std::make_unique<PreReadConn>(std::move(conn), std::move(reader));
}

Result<std::string> startUnifiedListener(const ListenerSettings& settings, RouteTable routes,
                                         ConnRegistry& conns) {
  const std::string& addr = settings.listenAddr;
  raiseOpenFileLimit(settings.conns);
  auto ln = listenTcp(addr);
  if (!ln) return fail(wrapf(ln.error(), "listen {}", addr));
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return fail(errorf("listen {}: epoll: {}", addr, errnoText(errno)));
  if (!setInterest(ep, EPOLL_CTL_ADD, (*ln)->fd(), EPOLLIN, kListenerKey)) {
    const int err = errno;
    ::close(ep);
    return fail(errorf("listen {}: epoll: {}", addr, errnoText(err)));
  }
  logf("[net] listening on {} (routes: /pair, /msg)", addr);
  std::string bound = (*ln)->addr();
  auto loop = std::make_shared<AcceptLoop>(std::shared_ptr<Listener>(std::move(*ln)),
                                           std::make_shared<const RouteTable>(std::move(routes)),
                                           &conns, ep);
  std::thread([loop] { loop->run(); }).detach();
  return bound;
}

Result<std::string> readRouteLine(BufReader& r) {
  auto head = r.peek(kPrefaceWord.size());
  if (!head) {
    if (!is(head.error(), errEOF)) return fail(head.error());
  } else if (*head == kPrefaceWord) {
    return r.readUntil('\n', kMaxRouteLine, errRouteLineTooLong);
  }
  return fail(errorf("missing {} preface", quote(kPrefaceWord)));
}

std::string parseRoute(std::string_view line) {
  std::string_view s = trimSpace(line);
  if (s.substr(0, kPrefaceWord.size()) != kPrefaceWord) return "";
  return std::string(firstField(s.substr(kPrefaceWord.size())));
}

void routeConn(std::unique_ptr<Conn> conn, const RouteTable& routes,
               std::chrono::milliseconds prefaceTimeout, ConnTicket ticket) {
  conn->setReadDeadline(std::chrono::steady_clock::now() + prefaceTimeout);
  auto reader = std::make_unique<BufReader>(*conn, kRouteReaderSize);
  auto line = readRouteLine(*reader);
  if (!line) {
    // The place goes back before the socket closes: until then the registry may shut the
    // socket down. A connection closed to make room is counted in the accept loop's line
    // instead; one line per connection is what a flood must not get.
    if (ticket.release()) logf("[net] reject: missing/invalid route preface: {}", line.error());
    return;  // the connection closes as it goes out of scope; nothing is written
  }
  // Closed to make room just as the preface came: its place is gone, and so is it.
  if (!ticket.prefaceDone()) return;
  conn->setReadDeadline(std::nullopt);
  const std::string route = parseRoute(*line);
  const auto it = routes.find(route);
  if (it == routes.end()) {
    logf("[net] reject: unknown route {}", quote(route));
    return;
  }
  // From here on the handler owns the connection and closes it.
  auto pc = newPreReadConn(std::move(conn), std::move(reader));
  if (auto st = it->second.handler(*pc); !st) {
    logf("{} conn error: {}", it->second.logTag, st.error());
  }
}

}  // namespace korvane
