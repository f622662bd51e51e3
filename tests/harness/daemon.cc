#include "harness/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness/secret_registry.h"

extern char** environ;

namespace korvane::testing {

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The current environment with changes: a key with an empty value is removed.
std::vector<std::string> buildEnv(const std::map<std::string, std::string>& set,
                                  const std::vector<std::string>& unset) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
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
  for (const auto& k : unset) env.erase(k);
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> cstrs(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

pid_t spawnWith(std::vector<std::string> argv, std::vector<std::string> env,
                const std::string& workDir, const std::string& outPath, const std::string& errPath,
                int stdinFd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, workDir.c_str());
  if (stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, stdinFd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (errPath == outPath) {
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  auto a = cstrs(argv);
  auto e = cstrs(env);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, a[0], &fa, &attr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

int decodeStatus(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return -WTERMSIG(wstatus);
  return -1000;
}

}  // namespace

Daemon::Daemon(DaemonOptions opts) : opts_(std::move(opts)) {
  errPath_ = opts_.workDir + "/daemon.stderr";
  outPath_ = opts_.workDir + "/daemon.stdout";
  std::vector<std::string> argv = opts_.launcher;
  argv.push_back(KORVANE_BIN);
  argv.insert(argv.end(), opts_.args.begin(), opts_.args.end());
  // The control socket goes where XDG_RUNTIME_DIR says: daemons of tests running side by side
  // would share one. Without a runtime folder of the test's own it is korvane.sock in the
  // test's folder.
  std::vector<std::string> unset = opts_.unsetEnv;
  if (!opts_.env.contains("XDG_RUNTIME_DIR")) unset.push_back("XDG_RUNTIME_DIR");
  pid_ = spawnWith(argv, buildEnv(opts_.env, unset), opts_.workDir, outPath_, errPath_, -1);
}

Daemon::~Daemon() {
  kill();
  // For the suite-wide scan for secrets in logs: standard error and output, and any log
  // file the configuration put in the working folder or one folder below it.
  std::string all = log() + out();
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(opts_.workDir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it.depth() > 1) it.disable_recursion_pending();
    const std::string name = it->path().filename().string();
    if (it->is_regular_file(ec) && name.find(".log") != std::string::npos) {
      all += slurp(it->path().string());
    }
  }
  keepDaemonLog(opts_.workDir, all);
}

void Daemon::kill() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
    status_ = decodeStatus(ws);
  }
}

std::string Daemon::log() const { return slurp(errPath_); }
std::string Daemon::out() const { return slurp(outPath_); }

bool Daemon::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (log().find(text) != std::string::npos) return true;
    int ws = 0;
    if (!status_ && pid_ > 0 && ::waitpid(pid_, &ws, WNOHANG) == pid_) {
      const_cast<Daemon*>(this)->status_ = decodeStatus(ws);
    }
    if (status_) return log().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::optional<int> Daemon::waitExit(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int ws = 0;
    if (pid_ > 0 && ::waitpid(pid_, &ws, WNOHANG) == pid_) {
      status_ = decodeStatus(ws);
      break;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

ToolResult runTool(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env, const std::string& input,
                   const std::string& workDir) {
  char tmpl[] = "/tmp/korvane-tool-XXXXXX";
  const int outFd = ::mkstemp(tmpl);
  ::close(outFd);
  int inPipe[2] = {-1, -1};
  if (::pipe2(inPipe, O_CLOEXEC) != 0) return {};  // the child must not keep the write end
  const pid_t pid = spawnWith(argv, buildEnv(env, {}), workDir, tmpl, tmpl, inPipe[0]);
  ::close(inPipe[0]);
  if (!input.empty()) {
    (void)!::write(inPipe[1], input.data(), input.size());
  }
  ::close(inPipe[1]);
  ToolResult r;
  if (pid > 0) {
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    r.status = decodeStatus(ws);
  } else {
    r.status = 127;
  }
  r.output = slurp(tmpl);
  ::unlink(tmpl);
  return r;
}

BackgroundTool::BackgroundTool(const std::vector<std::string>& argv,
                               const std::map<std::string, std::string>& env,
                               const std::string& workDir) {
  char tmpl[] = "/tmp/korvane-bg-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  if (fd >= 0) ::close(fd);
  outPath_ = tmpl;
  pid_ = spawnWith(argv, buildEnv(env, {}), workDir, outPath_, outPath_, -1);
}

BackgroundTool::~BackgroundTool() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
  }
  ::unlink(outPath_.c_str());
}

std::string BackgroundTool::output() const { return slurp(outPath_); }

bool BackgroundTool::waitForOutput(const std::string& text,
                                   std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::optional<int> BackgroundTool::waitExit(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!status_ && pid_ > 0) {
    int ws = 0;
    if (::waitpid(pid_, &ws, WNOHANG) == pid_) {
      status_ = decodeStatus(ws);
      break;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

void BackgroundTool::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

int countOf(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (auto pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

}  // namespace korvane::testing
