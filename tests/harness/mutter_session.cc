#include "harness/mutter_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "harness/temp_dir.h"

extern char** environ;

namespace korvane::testing {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The test's environment with `set` applied: entries replaced, or removed where the value
// is nullopt.
using EnvChanges = std::map<std::string, std::optional<std::string>>;
std::vector<std::string> envWith(const EnvChanges& set) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos && set.count(kv.substr(0, eq)) != 0) continue;
    out.push_back(kv);
  }
  for (const auto& [k, v] : set) {
    if (v) out.push_back(k + "=" + *v);
  }
  return out;
}

struct SpawnSpec {
  std::vector<std::string> argv;
  EnvChanges env;
  std::string outPath = "/dev/null";  // standard output and standard error
  int passFd = -1;                    // handed to the child as fd 3, if set
};

// Starts a program without a shell, standard input from /dev/null; -1 when it cannot be
// started.
pid_t spawnChild(const SpawnSpec& child) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, child.outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (child.passFd >= 0) posix_spawn_file_actions_adddup2(&fa, child.passFd, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def, mask;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> env = envWith(child.env);
  std::vector<std::string> argv = child.argv;
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, a[0], &fa, &attr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

int decodeStatus(int ws) {
  if (WIFEXITED(ws)) return WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) return -WTERMSIG(ws);
  return -1;
}

// Waits for our child up to `timeout`; nullopt if it still runs.
std::optional<int> waitFor(pid_t pid, milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    int ws = 0;
    const pid_t r = ::waitpid(pid, &ws, WNOHANG);
    if (r == pid) return decodeStatus(ws);
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

// Stops our child: a polite signal first, then a kill, and reaps it.
void stopChild(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!waitFor(pid, milliseconds(3000))) {
    ::kill(pid, SIGKILL);
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
  }
  pid = -1;
}

// Whether `pid` is still the program called `comm` (and not a recycled id).
bool isProgram(pid_t pid, const std::string& comm) {
  return pid > 0 && trim(slurp("/proc/" + std::to_string(pid) + "/comm")) == comm;
}

// Signals a process that is not our child (a grandchild), by its id, only while it is
// still the program we started.
void signalProgram(pid_t pid, const std::string& comm, int sig) {
  if (isProgram(pid, comm)) ::kill(pid, sig);
}

// Reads the first line a child writes to the pipe it got as fd 3.
std::string readLine(int fd, milliseconds timeout) {
  std::string line;
  const auto end = Clock::now() + timeout;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    pollfd pfd{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  return trim(line);
}

}  // namespace

PrivateBus::PrivateBus() : dir_(std::make_unique<TempDir>()) {
  // A configuration of its own: no service is started on demand, anyone may own any name.
  dir_->write("bus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><listen>unix:dir=" +
                  dir_->path() +
                  "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                  "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                  "<allow own=\"*\"/></policy></busconfig>\n");
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  // The child gets it as fd 3; a copy numbered above 3 makes the dup2 clear close-on-exec.
  const int w = ::fcntl(p[1], F_DUPFD_CLOEXEC, 10);
  ::close(p[1]);
  const std::string log = dir_->file("bus.log");
  pid_ = spawnChild({.argv = {"dbus-daemon", "--config-file=" + dir_->file("bus.conf"), "--nofork",
                              "--nopidfile", "--print-address=3"},
                     .outPath = log,
                     .passFd = w});
  ::close(w);
  if (pid_ < 0) {
    ::close(p[0]);
    error_ = "dbus-daemon could not be started (is the dbus-daemon package installed?)";
    return;
  }
  address_ = readLine(p[0], std::chrono::seconds(10));
  ::close(p[0]);
  if (address_.empty()) {
    stopChild(pid_);
    error_ = "dbus-daemon did not report its address: " + slurp(log);
  }
}

PrivateBus::~PrivateBus() { stopChild(pid_); }

MutterSession::MutterSession(MutterSessionOptions opts) : opts_(std::move(opts)) {
  dir_ = std::make_unique<TempDir>();
  if (!startCompositor()) return;
  if (opts_.recorder && !startRecorder()) return;
  ready_ = true;
}

