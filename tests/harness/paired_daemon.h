// A daemon with paired devices already on disk (a plaintext devices file, as the daemon
// reads it when the keyring is out of reach), listening on a free loopback port, and the
// credentials a phone holds for each device.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness/daemon.h"
#include "harness/temp_dir.h"
#include "phone/credentials.h"

namespace korvane::testing {

struct PairedDaemonOptions {
  std::string extraConfig;                        // YAML lines added to the configuration
  std::vector<std::string> deviceIds = {"dev-a", "dev-b"};
  std::map<std::string, std::string> env;         // e.g. DISPLAY, XDG_SESSION_TYPE, PATH
  std::vector<std::string> unsetEnv;
  std::vector<std::string> launcher;              // see DaemonOptions::launcher
};

class PairedDaemon {
 public:
  explicit PairedDaemon(PairedDaemonOptions opts = {});
  bool started() const { return started_; }
  Daemon& daemon() { return *daemon_; }
  const TempDir& dir() const { return dir_; }
  int port() const { return port_; }
  // Credentials for one of the devices (a copy the test may change).
  phone::Credentials creds(const std::string& id) const;
  const std::string& keyHex(const std::string& id) const { return keys_.at(id); }
  // Kills the daemon with SIGKILL, as a crash would, and starts it again in the same
  // folder on the same port; true once the new one has started. Its log starts afresh.
  // `whileDown` runs between the kill and the start (to change the folder's files).
  bool killAndRestart(const std::function<void()>& whileDown = {});

 private:
  TempDir dir_;
  int port_ = 0;
  std::map<std::string, std::string> keys_;  // device id -> key hex
  Bytes serverPub_;
  DaemonOptions daemonOpts_;
  std::unique_ptr<Daemon> daemon_;
  bool started_ = false;
};

}  // namespace korvane::testing
