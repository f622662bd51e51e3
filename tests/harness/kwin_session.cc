#include "harness/kwin_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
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

constexpr char kInstalledKwin[] = "/usr/bin/kwin_wayland";
constexpr char kSocket[] = "wayland-0";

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

// A string as a JavaScript string literal.
std::string jsQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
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

// Starts a program without a shell, standard input from /dev/null, standard output and
// error appended to `outPath`; -1 when it cannot be started.
pid_t spawnChild(const std::vector<std::string>& argv, const EnvChanges& env,
                 const std::string& outPath) {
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
  std::vector<std::string> e = envWith(env);
  std::vector<std::string> args = argv;
  std::vector<char*> a, ep;
  for (auto& s : args) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : e) ep.push_back(s.data());
  ep.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, a[0], &fa, &attr, a.data(), ep.data());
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

// Signals a process that is not our child, by its id, only while it is still the program
// we started.
void signalProgram(pid_t pid, const std::string& comm, int sig) {
  if (isProgram(pid, comm)) ::kill(pid, sig);
}

// The first child of `parent` that runs the program called `comm`, or -1.
pid_t findChild(pid_t parent, const std::string& comm) {
  const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
  pid_t found = -1;
  if (DIR* d = ::opendir(tasks.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' || found > 0) continue;
      std::istringstream kids(slurp(tasks + "/" + e->d_name + "/children"));
      for (pid_t kid = 0; kids >> kid;) {
        if (isProgram(kid, comm)) {
          found = kid;
          break;
        }
      }
    }
    ::closedir(d);
  }
  return found;
}

// A file name for `program`'s application entry: its base name and a number.
std::string entryName(const std::string& program, std::size_t n) {
  std::string base = program.substr(program.find_last_of('/') + 1);
  for (char& c : base) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  }
  return "korvane-granted-" + std::to_string(n) + "-" + base + ".desktop";
}

}  // namespace

KwinSession::KwinSession(KwinSessionOptions opts) : opts_(std::move(opts)) {
  dir_ = std::make_unique<TempDir>();
  if (!startCompositor()) return;
  if (opts_.recorder && !openWindow(kRecorder, kRecorder)) return;
  ready_ = true;
}

KwinSession::~KwinSession() { stopAll(); }

