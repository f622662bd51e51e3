#include "util/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvane {

const Error errEOF = Error::sentinel("EOF");
const Error errUnexpectedEOF = Error::sentinel("unexpected EOF");
const Error errTimeout = Error::sentinel("i/o timeout");

namespace {

std::string sockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  unsigned port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
    } else {
      inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    }
    port = ntohs(a->sin6_port);
  } else {
    return "";
  }
  return joinHostPort(host, std::to_string(port));
}

std::string peerText(int fd, bool local) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int rc = local ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                       : ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return rc == 0 ? sockaddrText(ss) : "";
}

}  // namespace

Conn::Conn(int fd) : fd_(fd), local_(peerText(fd, true)), remote_(peerText(fd, false)) {}

Conn::~Conn() { close(); }

void Conn::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Conn::closeWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

Status Conn::waitFor(short events, const Deadline& d, const char* op) {
  for (;;) {
    int timeoutMs = -1;
    if (d) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *d - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(timeoutError(op));
      // Round up so we never wake a millisecond early and spin.
      timeoutMs = static_cast<int>(std::min<std::int64_t>(left.count() + 1, 1 << 30));
    }
    pollfd p{fd_, events, 0};
    const int rc = ::poll(&p, 1, timeoutMs);
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) {
      return fail(errorf("{} tcp {}->{}: {}", op, local_, remote_, errnoText(errno)));
    }
  }
}

bool Conn::readable() const {
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    const int rc = ::poll(&p, 1, 0);
    if (rc >= 0) return rc > 0;
    if (errno != EINTR) return true;  // the read will say what is wrong
  }
}

Error Conn::timeoutError(std::string_view op) const {
  return errorw(errTimeout, "{} tcp {}->{}: i/o timeout", op, local_, remote_);
}

Result<std::size_t> Conn::read(std::uint8_t* buf, std::size_t n) {
  if (fd_ < 0) return fail(Error("use of closed network connection"));
  if (n == 0) return std::size_t{0};
  for (;;) {
    if (auto st = waitFor(POLLIN, readDeadline_, "read"); !st) return fail(st.error());
    const ssize_t r = ::recv(fd_, buf, n, MSG_DONTWAIT);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return fail(errorf("read tcp {}->{}: {}", local_, remote_, errnoText(errno)));
  }
}

Status Conn::writeAll(ByteView data) {
  if (fd_ < 0) return fail(Error("use of closed network connection"));
  while (!data.empty()) {
    if (auto st = waitFor(POLLOUT, writeDeadline_, "write"); !st) return st;
    const ssize_t w = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w > 0) {
      data = data.subspan(static_cast<std::size_t>(w));
      continue;
    }
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (w == 0) return fail(Error("short write"));
    return fail(errorf("write tcp {}->{}: {}", local_, remote_, errnoText(errno)));
  }
  return {};
}

Result<std::unique_ptr<Conn>> dialTcp(const std::string& addr, std::chrono::milliseconds timeout) {
  auto hp = splitHostPort(addr);
  if (!hp) return fail(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string host = hp->first.empty() ? "127.0.0.1" : hp->first;
  if (const int rc = ::getaddrinfo(host.c_str(), hp->second.c_str(), &hints, &res); rc != 0) {
    return fail(errorf("dial tcp {}: {}", addr, gai_strerror(rc)));
  }
  Error last = errorf("dial tcp {}: no address", addr);
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 ? 0 : -1;
      int soerr = rc == 0 ? 0 : ETIMEDOUT;
      socklen_t len = sizeof soerr;
      if (rc == 0) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      errno = soerr;
      rc = soerr == 0 ? 0 : -1;
    }
    if (rc == 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      ::freeaddrinfo(res);
      return std::make_unique<Conn>(fd);
    }
    last = errorf("dial tcp {}: connect: {}", addr, errnoText(errno));
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return fail(last);
}

BufReader::BufReader(ByteReader& src, std::size_t size) : src_(src), buf_(size) {}

BufReader::~BufReader() { sodium_memzero(buf_.data(), buf_.size()); }

