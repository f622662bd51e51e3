#include "harness/x11_session.h"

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

// The test's environment with `set` applied (replacing same-named entries).
std::vector<std::string> envWith(const std::map<std::string, std::string>& set) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos && set.count(kv.substr(0, eq)) != 0) continue;
    out.push_back(kv);
  }
  for (const auto& [k, v] : set) out.push_back(k + "=" + v);
  return out;
}

struct SpawnSpec {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;  // added to (or replacing in) the test's environment
  std::string stdinPath = "/dev/null";
  std::string outPath = "/dev/null";  // standard output and standard error
  int passFd = -1;                    // handed to the child as fd 3, if set
};

// Starts a program without a shell; -1 when it cannot be started.
pid_t spawnChild(const SpawnSpec& child) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, child.stdinPath.c_str(), O_RDONLY, 0);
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

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

X11Session::X11Session(X11SessionOptions opts) : opts_(std::move(opts)) {
  dir_ = std::make_unique<TempDir>();
  if (!startServer()) return;
  if (!opts_.keyboardLayout.empty()) {
    const auto r = run({"setxkbmap", "-layout", opts_.keyboardLayout}, "", opts_.startTimeout);
    if (r.status != 0) {
      error_ = "setxkbmap -layout " + opts_.keyboardLayout + " failed: " + r.output;
      return;
    }
  }
  if (opts_.recorder && !startRecorder()) return;
  ready_ = true;
}

X11Session::~X11Session() { stopAll(); }

bool X11Session::startServer() {
  // Xvfb picks a free display number and writes it to the descriptor we pass. Without
  // -noreset the server would reset (and forget the keyboard layout set for the test)
  // whenever its last client disconnects, e.g. between two tool runs.
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // The child gets it as fd 3; a copy numbered above 3 makes the dup2 clear close-on-exec.
  const int w = ::fcntl(p[1], F_DUPFD_CLOEXEC, 10);
  ::close(p[1]);
  const std::string log = dir_->file("xvfb.log");
  xvfbPid_ = spawnChild({.argv = {"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24",
                                  "-nolisten", "tcp", "-noreset"},
                         .outPath = log,
                         .passFd = w});
  ::close(w);
  if (xvfbPid_ < 0) {
    ::close(p[0]);
    error_ = "Xvfb could not be started (is the xvfb package installed?)";
    return false;
  }
  std::string num;
  const auto end = Clock::now() + opts_.startTimeout;
  while (num.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    pollfd pfd{p[0], POLLIN, 0};
    if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
    char buf[32];
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;  // Xvfb ended without naming a display
    num.append(buf, static_cast<std::size_t>(n));
  }
  ::close(p[0]);
  num = trim(num);
  if (num.empty()) {
    stopChild(xvfbPid_);
    error_ = "Xvfb did not report a display: " + slurp(log);
    return false;
  }
  display_ = ":" + num;
  return true;
}

