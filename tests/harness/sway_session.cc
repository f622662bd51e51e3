#include "harness/sway_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness/temp_dir.h"
#include "util/json.h"

namespace korvane::testing {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The unprivileged user the compositor runs as when the tests run as root.
constexpr uid_t kNobody = 65534;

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

// Starts a program without a shell, with the test's environment, its output appended to
// `outPath`; -1 when it cannot be started.
pid_t spawnChild(const std::vector<std::string>& argv, const std::string& outPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def, mask;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> args = argv;
  std::vector<char*> a;
  for (auto& s : args) a.push_back(s.data());
  a.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, a[0], &fa, &attr, a.data(), environ);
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

// The name of the first entry of `dir` that starts with `prefix` and ends with `suffix`.
std::string findEntry(const std::string& dir, const std::string& prefix,
                      const std::string& suffix) {
  std::string found;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.starts_with(prefix) && name.ends_with(suffix)) found = name;
    }
    ::closedir(d);
  }
  return found;
}

// Whether sway's tree shows a window with `appId`, and whether that window is focused.
struct TreeView {
  bool present = false;
  bool focused = false;
};

TreeView findInTree(const std::string& treeJson, const std::string& appId) {
  TreeView out;
  auto tree = parseJson(treeJson);
  if (!tree) return out;
  std::vector<const Json*> stack{&*tree};
  while (!stack.empty()) {
    const Json* n = stack.back();
    stack.pop_back();
    if (!n->is_object()) continue;
    const Json* app = jsonFind(*n, "app_id");
    if (app != nullptr && app->is_string() && app->get<std::string>() == appId) {
      out.present = true;
      const Json* f = jsonFind(*n, "focused");
      out.focused = f != nullptr && f->is_boolean() && f->get<bool>();
      return out;
    }
    for (const char* key : {"nodes", "floating_nodes"}) {
      if (const Json* kids = jsonFind(*n, key); kids != nullptr && kids->is_array()) {
        for (const auto& k : *kids) stack.push_back(&k);
      }
    }
  }
  return out;
}

}  // namespace

SwaySession::SwaySession(SwaySessionOptions opts) : opts_(std::move(opts)) {
  dir_ = std::make_unique<TempDir>();
  if (!startCompositor()) return;
  if (opts_.recorder && !openWindow(kRecorder, kRecorder)) return;
  ready_ = true;
}

SwaySession::~SwaySession() { stopAll(); }

