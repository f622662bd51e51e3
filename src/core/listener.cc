#include "core/listener.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "core/conn_workers.h"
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

void startConnTask(ConnWorkers& workers, std::unique_ptr<Conn> conn,
                   const std::shared_ptr<const RouteTable>& routes, ConnTicket ticket) {
  auto task = std::make_unique<ConnTask>(ConnTask{std::move(conn), routes, std::move(ticket)});
  auto st = workers.run([task = std::move(task)]() mutable {
    routeConn(std::move(task->conn), *task->routes, kPrefaceTimeout, std::move(task->ticket));
  });
  if (!st) {
    // The task went without running: its ticket is released and its connection closed.
    logf("[net] accept: cannot start a connection task: {}", st.error());
  }
}

// After a failed accept the loop pauses before trying again, doubling the pause up to a
// second while failures go on. A failure such as "too many open files" leaves the waiting
// connection in the queue, so an immediate retry fails at once again: without the pause
// the loop would spin on a core and write a log line per turn until descriptors free up.
constexpr std::chrono::milliseconds kAcceptRetryMin{5};
constexpr std::chrono::milliseconds kAcceptRetryMax{1000};

// The address a connection counts under: the peer's host without its port.
std::string hostOf(const Conn& c) {
  auto hp = splitHostPort(c.remoteAddr());
  return hp ? hp->first : c.remoteAddr();
}

void logCapClosings(CapClosingLog& closings) {
  if (auto line = closings.takeLine(CapClosingLog::Clock::now())) logf("{}", *line);
}

void acceptLoop(std::shared_ptr<Listener> ln, std::shared_ptr<const RouteTable> routes,
                ConnRegistry* registry) {
  ConnWorkers workers;  // lives as long as the loop, which runs until the process ends
  std::chrono::milliseconds pause{0};
  CapClosingLog closings;
  for (;;) {
    // While closings at a cap are unreported, the wait for the next connection ends when
    // their line is due, so a burst is reported even if nothing follows it.
    auto conn = ln->accept(closings.dueAt());
    if (!conn && is(conn.error(), errTimeout)) {
      logCapClosings(closings);
      continue;
    }
    if (!conn) {
      logf("[net] accept: {}", conn.error());
      pause = pause.count() == 0 ? kAcceptRetryMin : std::min(pause * 2, kAcceptRetryMax);
      std::this_thread::sleep_for(pause);
      continue;
    }
    pause = std::chrono::milliseconds{0};
    const std::string host = hostOf(**conn);
    auto admission = registry->admit(host, (*conn)->fd());
    const auto t = CapClosingLog::Clock::now();
    if (admission.closedHost) closings.closedWaiting(*admission.closedHost, t);
    if (admission.id) {
      // One worker per connection, for its whole life; the registry bounds their number.
      startConnTask(workers, std::move(*conn), routes, ConnTicket(*registry, *admission.id));
    } else {
      closings.refused(host, t);  // the connection closes here, nothing written
    }
    logCapClosings(closings);
  }
}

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

Status startUnifiedListener(const ListenerSettings& settings, RouteTable routes,
                            ConnRegistry& conns) {
  const std::string& addr = settings.listenAddr;
  raiseOpenFileLimit(settings.conns);
  auto ln = listenTcp(addr);
  if (!ln) return fail(wrapf(ln.error(), "listen {}", addr));
  logf("[net] listening on {} (routes: /pair, /msg)", addr);
  std::thread(acceptLoop, std::shared_ptr<Listener>(std::move(*ln)),
              std::make_shared<const RouteTable>(std::move(routes)), &conns)
      .detach();
  return {};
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