bool X11Session::startRecorder() {
  recordPath_ = dir_->file("typed");
  const std::string pidPath = dir_->file("recorder.pid");
  // Raw mode without echo hands every byte to dd as it comes; dd creates the record file
  // only after stty has run, so its existence says the terminal is ready.
  const std::string script = "echo $$ > " + shellQuote(pidPath) +
                             "; stty raw -echo; exec dd of=" + shellQuote(recordPath_) + " bs=1";
  const std::string log = dir_->file("xterm.log");
  // A UTF-8 locale makes the terminal send non-ASCII letters as UTF-8, whatever locale
  // the test runs in.
  xtermPid_ = spawnChild({.argv = {"xterm", "-title", opts_.title, "-e", "sh", "-c", script},
                          .env = {{"DISPLAY", display_}, {"LC_ALL", "C.UTF-8"}},
                          .outPath = log});
  if (xtermPid_ < 0) {
    error_ = "xterm could not be started (is the xterm package installed?)";
    return false;
  }
  const auto end = Clock::now() + opts_.startTimeout;
  while (!exists(recordPath_)) {
    if (waitFor(xtermPid_, milliseconds(0))) {
      xtermPid_ = -1;
      error_ = "xterm ended before its recorder ran: " + slurp(log);
      return false;
    }
    if (Clock::now() >= end) {
      error_ = "xterm's recorder did not start in time: " + slurp(log);
      return false;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  ddPid_ = std::atoi(trim(slurp(pidPath)).c_str());

  const auto search = run({"xdotool", "search", "--sync", "--onlyvisible", "--class", "xterm"}, "",
                          opts_.startTimeout);
  windowId_ = trim(search.output.substr(0, search.output.find('\n')));
  if (search.status != 0 || windowId_.empty()) {
    error_ = "xdotool search found no xterm window: " + search.output;
    return false;
  }
  if (!focusRecorder()) {
    error_ = "xdotool windowfocus failed for window " + windowId_;
    return false;
  }
  return true;
}

bool X11Session::focusRecorder() const { return focusWindow(windowId_); }

bool X11Session::focusWindow(const std::string& windowId) const {
  if (windowId.empty()) return false;
  return run({"xdotool", "windowfocus", "--sync", windowId}, "", opts_.startTimeout).status == 0;
}

std::string X11Session::openWindow(const std::string& title, const std::string& program) {
  if (!serverStarted()) return "";
  static std::atomic<int> serial{0};
  const std::string log = dir_->file("window-" + std::to_string(++serial) + ".log");
  const pid_t pid = spawnChild({.argv = {program, "-title", title, "-e", "cat"},
                                .env = {{"DISPLAY", display_}, {"LC_ALL", "C.UTF-8"}},
                                .outPath = log});
  if (pid < 0) {
    error_ = program + " could not be started";
    return "";
  }
  windowPids_.push_back(pid);
  // xdotool matches --name as a regular expression: match the whole title literally.
  std::string pattern = "^";
  for (char c : title) {
    if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) pattern += '\\';
    pattern += c;
  }
  pattern += "$";
  const auto search = run({"xdotool", "search", "--sync", "--onlyvisible", "--name", pattern}, "",
                          opts_.startTimeout);
  const std::string wid = trim(search.output.substr(0, search.output.find('\n')));
  if (search.status != 0 || wid.empty()) {
    error_ = "no window titled " + title + " appeared: " + search.output + slurp(log);
    return "";
  }
  return wid;
}

X11ToolResult X11Session::run(const std::vector<std::string>& argv, const std::string& input,
                              milliseconds timeout) const {
  static std::atomic<int> serial{0};
  const std::string tag = std::to_string(++serial);
  const std::string inPath = dir_->file("tool-in-" + tag);
  const std::string outPath = dir_->file("tool-out-" + tag);
  dir_->write("tool-in-" + tag, input);
  X11ToolResult r;
  pid_t pid = spawnChild(
      {.argv = argv, .env = {{"DISPLAY", display_}}, .stdinPath = inPath, .outPath = outPath});
  if (pid > 0) {
    if (auto st = waitFor(pid, timeout)) {
      r.status = *st;
    } else {
      ::kill(pid, SIGKILL);
      int ws = 0;
      ::waitpid(pid, &ws, 0);
      r.status = -1;
    }
  }
  r.output = slurp(outPath);
  ::unlink(inPath.c_str());
  ::unlink(outPath.c_str());
  return r;
}

std::string X11Session::received() const {
  return recordPath_.empty() ? std::string() : slurp(recordPath_);
}

std::string X11Session::waitForBytes(std::size_t n, milliseconds timeout) const {
  const auto end = Clock::now() + timeout;
  std::string got = received();
  while (got.size() < n && Clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(10));
    got = received();
  }
  return got;
}

std::optional<std::string> X11Session::takeTyped(milliseconds timeout) {
  static std::atomic<int> serial{0};
  // Letters and digits only: every Latin keyboard layout has keys for them.
  const std::string marker = "KVSYNC" + std::to_string(++serial) + "Q";
  if (run({"xdotool", "type", "--delay", "1", marker}).status != 0) return std::nullopt;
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

void X11Session::stopAll() {
  for (pid_t& pid : windowPids_) stopChild(pid);
  windowPids_.clear();
  stopChild(xtermPid_);
  // The recorder (dd) is xterm's grandchild; it normally ends with the terminal's
  // hang-up, and is stopped by its id in case it did not (checked, so a recycled id is
  // left alone).
  if (ddPid_ > 0 && trim(slurp("/proc/" + std::to_string(ddPid_) + "/comm")) == "dd") {
    ::kill(ddPid_, SIGKILL);
  }
  ddPid_ = -1;
  stopChild(xvfbPid_);
}

}  // namespace korvane::testing