std::vector<std::string> SwaySession::asCompositorUser(const std::vector<std::string>& argv,
                                                       bool wayland) const {
  std::vector<std::string> out;
  if (::geteuid() == 0) {
    out = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  out.insert(out.end(), {"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + home_, "LANG=C.UTF-8",
                         "XDG_RUNTIME_DIR=" + runtime_});
  if (wayland) {
    out.push_back("WAYLAND_DISPLAY=wayland-1");
  } else {
    out.insert(out.end(),
               {"WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"});
  }
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

bool SwaySession::startCompositor() {
  // The compositor's user must reach its folders: the test folder is opened for passing
  // through, and the home and runtime folders (0700, as sway insists) are its own.
  home_ = dir_->file("home");
  runtime_ = dir_->file("runtime");
  const bool root = ::geteuid() == 0;
  if (::chmod(dir_->path().c_str(), 0711) != 0 || ::mkdir(home_.c_str(), 0700) != 0 ||
      ::mkdir(runtime_.c_str(), 0700) != 0) {
    error_ = "cannot make the session folders";
    return false;
  }
  const std::string config = home_ + "/config";
  dir_->write("home/config",
              "output HEADLESS-1 resolution 1280x720\n"
              "input * xkb_layout " +
                  opts_.keyboardLayout +
                  "\n"
                  "xwayland disable\n");
  if (root && (::chown(home_.c_str(), kNobody, kNobody) != 0 ||
               ::chown(runtime_.c_str(), kNobody, kNobody) != 0 ||
               ::chown(config.c_str(), kNobody, kNobody) != 0)) {
    error_ = "cannot hand the session folders to nobody";
    return false;
  }
  const std::string log = dir_->file("sway.log");
  swayPid_ = spawnChild(asCompositorUser({"sway", "-c", config}, false), log);
  if (swayPid_ < 0) {
    error_ = "sway could not be started (are the sway and util-linux packages installed?)";
    return false;
  }
  std::string socket;
  const bool up = waitUntil([&] {
    if (waitFor(swayPid_, milliseconds(0))) {
      swayPid_ = -1;
      return true;
    }
    socket = findEntry(runtime_, "sway-ipc.", ".sock");
    return !socket.empty() && exists(runtime_ + "/wayland-1");
  });
  if (swayPid_ < 0) {
    error_ = "sway ended at start: " + slurp(log);
    return false;
  }
  if (!up) {
    stopChild(swayPid_);
    error_ = "sway did not open its sockets in time: " + slurp(log);
    return false;
  }
  ipcSocket_ = runtime_ + "/" + socket;
  return true;
}

std::map<std::string, std::string> SwaySession::env() const {
  return {
      {"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_RUNTIME_DIR", runtime_}, {"SWAYSOCK", ipcSocket_}};
}

std::vector<std::unique_ptr<ScopedEnv>> SwaySession::scopedEnv() const {
  std::vector<std::unique_ptr<ScopedEnv>> out;
  for (const auto& [k, v] : env()) out.push_back(std::make_unique<ScopedEnv>(k, v));
  return out;
}

bool SwaySession::waitUntil(const std::function<bool()>& cond) const {
  const auto end = Clock::now() + opts_.startTimeout;
  while (!cond()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

bool SwaySession::openWindow(const std::string& appId, const std::string& title) {
  if (!compositorStarted() || windows_.count(appId) != 0) return false;
  Window w;
  w.record = home_ + "/typed-" + appId;
  const std::string pidPath = home_ + "/pid-" + appId;
  // Raw mode without echo hands every byte to dd as it comes; dd creates the record file
  // only after stty has run, so its existence says the terminal is ready.
  const std::string script = "echo $$ > " + shellQuote(pidPath) +
                             "; stty raw -echo; exec dd of=" + shellQuote(w.record) + " bs=1";
  const std::string log = dir_->file("foot-" + appId + ".log");
  w.footPid = spawnChild(
      asCompositorUser({"foot", "--app-id=" + appId, "--title=" + title, "sh", "-c", script}, true),
      log);
  if (w.footPid < 0) {
    error_ = "foot could not be started (is the foot package installed?)";
    return false;
  }
  pid_t& foot = windows_[appId].footPid;
  windows_[appId] = w;
  const bool started =
      waitUntil([&] { return exists(w.record) || waitFor(foot, milliseconds(0)); });
  if (!exists(w.record)) {
    if (started) foot = -1;  // it ended
    error_ = "foot's recorder did not start: " + slurp(log);
    return false;
  }
  windows_[appId].ddPid = std::atoi(trim(slurp(pidPath)).c_str());
  if (!waitUntil([&] { return findInTree(swaymsg({"-t", "get_tree"}).output, appId).present; })) {
    error_ = "sway shows no window " + appId + ": " + slurp(log);
    return false;
  }
  if (!focus(appId)) {
    error_ = "sway did not focus window " + appId;
    return false;
  }
  return true;
}

bool SwaySession::focus(const std::string& appId) const {
  if (swaymsg({"[app_id=\"" + appId + "\"]", "focus"}).status != 0) return false;
  return waitUntil([&] { return findInTree(swaymsg({"-t", "get_tree"}).output, appId).focused; });
}

pid_t SwaySession::windowPid(const std::string& appId) const {
  const auto it = windows_.find(appId);
  return it == windows_.end() ? -1 : it->second.footPid;
}

std::string SwaySession::received(const std::string& appId) const {
  const auto it = windows_.find(appId);
  return it == windows_.end() ? std::string() : slurp(it->second.record);
}

std::string SwaySession::takeTyped(std::size_t bytes, const std::string& appId,
                                   milliseconds timeout) {
  const auto it = windows_.find(appId);
  if (it == windows_.end()) return "";
  Window& w = it->second;
  const auto end = Clock::now() + timeout;
  std::string got = slurp(w.record);
  while (got.size() < w.taken + bytes && Clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(10));
    got = slurp(w.record);
  }
  // Anything typed after the expected bytes arrives right behind them.
  for (std::size_t last = 0; last != got.size();) {
    last = got.size();
    std::this_thread::sleep_for(milliseconds(100));
    got = slurp(w.record);
  }
  std::string typed = got.substr(std::min(w.taken, got.size()));
  w.taken = got.size();
  return typed;
}

SwayToolResult SwaySession::swaymsg(const std::vector<std::string>& args,
                                    milliseconds timeout) const {
  static std::atomic<int> serial{0};
  const std::string out = dir_->file("swaymsg-" + std::to_string(++serial));
  std::vector<std::string> argv = {"swaymsg", "-s", ipcSocket_};
  argv.insert(argv.end(), args.begin(), args.end());
  SwayToolResult r;
  const pid_t pid = spawnChild(argv, out);
  if (pid > 0) {
    if (auto st = waitFor(pid, timeout)) {
      r.status = *st;
    } else {
      ::kill(pid, SIGKILL);
      int ws = 0;
      ::waitpid(pid, &ws, 0);
    }
  }
  r.output = slurp(out);
  ::unlink(out.c_str());
  return r;
}

void SwaySession::stopAll() {
  for (auto& [appId, w] : windows_) {
    stopChild(w.footPid);
    // The recorder (dd) is foot's child; it normally ends with the terminal's hang-up, and
    // is stopped by its id in case it did not (checked, so a recycled id is left alone).
    if (w.ddPid > 0 && trim(slurp("/proc/" + std::to_string(w.ddPid) + "/comm")) == "dd") {
      ::kill(w.ddPid, SIGKILL);
    }
    w.ddPid = -1;
  }
  stopChild(swayPid_);
}

}  // namespace korvane::testing
