#include "control/control_routes.h"

#include <unistd.h>

#include "control/control_protocol.h"
#include "desktop/notify/notices.h"
#include "logging/logging.h"
#include "pairing/pair_qr.h"
#include "store/devices_edit.h"
#include "util/clock.h"
#include "util/lock_within.h"
#include "util/quote.h"
#include "wire/pairing.h"

namespace korvane {

namespace {

Json failed(std::string_view why) { return Json{{"ok", false}, {"error", why}}; }

// A member that must be text when present; absent gives "".
Result<std::string> textMember(const Json& req, std::string_view key, bool required) {
  std::string out;
  const Json* v = jsonFind(req, key);
  if (v == nullptr || v->is_null()) {
    if (required) return fail(errorf("missing {}", key));
    return out;
  }
  if (!v->is_string()) return fail(errorf("{} must be text", key));
  out = v->get<std::string>();
  return out;
}

Json statusOf(ControlContext& ctx) {
  const PairTokenState tok = ctx.token.state();
  const TimePoint armed = ctx.armGate.armedUntil();
  std::int64_t armedMs = 0;
  if (!armed.isZero) {
    armedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(armed.mono - now().mono).count();
    if (armedMs < 0) armedMs = 0;
  }
  return Json{
      {"ok", true},
      {"pid", static_cast<std::int64_t>(::getpid())},
      {"since_unix", ctx.facts.startedUnix},
      {"folder", ctx.facts.folder},
      {"listen", ctx.facts.listenAddr},
      {"typing", ctx.facts.typing},
      {"focus", ctx.facts.focus},
      {"devices", static_cast<std::int64_t>(ctx.devices.describe().size())},
      {"pairing_until_unix", tok.active ? tok.expiry.unixSeconds() : 0},
      {"armed_ms", armedMs},
  };
}

Json devicesOf(ControlContext& ctx) {
  Json list = Json::array();
  for (const PairedDeviceInfo& d : ctx.devices.describe()) {
    list.push_back(Json{{"id", d.id}, {"name", d.name}, {"paired_at", d.pairedAt}});
  }
  return Json{{"ok", true}, {"devices", std::move(list)}};
}

// Runs a devices-file edit with the file's other writers kept out, then makes the registry
// match the file.
Json editDevices(ControlContext& ctx, const std::function<Status()>& edit) {
  std::unique_lock lock(ctx.devicesWriteMu, std::defer_lock);
  if (!lockWithin(lock, kDevicesWriteWait)) return failed("the devices file is busy; try again");
  if (auto st = edit(); !st) {
    if (is(st.error(), errNoSuchDevice)) return failed("no paired device with that id");
    return failed(st.error().text());
  }
  if (auto st = ctx.devices.reloadAfterEdit(); !st) {
    return failed("the devices file was changed but could not be read back: " + st.error().text());
  }
  return Json{{"ok", true}};
}

Json renameDevice(ControlContext& ctx, const Json& req) {
  auto id = textMember(req, "id", true);
  if (!id) return failed(id.error().text());
  auto name = textMember(req, "name", true);
  if (!name) return failed(name.error().text());
  if (auto st = checkDeviceName(*name); !st) return failed(st.error().text());
  Json out = editDevices(ctx, [&] {
    return renameDeviceInFile(ctx.devices.devicesFile(), ctx.devices.requireSealed(), *id, *name);
  });
  if (out["ok"] == true) logf("[control] renamed device_id={} to {}", quote(*id), quote(*name));
  return out;
}

Json revokeDevice(ControlContext& ctx, const Json& req) {
  auto id = textMember(req, "id", true);
  if (!id) return failed(id.error().text());
  PairedDeviceInfo removed;
  Json out = editDevices(ctx, [&]() -> Status {
    auto r = revokeDeviceInFile(ctx.devices.devicesFile(), ctx.devices.requireSealed(), *id);
    if (!r) return fail(r.error());
    removed = std::move(*r);
    return {};
  });
  if (out["ok"] != true) return out;
  // The registry no longer knows it, so its next message is refused; an approval it
  // opened must not outlive it either.
  ctx.twoMan.forget(*id);
  logf("[control] revoked device_id={}", quote(*id));
  if (ctx.notifier != nullptr) {
    ctx.notifier->post(revokedNotice(deviceLabel(removed.id, removed.name), removed.id));
  }
  out["device_id"] = removed.id;
  out["name"] = removed.name;
  return out;
}

Json armFromDesktop(ControlContext& ctx, const Json& req) {
  if (ctx.armFrom == ArmFrom::kPhone) {
    return failed(
        "arming from the desktop is off (arm_from: phone); set arm_from to desktop or "
        "either");
  }
  std::int64_t seconds = 0;
  if (const Json* v = jsonFind(req, "seconds"); v != nullptr && !v->is_null()) {
    if (!jsonGetInt64(req, "seconds", seconds)) return failed("seconds must be a whole number");
    if (seconds < 1 || seconds > kDesktopArmMaxSeconds) {
      return failed(fmt::format("seconds must be between 1 and {}", kDesktopArmMaxSeconds));
    }
  }
  const std::int64_t ms = seconds > 0 ? seconds * 1000 : ctx.armDurationMs;
  ctx.armGate.armFor(ms);
  logf("[control] armed from the desktop for {} ms", ms);
  return Json{{"ok", true}, {"armed_ms", ms}};
}

// The pairing link for a grant, as the start-up QR code carries it.
Result<std::string> pairingLink(ControlContext& ctx, const PairTokenGrant& g) {
  auto hp = splitListenAddr(ctx.facts.listenAddr);
  if (!hp) return fail(hp.error());
  return formatPairURI(chooseAdvertiseHost(hp->host), hp->port, g.text,
                       fp16Hex(ctx.serverKeys->kyberPub), g.expiry.unixSeconds());
}

// Issues a token and waits for its phone: until it pairs, the token expires, another
// `pair` replaces it, or the command goes away (which withdraws it).
void pairPhone(ControlContext& ctx, ControlConn& c, const Json& req) {
  auto name = textMember(req, "name", false);
  if (!name) {
    (void)c.writeLine(failed(name.error().text()));
    return;
  }
  if (!name->empty()) {
    if (auto st = checkDeviceName(*name); !st) {
      (void)c.writeLine(failed(st.error().text()));
      return;
    }
  }
  if (ctx.serverKeys == nullptr) {
    (void)c.writeLine(failed("the daemon has no server keys yet"));
    return;
  }
  const PairTokenGrant grant = ctx.token.issue(kDefaultPairTokenLifetime, *name);
  auto link = pairingLink(ctx, grant);
  if (!link) {
    ctx.token.withdraw(grant.generation);
    (void)c.writeLine(failed(link.error().text()));
    return;
  }
  logf("[control] pairing code issued id={} expires={}{}", grant.id, grant.expiry.rfc3339(),
       name->empty() ? "" : " for " + quote(*name));
  const bool told = c.writeLine(Json{{"event", "code"},
                                     {"link", *link},
                                     {"token_id", grant.id},
                                     {"expires_unix", grant.expiry.unixSeconds()}});
  wipeString(*link);
  if (!told) {
    ctx.token.withdraw(grant.generation);
    return;
  }

  const int wake = ctx.waiters.join();
  // After the token is spent the phone still has its connection's time to finish.
  std::optional<std::chrono::steady_clock::time_point> spentGrace;
  Json last;
  for (;;) {
    if (auto e = ctx.waiters.find(grant.generation)) {
      last = Json{{"ok", true}, {"device_id", e->deviceId}, {"name", e->name}};
      break;
    }
    const PairTokenState st = ctx.token.state();
    const auto monoNow = std::chrono::steady_clock::now();
    const auto expiry = monoNow + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      grant.expiry.mono - now().mono);
    if (st.generation != grant.generation) {
      last = failed("another pairing code was issued; this one is withdrawn");
      break;
    }
    std::optional<std::chrono::steady_clock::time_point> until = expiry;
    if (st.active && now().after(grant.expiry)) {
      ctx.token.withdraw(grant.generation);
      last = failed("the pairing code expired");
      break;
    }
    if (!st.active) {
      if (!spentGrace) spentGrace = monoNow + kPairConnTimeout;
      if (monoNow >= *spentGrace) {
        last = failed("the pairing code was used but no phone finished pairing (see the log)");
        break;
      }
      until = *spentGrace;
    }
    if (c.waitPeerGoneOr(wake, until)) {
      if (ctx.token.withdraw(grant.generation)) {
        logf("[control] pairing code id={} withdrawn", grant.id);
      }
      ctx.waiters.leave(wake);
      return;
    }
    if (wake >= 0) {
      std::uint64_t drained = 0;
      (void)!::read(wake, &drained, sizeof drained);
    }
  }
  ctx.waiters.leave(wake);
  (void)c.writeLine(last);
}

}  // namespace

