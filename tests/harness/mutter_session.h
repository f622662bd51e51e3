// A private GNOME compositor for tests: headless mutter on a D-Bus session bus of its own
// (dbus-run-session), in a runtime folder of its own (mode 0700), and, optionally, a focused
// foot terminal that records every byte it receives into a file, so text typed into "the
// focused window" can be read back exactly. Everything started here is stopped by its
// process id when the session ends (mutter by its own id: ending dbus-run-session would
// leave it running).
//
//   dbus-run-session -- mutter --headless --wayland --no-x11 --virtual-monitor 1280x720
//   foot --app-id=recorder sh -c 'stty raw -echo; exec dd of=FILE bs=1'
//
// mutter takes its keyboard layout from org.freedesktop.locale1 on the system bus; the
// session's system bus is the one given in the options, else none at all, so the machine's
// own never changes what the tests see (the layout is then us). A new window takes the
// focus. In raw mode the terminal hands on every byte as the keys produce it: Return arrives
// as "\r", a typed line feed as "\n", Tab as "\t", other letters as UTF-8.
//
// Code under test reads the test process's environment: tests set DBUS_SESSION_BUS_ADDRESS
// and WAYLAND_DISPLAY there (ScopedEnv, x11_session.h) for as long as they need them.
//
//   MutterSession mutter;
//   if (!mutter.compositorStarted()) GTEST_SKIP() << mutter.error();
//   ASSERT_TRUE(mutter.ready()) << mutter.error();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::testing {

class TempDir;

// A plain D-Bus message bus (dbus-daemon) with nothing on it: as a session bus without the
// compositor's interfaces, or as a private system bus.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // The bus address, empty when dbus-daemon could not be started (error() says why).
  const std::string& address() const { return address_; }
  const std::string& error() const { return error_; }

 private:
  std::unique_ptr<TempDir> dir_;
  std::string address_;
  std::string error_;
  pid_t pid_ = -1;
};

struct MutterSessionOptions {
  // Start the recording foot window (it takes the focus).
  bool recorder = true;
  // The system bus mutter sees (a PrivateBus with a stand-in for org.freedesktop.locale1
  // gives it a layout); empty: none.
  std::string systemBusAddress;
  // Upper bound for each start-up step.
  std::chrono::milliseconds startTimeout = std::chrono::seconds(20);
};

// The result of a program run in the session.
struct SessionToolResult {
  int status = -1;     // exit status, -signal, or -1 when it could not start or timed out
  std::string output;  // standard output and standard error together
};

class MutterSession {
 public:
  explicit MutterSession(MutterSessionOptions opts = {});
  ~MutterSession();
  MutterSession(const MutterSession&) = delete;
  MutterSession& operator=(const MutterSession&) = delete;

  // Whether mutter runs with its remote-desktop interface on the bus. When it cannot be
  // started at all, tests that need it skip.
  bool compositorStarted() const { return !busAddress_.empty(); }
  // Whether everything asked for runs: mutter and, if wanted, the recorder.
  bool ready() const { return ready_; }
  // Why the session is not ready (with the programs' own messages), else empty.
  const std::string& error() const { return error_; }

  // The session bus address (DBUS_SESSION_BUS_ADDRESS for the code under test).
  const std::string& busAddress() const { return busAddress_; }
  // The compositor's socket as an absolute path (WAYLAND_DISPLAY for the code under test).
  const std::string& waylandDisplay() const { return waylandDisplay_; }
  pid_t mutterPid() const { return mutterPid_; }
  // mutter's own messages so far.
  std::string compositorLog() const;

  // Ends mutter at once (SIGKILL), as a crash would; the bus goes with it.
  void killCompositor();

  // Every byte the recorder has received so far.
  std::string received() const;
  // Waits until at least `n` bytes have arrived or the time is up; returns what arrived.
  std::string waitForBytes(std::size_t n,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Everything typed into the recorder since the previous call. A marker of letters and
  // digits is typed after it with `typeMarker` and waited for: the compositor delivers key
  // events in order, so once the marker is there, everything typed before it has arrived
  // too; this also shows that nothing was typed without waiting for a time. nullopt when
  // `typeMarker` fails or the marker does not arrive in time.
  std::optional<std::string> takeTyped(
      const std::function<bool(std::string_view)>& typeMarker,
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Runs a program with the session's bus, display and runtime folder (and the rest of the
  // test's environment); killed after `timeout`.
  SessionToolResult run(const std::vector<std::string>& argv,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  bool startCompositor();
  bool startRecorder();
  void stopAll();

  MutterSessionOptions opts_;
  std::unique_ptr<TempDir> dir_;
  std::string runtimeDir_;
  std::string busAddress_;
  std::string waylandDisplay_;
  std::string error_;
  std::string recordPath_;
  pid_t sessionPid_ = -1;  // dbus-run-session
  pid_t mutterPid_ = -1;
  pid_t footPid_ = -1;
  pid_t ddPid_ = -1;
  std::size_t taken_ = 0;  // bytes of the record already handed out by takeTyped
  bool ready_ = false;
};

}  // namespace korvane::testing