bool KwinSession::startCompositor() {
  if (::access(kInstalledKwin, X_OK) != 0) {
    error_ = "kwin_wayland is not installed (the kwin-wayland package)";
    return false;
  }
  runtime_ = dir_->file("runtime");
  configHome_ = dir_->file("config");
  dataHome_ = dir_->file("data");
  for (const std::string& d : {runtime_, configHome_, dataHome_, dataHome_ + "/applications",
                               dir_->file("home"), dir_->file("cache")}) {
    if (::mkdir(d.c_str(), 0700) != 0) {
      error_ = "mkdir " + d + ": " + std::strerror(errno);
      return false;
    }
  }
  // The copy loses the installed binary's file capability, which exec cannot grant here.
  const std::string kwin = dir_->file("kwin_wayland");
  {
    std::ifstream in(kInstalledKwin, std::ios::binary);
    std::ofstream out(kwin, std::ios::binary);
    out << in.rdbuf();
    if (!in || !out.flush()) {
      error_ = "cannot copy " + std::string(kInstalledKwin);
      return false;
    }
  }
  if (::chmod(kwin.c_str(), 0700) != 0) {
    error_ = "chmod " + kwin + ": " + std::strerror(errno);
    return false;
  }
  dir_->write("config/kxkbrc", "[Layout]\nLayoutList=" + opts_.keyboardLayout + "\nUse=true\n");
  for (const auto& program : opts_.grantedPrograms) {
    if (!grant(program)) return false;
  }

  const std::string busFile = dir_->file("bus-address");
  const std::string pidFile = dir_->file("kwin.pid");
  const std::string displayFile = dir_->file("display");
  // Written once KWin runs the programs it was given: the socket and Xwayland are up.
  dir_->write("ready.sh", "printf '%s\\n' \"$DISPLAY\" > " + shellQuote(displayFile + ".new") +
                              " && mv " + shellQuote(displayFile + ".new") + " " +
                              shellQuote(displayFile) + "\n");
  // The shell writes the session bus address, then becomes KWin: its id is KWin's.
  const std::string script = "echo \"$DBUS_SESSION_BUS_ADDRESS\" > " + shellQuote(busFile) +
                             "; echo $$ > " + shellQuote(pidFile) + "; exec " + shellQuote(kwin) +
                             " --virtual --width 1280 --height 720 --no-lockscreen --socket " +
                             kSocket + " --xwayland " +
                             shellQuote("/bin/sh " + dir_->file("ready.sh"));
  const std::string home = dir_->path();
  sessionPid_ = spawnChild({"dbus-run-session", "--", "sh", "-c", script},
                           {{"XDG_RUNTIME_DIR", runtime_},
                            {"HOME", dir_->file("home")},
                            {"XDG_CONFIG_HOME", configHome_},
                            {"XDG_DATA_HOME", dataHome_},
                            {"XDG_CACHE_HOME", dir_->file("cache")},
                            {"LANG", "C.UTF-8"},
                            {"WAYLAND_DISPLAY", std::nullopt},
                            {"DISPLAY", std::nullopt},
                            {"XAUTHORITY", std::nullopt},
                            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                            {"KDE_FULL_SESSION", std::nullopt},
                            {"QT_QPA_PLATFORM", std::nullopt},
                            // The session reads its scripts' print() lines from KWin's log.
                            {"QT_LOGGING_RULES", std::nullopt}},
                           dir_->file("kwin.log"));
  if (sessionPid_ < 0) {
    error_ = "dbus-run-session could not be started (is the dbus-daemon package installed?)";
    return false;
  }
  std::string display;
  const bool up = waitUntil([&] {
    if (waitFor(sessionPid_, milliseconds(0))) {
      sessionPid_ = -1;
      return true;
    }
    if (kwinPid_ <= 0 && exists(pidFile)) kwinPid_ = std::atoi(trim(slurp(pidFile)).c_str());
    display = trim(slurp(displayFile));
    return !display.empty();
  });
  if (sessionPid_ < 0) {
    kwinPid_ = -1;
    error_ = "kwin_wayland ended while starting: " + compositorLog();
    return false;
  }
  if (!up) {
    stopAll();
    error_ = "kwin_wayland did not start its session in time: " + compositorLog();
    return false;
  }
  busAddress_ = trim(slurp(busFile));
  xwaylandPid_ = findChild(kwinPid_, "Xwayland");
  display_ = display;
  return true;
}

std::string KwinSession::compositorLog() const { return slurp(dir_->file("kwin.log")); }

std::map<std::string, std::string> KwinSession::env() const {
  return {{"WAYLAND_DISPLAY", kSocket}, {"XDG_RUNTIME_DIR", runtime_}, {"DISPLAY", display_}};
}

std::vector<std::unique_ptr<ScopedEnv>> KwinSession::scopedEnv() const {
  std::vector<std::unique_ptr<ScopedEnv>> out;
  for (const auto& [k, v] : env()) out.push_back(std::make_unique<ScopedEnv>(k, v));
  return out;
}

bool KwinSession::grant(const std::string& program) {
  if (program.empty() || program[0] != '/') {
    error_ = "a granted program needs an absolute path: " + program;
    return false;
  }
  if (grants_.count(program) != 0) return true;
  const std::string name = entryName(program, ++grantSerial_);
  // Written whole under another name first: KWin may read the folder at any moment.
  const std::string tmp = dataHome_ + "/." + name + ".new";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Korvane test client\n"
           "NoDisplay=true\n"
           "Exec="
        << program
        << "\n"
           "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input,org_kde_plasma_window_management,"
           "org_kde_kwin_keystate\n";
    if (!out.flush()) {
      error_ = "cannot write " + tmp;
      return false;
    }
  }
  const std::string path = dataHome_ + "/applications/" + name;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    error_ = "rename " + path + ": " + std::strerror(errno);
    return false;
  }
  grants_[program] = path;
  return true;
}

bool KwinSession::revoke(const std::string& program) {
  const auto it = grants_.find(program);
  if (it == grants_.end()) return true;
  if (::unlink(it->second.c_str()) != 0) {
    error_ = "unlink " + it->second + ": " + std::strerror(errno);
    return false;
  }
  grants_.erase(it);
  return true;
}