Status BufReader::fillMore() {
  if (start_ > 0 && start_ == end_) start_ = end_ = 0;
  if (end_ == buf_.size() && start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  auto r = src_.read(buf_.data() + end_, buf_.size() - end_);
  if (!r) return fail(r.error());
  if (*r == 0) return fail(errEOF);
  end_ += *r;
  return {};
}

Result<std::size_t> BufReader::read(std::uint8_t* buf, std::size_t n) {
  if (n == 0) return std::size_t{0};
  if (start_ == end_) {
    // Large reads skip the buffer, as nothing is waiting in it.
    if (n >= buf_.size()) return src_.read(buf, n);
    start_ = end_ = 0;
    auto st = fillMore();
    if (!st) {
      if (is(st.error(), errEOF)) return std::size_t{0};
      return fail(st.error());
    }
  }
  const std::size_t k = std::min(n, end_ - start_);
  std::memcpy(buf, buf_.data() + start_, k);
  start_ += k;
  return k;
}

Result<std::string_view> BufReader::peek(std::size_t n) {
  n = std::min(n, buf_.size());
  while (end_ - start_ < n) {
    if (auto st = fillMore(); !st) return fail(st.error());
  }
  return std::string_view(reinterpret_cast<const char*>(buf_.data() + start_), n);
}

Result<std::string> BufReader::readUntil(char delim, std::size_t maxLen, const Error& tooLong) {
  std::string line;
  for (;;) {
    const auto* begin = buf_.data() + start_;
    const auto* end = buf_.data() + end_;
    const auto* hit = std::find(begin, end, static_cast<std::uint8_t>(delim));
    if (hit != end) {
      const auto take = static_cast<std::size_t>(hit - begin) + 1;
      line.append(reinterpret_cast<const char*>(begin), take);
      start_ += take;
      if (maxLen > 0 && line.size() > maxLen) return fail(tooLong);
      return line;
    }
    line.append(reinterpret_cast<const char*>(begin), end_ - start_);
    start_ = end_ = 0;
    if (maxLen > 0 && line.size() > maxLen) return fail(tooLong);
    if (auto st = fillMore(); !st) {
      if (is(st.error(), errEOF) && !line.empty()) return fail(errUnexpectedEOF);
      return fail(st.error());
    }
  }
}

Result<std::size_t> MemoryReader::read(std::uint8_t* buf, std::size_t n) {
  const std::size_t k = std::min(n, data_.size() - pos_);
  std::copy_n(data_.data() + pos_, k, buf);
  pos_ += k;
  return k;
}

Status readFull(ByteReader& r, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = r.read(buf.data() + got, buf.size() - got);
    if (!n) return fail(n.error());
    if (*n == 0) return fail(got == 0 ? errEOF : errUnexpectedEOF);
    got += *n;
  }
  return {};
}

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
  auto err = [&](const char* why) {
    return fail(errorf("address {}: {}", addr, why));
  };
  std::string_view host, port;
  if (!addr.empty() && addr.front() == '[') {
    const auto close = addr.find(']');
    if (close == std::string_view::npos) return err("missing ']' in address");
    if (close + 1 == addr.size()) return err("missing port in address");
    if (addr[close + 1] != ':') {
      return err(addr.find(']', close + 1) != std::string_view::npos ? "unexpected ']' in address"
                                                                       : "missing port in address");
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
    if (host.find('[') != std::string_view::npos) return err("unexpected '[' in address");
  } else {
    const auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return err("missing port in address");
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return err("too many colons in address");
    if (host.find('[') != std::string_view::npos) return err("unexpected '[' in address");
  }
  if (port.find(']') != std::string_view::npos || port.find('[') != std::string_view::npos) {
    return err("unexpected ']' in address");
  }
  return std::make_pair(std::string(host), std::string(port));
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<Conn>> Listener::accept(Deadline d) {
  for (;;) {
    int timeoutMs = -1;
    if (d) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *d - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(errorw(errTimeout, "accept tcp {}: i/o timeout", addr()));
      timeoutMs = static_cast<int>(std::min<std::int64_t>(left.count() + 1, 1 << 30));
    }
    pollfd p{fd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, timeoutMs);
    if (rc < 0 && errno != EINTR) return fail(errorf("accept tcp {}: {}", addr(), errnoText(errno)));
    if (rc <= 0) continue;
    // The listening socket does not block: a connection that went away between the poll
    // and here leaves nothing to take, and the loop waits again.
    auto conn = acceptWaiting();
    if (!conn || *conn) return conn;
  }
}

Result<std::unique_ptr<Conn>> Listener::acceptWaiting() {
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return std::make_unique<Conn>(fd);
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unique_ptr<Conn>();
    return fail(errorf("accept tcp {}: {}", addr(), errnoText(errno)));
  }
}

std::string Listener::addr() const { return peerText(fd_, true); }

Result<std::unique_ptr<Listener>> listenTcp(const std::string& addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return fail(hp.error());
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  const bool anyHost = hp->first.empty();
  hints.ai_family = anyHost ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  const std::string port = hp->second.empty() ? "0" : hp->second;
  int rc = ::getaddrinfo(anyHost ? nullptr : hp->first.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 && anyHost) {
    hints.ai_family = AF_INET;  // no IPv6 on this machine: listen on every IPv4 address
    rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (rc != 0) return fail(errorf("lookup {}: {}", hp->first, gai_strerror(rc)));
  // Prefer an IPv4 address for names that have both, as phones on a LAN use IPv4.
  addrinfo* pick = res;
  for (addrinfo* ai = res; ai != nullptr && !anyHost; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  Error last("no usable address");
  for (addrinfo* ai = pick; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = errorf("socket: {}", errnoText(errno));
      continue;
    }
    const int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && anyHost) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = errorf("bind: {}", errnoText(errno));
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      last = errorf("listen: {}", errnoText(errno));
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(res);
    return std::make_unique<Listener>(fd);
  }
  ::freeaddrinfo(res);
  return fail(last);
}

}  // namespace korvane
