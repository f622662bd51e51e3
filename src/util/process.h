// Child programs: started by name, found in the absolute folders of the search path and run
// by that absolute path with posix_spawn (never a shell), with the daemon's whole
// environment, and always reaped. A secret is handed to a child only on its standard input,
// never among its arguments.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace korvane {

enum class ChildOutput {
  kCapture,   // collected into the result
  kDiscard,   // connected to /dev/null
  kToStdout,  // standard error only: collected together with standard output
};

struct RunOptions {
  bool feedInput = false;      // when false, standard input is /dev/null
  std::string_view input;      // written to standard input, which is then closed
  ChildOutput stdoutMode = ChildOutput::kCapture;
  ChildOutput stderrMode = ChildOutput::kCapture;
  // How long the child may run; zero: no limit. Past it the child is killed (SIGKILL) and
  // reaped, and the status says so: "killed after the %d ms deadline".
  std::chrono::milliseconds timeout{0};
};

struct RunResult {
  // Empty on exit status 0. Otherwise the start failure (`exec: "name": executable file
  // not found in PATH`, or "fork/exec name: reason") or "exit status N" / "signal: NAME".
  Status status;
  std::string out;  // standard output (with standard error when kToStdout)
  std::string err;  // standard error when captured on its own
};

// Runs argv[0] with the other arguments and waits for it to exit, or until opts.timeout.
RunResult runProcess(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Starts argv[0] with standard input, output and error on /dev/null and does not wait
// for it; a background thread reaps it when it exits, so no zombie stays. Only a failure
// to start is reported.
Status startDetached(const std::vector<std::string>& argv);

// A child left running: its process id and a descriptor that becomes readable when it ends.
struct RunningChild {
  pid_t pid = -1;
  int pidfd = -1;
};

// Starts argv[0] (as runProcess finds it) with `input` on its standard input, which is then
// closed (within `timeout`), standard output and standard error on /dev/null, and returns
// without waiting for it to end. The caller ends it with endChild. Errors: the start failure,
// "pidfd_open: ...", "writing the input: ...".
Result<RunningChild> startWithInput(const std::vector<std::string>& argv, std::string_view input,
                                    std::chrono::milliseconds timeout);
// Reaps the child if it has ended, else (kill true) sends it SIGTERM, then SIGKILL after
// `grace`, and reaps it; closes the pidfd. The exit status when it had ended by itself.
std::optional<Status> endChild(RunningChild& child, bool kill, std::chrono::milliseconds grace);

// The search path used when PATH is not set at all.
inline constexpr std::string_view kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

// Finds an executable by name in the folders of PATH that are absolute paths, in their order,
// as the process starters do; empty and relative elements (the working folder and folders
// below it) are passed over. A name holding a slash must be an absolute path. Errors:
//   `exec: "NAME": executable file not found in PATH`
//   `exec: "NAME": not an absolute path`, `exec: "NAME": not an executable file`
Result<std::string> lookPath(const std::string& name);

// The value of the process's environment variable `name` as it is now; empty when unset.
std::string_view envOrEmpty(const char* name);

}  // namespace korvane