void handleControlConn(ControlContext& ctx, ControlConn& c) {
  auto req = c.readRequest();
  if (!req) {
    logf("[control] bad request: {}", req.error());
    (void)c.writeLine(failed("bad request: " + req.error().text()));
    return;
  }
  auto cmd = textMember(*req, "cmd", true);
  if (!cmd) {
    (void)c.writeLine(failed("bad request: " + cmd.error().text()));
    return;
  }
  auto folder = textMember(*req, "folder", false);
  if (!folder) {
    (void)c.writeLine(failed("bad request: " + folder.error().text()));
    return;
  }
  // A command run in another folder reached this daemon through a shared socket path: its
  // devices are not these.
  if (!folder->empty() && *folder != ctx.facts.folder) {
    (void)c.writeLine(failed(fmt::format(
        "this daemon serves {}, not {}; give each folder's daemon a control_socket of its own",
        ctx.facts.folder, *folder)));
    return;
  }
  if (*cmd == "status") {
    (void)c.writeLine(statusOf(ctx));
  } else if (*cmd == "devices") {
    (void)c.writeLine(devicesOf(ctx));
  } else if (*cmd == "rename") {
    (void)c.writeLine(renameDevice(ctx, *req));
  } else if (*cmd == "revoke") {
    (void)c.writeLine(revokeDevice(ctx, *req));
  } else if (*cmd == "pair") {
    pairPhone(ctx, c, *req);
  } else if (*cmd == "arm") {
    Json out = armFromDesktop(ctx, *req);
    (void)c.writeLine(out);
  } else if (*cmd == "disarm") {
    ctx.armGate.disarm();
    logf("[control] disarmed from the desktop");
    (void)c.writeLine(Json{{"ok", true}});
  } else {
    (void)c.writeLine(failed("unknown command " + quote(*cmd)));
  }
}

}  // namespace korvane