MutterSession::~MutterSession() { stopAll(); }

bool MutterSession::startCompositor() {
  runtimeDir_ = dir_->file("runtime");
  if (::mkdir(runtimeDir_.c_str(), 0700) != 0) {
    error_ = "mkdir " + runtimeDir_ + ": " + std::strerror(errno);
    return false;
  }
  const std::string busFile = dir_->file("bus-address");
  const std::string pidFile = dir_->file("mutter.pid");
  // The shell writes the session bus address, then becomes mutter: its id is mutter's.
  const std::string script = "echo \"$DBUS_SESSION_BUS_ADDRESS\" > " + shellQuote(busFile) +
                             "; echo $$ > " + shellQuote(pidFile) +
                             "; exec mutter --headless --wayland --no-x11"
                             " --virtual-monitor 1280x720";
  const std::string home = dir_->path();
  sessionPid_ =
      spawnChild({.argv = {"dbus-run-session", "--", "sh", "-c", script},
                  .env = {{"XDG_RUNTIME_DIR", runtimeDir_},
                          {"XDG_CONFIG_HOME", home + "/config"},
                          {"XDG_DATA_HOME", home + "/data"},
                          {"XDG_CACHE_HOME", home + "/cache"},
                          {"XDG_STATE_HOME", home + "/state"},
                          {"GSETTINGS_BACKEND", "memory"},
                          {"DBUS_SYSTEM_BUS_ADDRESS", opts_.systemBusAddress.empty()
                                                          ? "unix:path=" + home + "/no-system-bus"
                                                          : opts_.systemBusAddress},
                          {"WAYLAND_DISPLAY", std::nullopt},
                          {"DISPLAY", std::nullopt}},
                  .outPath = dir_->file("mutter.log")});
  if (sessionPid_ < 0) {
    error_ = "dbus-run-session could not be started (is the dbus-daemon package installed?)";
    return false;
  }
  const std::string socket = runtimeDir_ + "/wayland-0";
  const auto end = Clock::now() + opts_.startTimeout;
  for (;;) {
    if (auto st = waitFor(sessionPid_, milliseconds(0))) {
      sessionPid_ = -1;
      error_ = "mutter ended while starting (is the mutter package installed?): " + compositorLog();
      return false;
    }
    if (mutterPid_ <= 0 && exists(pidFile)) mutterPid_ = std::atoi(trim(slurp(pidFile)).c_str());
    if (busAddress_.empty() && exists(busFile)) {
      const std::string addr = trim(slurp(busFile));
      if (!addr.empty()) busAddress_ = addr;
    }
    if (!busAddress_.empty() && exists(socket)) {
      const auto owner =
          run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
               "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
               "string:org.gnome.Mutter.RemoteDesktop"});
      if (owner.status == 0 && owner.output.find("boolean true") != std::string::npos) break;
    }
    if (Clock::now() >= end) {
      busAddress_.clear();
      error_ = "mutter's remote desktop did not come up in time: " + compositorLog();
      return false;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  waylandDisplay_ = socket;
  return true;
}

