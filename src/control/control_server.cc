#include "control/control_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "control/control_protocol.h"
#include "logging/logging.h"
#include "util/files.h"

namespace korvane {

namespace {

const Error errRequestTooLong = Error::sentinel("request too long");

Result<sockaddr_un> unixAddr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof a.sun_path) {
    return fail(errorf("path too long ({} bytes, at most {})", path.size(), sizeof a.sun_path - 1));
  }
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

// Whether something accepts connections at `path` now.
bool someoneListens(const sockaddr_un& a) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

Status checkFolder(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(errorf("folder {}: {}", dir, errnoText(errno)));
    if (auto made = mkdirAll(dir, 0700); !made) return fail(wrapf(made.error(), "mkdir {}", dir));
    if (::stat(dir.c_str(), &st) != 0) return fail(errorf("folder {}: {}", dir, errnoText(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return fail(errorf("folder {} is not a folder", dir));
  if (st.st_uid != ::geteuid()) {
    return fail(errorf("folder {} belongs to uid {}", dir, st.st_uid));
  }
  // Whoever may write to the folder could put a socket of their own in our socket's place.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return fail(errorf("folder {} is writable by others", dir));
  }
  return {};
}

}  // namespace

Result<PeerCred> peerCred(int fd) {
  ucred c{};
  socklen_t len = sizeof c;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &len) != 0) {
    return fail(errorf("SO_PEERCRED: {}", errnoText(errno)));
  }
  return PeerCred{c.uid, c.pid};
}

ControlConn::ControlConn(int fd) : conn_(fd), reader_(conn_, kControlMaxRequest + 1) {}

Result<Json> ControlConn::readRequest() {
  conn_.setReadDeadline(std::chrono::steady_clock::now() + kControlRequestTimeout);
  auto line = reader_.readUntil('\n', kControlMaxRequest, errRequestTooLong);
  conn_.setReadDeadline(std::nullopt);
  if (!line) return fail(line.error());
  auto j = parseJson(*line);
  if (!j || !j->is_object()) {
    return fail(
        errorf("request is not one JSON object: {}", j ? "not an object" : j.error().text()));
  }
  return std::move(*j);
}

bool ControlConn::writeLine(const Json& line) {
  conn_.setWriteDeadline(std::chrono::steady_clock::now() + kControlWriteTimeout);
  const bool ok = conn_.writeAll(asBytes(jsonCompact(line) + "\n")).has_value();
  conn_.setWriteDeadline(std::nullopt);
  return ok;
}

bool ControlConn::waitPeerGoneOr(int wake,
                                 std::optional<std::chrono::steady_clock::time_point> until) {
  int timeoutMs = -1;
  if (until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *until - std::chrono::steady_clock::now());
    timeoutMs = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 0, 1 << 30));
  }
  pollfd p[2] = {{conn_.fd(), POLLIN, 0}, {wake, POLLIN, 0}};
  const int rc = ::poll(p, wake >= 0 ? 2 : 1, timeoutMs);
  if (rc <= 0) return false;
  if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
    // Anything after the request, or the end of the stream, ends the wait: the command
    // sends nothing more unless it is going.
    return true;
  }
  return false;
}

struct ControlServer::Thread {
  std::thread t;
};

ControlServer::ControlServer(std::string path, int fd, Handler handler)
    : path_(std::move(path)),
      fd_(fd),
      handler_(std::move(handler)),
      thread_(std::make_unique<Thread>()) {}

ControlServer::~ControlServer() {
  stopping_ = true;
  ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
  if (thread_->t.joinable()) thread_->t.join();
  ::close(fd_);
  ::unlink(path_.c_str());
  // Requests still being served hold no reference to this object beyond the handler,
  // which the daemon keeps alive; tests wait for them before ending.
  while (serving_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

Result<std::unique_ptr<ControlServer>> ControlServer::start(const std::string& path,
                                                            Handler handler) {
  const auto bad = [&](const Error& e) { return fail(wrapf(e, "control socket {}", path)); };
  auto addr = unixAddr(path);
  if (!addr) return bad(addr.error());
  if (auto st = checkFolder(dirName(path)); !st) return bad(st.error());

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return bad(Error("exists and is not a socket"));
    if (someoneListens(*addr)) {
      return bad(Error("in use by another daemon; give this one a control_socket of its own"));
    }
    ::unlink(path.c_str());  // left by a daemon that is gone
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return bad(errorf("socket: {}", errnoText(errno)));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    const int err = errno;
    ::close(fd);
    return bad(errorf("bind: {}", errnoText(err)));
  }
  // Connecting needs write access to the socket: the owner's alone.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return bad(errorf("listen: {}", errnoText(err)));
  }
  std::unique_ptr<ControlServer> s(new ControlServer(path, fd, std::move(handler)));
  s->thread_->t = std::thread([raw = s.get()] { raw->acceptLoop(); });
  return s;
}

void ControlServer::acceptLoop() {
  while (!stopping_) {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (stopping_) return;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: the pending connection stays queued; try again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      logf("[control] accept failed: {}", errnoText(errno));
      return;
    }
    serve(c);
  }
}

void ControlServer::serve(int fd) {
  ControlConn* conn = nullptr;
  auto cred = peerCred(fd);
  if (!cred || cred->uid != ::geteuid()) {
    ControlConn refused(fd);
    if (cred) {
      logf(
          "[control] refused a connection from uid {} (pid {}): only uid {} may control this "
          "daemon",
          cred->uid, cred->pid, ::geteuid());
    } else {
      logf("[control] refused a connection: {}", cred.error());
    }
    (void)refused.writeLine(Json{{"ok", false},
                                 {"error", fmt::format("refused: only uid {} may control this "
                                                       "daemon",
                                                       ::geteuid())}});
    return;
  }
  if (serving_.fetch_add(1) >= kControlMaxConnections) {
    serving_.fetch_sub(1);
    ControlConn busy(fd);
    (void)busy.writeLine(Json{{"ok", false}, {"error", "too many control requests at once"}});
    return;
  }
  conn = new ControlConn(fd);
  try {
    std::thread([this, conn] {
      handler_(*conn);
      delete conn;
      serving_.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    (void)conn->writeLine(Json{{"ok", false}, {"error", "the daemon cannot serve it now"}});
    logf("[control] cannot start a thread for a request: {}", e.what());
    delete conn;
    serving_.fetch_sub(1);
  }
}

}  // namespace korvane
