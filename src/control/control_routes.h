// The daemon's answers to the control channel's requests: what `korvane status`, `pair`,
// `devices`, `rename`, `revoke`, `arm` and `disarm` ask of the running daemon. Each request
// gets a context of references into the daemon object, as the network routes do.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "control/control_server.h"
#include "control/pair_waiters.h"
#include "desktop/notify/notifier.h"
#include "gates/arm_gate.h"
#include "gates/two_man.h"
#include "message/msg_handler.h"
#include "pairing/pair_token.h"
#include "store/device_registry.h"
#include "store/server_keys.h"

namespace korvane {

// What status reports that the daemon learned at start.
struct ControlFacts {
  std::string folder;  // the devices file's folder, absolute: whom requests must name
  std::int64_t startedUnix = 0;
  std::string listenAddr;  // listen_addr as configured
  std::string typing;      // how secrets are typed on this desktop
  std::string focus;       // where the focused window is learned
};

struct ControlContext {
  const ControlFacts& facts;
  const ServerKeys* serverKeys;
  DeviceRegistry& devices;
  PairToken& token;
  PairWaiters& waiters;
  ArmGate& armGate;
  TwoManGate& twoMan;
  std::mutex& devicesWriteMu;  // the devices file's writers, pairing's included
  Notifier* notifier;          // null: notifications are off
  ArmFrom armFrom;
  std::int64_t armDurationMs;  // arm_duration_ms: `korvane arm` without a number of seconds
};

// Reads one request and answers it (see control_protocol.h); never fails: bad requests are
// answered with an error line.
void handleControlConn(ControlContext& ctx, ControlConn& c);

}  // namespace korvane
