#include "harness/paired_daemon.h"

#include <sodium.h>

#include "util/encoding.h"
#include "util/json.h"

namespace korvane::testing {

PairedDaemon::PairedDaemon(PairedDaemonOptions opts) {
  port_ = freePort();
  Json devices = Json::array();
  for (const auto& id : opts.deviceIds) {
    Bytes key(32);
    randombytes_buf(key.data(), key.size());
    keys_[id] = hexEncode(key);
    devices.push_back(Json{{"id", id}, {"key_hex", keys_[id]}});
  }
  dir_.write("devices.json", jsonIndented(Json{{"devices", devices}}));
  dir_.write("server_config.yaml",
             "listen_addr: 127.0.0.1:" + std::to_string(port_) + "\n" + opts.extraConfig + "\n");
  DaemonOptions d;
  d.workDir = dir_.path();
  d.env = opts.env;
  d.unsetEnv = opts.unsetEnv;
  d.launcher = opts.launcher;
  // No keyring: the devices file stays plaintext; no viewer or desktop is reached.
  if (!d.env.contains("DBUS_SESSION_BUS_ADDRESS")) {
    d.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/korvane-test-bus";
  }
  if (!d.env.contains("DISPLAY")) d.env["DISPLAY"] = "";
  daemonOpts_ = d;
  daemon_ = std::make_unique<Daemon>(d);
  started_ = daemon_->waitForLog("Korvane (Linux) started");
  if (!started_) return;
  auto keys = parseJson(dir_.read("server_keys.json"));
  if (!keys) {
    started_ = false;
    return;
  }
  std::string pubB64;
  (void)jsonGetString(*keys, "kyber768_public", pubB64);
  auto pub = base64StdDecode(pubB64);
  if (!pub) {
    started_ = false;
    return;
  }
  serverPub_ = *pub;
}

bool PairedDaemon::killAndRestart(const std::function<void()>& whileDown) {
  daemon_->kill();
  daemon_.reset();
  if (whileDown) whileDown();
  daemon_ = std::make_unique<Daemon>(daemonOpts_);
  started_ = daemon_->waitForLog("Korvane (Linux) started");
  return started_;
}

phone::Credentials PairedDaemon::creds(const std::string& id) const {
  phone::Credentials c;
  c.deviceId = id;
  const auto it = keys_.find(id);
  if (it != keys_.end()) c.deviceKey = SecretBytes(*hexDecode(it->second));
  c.serverPub = serverPub_;
  c.host = "127.0.0.1";
  c.port = port_;
  return c;
}

}  // namespace korvane::testing
