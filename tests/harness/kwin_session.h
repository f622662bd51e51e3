// A private headless KWin for tests, with recording terminal windows under its Xwayland:
// every byte a window receives is appended to a file, so text typed into it can be read
// back exactly.
//
// The installed kwin_wayland carries a file capability (cap_sys_resource) that a container
// cannot grant, so exec fails even for root; a copy of the binary has none and runs. It
// runs on a D-Bus session bus of its own, in a runtime folder (0700), home and XDG folders
// of its own:
//
//   dbus-run-session -- COPY/kwin_wayland --virtual --width 1280 --height 720
//       --no-lockscreen --socket wayland-0 --xwayland "/bin/sh READY_SCRIPT"
//   xterm -class NAME -title TITLE -e sh -c 'echo $$ >PIDFILE; stty raw -echo;
//       exec dd of=FILE bs=1'
//
// KWin starts the program given after its options once its Wayland socket and Xwayland
// are up, with DISPLAY set to the Xwayland display: that program writes DISPLAY to a file,
// which tells the session both that clients can connect and where X clients go.
//
// KWin shows its window list and the focus to trusted clients only: a client whose
// executable (/proc/PID/exe) is the Exec= of an application entry in
// $XDG_DATA_HOME/applications that lists those interfaces in X-KDE-Wayland-Interfaces.
// grant() writes such an entry (KWin reads a new one without a restart).
//
// The session itself asks KWin through its scripting interface on D-Bus (a script that
// print()s into KWin's log) which window is active, and activates one the same way.
// KWin reports an X11 window with its WM_CLASS class (lower case) as resource class, its
// title, and the pid of the X client; an xterm started with -class NAME is "NAME".
//
//   KwinSession kwin({.grantedPrograms = {selfExe}});
//   if (!kwin.compositorStarted()) GTEST_SKIP() << kwin.error();
//   ASSERT_TRUE(kwin.ready()) << kwin.error();
//   auto env = kwin.scopedEnv();
//   ... type "abc" ...
//   EXPECT_EQ(kwin.takeTyped(3), "abc");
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

struct KwinSessionOptions {
  // The keyboard layout KWin compiles for every keyboard (kxkbrc's LayoutList).
  std::string keyboardLayout = "us";
  // Open the recording window (class and title "recorder") and give it the focus.
  bool recorder = true;
  // Absolute paths of executables that may bind KWin's restricted interfaces (window
  // management, fake input): one application entry each is written before KWin starts.
  std::vector<std::string> grantedPrograms;
  // Upper bound for each start-up step (the compositor, a window, the focus).
  std::chrono::milliseconds startTimeout = std::chrono::seconds(30);
};

// The active window as KWin itself sees it.
struct KwinWindowInfo {
  std::string resourceClass;  // an X11 window's WM_CLASS class, lower case
  std::string caption;        // the title
  pid_t pid = -1;
};

// The result of a program run in the session.
struct KwinToolResult {
  int status = -1;     // exit status, -signal, or -1 when it could not start or timed out
  std::string output;  // standard output and standard error together
};

class KwinSession {
 public:
  static constexpr char kRecorder[] = "recorder";

  explicit KwinSession(KwinSessionOptions opts = {});
  ~KwinSession();
  KwinSession(const KwinSession&) = delete;
  KwinSession& operator=(const KwinSession&) = delete;

  // Whether KWin runs with Xwayland. When kwin_wayland is not installed, tests skip.
  bool compositorStarted() const { return !display_.empty(); }
  // Whether everything asked for runs: the compositor and, if wanted, the focused recorder.
  bool ready() const { return ready_; }
  // Why the session is not ready (with the programs' own messages), else empty.
  const std::string& error() const { return error_; }

  // WAYLAND_DISPLAY, XDG_RUNTIME_DIR and DISPLAY (the Xwayland display) for this session.
  std::map<std::string, std::string> env() const;
  // Sets env() in the test process for the scope of the returned object.
  std::vector<std::unique_ptr<ScopedEnv>> scopedEnv() const;
  // The session bus address KWin is on.
  const std::string& busAddress() const { return busAddress_; }
  pid_t compositorPid() const { return kwinPid_; }
  // KWin's own messages so far.
  std::string compositorLog() const;

  // Lets `program` (an absolute executable path) bind the restricted interfaces, or takes
  // that back, for its connections made once KWin has noticed the change: KWin keeps its
  // list of applications for a moment (a removal showed only after a second or two).
  // False when the entry cannot be written or removed.
  bool grant(const std::string& program);
  bool revoke(const std::string& program);

  // Opens a recording xterm with that class (lower case letters, digits, '-') and title,
  // waits until KWin shows it and gives it the focus. False on failure (error() says why).
  // Stopped with the session.
  bool openWindow(const std::string& name, const std::string& title);
  // Ends the window's xterm and waits until KWin no longer lists a window of that class.
  bool closeWindow(const std::string& name);
  // Activates the window of that class and waits until KWin reports it active.
  bool focus(const std::string& name) const;
  // The window KWin has active, or nullopt when none is (or KWin did not answer).
  std::optional<KwinWindowInfo> activeWindow() const;
  // The process id of the xterm showing the window (what KWin reports as its pid).
  pid_t windowPid(const std::string& name = kRecorder) const;

  // Every byte the window has received so far.
  std::string received(const std::string& name = kRecorder) const;
  // What the window received since the previous call: waits until at least `bytes` new
  // bytes have arrived (or the timeout), then until none more arrive for a short while, so
  // that stray extra characters show. Returns whatever arrived.
  std::string takeTyped(std::size_t bytes, const std::string& name = kRecorder,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Runs a program with the session's bus, display and runtime folder (and the rest of the
  // test's environment); killed after `timeout`.
  KwinToolResult run(const std::vector<std::string>& argv,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Window {
    pid_t xtermPid = -1;
    pid_t ddPid = -1;
    std::string record;
    std::size_t taken = 0;
  };
  bool startCompositor();
  // Runs `body` as a KWin script, which reports through say(text); returns the reported
  // lines, or nullopt when KWin did not run it in time.
  std::optional<std::vector<std::string>> script(const std::string& body) const;
  bool waitUntil(const std::function<bool()>& cond) const;
  void stopAll();

  KwinSessionOptions opts_;
  std::unique_ptr<TempDir> dir_;
  std::string runtime_, configHome_, dataHome_, busAddress_, display_, error_;
  pid_t sessionPid_ = -1;  // dbus-run-session
  pid_t kwinPid_ = -1;
  pid_t xwaylandPid_ = -1;
  std::map<std::string, std::string> grants_;  // program -> its application entry
  std::size_t grantSerial_ = 0;                // numbers the entries, never reused
  std::map<std::string, Window> windows_;
  bool ready_ = false;
};

}  // namespace korvane::testing
