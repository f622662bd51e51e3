// A private desktop keyring for one test: its own D-Bus session bus, a gnome-keyring-daemon
// with an unlocked login keyring (password "pw") and a throw-away home folder, so every test
// starts from an empty keyring and never touches the user's own. The bus starts no service on
// demand: the only keyring on it is the one started here.
//
//   KeyringSession kr;
//   ASSERT_TRUE(kr.ok()) << kr.error();
//   ... getOrCreateDevicesKey() talks to kr's keyring (the variables are set in this process)
//   DaemonOptions o; o.env = kr.env();  for a daemon talking to the same keyring
//
// Every process it starts is stopped by its process id when it goes out of scope, and the
// environment of this process is restored.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness/daemon.h"
#include "harness/temp_dir.h"

namespace korvane::testing {

// Saves some environment variables and puts them back when destroyed.
class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void save(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

class KeyringSession {
 public:
  enum class Mode {
    kWithKeyring,  // the normal case
    kBusOnly,      // a session bus on which no Secret Service runs or can be started
  };
  explicit KeyringSession(Mode mode = Mode::kWithKeyring);
  ~KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  // False when the bus or the keyring could not be started; error() says why.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  const std::string& busAddress() const { return busAddress_; }
  std::string home() const { return dir_.file("home"); }
  std::string runtimeDir() const { return dir_.file("run"); }

  // DBUS_SESSION_BUS_ADDRESS, HOME, XDG_RUNTIME_DIR, and DISPLAY empty (removed: no dbus
  // autolaunch through X11): for DaemonOptions.env and runTool.
  std::map<std::string, std::string> env() const;
  // Variables a child must not inherit: DISPLAY (no dbus autolaunch through X11).
  static std::vector<std::string> unsetEnv() { return {"DISPLAY"}; }

  // secret-tool against this keyring.
  ToolResult searchItems() const;  // search --all service korvane
  ToolResult storeItem(const std::string& label, const std::map<std::string, std::string>& attrs,
                       const std::string& value) const;
  ToolResult clearItems() const;  // clear service korvane username devices-key

 private:
  bool writeBusConfig();
  bool startBus();
  bool startKeyring();
  bool waitForKeyring();
  void stop(pid_t& pid);

  TempDir dir_;
  EnvGuard envGuard_;
  std::string busAddress_;
  pid_t busPid_ = -1;
  pid_t keyringPid_ = -1;
  std::string error_;
};

// For the case of no keyring at all: the session bus address points nowhere (and DISPLAY is
// unset) for as long as this lives.
class KeyringUnavailable {
 public:
  KeyringUnavailable();
  static std::map<std::string, std::string> env() {
    return {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korvane-test-bus"},
            {"DISPLAY", ""}};
  }

 private:
  EnvGuard guard_;
};

}  // namespace korvane::testing
