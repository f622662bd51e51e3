// The daemon's end of the control channel: the owner-only socket, a thread that sleeps in
// accept() until someone connects (so an idle daemon has nothing that wakes), the peer's
// uid checked on every connection, and one short-lived thread per request.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/error.h"
#include "util/json.h"
#include "util/net.h"

namespace korvane {

// One request's connection: its line read within the request deadline, answer lines
// written within the write deadline.
class ControlConn {
 public:
  explicit ControlConn(int fd);
  // The request object. Errors: "request too long", "request is not one JSON object: %v",
  // the read's own ("read: i/o timeout", "EOF").
  Result<Json> readRequest();
  // One answer line (compact JSON and a line feed); false once the peer has gone.
  bool writeLine(const Json& line);
  // Waits until the peer sends more or hangs up (true: it has gone), `wake` is readable, or
  // `until` passes.
  bool waitPeerGoneOr(int wake, std::optional<std::chrono::steady_clock::time_point> until);
  int fd() const { return conn_.fd(); }

 private:
  Conn conn_;
  BufReader reader_;
};

class ControlServer {
 public:
  using Handler = std::function<void(ControlConn&)>;

  // Makes the socket's folder when missing (0700), refuses a folder that belongs to another
  // user or that others may write to, replaces a socket left by a daemon that is gone,
  // binds, makes the socket 0600 and starts accepting. Errors: "control socket %s: ..."
  // ("in use by another daemon; give this one a control_socket of its own",
  // "exists and is not a socket", "folder %s belongs to uid %d", "folder %s is writable by
  // others", "path too long", and the system calls').
  static Result<std::unique_ptr<ControlServer>> start(const std::string& path, Handler handler);
  ~ControlServer();  // the daemon keeps it for its whole life; tests end it here

  const std::string& path() const { return path_; }

 private:
  ControlServer(std::string path, int fd, Handler handler);
  void acceptLoop();
  void serve(int fd);

  std::string path_;
  int fd_;
  Handler handler_;
  std::atomic<int> serving_{0};
  std::atomic<bool> stopping_{false};
  struct Thread;
  std::unique_ptr<Thread> thread_;
};

// The uid (and pid) of a Unix socket's peer, from SO_PEERCRED.
struct PeerCred {
  uid_t uid = 0;
  pid_t pid = 0;
};
Result<PeerCred> peerCred(int fd);

}  // namespace korvane
