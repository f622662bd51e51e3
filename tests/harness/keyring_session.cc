#include "harness/keyring_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace korvane::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The current environment with `set` applied (an empty value removes the variable).
std::vector<std::string> environWith(const std::map<std::string, std::string>& set) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : set) {
    if (v.empty()) {
      env.erase(k);
    } else {
      env[k] = v;
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Starts argv[0] from the search path. `stdinFd` (or /dev/null) becomes standard input,
// `extraFd` (when >= 0) becomes descriptor 3, output and errors go to `logPath`.
pid_t spawnProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                   int stdinFd, int extraFd, const std::string& logPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, stdinFd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (extraFd >= 0) posix_spawn_file_actions_adddup2(&fa, extraFd, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> envv = environWith(env);
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : envv) e.push_back(s.data());
  e.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, a[0], &fa, &attr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// Reads one line from `fd` within `timeout`.
std::string readLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(left > 0 ? left : 0)) <= 0) break;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

// Runs a program to completion with `input` on its standard input and returns its status and
// output. The pipe is close-on-exec, so the child sees end of input once it is written.
ToolResult runWithInput(const std::vector<std::string>& argv,
                        const std::map<std::string, std::string>& env, const std::string& input,
                        const std::string& logPath) {
  ToolResult r;
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return r;
  ::unlink(logPath.c_str());
  const pid_t pid = spawnProcess(argv, env, in[0], -1, logPath);
  ::close(in[0]);
  if (pid > 0) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  if (pid <= 0) {
    r.status = 127;
    return r;
  }
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  const int fd = ::open(logPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) r.output.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  }
  return r;
}

}  // namespace

EnvGuard::~EnvGuard() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void EnvGuard::save(const std::string& name) {
  if (saved_.count(name) != 0) return;
  const char* v = std::getenv(name.c_str());
  saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void EnvGuard::set(const std::string& name, const std::string& value) {
  save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void EnvGuard::unset(const std::string& name) {
  save(name);
  ::unsetenv(name.c_str());
}

KeyringSession::KeyringSession(Mode mode) {
  ::mkdir(home().c_str(), 0700);
  ::mkdir(runtimeDir().c_str(), 0700);
  if (!writeBusConfig() || !startBus()) return;
  if (mode == Mode::kWithKeyring && (!startKeyring() || !waitForKeyring())) return;
  for (const auto& [k, v] : env()) {
    if (v.empty()) {
      envGuard_.unset(k);
    } else {
      envGuard_.set(k, v);
    }
  }
}

KeyringSession::~KeyringSession() {
  stop(keyringPid_);
  stop(busPid_);
}

std::map<std::string, std::string> KeyringSession::env() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", busAddress_},
          {"HOME", home()},
          {"XDG_RUNTIME_DIR", runtimeDir()},
          {"DISPLAY", ""}};
}

// A session bus without service activation: a call that reaches the bus before our keyring
// has registered fails instead of starting a second, locked keyring.
bool KeyringSession::writeBusConfig() {
  dir_.write("bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n"
             "  <type>session</type>\n"
             "  <listen>unix:path=" +
                 dir_.file("bus") +
                 "</listen>\n"
                 "  <auth>EXTERNAL</auth>\n"
                 "  <policy context=\"default\">\n"
                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                 "    <allow eavesdrop=\"true\"/>\n"
                 "    <allow own=\"*\"/>\n"
                 "  </policy>\n"
                 "</busconfig>\n");
  return true;
}

bool KeyringSession::startBus() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return false;
  }
  busPid_ = spawnProcess(
      {"dbus-daemon", "--config-file=" + dir_.file("bus.conf"), "--nofork", "--print-address=3"},
      {{"HOME", home()}, {"XDG_RUNTIME_DIR", runtimeDir()}, {"DISPLAY", ""}}, -1, fds[1],
      dir_.file("dbus.log"));
  ::close(fds[1]);
  if (busPid_ < 0) {
    ::close(fds[0]);
    error_ = "cannot start dbus-daemon";
    return false;
  }
  busAddress_ = readLine(fds[0], std::chrono::seconds(10));
  ::close(fds[0]);
  if (busAddress_.empty()) {
    error_ = "dbus-daemon printed no address: " + dir_.read("dbus.log");
    return false;
  }
  return true;
}

bool KeyringSession::startKeyring() {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return false;
  }
  auto e = env();
  // --foreground keeps it our child, so it is ours to stop; the password unlocks (and on
  // first use creates) the login keyring.
  keyringPid_ =
      spawnProcess({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, e,
                   in[0], -1, dir_.file("keyring.log"));
  ::close(in[0]);
  if (keyringPid_ > 0) (void)!::write(in[1], "pw", 2);
  ::close(in[1]);
  if (keyringPid_ < 0) {
    error_ = "cannot start gnome-keyring-daemon";
    return false;
  }
  return true;
}

bool KeyringSession::waitForKeyring() {
  auto e = env();
  const auto end = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < end) {
    // Ready when the service is on the bus and lists the login collection.
    ToolResult r =
        runTool({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                 "/org/freedesktop/secrets", "org.freedesktop.DBus.Properties.Get",
                 "string:org.freedesktop.Secret.Service", "string:Collections"},
                e);
    if (r.status == 0 &&
        r.output.find("/org/freedesktop/secrets/collection/login") != std::string::npos) {
      return true;
    }
    int ws = 0;
    if (::waitpid(keyringPid_, &ws, WNOHANG) == keyringPid_) {
      keyringPid_ = -1;
      error_ = "gnome-keyring-daemon exited: " + dir_.read("keyring.log");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = "keyring did not come up: " + dir_.read("keyring.log");
  return false;
}

void KeyringSession::stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto end = Clock::now() + std::chrono::seconds(3);
  int ws = 0;
  while (::waitpid(pid, &ws, WNOHANG) == 0) {
    if (Clock::now() >= end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &ws, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid = -1;
}

ToolResult KeyringSession::searchItems() const {
  auto e = env();
  return runTool({"secret-tool", "search", "--all", "service", "korvane"}, e);
}

ToolResult KeyringSession::storeItem(const std::string& label,
                                     const std::map<std::string, std::string>& attrs,
                                     const std::string& value) const {
  auto e = env();
  std::vector<std::string> argv{"secret-tool", "store", "--label=" + label};
  for (const auto& [k, v] : attrs) {
    argv.push_back(k);
    argv.push_back(v);
  }
  return runWithInput(argv, e, value, dir_.file("secret-tool.out"));
}

ToolResult KeyringSession::clearItems() const {
  auto e = env();
  return runTool({"secret-tool", "clear", "service", "korvane", "username", "devices-key"}, e);
}

KeyringUnavailable::KeyringUnavailable() {
  for (const auto& [k, v] : env()) {
    if (v.empty()) {
      guard_.unset(k);
    } else {
      guard_.set(k, v);
    }
  }
}

}  // namespace korvane::testing
