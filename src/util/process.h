// Child programs: started by name through the search path with posix_spawnp (never a
// shell), with the daemon's whole environment, and always reaped. A secret is handed to a
// child only on its standard input, never among its arguments.
#pragma once

#include <chrono>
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

// Finds an executable by name on the search path, as the process starters do.
Result<std::string> lookPath(const std::string& name);

// The value of the process's environment variable `name` as it is now; empty when unset.
std::string_view envOrEmpty(const char* name);

}  // namespace korvane
