#include "harness/load_driver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "phone/msg_client.h"
#include "util/json.h"

namespace korvane::testing {

namespace {

using Clock = std::chrono::steady_clock;

int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

IdleConnections::~IdleConnections() {
  for (int fd : fds_) ::close(fd);
}

int IdleConnections::open(int port, int n) {
  int opened = 0;
  if (fds_.empty()) firstOpenedAt_ = Clock::now();
  for (; opened < n; ++opened) {
    const int fd = connectLoopback(port);
    if (fd < 0) break;
    fds_.push_back(fd);
  }
  openedAt_ = Clock::now();
  return opened;
}

int IdleConnections::sendEach(std::string_view bytes) {
  int sent = 0;
  for (int fd : fds_) {
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
      ++sent;
    }
  }
  return sent;
}

std::vector<double> IdleConnections::waitAllClosed(Clock::duration limit) {
  std::vector<double> closedAfter;
  std::vector<pollfd> pfds;
  for (int fd : fds_) pfds.push_back({fd, POLLIN, 0});
  const auto end = openedAt_ + limit;
  std::size_t open = pfds.size();
  while (open > 0 && Clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (::poll(pfds.data(), pfds.size(), static_cast<int>(std::max<long>(left.count(), 1))) <= 0) {
      continue;
    }
    for (auto& p : pfds) {
      if (p.fd < 0 || p.revents == 0) continue;
      char buf[64];
      const ssize_t r = ::read(p.fd, buf, sizeof buf);
      if (r > 0) continue;  // the daemon never writes to these; keep waiting for the end
      closedAfter.push_back(std::chrono::duration<double>(Clock::now() - openedAt_).count());
      p.fd = -1;  // poll ignores it from now on
      --open;
    }
  }
  return closedAfter;
}

AtOnceResult sendAtOnce(int port, const Bytes& frame, int n) {
  // The whole request, sent in two pieces: the preface on each connection first, then the
  // length and the frame on all of them at once.
  AtOnceResult r;
  auto built = phone::buildMsgRequest(frame);
  if (!built) {
    r.noReply = n;  // a frame no request can carry: nothing is sent
    return r;
  }
  const Bytes& request = *built;
  const std::size_t prefaceSize = kMsgRoutePreface.size();
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    const int fd = connectLoopback(port);
    if (fd < 0 || !writeAll(fd, request.data(), prefaceSize)) {
      if (fd >= 0) ::close(fd);
      ++r.noReply;
      continue;
    }
    fds.push_back(fd);
  }
  const auto t0 = Clock::now();
  for (int fd : fds) (void)writeAll(fd, request.data() + prefaceSize, request.size() - prefaceSize);
  std::vector<pollfd> pfds;
  std::vector<std::string> got(fds.size());
  for (int fd : fds) pfds.push_back({fd, POLLIN, 0});
  std::size_t open = pfds.size();
  const auto end = t0 + std::chrono::seconds(60);
  while (open > 0 && Clock::now() < end) {
    if (::poll(pfds.data(), pfds.size(), 1000) <= 0) continue;
    for (std::size_t i = 0; i < pfds.size(); ++i) {
      if (pfds[i].fd < 0 || pfds[i].revents == 0) continue;
      char buf[512];
      const ssize_t k = ::read(pfds[i].fd, buf, sizeof buf);
      if (k > 0) {
        got[i].append(buf, static_cast<std::size_t>(k));
        continue;
      }
      pfds[i].fd = -1;
      --open;
    }
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (std::size_t i = 0; i < fds.size(); ++i) {
    ::close(fds[i]);
    const auto nl = got[i].find('\n');
    auto j = nl == std::string::npos ? Result<Json>(fail(Error("no line")))
                                     : parseJson(got[i].substr(0, nl));
    std::int64_t status = -1;
    if (!j || !jsonGetInt64(*j, "status", status) || status < 0) {
      ++r.noReply;
    } else if (status == 0) {
      ++r.accepted;
    } else {
      ++r.refused;
    }
  }
  return r;
}

double Timings::percentile(double p) const {
  if (ms.empty()) return 0;
  std::vector<double> s = ms;
  std::sort(s.begin(), s.end());
  const auto at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(s.size() - 1) + 0.5);
  return s[std::min(at, s.size() - 1)];
}

double Timings::max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }

Timings timeCalls(const std::function<bool()>& send, int count, Clock::duration duration) {
  Timings t;
  const auto end = Clock::now() + duration;
  for (int i = 0; i < count && Clock::now() < end; ++i) {
    const auto t0 = Clock::now();
    const bool ok = send();
    t.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!ok) ++t.failed;
  }
  return t;
}

CapLines capLines(const std::string& log) {
  static constexpr std::string_view kHead = "[net] connection limit reached: closed ";
  CapLines out;
  for (auto pos = log.find(kHead); pos != std::string::npos; pos = log.find(kHead, pos + 1)) {
    const auto end = log.find('\n', pos);
    const std::string line = log.substr(pos, end == std::string::npos ? end : end - pos);
    int closed = 0, refused = 0, n = 0, used = 0;
    char host[64] = {0};
    // Every part of the line must match, up to its last character.
    if (std::sscanf(line.c_str() + kHead.size(),
                    "%d waiting for a route preface and %d new; most from %63s (%d)%n", &closed,
                    &refused, host, &n, &used) != 4 ||
        static_cast<std::size_t>(used) != line.size() - kHead.size()) {
      continue;
    }
    out.closedWaiting += closed;
    out.refused += refused;
    out.busiest.insert(host);
    ++out.lines;
  }
  return out;
}

}  // namespace korvane::testing
