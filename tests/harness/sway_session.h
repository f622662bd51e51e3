// A private headless sway for tests, with recording terminal windows: every byte a window
// receives is appended to a file, so text typed into it can be read back exactly.
//
// sway refuses to run as root, so when the tests run as root the compositor and its
// windows run as nobody (65534) in a folder of their own; otherwise as the test's user:
//
//   setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin HOME=H
//       LANG=C.UTF-8 XDG_RUNTIME_DIR=RT WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1
//       WLR_RENDERER=pixman sway -c CONFIG
//   foot --app-id=APP --title=TITLE sh -c 'echo $$ >PIDFILE; stty raw -echo; exec dd of=FILE bs=1'
//
// The seat has no physical keyboard (WLR_LIBINPUT_NO_DEVICES): only the keyboards clients
// create appear on it. In raw mode the terminal hands on every byte as the keys produce
// it: Return arrives as "\r", a line feed as "\n", Tab as "\t", other characters as UTF-8.
// Code under test reads the test process's environment: env() names the variables to set
// there (ScopedEnv) for it to find this compositor. Everything started here is stopped by
// its process id when the session ends.
//
//   SwaySession sway;
//   if (!sway.compositorStarted()) GTEST_SKIP() << sway.error();
//   ASSERT_TRUE(sway.ready()) << sway.error();
//   auto env = sway.scopedEnv();
//   ... type "abc" ...
//   EXPECT_EQ(sway.takeTyped(3), "abc");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness/x11_session.h"

namespace korvane::testing {

class TempDir;

struct SwaySessionOptions {
  // The keyboard layout sway compiles for keyboards ("input * xkb_layout").
  std::string keyboardLayout = "us";
  // Open the recording window (app id "recorder") and give it the focus.
  bool recorder = true;
  // Upper bound for each start-up step (the compositor, a window, the focus).
  std::chrono::milliseconds startTimeout = std::chrono::seconds(20);
};

// The result of a program run against the session.
struct SwayToolResult {
  int status = -1;     // exit status, -signal, or -1 when it could not start or timed out
  std::string output;  // standard output and standard error together
};

class SwaySession {
 public:
  static constexpr char kRecorder[] = "recorder";

  explicit SwaySession(SwaySessionOptions opts = {});
  ~SwaySession();
  SwaySession(const SwaySession&) = delete;
  SwaySession& operator=(const SwaySession&) = delete;

  // Whether sway runs. When it cannot be started at all (not installed), tests skip.
  bool compositorStarted() const { return !ipcSocket_.empty(); }
  // Whether everything asked for runs: the compositor and, if wanted, the focused recorder.
  bool ready() const { return ready_; }
  // Why the session is not ready (with the programs' own messages), else empty.
  const std::string& error() const { return error_; }

  // WAYLAND_DISPLAY, XDG_RUNTIME_DIR and SWAYSOCK for this compositor.
  std::map<std::string, std::string> env() const;
  // Sets env() in the test process for the scope of the returned object.
  std::vector<std::unique_ptr<ScopedEnv>> scopedEnv() const;

  // Opens a recording window with that app id and title, waits until sway shows it and
  // gives it the focus. False on failure (error() says why). Stopped with the session.
  bool openWindow(const std::string& appId, const std::string& title);
  // Gives the keyboard focus to the window with that app id and waits until sway reports
  // it focused.
  bool focus(const std::string& appId) const;
  // The process id of the terminal showing the window (what sway reports as its pid).
  pid_t windowPid(const std::string& appId = kRecorder) const;

  // Every byte the window has received so far.
  std::string received(const std::string& appId = kRecorder) const;
  // What the window received since the previous call: waits until at least `bytes` new
  // bytes have arrived (or the timeout), then until none more arrive for a short while, so
  // that stray extra characters show. Returns whatever arrived.
  std::string takeTyped(std::size_t bytes, const std::string& appId = kRecorder,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Runs swaymsg against this compositor with `args`; killed after `timeout`.
  SwayToolResult swaymsg(const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Window {
    pid_t footPid = -1;
    pid_t ddPid = -1;
    std::string record;
    std::size_t taken = 0;
  };
  bool startCompositor();
  // The argv that runs `argv` as the compositor's user with its environment.
  std::vector<std::string> asCompositorUser(const std::vector<std::string>& argv,
                                            bool wayland) const;
  bool waitUntil(const std::function<bool()>& cond) const;
  void stopAll();

  SwaySessionOptions opts_;
  std::unique_ptr<TempDir> dir_;
  std::string home_, runtime_, ipcSocket_, error_;
  pid_t swayPid_ = -1;
  std::map<std::string, Window> windows_;
  bool ready_ = false;
};

}  // namespace korvane::testing
