#include "message/msg_handler.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "desktop/clipboard.h"
#include "desktop/notify/notices.h"
#include "desktop/typing.h"
#include "logging/logging.h"
#include "util/json.h"
#include "util/lock_within.h"
#include "util/quote.h"
#include "wire/protocol.h"

namespace korvane {

namespace {

constexpr std::int64_t kDefaultApproveWindowMs = 15000;

std::int64_t approveWindowMs(const MsgSettings& s) {
  return s.approveWindowMs < 1 ? kDefaultApproveWindowMs : s.approveWindowMs;
}

// The arm duration: the payload's "ms" when it is a JSON object whose ms is an integer
// above zero, else the configured one.
std::int64_t armDurationFrom(const MsgSettings& s, ByteView payload) {
  std::int64_t ms = s.armDurationMs;
  if (payload.empty()) return ms;
  auto j = parseJson(asText(payload));
  if (!j || !j->is_object()) return ms;
  std::int64_t given = 0;
  if (!jsonGetInt64(*j, "ms", given)) return ms;
  return given > 0 ? given : ms;
}

// How one refusal answers, with and without the clipboard.
struct Refusal {
  std::uint8_t status;
  ReplyReason reason;
  std::string_view plainMsg;
  std::string_view clipFailedMsg;
  std::string_view clipSetLog;
  std::string_view clipSetMsg;
};

const Refusal kUnsafeText{kStatusRefused,
                          kReasonBadRequest,
                          "unsafe text",
                          "unsafe text; clipboard failed",
                          "clipboard set (unsafe text blocked)",
                          "clipboard set (unsafe text blocked)"};
const Refusal kPolicyWayland{
    kStatusRefused,
    kReasonBadRequest,
    "target policy unavailable on wayland (disable target_policy_enabled, run under "
    "X11/Xwayland, or enable allow_clipboard_when_disarmed)",
    "target policy unavailable on wayland; clipboard failed",
    "target policy unavailable on wayland; clipboard set",
    "clipboard set (target policy unavailable on wayland)"};
const Refusal kPolicyBlocked{kStatusRefused,
                             kReasonBadRequest,
                             "target policy blocked",
                             "target policy blocked; clipboard failed",
                             "blocked injection (target policy); clipboard set",
                             "clipboard set (target policy blocked)"};
const Refusal kNeedsApprove{kStatusNeedsApprove,
                            kReasonNeedsApprove,
                            "needs approve",
                            "needs approve; clipboard failed",
                            "blocked injection (two-man); clipboard set",
                            "clipboard set (needs approve)"};
const Refusal kNotArmed{kStatusNotArmed,
                        kReasonNotArmed,
                        "not armed",
                        "not armed; clipboard failed",
                        "blocked injection (not armed); clipboard set",
                        "clipboard set (not armed)"};

const Refusal kRefusedAtDesktop{
    kStatusRefused, kReasonBadRequest, "refused at the desktop", "", "", ""};
const Refusal kNoAnswerAtDesktop{
    kStatusRefused, kReasonBadRequest, "no answer at the desktop in time", "", "", ""};
const Refusal kNoConfirmAtDesktop{kStatusRefused,
                                  kReasonBadRequest,
                                  "cannot ask at the desktop (confirm_on_desktop needs a "
                                  "notification server with buttons)",
                                  "",
                                  "",
                                  ""};

// A refusal that never puts the text on the clipboard: the person at the desktop said no
// (or could not be asked), and the clipboard would hand the secret over all the same.
ServerReply refusePlain(std::uint64_t n, const Refusal& r) {
  return makeReply(n, r.status, kStageInject, r.reason, r.plainMsg);
}

ServerReply refuse(const MsgSettings& s, std::uint64_t n, const Refusal& r, std::string_view text) {
  if (!s.allowClipboardWhenDisarmed)
    return makeReply(n, r.status, kStageInject, r.reason, r.plainMsg);
  if (auto st = trySetClipboard(text); !st) {
    logReqf(n, "clipboard set failed: {}", st.error());
    return makeReply(n, r.status, kStageInject, r.reason, r.clipFailedMsg);
  }
  logReqf(n, "{}", r.clipSetLog);
  return makeReply(n, kStatusClipboard, kStageInject, kReasonClipboardFallback, r.clipSetMsg);
}

ServerReply replyForMethod(std::uint64_t n, const InjectMethod& method) {
  if (method == "typing") {
    return makeReply(n, kStatusDone, kStageInject, kReasonTypingFallback, "auto-typing used");
  }
  if (method == "clipboard") {
    return makeReply(n, kStatusDone, kStageInject, kReasonClipboardFallback,
                     "clipboard paste used");
  }
  return makeReply(n, kStatusDone, kStageInject, kReasonOK, "ok");
}

// What the desktop is told about one secret: which phone and which window.
struct SecretScene {
  std::string device;  // deviceLabel
  std::string window;  // describeWindow
};

// Asks the person at the desktop before typing (confirm_on_desktop); nullopt when they
// chose "Type" and the window still passes the target policy, else the reply.
std::optional<ServerReply> confirmAtDesktop(MsgContext& ctx, std::uint64_t n,
                                            const SecretScene& scene, std::string_view text) {
  const MsgSettings& s = ctx.settings;
  if (ctx.notifier == nullptr) {
    logReqf(n, "blocked injection (confirm on desktop: notifications are off)");
    return refusePlain(n, kNoConfirmAtDesktop);
  }
  const ConfirmOutcome o = ctx.notifier->confirm(confirmNotice(scene.device, scene.window),
                                                 std::chrono::milliseconds(approveWindowMs(s)));
  switch (o.answer) {
    case ConfirmAnswer::kType:
      break;
    case ConfirmAnswer::kRefuse:
      logReqf(n, "blocked injection (confirm on desktop: {})", o.detail);
      return refusePlain(n, kRefusedAtDesktop);
    case ConfirmAnswer::kNoAnswer:
      logReqf(n, "blocked injection (confirm on desktop: {})", o.detail);
      return refusePlain(n, kNoAnswerAtDesktop);
    case ConfirmAnswer::kUnavailable:
      logReqf(n, "blocked injection (confirm on desktop: {})", o.detail);
      return refusePlain(n, kNoConfirmAtDesktop);
  }
  logReqf(n, "confirmed on desktop; proceeding");
  // The click took time: the window is judged again (typing then checks that the one judged
  // first still has the focus).
  if (auto judged = enforceTargetPolicy(s.targetPolicy, s.typingBackend); !judged) {
    logReqf(n, "blocked injection (target policy): {}", judged.error());
    return refuse(s, n, isWaylandSession() ? kPolicyWayland : kPolicyBlocked, text);
  }
  return std::nullopt;
}

// The gated part of an inject message; runs with injectMu held.
ServerReply injectLocked(MsgContext& ctx, std::uint64_t n, const std::string& id,
                         std::string_view text, const TypingRequest& typing,
                         const SecretScene& scene) {
  const MsgSettings& s = ctx.settings;
  // A phone revoked while this message waited for the lock sends nothing more.
  if (!ctx.keys.devices.lookupDevice(id)) {
    logReqf(n, "blocked injection (device {} was revoked)", quote(id));
    return makeReply(n, kStatusCryptoFail, kStageInject, kReasonCryptoFail, "device revoked");
  }
  if (s.twoManEnabled) {
    if (!ctx.twoMan.consume(id, s.approveConsumeOnInject)) {
      const TimePoint until = ctx.twoMan.approvedUntil(id);
      if (!until.isZero) {
        logReqf(n, "blocked injection (two-man: approval expired at {})", until.rfc3339Nano());
      } else {
        logReqf(n, "blocked injection (two-man: not approved)");
      }
      return refuse(s, n, kNeedsApprove, text);
    }
    logReqf(n, "two-man approval OK; proceeding");
  }
  if (!ctx.armGate.consume(s.armConsumeOnInject)) {
    logReqf(n, "blocked injection (not armed)");
    return refuse(s, n, kNotArmed, text);
  }
  if (s.confirmOnDesktop) {
    if (auto refused = confirmAtDesktop(ctx, n, scene, text)) return *refused;
  }
  logReqf(n, "armed gate open; proceeding with injection");
  auto method = injectPasswordToFocusedControl(text, typing);
  if (method) {
    logReqf(n, "injection complete; method={}", *method);
    return replyForMethod(n, *method);
  }
  logReqf(n, "InjectPasswordToFocusedControl error: {}", method.error());
  if (!s.allowClipboardOnInjectFailure) {
    return makeReply(n, kStatusInjectFailed, kStageInject, kReasonInternalError, "inject failed");
  }
  if (auto st = trySetClipboard(text); !st) {
    logReqf(n, "clipboard set failed: {}", st.error());
    return makeReply(n, kStatusInjectFailed, kStageInject, kReasonInternalError,
                     "inject failed; clipboard failed");
  }
  if (is(method.error(), errInjectUnavailableOnWayland)) {
    return makeReply(n, kStatusClipboard, kStageInject, kReasonInjectUnavailableWayland,
                     "clipboard set (wayland; paste to insert)");
  }
  return makeReply(n, kStatusClipboard, kStageInject, kReasonClipboardFallback,
                   "clipboard set (inject failed; paste to insert)");
}

// Answers an inject message; the reply is written (with injectMu held when the gates were
// reached) before returning, and the desktop told afterwards.
void handleInject(MsgContext& ctx, PreReadConn& c, std::uint64_t n, const DecryptedMessage& m) {
  const MsgSettings& s = ctx.settings;
  const std::string_view text = m.payload.text();
  logReqf(n, "decrypted payload from device={} (len={})", quote(m.deviceId), text.size());
  // The desktop hears of every secret; the window is described only where someone listens.
  const bool tell =
      ctx.notifier != nullptr && (s.confirmOnDesktop || (s.notify && ctx.notifier->listening()));
  SecretScene scene;
  if (tell) {
    const auto dev = ctx.keys.devices.lookupDevice(m.deviceId);
    scene.device = deviceLabel(m.deviceId, dev ? dev->name : "");
  }
  const auto answer = [&](const ServerReply& r) {
    writeReplyLine(c, r);
    if (tell && s.notify) ctx.notifier->post(secretNotice(r, scene.device, scene.window));
  };
  if (auto st = validateInjectText(text, s.textCheck); !st) {
    logReqf(n, "blocked injection (unsafe text): {}", st.error());
    answer(refuse(s, n, kUnsafeText, text));
    return;
  }
  FocusedTarget seen;
  auto judged = enforceTargetPolicy(s.targetPolicy, s.typingBackend, &seen);
  if (!judged) {
    logReqf(n, "blocked injection (target policy): {}", judged.error());
    answer(refuse(s, n, isWaylandSession() ? kPolicyWayland : kPolicyBlocked, text));
    return;
  }
  // The window typing must find focused: the one the policy judged or, with the policy off,
  // the one focused now, as the message is accepted (read once with its description when
  // the desktop is to be told which window it is).
  TypingRequest typing{.backend = s.typingBackend};
  bool described = false;
  if (*judged) {
    typing.checkedWindow = **judged;
    described = true;
  } else if (!isWaylandSession() || s.typingBackend == TypingBackend::kBuiltin) {
    if (tell) {
      if (auto t = getFocusedTarget(s.typingBackend)) {
        seen = std::move(*t);
        typing.checkedWindow = seen.window;
        described = true;
      }
    }
    if (!described) typing.checkedWindow = focusedWindow(s.typingBackend);
  }
  if (tell) scene.window = describeWindow(described ? &seen : nullptr);
  // Bounded: a typer stuck until its own deadline must not pile up waiting connections.
  std::unique_lock lock(ctx.injectMu, std::defer_lock);
  if (!lockWithin(lock, kInjectLockWait)) {
    logReqf(n, "blocked injection (inject lock busy for {} s)", kInjectLockWait.count());
    answer(makeReply(n, kStatusInjectFailed, kStageInject, kReasonInternalError, "inject busy"));
    return;
  }
  answer(injectLocked(ctx, n, m.deviceId, text, typing, scene));
}

ServerReply handleControl(MsgContext& ctx, std::uint64_t n, const DecryptedMessage& m) {
  const MsgSettings& s = ctx.settings;
  switch (m.msgType) {
    case kMsgApprove: {
      if (!s.twoManEnabled) {
        logReqf(n, "approve message received but two_man_enabled=false; ignoring");
        return makeReply(n, kStatusRefused, kStageApprove, kReasonBadRequest,
                         "two-man disabled; approve ignored");
      }
      const TimePoint until = ctx.twoMan.approve(m.deviceId, approveWindowMs(s));
      logReqf(n, "two-man approve received from device={}; approved until {}", quote(m.deviceId),
              until.rfc3339Nano());
      return makeReply(n, kStatusDone, kStageApprove, kReasonOK, "approved");
    }
    case kMsgArm: {
      if (s.armFrom == ArmFrom::kDesktop) {
        logReqf(n, "arm refused: arm_from=desktop (device={})", quote(m.deviceId));
        if (ctx.notifier != nullptr && s.notify) {
          const auto dev = ctx.keys.devices.lookupDevice(m.deviceId);
          ctx.notifier->post(armRefusedNotice(deviceLabel(m.deviceId, dev ? dev->name : "")));
        }
        return makeReply(n, kStatusRefused, kStageArm, kReasonBadRequest,
                         "arming from a phone is off (arm_from: desktop); arm at the desktop");
      }
      const std::int64_t ms = armDurationFrom(s, m.payload.view());
      ctx.armGate.armFor(ms);
      return makeReply(n, kStatusDone, kStageArm, kReasonOK, fmt::format("armed_for_ms={}", ms));
    }
    default:  // kMsgDisarm; decodeMessageFrame admits no other type
      ctx.armGate.disarm();
      return makeReply(n, kStatusDone, kStageDisarm, kReasonOK, "disarmed");
  }
}

}  // namespace

void writeReplyLine(PreReadConn& c, const ServerReply& r) {
  c.setWriteDeadline(std::chrono::steady_clock::now() + kReplyWriteTimeout);
  (void)c.write(asBytes(encodeReplyLine(r)));
  c.setWriteDeadline(std::nullopt);
}

Status handleMsgConn(MsgContext& ctx, PreReadConn& c) {
  // On every way out: deadlines cleared, then the connection closed (after injectMu,
  // which handleInject releases before returning here).
  struct Closer {
    PreReadConn& c;
    ~Closer() {
      c.setDeadline(std::nullopt);
      c.close();
    }
  } closer{c};

  c.setDeadline(std::chrono::steady_clock::now() + kMsgConnTimeout);
  const std::uint64_t n = ctx.reqCounter.fetch_add(1) + 1;
  logReqf(n, "connection opened from {}", c.remoteAddr());

  std::uint8_t lenBuf[2];
  if (auto st = readFull(c, lenBuf); !st) {
    if (is(st.error(), errEOF)) {
      logReqf(n, "client closed connection before sending length");
      writeReplyLine(c, makeReply(n, kStatusRefused, kStageMsg, kReasonBadRequest,
                                  "client closed before length"));
    } else {
      logReqf(n, "read length failed: {}", st.error());
      writeReplyLine(
          c, makeReply(n, kStatusRefused, kStageMsg, kReasonBadRequest, "read length failed"));
    }
    return {};
  }
  const std::int64_t len = std::int64_t{lenBuf[0]} << 8 | lenBuf[1];
  logReqf(n, "declared payload length={}", len);
  if (len == 0 || len > ctx.settings.maxPayloadLen) {
    logReqf(n, "invalid length ({}), max={}", len, ctx.settings.maxPayloadLen);
    writeReplyLine(c, makeReply(n, kStatusRefused, kStageMsg, kReasonBadRequest, "invalid length"));
    return {};
  }
  Bytes frame(static_cast<std::size_t>(len));
  if (auto st = readFull(c, frame); !st) {
    logReqf(n, "read payload failed: {}", st.error());
    writeReplyLine(
        c, makeReply(n, kStatusRefused, kStageMsg, kReasonBadRequest, "read payload failed"));
    return {};
  }
  auto msg = decryptMessageFrame(frame, ctx.keys, ctx.replay);
  if (!msg && is(msg.error(), errReplayJournal)) {
    // A good message that cannot be remembered on disk would be accepted again after a
    // restart: it does not act.
    logReqf(n, "message refused: replay journal write failed: {}", msg.error());
    writeReplyLine(c, makeReply(n, kStatusRefused, kStageMsg, kReasonInternalError,
                                "replay journal write failed"));
    return {};
  }
  if (!msg) {
    logReqf(n, "decryptMessageFrame failed: {}", msg.error());
    writeReplyLine(
        c, makeReply(n, kStatusCryptoFail, kStageMsg, kReasonCryptoFail, "decrypt/auth failed"));
    return {};
  }
  if (msg->msgType == kMsgInject) {
    handleInject(ctx, c, n, *msg);
  } else {
    writeReplyLine(c, handleControl(ctx, n, *msg));
  }
  return {};
}

}  // namespace korvane