bool MutterSession::startRecorder() {
  recordPath_ = dir_->file("typed");
  const std::string pidPath = dir_->file("recorder.pid");
  // Raw mode without echo hands every byte to dd as it comes; dd creates the record file
  // only after stty has run, so its existence says the terminal is ready.
  const std::string script = "echo $$ > " + shellQuote(pidPath) +
                             "; stty raw -echo; exec dd of=" + shellQuote(recordPath_) + " bs=1";
  const std::string log = dir_->file("foot.log");
  // A UTF-8 locale makes the terminal send non-ASCII letters as UTF-8, whatever locale the
  // test runs in; its own configuration folder keeps the user's settings out.
  footPid_ = spawnChild({.argv = {"foot", "--app-id=recorder", "sh", "-c", script},
                         .env = {{"XDG_RUNTIME_DIR", runtimeDir_},
                                 {"WAYLAND_DISPLAY", waylandDisplay_},
                                 {"XDG_CONFIG_HOME", dir_->path() + "/config"},
                                 {"LC_ALL", "C.UTF-8"},
                                 {"DISPLAY", std::nullopt}},
                         .outPath = log});
  if (footPid_ < 0) {
    error_ = "foot could not be started (is the foot package installed?)";
    return false;
  }
  const auto end = Clock::now() + opts_.startTimeout;
  while (!exists(recordPath_)) {
    if (waitFor(footPid_, milliseconds(0))) {
      footPid_ = -1;
      error_ = "foot ended before its recorder ran: " + slurp(log);
      return false;
    }
    if (Clock::now() >= end) {
      error_ = "foot's recorder did not start in time: " + slurp(log);
      return false;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  ddPid_ = std::atoi(trim(slurp(pidPath)).c_str());
  return true;
}

std::string MutterSession::compositorLog() const { return slurp(dir_->file("mutter.log")); }

void MutterSession::killCompositor() {
  signalProgram(mutterPid_, "mutter", SIGKILL);
  // dbus-run-session ends with its child and takes the bus down.
  if (sessionPid_ > 0 && waitFor(sessionPid_, milliseconds(5000))) sessionPid_ = -1;
  mutterPid_ = -1;
}

SessionToolResult MutterSession::run(const std::vector<std::string>& argv,
                                     milliseconds timeout) const {
  static std::atomic<int> serial{0};
  const std::string outPath = dir_->file("tool-out-" + std::to_string(++serial));
  SessionToolResult r;
  pid_t pid = spawnChild({.argv = argv,
                          .env = {{"DBUS_SESSION_BUS_ADDRESS", busAddress_},
                                  {"XDG_RUNTIME_DIR", runtimeDir_},
                                  {"WAYLAND_DISPLAY", waylandDisplay_}},
                          .outPath = outPath});
  if (pid > 0) {
    if (auto st = waitFor(pid, timeout)) {
      r.status = *st;
    } else {
      ::kill(pid, SIGKILL);
      int ws = 0;
      ::waitpid(pid, &ws, 0);
    }
  }
  r.output = slurp(outPath);
  ::unlink(outPath.c_str());
  return r;
}

std::string MutterSession::received() const {
  return recordPath_.empty() ? std::string() : slurp(recordPath_);
}

std::string MutterSession::waitForBytes(std::size_t n, milliseconds timeout) const {
  const auto end = Clock::now() + timeout;
  std::string got = received();
  while (got.size() < n && Clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(10));
    got = received();
  }
  return got;
}

std::optional<std::string> MutterSession::takeTyped(
    const std::function<bool(std::string_view)>& typeMarker, milliseconds timeout) {
  static std::atomic<int> serial{0};
  // Letters and digits only: every Latin keyboard layout has keys for them.
  const std::string marker = "KVSYNC" + std::to_string(++serial) + "Q";
  if (!typeMarker(marker)) return std::nullopt;
  const auto end = Clock::now() + timeout;
  for (;;) {
    const std::string got = received();
    const auto at = got.find(marker, taken_);
    if (at != std::string::npos) {
      std::string typed = got.substr(taken_, at - taken_);
      taken_ = at + marker.size();
      return typed;
    }
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

void MutterSession::stopAll() {
  stopChild(footPid_);
  // The recorder (dd) is foot's grandchild; it normally ends with the terminal's hang-up,
  // and is stopped by its id in case it did not.
  signalProgram(ddPid_, "dd", SIGKILL);
  ddPid_ = -1;
  // mutter is dbus-run-session's child, not ours: it is ended by its own id, after which
  // dbus-run-session ends too (taking its bus with it) and is reaped here.
  signalProgram(mutterPid_, "mutter", SIGTERM);
  if (sessionPid_ > 0 && waitFor(sessionPid_, milliseconds(5000))) sessionPid_ = -1;
  if (sessionPid_ > 0) {
    signalProgram(mutterPid_, "mutter", SIGKILL);
    if (waitFor(sessionPid_, milliseconds(3000))) sessionPid_ = -1;
  }
  mutterPid_ = -1;
  stopChild(sessionPid_);
}

}  // namespace korvane::testing
