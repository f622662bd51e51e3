#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

extern char** environ;

namespace korvane {

namespace {

Error startError(const std::string& name, int err) {
  if (err == ENOENT && name.find('/') == std::string::npos) {
    return errorf("exec: \"{}\": executable file not found in PATH", name);
  }
  return errorf("fork/exec {}: {}", name, errnoText(err));
}

Status exitStatus(int wstatus) {
  if (WIFEXITED(wstatus)) {
    if (WEXITSTATUS(wstatus) == 0) return {};
    return fail(errorf("exit status {}", WEXITSTATUS(wstatus)));
  }
  if (WIFSIGNALED(wstatus)) {
    const char* name = sigabbrev_np(WTERMSIG(wstatus));
    return fail(errorf("signal: {}", name ? name : std::to_string(WTERMSIG(wstatus))));
  }
  return fail(Error("exit status unknown"));
}

struct FdCloser {
  int fd = -1;
  ~FdCloser() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Spawns with the child's signal state reset: the daemon ignores SIGPIPE for its sockets,
// and children must not inherit that.
int spawn(pid_t* pid, const std::string& program, const std::vector<std::string>& argv,
          posix_spawn_file_actions_t* fa) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The program by the absolute path lookPath found, never by posix_spawnp's own search,
  // which would take an empty element of the search path for the working folder.
  const int rc = posix_spawn(pid, program.c_str(), fa, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// Writes to a child's standard input without dying of SIGPIPE when the child has gone:
// the signal is blocked on this thread for the write and a pending one is consumed, so
// the process's own disposition does not matter.
ssize_t writeNoSigpipe(int fd, std::string_view data) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  const ssize_t w = ::write(fd, data.data(), data.size());
  const int err = errno;
  if (w < 0 && err == EPIPE) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return w;
}

// Waits for the child until `deadline`; kills it (and then waits for it) when that passes.
// Returns the wait status and whether the child had to be killed.
std::pair<int, bool> waitChildUntil(pid_t pid,
                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  int wstatus = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &wstatus, deadline ? WNOHANG : 0);
    if (r == pid) return {wstatus, false};
    if (r < 0 && errno != EINTR) return {0, false};
    if (r == 0 && std::chrono::steady_clock::now() >= *deadline) {
      ::kill(pid, SIGKILL);
      deadline.reset();
      int killed = 0;
      while (::waitpid(pid, &killed, 0) < 0 && errno == EINTR) {
      }
      return {killed, true};
    }
    if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int waitChild(pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return wstatus;
}

}  // namespace

RunResult runProcess(const std::vector<std::string>& argv, const RunOptions& opts) {
  RunResult res;
  if (argv.empty()) {
    res.status = fail(Error("exec: no program"));
    return res;
  }
  auto program = lookPath(argv[0]);
  if (!program) {
    res.status = fail(program.error());
    return res;
  }
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  auto makePipe = [](int p[2]) { return ::pipe2(p, O_CLOEXEC) == 0; };
  bool ok = true;
  if (opts.feedInput) ok = ok && makePipe(inPipe);
  const bool wantOut = opts.stdoutMode != ChildOutput::kDiscard;
  const bool wantErr = opts.stderrMode == ChildOutput::kCapture;
  if (wantOut) ok = ok && makePipe(outPipe);
  if (wantErr) ok = ok && makePipe(errPipe);
  FdCloser in0{inPipe[0]}, in1{inPipe[1]}, out0{outPipe[0]}, out1{outPipe[1]}, err0{errPipe[0]},
      err1{errPipe[1]};
  if (!ok) {
    res.status = fail(errorf("pipe: {}", errnoText(errno)));
    return res;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.feedInput) {
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (wantOut) {
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (wantErr) {
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  } else if (opts.stderrMode == ChildOutput::kToStdout && wantOut) {
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int rc = spawn(&pid, *program, argv, &fa);
  posix_spawn_file_actions_destroy(&fa);
  in0.reset();
  out1.reset();
  err1.reset();
  if (rc != 0) {
    res.status = fail(startError(argv[0], rc));
    return res;
  }

  // Feed standard input and drain both outputs together, so a child that writes a lot
  // before reading cannot dead-lock against us.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (opts.timeout.count() > 0) deadline = std::chrono::steady_clock::now() + opts.timeout;
  std::string_view pending = opts.input;
  if (opts.feedInput && pending.empty()) in1.reset();
  if (in1.fd >= 0) ::fcntl(in1.fd, F_SETFL, O_NONBLOCK);
  char buf[8192];
  while (in1.fd >= 0 || out0.fd >= 0 || err0.fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (in1.fd >= 0) fds[n++] = {in1.fd, POLLOUT, 0};
    if (out0.fd >= 0) fds[n++] = {out0.fd, POLLIN, 0};
    if (err0.fd >= 0) fds[n++] = {err0.fd, POLLIN, 0};
    int waitMs = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      // Past the deadline the child is killed below; a descendant that still holds the
      // pipes open must not keep us reading.
      if (left.count() <= 0) break;
      waitMs = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    const int ready = ::poll(fds, static_cast<nfds_t>(n), waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in1.fd) {
        const ssize_t w = writeNoSigpipe(in1.fd, pending);
        if (w > 0) pending.remove_prefix(static_cast<std::size_t>(w));
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) in1.reset();
        continue;
      }
      FdCloser& src = fds[i].fd == out0.fd ? out0 : err0;
      std::string& dst = fds[i].fd == out0.fd ? res.out : res.err;
      const ssize_t r = ::read(src.fd, buf, sizeof buf);
      if (r > 0) {
        dst.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        src.reset();
      }
    }
  }
  in1.reset();
  out0.reset();
  err0.reset();
  const auto [wstatus, killed] = waitChildUntil(pid, deadline);
  res.status = killed ? fail(errorf("killed after the {} ms deadline", opts.timeout.count()))
                      : exitStatus(wstatus);
  return res;
}

Status startDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail(Error("exec: no program"));
  auto program = lookPath(argv[0]);
  if (!program) return fail(program.error());
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = spawn(&pid, *program, argv, &fa);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return fail(startError(argv[0], rc));
  std::thread([pid] { waitChild(pid); }).detach();
  return {};
}

Result<RunningChild> startWithInput(const std::vector<std::string>& argv, std::string_view input,
                                    std::chrono::milliseconds timeout) {
  if (argv.empty()) return fail(Error("exec: no program"));
  auto program = lookPath(argv[0]);
  if (!program) return fail(program.error());
  int inPipe[2] = {-1, -1};
  if (::pipe2(inPipe, O_CLOEXEC) != 0) return fail(errorf("pipe: {}", errnoText(errno)));
  FdCloser in0{inPipe[0]}, in1{inPipe[1]};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = spawn(&pid, *program, argv, &fa);
  posix_spawn_file_actions_destroy(&fa);
  in0.reset();
  if (rc != 0) return fail(startError(argv[0], rc));
  RunningChild child{pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
  if (child.pidfd < 0) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    waitChild(pid);
    return fail(errorf("pidfd_open: {}", errnoText(err)));
  }
  ::fcntl(in1.fd, F_SETFL, O_NONBLOCK);
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::string_view pending = input;
  while (!pending.empty()) {
    const ssize_t w = writeNoSigpipe(in1.fd, pending);
    if (w > 0) {
      pending.remove_prefix(static_cast<std::size_t>(w));
      continue;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if ((w < 0 && errno != EAGAIN && errno != EINTR) || left.count() <= 0) {
      const int err = errno;
      (void)endChild(child, true, std::chrono::milliseconds(0));
      return fail(
          errorf("writing the input: {}", left.count() <= 0 ? "deadline passed" : errnoText(err)));
    }
    pollfd pfd{in1.fd, POLLOUT, 0};
    (void)::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
  }
  return child;
}

std::optional<Status> endChild(RunningChild& child, bool kill, std::chrono::milliseconds grace) {
  if (child.pid <= 0) return std::nullopt;
  int wstatus = 0;
  std::optional<Status> ended;
  if (::waitpid(child.pid, &wstatus, WNOHANG) == child.pid) {
    ended = exitStatus(wstatus);
  } else if (kill) {
    ::kill(child.pid, SIGTERM);
    pollfd pfd{child.pidfd, POLLIN, 0};
    if (child.pidfd < 0 || ::poll(&pfd, 1, static_cast<int>(grace.count())) <= 0) {
      ::kill(child.pid, SIGKILL);
    }
    waitChild(child.pid);
  } else {
    ended = exitStatus(waitChild(child.pid));
  }
  if (child.pidfd >= 0) ::close(child.pidfd);
  child = RunningChild{};
  return ended;
}

Result<std::string> lookPath(const std::string& name) {
  auto isExec = [](const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    // A relative path would name a program in whatever folder the daemon works in.
    if (name.front() != '/') return fail(errorf("exec: \"{}\": not an absolute path", name));
    if (isExec(name)) return name;
    return fail(errorf("exec: \"{}\": not an executable file", name));
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? std::string_view(path) : kDefaultSearchPath;
  while (true) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // An empty element means the working folder to a shell, and a relative one a folder
    // below it: the daemon works in its configuration folder, where no program of ours
    // lives, so a file planted there must never run. Only absolute folders are searched.
    if (!dir.empty() && dir.front() == '/') {
      const std::string candidate = std::string(dir) + "/" + name;
      if (isExec(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return fail(startError(name, ENOENT));
}

std::string_view envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string_view(v) : std::string_view();
}

}  // namespace korvane
