// The daemon object: everything the running daemon knows and keeps, created once by the
// entry point and handed to the routes. Configuration-derived settings, the server key pair,
// the device registry, the replay and rate state, both gates, the inject lock, the request
// counter, the pairing token, the pairing-hello windows and the connections held at once
// all live here; the layers below receive the pieces they use as arguments. Only the clock
// seam, the log sink and the random source stay process-wide.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "config/config.h"
#include "control/control_routes.h"
#include "control/control_server.h"
#include "control/pair_waiters.h"
#include "daemon/settings.h"
#include "desktop/clipboard.h"
#include "desktop/notify/notifier.h"
#include "gates/arm_gate.h"
#include "gates/two_man.h"
#include "listener/listener.h"
#include "message/acceptance.h"
#include "message/msg_handler.h"
#include "pairing/pair_exchange.h"
#include "pairing/pair_hello_limiter.h"
#include "pairing/pair_qr.h"
#include "pairing/pair_qr_image.h"
#include "pairing/pair_token.h"
#include "store/device_registry.h"
#include "store/server_keys.h"
#include "util/dontdump.h"

namespace korvane {

class Daemon {
 public:
  // Empty state for the configuration (defaults applied): no keys, no registry yet, gates
  // closed, no token.
  explicit Daemon(const ServerConfig& config);
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  const DaemonSettings& settings() const { return settings_; }

  // Start-up: the server key pair, then the device registry (see initCrypto in store/).
  // Errors as there; the registry stays absent and no keys are kept on failure.
  Status initCrypto();

  // Start-up: the replay journal beside the devices file (its folder made 0700 when
  // missing), loaded into the replay cache. Errors: "mkdir %s: %w" and those of
  // ReplayJournal::open; the daemon must not serve messages without it.
  Status openReplayJournal();

  // Start-up, before the listener binds: with nothing paired, checks listen_addr for the
  // pairing code (see pairingListenAddrOrDie). Needs initCrypto to have succeeded.
  void preparePairingQR();

  // Start-up, once the listener is bound at `boundAddr`: the pairing QR code when
  // preparePairingQR found nothing paired (see startPairingQR).
  void maybeStartPairingQR(const std::string& boundAddr);

  // Start-up: the desktop notifications (when notify or confirm_on_desktop is on): logs one
  // line when there is no bus or no notification server.
  void startNotifications();

  // Start-up: the control socket for the `korvane` command words, with what `status`
  // reports of this start (`typing`, `focus`). Errors: those of ControlServer::start (a
  // socket another daemon answers on among them); the daemon must not run without it, or
  // the desktop's commands would reach another daemon.
  Status startControl(std::string typing, std::string focus);

  // The route table: /msg and /pair, bound to this object. Every other route is refused.
  RouteTable buildRoutes();

  // The connections held at once, for the listener.
  ConnRegistry& conns() { return conns_; }

  // Read access for tests and tools.
  const DeviceRegistry& devices() const { return devices_; }
  const ServerKeys* serverKeys() const { return serverKeys_.get(); }

 private:
  MsgContext msgContext();
  PairContext pairContext();
  ControlContext controlContext();
  void onPaired(const PairedEvent& e);
  Notifier* notifier() { return notifierOn_ ? &notifier_ : nullptr; }

  const DaemonSettings settings_;
  // Set once by initCrypto, before any route runs; in pages no core dump contains.
  DontDumpBox<ServerKeys> serverKeys_;
  DeviceRegistry devices_;
  ReplayGuard replay_;
  ArmGate armGate_;
  TwoManGate twoMan_;
  std::mutex injectMu_;
  std::atomic<std::uint64_t> reqCounter_{0};
  PairQrImage pairQrImage_;  // before the token, whose end removes it
  PairToken pairToken_;
  std::optional<ListenHostPort> pairingListen_;  // set by preparePairingQR when unpaired
  PairHelloLimiter pairHelloLimiter_;
  ConnRegistry conns_;
  // Pairing, rename and revocation each rewrite the devices file whole: one at a time.
  std::mutex devicesWriteMu_;
  PairWaiters pairWaiters_;
  Notifier notifier_;
  bool notifierOn_ = false;  // set once at start-up, before any route runs
  // The secret held on the clipboard now, if any (its holder takes it off in time).
  Clipboard clipboard_;
  ControlFacts controlFacts_;
  std::unique_ptr<ControlServer> control_;  // declared last: its requests use the rest
};

}  // namespace korvane