bool KwinSession::waitUntil(const std::function<bool()>& cond) const {
  const auto end = Clock::now() + opts_.startTimeout;
  while (!cond()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

KwinToolResult KwinSession::run(const std::vector<std::string>& argv, milliseconds timeout) const {
  static std::atomic<int> serial{0};
  const std::string outPath = dir_->file("tool-out-" + std::to_string(++serial));
  KwinToolResult r;
  pid_t pid = spawnChild(argv,
                         {{"DBUS_SESSION_BUS_ADDRESS", busAddress_},
                          {"XDG_RUNTIME_DIR", runtime_},
                          {"WAYLAND_DISPLAY", std::string(kSocket)},
                          {"DISPLAY", display_}},
                         outPath);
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

std::optional<std::vector<std::string>> KwinSession::script(const std::string& body) const {
  static std::atomic<int> serial{0};
  const std::string name = "korvane-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
  const std::string tag = "[" + name + "] ";
  const std::string file = name + ".js";
  // Plasma 6 renamed the window list and the active window; both names are tried.
  dir_->write(file, "function say(text) { print(" + jsQuote(tag) +
                        " + text); }\n"
                        "function windows() { return workspace.windowList ? "
                        "workspace.windowList() : workspace.clientList(); }\n"
                        "function active() { return workspace.activeWindow !== undefined ? "
                        "workspace.activeWindow : workspace.activeClient; }\n"
                        "function activate(w) { if (workspace.activeWindow !== undefined) "
                        "workspace.activeWindow = w; else workspace.activeClient = w; }\n" +
                        body + "\nsay(\"end\");\n");
  const auto load =
      run({"dbus-send", "--session", "--print-reply", "--dest=org.kde.KWin", "/Scripting",
           "org.kde.kwin.Scripting.loadScript", "string:" + dir_->file(file), "string:" + name});
  if (load.status != 0) return std::nullopt;
  const auto start = run({"dbus-send", "--session", "--print-reply", "--dest=org.kde.KWin",
                          "/Scripting", "org.kde.kwin.Scripting.start"});
  std::vector<std::string> lines;
  bool ended = false;
  if (start.status == 0) {
    const auto end = Clock::now() + opts_.startTimeout;
    while (!ended && Clock::now() < end) {
      lines.clear();
      std::istringstream log(compositorLog());
      for (std::string line; std::getline(log, line);) {
        const auto at = line.find(tag);
        if (at == std::string::npos) continue;
        const std::string said = line.substr(at + tag.size());
        if (said == "end") {
          ended = true;
          break;
        }
        lines.push_back(said);
      }
      if (!ended) std::this_thread::sleep_for(milliseconds(20));
    }
  }
  run({"dbus-send", "--session", "--print-reply", "--dest=org.kde.KWin", "/Scripting",
       "org.kde.kwin.Scripting.unloadScript", "string:" + name});
  ::unlink(dir_->file(file).c_str());
  if (!ended) return std::nullopt;
  return lines;
}

std::optional<KwinWindowInfo> KwinSession::activeWindow() const {
  const auto said = script(
      "var w = active();\n"
      "if (w) say(\"active\\t\" + w.resourceClass + \"\\t\" + w.pid + \"\\t\" + w.caption);\n");
  if (!said || said->empty()) return std::nullopt;
  std::istringstream in(said->front());
  std::string word, pid;
  KwinWindowInfo info;
  if (!std::getline(in, word, '\t') || word != "active" ||
      !std::getline(in, info.resourceClass, '\t') || !std::getline(in, pid, '\t')) {
    return std::nullopt;
  }
  std::getline(in, info.caption);
  info.pid = std::atoi(pid.c_str());
  return info;
}

bool KwinSession::focus(const std::string& name) const {
  const std::string activate = std::string(
      "var all = windows();\n"
      "for (var i = 0; i < all.length; ++i) {\n"
      "  if (all[i].resourceClass == " +
      jsQuote(name) +
      ") { activate(all[i]); say(\"activated\"); break; }\n"
      "}\n");
  // A window KWin does not list yet is looked for again; one it activated must then be
  // reported active.
  return waitUntil([&] {
    const auto said = script(activate);
    if (!said || said->empty()) return false;
    const auto active = activeWindow();
    return active && active->resourceClass == name;
  });
}

bool KwinSession::openWindow(const std::string& name, const std::string& title) {
  if (!compositorStarted() || windows_.count(name) != 0) return false;
  Window w;
  w.record = dir_->file("typed-" + name);
  const std::string pidPath = dir_->file("pid-" + name);
  // Raw mode without echo hands every byte to dd as it comes; dd creates the record file
  // only after stty has run, so its existence says the terminal is ready. xterm names the
  // window from -title only in WM_NAME as COMPOUND_TEXT, which KWin shows as an empty title
  // when a letter lies outside Latin-1; a title set by escape sequence also goes into
  // _NET_WM_NAME as UTF-8.
  const std::string script = "echo $$ > " + shellQuote(pidPath) + "; printf '\\033]2;%s\\007' " +
                             shellQuote(title) +
                             "; stty raw -echo; exec dd of=" + shellQuote(w.record) + " bs=1";
  const std::string log = dir_->file("xterm-" + name + ".log");
  // A UTF-8 locale makes the terminal send non-ASCII letters as UTF-8, whatever locale the
  // test runs in.
  w.xtermPid = spawnChild(
      {"xterm", "-class", name, "-title", title, "-e", "sh", "-c", script},
      {{"DISPLAY", display_}, {"LC_ALL", "C.UTF-8"}, {"WAYLAND_DISPLAY", std::nullopt}}, log);
  if (w.xtermPid < 0) {
    error_ = "xterm could not be started (is the xterm package installed?)";
    return false;
  }
  windows_[name] = w;
  pid_t& xterm = windows_[name].xtermPid;
  const bool settled =
      waitUntil([&] { return exists(w.record) || waitFor(xterm, milliseconds(0)); });
  if (!exists(w.record)) {
    if (settled) xterm = -1;  // it ended
    error_ = "xterm's recorder did not start: " + slurp(log);
    return false;
  }
  windows_[name].ddPid = std::atoi(trim(slurp(pidPath)).c_str());
  if (!focus(name)) {
    error_ = "KWin did not activate window " + name + ": " + slurp(log);
    return false;
  }
  if (!waitUntil([&] {
        const auto active = activeWindow();
        return active && active->caption == title;
      })) {
    error_ = "KWin does not show window " + name + " with its title";
    return false;
  }
  return true;
}

bool KwinSession::closeWindow(const std::string& name) {
  const auto it = windows_.find(name);
  if (it == windows_.end()) return false;
  stopChild(it->second.xtermPid);
  signalProgram(it->second.ddPid, "dd", SIGKILL);
  it->second.ddPid = -1;
  const std::string count =
      "var n = 0, all = windows();\n"
      "for (var i = 0; i < all.length; ++i) if (all[i].resourceClass == " +
      jsQuote(name) + ") ++n;\nsay(n);\n";
  return waitUntil([&] {
    const auto said = script(count);
    return said && !said->empty() && said->front() == "0";
  });
}

pid_t KwinSession::windowPid(const std::string& name) const {
  const auto it = windows_.find(name);
  return it == windows_.end() ? -1 : it->second.xtermPid;
}

std::string KwinSession::received(const std::string& name) const {
  const auto it = windows_.find(name);
  return it == windows_.end() ? std::string() : slurp(it->second.record);
}

std::string KwinSession::takeTyped(std::size_t bytes, const std::string& name,
                                   milliseconds timeout) {
  const auto it = windows_.find(name);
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

void KwinSession::stopAll() {
  for (auto& [name, w] : windows_) {
    stopChild(w.xtermPid);
    // The recorder (dd) is xterm's grandchild; it normally ends with the terminal's
    // hang-up, and is stopped by its id in case it did not.
    signalProgram(w.ddPid, "dd", SIGKILL);
    w.ddPid = -1;
  }
  // KWin is dbus-run-session's child, not ours: it is ended by its own id, after which
  // dbus-run-session ends too (taking its bus with it) and is reaped here. KWin ends its
  // Xwayland as it goes; a kill by its id covers a KWin that could not.
  signalProgram(kwinPid_, "kwin_wayland", SIGTERM);
  if (sessionPid_ > 0 && waitFor(sessionPid_, milliseconds(5000))) sessionPid_ = -1;
  if (sessionPid_ > 0) {
    signalProgram(kwinPid_, "kwin_wayland", SIGKILL);
    if (waitFor(sessionPid_, milliseconds(3000))) sessionPid_ = -1;
  }
  kwinPid_ = -1;
  stopChild(sessionPid_);
  signalProgram(xwaylandPid_, "Xwayland", SIGKILL);
  xwaylandPid_ = -1;
}

}  // namespace korvane::testing
