// The one place that reads the configuration record: it hands each layer the few settings
// that layer uses, optional keys resolved to their defaults where the layer wants a plain
// value. Nothing below the entry point includes the configuration.
#pragma once

#include "config/config.h"
#include "gates/target_policy.h"
#include "gates/text_check.h"
#include "listener/listener.h"
#include "logging/logfile.h"
#include "message/msg_handler.h"
#include "pairing/pair_exchange.h"
#include "store/init_crypto.h"

namespace korvane {

struct DaemonSettings {
  ListenerSettings listener;
  LogSettings log;
  StoreSettings store;
  MsgSettings msg;
  PairSettings pair;
  std::int64_t maxRequestsPerMin = 0;  // for the replay guard; below one: 60
  std::string controlSocket;           // control_socket, resolved
};

LogSettings logSettingsFrom(const ServerConfig& c);
DaemonSettings settingsFrom(const ServerConfig& c);

}  // namespace korvane
