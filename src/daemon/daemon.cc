#include "daemon/daemon.h"

#include "control/control_protocol.h"
#include "desktop/notify/notices.h"
#include "logging/logging.h"
#include "pairing/pair_qr.h"
#include "store/init_crypto.h"
#include "util/clock.h"
#include "util/files.h"

namespace korvane {

Daemon::Daemon(const ServerConfig& config)
    : settings_(settingsFrom(config)),
      devices_(settings_.store.devicesFile, settings_.store.requireSealedDeviceStore),
      replay_(settings_.maxRequestsPerMin),
      pairHelloLimiter_(settings_.pair.pairHelloMaxPerMin),
      conns_(settings_.listener.conns),
      clipboard_(settings_.msg.clipboard) {
  // The pairing image carries the token: it goes as soon as the token cannot pair any more.
  pairToken_.setOnEnded([this](const char* why) { pairQrImage_.remove(why); });
}

Status Daemon::initCrypto() {
  auto keys = korvane::initCrypto(settings_.store, devices_);
  if (!keys) return fail(keys.error());
  if (auto st = serverKeys_.emplace(std::move(*keys)); !st) {
    return fail(wrapf(st.error(), "server keys"));
  }
  return {};
}

Status Daemon::openReplayJournal() {
  const std::string dir = dirName(settings_.store.devicesFile);
  if (auto st = mkdirAll(dir, 0700); !st) return st;
  auto journal = ReplayJournal::open(joinPath(dir, kReplayJournalFileName), unixNow());
  if (!journal) return fail(journal.error());
  replay_.useJournal(std::move(*journal));
  return {};
}

void Daemon::preparePairingQR() {
  if (!serverKeys_) return;
  pairingListen_ = pairingListenAddrOrDie(settings_.listener.listenAddr, devices_);
  if (!pairingListen_) removeStalePairQr();
}

void Daemon::maybeStartPairingQR(const std::string& boundAddr) {
  if (!serverKeys_ || !pairingListen_) return;
  startPairingQR(*pairingListen_, boundAddr, *serverKeys_, pairToken_, pairQrImage_);
}

MsgContext Daemon::msgContext() {
  return MsgContext{
      .settings = settings_.msg,
      .keys = MessageKeys{serverKeys(), devices_},
      .replay = replay_,
      .armGate = armGate_,
      .twoMan = twoMan_,
      .injectMu = injectMu_,
      .reqCounter = reqCounter_,
      .notifier = notifier(),
      .clipboard = &clipboard_,
  };
}

PairContext Daemon::pairContext() {
  return PairContext{
      .settings = settings_.pair,
      .serverKeys = serverKeys(),
      .devices = devices_,
      .token = pairToken_,
      .helloLimiter = pairHelloLimiter_,
      .devicesWriteMu = &devicesWriteMu_,
      .onPaired = [this](const PairedEvent& e) { onPaired(e); },
  };
}

ControlContext Daemon::controlContext() {
  return ControlContext{
      .facts = controlFacts_,
      .serverKeys = serverKeys(),
      .devices = devices_,
      .token = pairToken_,
      .waiters = pairWaiters_,
      .armGate = armGate_,
      .twoMan = twoMan_,
      .devicesWriteMu = devicesWriteMu_,
      .notifier = settings_.msg.notify ? notifier() : nullptr,
      .armFrom = settings_.msg.armFrom,
      .armDurationMs = settings_.msg.armDurationMs,
  };
}

void Daemon::onPaired(const PairedEvent& e) {
  pairWaiters_.paired(e);
  if (settings_.msg.notify && notifierOn_) {
    notifier_.post(pairedNotice(deviceLabel(e.deviceId, e.name), e.deviceId));
  }
}

void Daemon::startNotifications() {
  if (!settings_.msg.notify && !settings_.msg.confirmOnDesktop) return;
  notifier_.start();
  notifierOn_ = true;
}

Status Daemon::startControl(std::string typing, std::string focus) {
  controlFacts_ = ControlFacts{
      .folder = devicesFolder(settings_.store.devicesFile),
      .startedUnix = unixNow(),
      .listenAddr = settings_.listener.listenAddr,
      .typing = std::move(typing),
      .focus = std::move(focus),
  };
  auto server = ControlServer::start(settings_.controlSocket, [this](ControlConn& c) {
    ControlContext ctx = controlContext();
    handleControlConn(ctx, c);
  });
  if (!server) return fail(server.error());
  control_ = std::move(*server);
  logf("[control] listening on {}", absPath(control_->path()));
  return {};
}

RouteTable Daemon::buildRoutes() {
  RouteTable routes;
  // Each connection gets its own context: a handful of references into this object.
  routes[std::string(kMsgRoute)] = Route{[this](PreReadConn& c) {
                                           MsgContext ctx = msgContext();
                                           return handleMsgConn(ctx, c);
                                         },
                                         "[msg]"};
  routes[std::string(kPairRoute)] = Route{[this](PreReadConn& c) {
                                            PairContext ctx = pairContext();
                                            return handlePairConn(ctx, c);
                                          },
                                          "[pair]"};
  return routes;
}

}  // namespace korvane
