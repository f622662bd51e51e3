// The real korvane binary, started in a test's folder with its own configuration and
// environment, its standard error (the log) captured to a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvane::testing {

struct DaemonOptions {
  std::string workDir;                     // the daemon's working directory
  std::vector<std::string> args;           // command-line arguments after the program
  std::map<std::string, std::string> env;  // set (or, with an empty value, unset)
  std::vector<std::string> unsetEnv;       // removed from the environment
  // A program that runs the daemon, and its arguments, put before the daemon's own path
  // (e.g. {"prlimit", "--nofile=1024", "--"}); it must exec the daemon, so that pid() is the
  // daemon's.
  std::vector<std::string> launcher;
};

class Daemon {
 public:
  explicit Daemon(DaemonOptions opts);
  ~Daemon();  // kills the process if it still runs
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return pid_; }
  // Standard error so far, and standard output (both captured to files).
  std::string log() const;
  std::string out() const;
  // Waits until the log contains `text`; false on time-out or when the process ended
  // without writing it.
  bool waitForLog(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits for the process to exit and returns its exit status (or -signal), or nullopt
  // on time-out.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void kill();

 private:
  DaemonOptions opts_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string errPath_, outPath_;
};

// Runs a program to completion with the given environment changes; returns its exit
// status and captured output (stdout and stderr together). For tools in tests.
struct ToolResult {
  int status = -1;
  std::string output;
};
ToolResult runTool(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env = {},
                   const std::string& input = "", const std::string& workDir = "");

// A program that runs in the background while the test goes on (a command word that waits,
// such as `korvane pair`), its standard output and error captured together. Unlike Daemon
// its output is not kept for the suite's scan of logs: it may print a secret by design (the
// pairing link). Killed when destroyed if it still runs.
class BackgroundTool {
 public:
  BackgroundTool(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env, const std::string& workDir);
  ~BackgroundTool();
  BackgroundTool(const BackgroundTool&) = delete;
  BackgroundTool& operator=(const BackgroundTool&) = delete;

  pid_t pid() const { return pid_; }
  std::string output() const;
  bool waitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  std::optional<int> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void signal(int sig);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outPath_;
};

// Counts occurrences of `needle` in `haystack`.
int countOf(const std::string& haystack, const std::string& needle);

}  // namespace korvane::testing
