// A private X display for tests: Xvfb on a display number of its own choosing (so tests
// running in parallel never collide) and, optionally, a focused xterm that records every
// byte it receives into a file, so text typed into "the focused window" can be read back
// exactly. Everything started here is stopped by its process id when the session ends.
//
//   Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset
//   xterm -title TITLE -e sh -c 'echo $$ >PIDFILE; stty raw -echo; exec dd of=FILE bs=1'
//   xdotool search --sync --onlyvisible --class xterm; xdotool windowfocus --sync WID
//
// In raw mode the terminal hands on every byte as the keys produce it: Return arrives as
// "\r", a typed line feed as "\n", Tab as "\t", non-ASCII letters as UTF-8. Only the
// session's own programs get its DISPLAY; code under test reads the test process's
// environment, so tests set DISPLAY there (ScopedEnv) for as long as they need it.
//
//   X11Session x11;
//   if (!x11.serverStarted()) GTEST_SKIP() << x11.error();
//   ASSERT_TRUE(x11.ready()) << x11.error();
//   ScopedEnv display("DISPLAY", x11.display());
//   ... type something ...
//   EXPECT_EQ(x11.takeTyped(), "expected");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::testing {

class TempDir;

// Sets an environment variable (or removes it, with nullopt) for the current scope and
// puts the previous state back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct X11SessionOptions {
  // Start the recording xterm and give it the keyboard focus.
  bool recorder = true;
  // The recording window's title.
  std::string title = "korvane-recorder";
  // A keyboard layout for setxkbmap ("fr", "de", ...); empty keeps the server's default
  // (us), in which letters such as é and € have no key of their own.
  std::string keyboardLayout;
  // Upper bound for each start-up step (the display, the window, the focus).
  std::chrono::milliseconds startTimeout = std::chrono::seconds(20);
};

// The result of a program run on the session's display.
struct X11ToolResult {
  int status = -1;     // exit status, -signal, or -1 when it could not start or timed out
  std::string output;  // standard output and standard error together
};

class X11Session {
 public:
  explicit X11Session(X11SessionOptions opts = {});
  ~X11Session();
  X11Session(const X11Session&) = delete;
  X11Session& operator=(const X11Session&) = delete;

  // Whether Xvfb runs. When it cannot be started at all, tests that need X skip.
  bool serverStarted() const { return !display_.empty(); }
  // Whether everything asked for runs: the server and, if wanted, the focused recorder.
  bool ready() const { return ready_; }
  // Why the session is not ready (with the programs' own messages), else empty.
  const std::string& error() const { return error_; }

  // The DISPLAY value, ":N".
  const std::string& display() const { return display_; }
  // The recording xterm's X window id (decimal) and process id.
  const std::string& windowId() const { return windowId_; }
  pid_t recorderPid() const { return xtermPid_; }

  // Every byte the recorder has received so far.
  std::string received() const;
  // Waits until at least `n` bytes have arrived or the time is up; returns what arrived.
  std::string waitForBytes(std::size_t n,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Everything typed into the recorder since the previous call. A marker is typed after
  // it and waited for: X delivers key events in order, so once the marker is there,
  // everything typed before it has arrived too. This also shows that nothing was typed,
  // without waiting for a time. nullopt when the marker does not arrive in time.
  std::optional<std::string> takeTyped(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Runs a program with DISPLAY set to this session (and the rest of the test's
  // environment), feeding `input` on standard input; killed after `timeout`.
  X11ToolResult run(const std::vector<std::string>& argv, const std::string& input = "",
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Gives the keyboard focus back to the recorder (after a test focused another window).
  bool focusRecorder() const;

  // Opens another (non-recording) terminal window titled `title` and returns its X window
  // id, or empty on failure (error() says why). `program` is what is started: a symlink
  // to xterm named, say, "firefox" gives a window whose process is called firefox. The
  // window is stopped with the session.
  std::string openWindow(const std::string& title, const std::string& program = "xterm");
  // Gives the keyboard focus to a window and waits until it has it.
  bool focusWindow(const std::string& windowId) const;

 private:
  bool startServer();
  bool startRecorder();
  void stopAll();

  X11SessionOptions opts_;
  std::unique_ptr<TempDir> dir_;
  std::string display_;
  std::string windowId_;
  std::string error_;
  std::string recordPath_;
  pid_t xvfbPid_ = -1;
  pid_t xtermPid_ = -1;
  pid_t ddPid_ = -1;
  std::vector<pid_t> windowPids_;  // windows opened with openWindow
  std::size_t taken_ = 0;          // bytes of the record already handed out by takeTyped
  bool ready_ = false;
};

}  // namespace korvane::testing
