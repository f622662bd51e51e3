#include "message/msg_handler.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "crypto/random.h"
#include "desktop/clipboard.h"
#include "desktop/notify/notices.h"
#include "desktop/typing.h"
#include "logging/logging.h"
#include "util/json.h"
#include "util/lock_within.h"
#include "util/quote.h"
#include "wire/message_frame.h"
#include "wire/protocol.h"

namespace korvane {

namespace {

constexpr std::int64_t kDefaultApproveWindowMs = 15000;

std::int64_t approveWindowMs(const MsgSettings& s) {
  return s.approveWindowMs < 1 ? kDefaultApproveWindowMs : s.approveWindowMs;
}

// The arm duration asked for: the payload's "ms" when it is a JSON object whose ms is an
// integer above zero, else the configured one.
std::int64_t armDurationAsked(const MsgSettings& s, ByteView payload) {
  std::int64_t ms = s.armDurationMs;
  if (payload.empty()) return ms;
  auto j = parseJson(asText(payload));
  if (!j || !j->is_object()) return ms;
  std::int64_t given = 0;
  if (!jsonGetInt64(*j, "ms", given)) return ms;
  return given > 0 ? given : ms;
}

// The reply with the daemon's own reason in words; only a sealed reply carries it. Every
// detail is a text this request's log lines also carry, so it never holds the secret.
ServerReply explained(ServerReply r, std::string_view detail) {
  r.detail = std::string(detail);
  return r;
}

// A typing failure in the words that matter to the person, without the layers that only
// name the typer: "builtin typing failed: x11 typing: focus moved after 3 of 12 characters"
// says "focus moved after 3 of 12 characters".
std::string typingWords(std::string_view text) {
  constexpr std::string_view kLayers[] = {
      "xdotool typing failed: ", "builtin typing failed: ", "xdotool type failed: ",
      "x11 typing: ",            "wayland typing: ",        "gnome typing: ",
      "kde typing: "};
  for (bool peeled = true; peeled;) {
    peeled = false;
    for (std::string_view layer : kLayers) {
      if (text.starts_with(layer)) {
        text.remove_prefix(layer.size());
        peeled = true;
      }
    }
  }
  return std::string(text);
}

// The duration granted: what was asked, at most arm_max_duration_ms. A phone (or a stolen
// device key) must not open the window for longer than the user meant to leave it open.
std::int64_t armDurationGranted(const MsgSettings& s, ByteView payload) {
  return std::min(armDurationAsked(s, payload), s.armMaxDurationMs);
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

// An approval that names a window lets nothing through into another (or into one that
// cannot be told); the message says so, the status and reason stay those of a missing
// approval.
constexpr std::string_view kNeedsApproveOtherWindow = "needs approve (approved for another window)";
constexpr std::string_view kNeedsApproveWindowUnknown = "needs approve (focused window unknown)";

// A refusal that never puts the text on the clipboard: the person at the desktop said no
// (or could not be asked), and the clipboard would hand the secret over all the same.
ServerReply refusePlain(std::uint64_t n, const Refusal& r) {
  return makeReply(n, r.status, kStageInject, r.reason, r.plainMsg);
}

Result<ClipboardPut> putOnClipboard(Clipboard* clipboard, std::string_view text) {
  if (clipboard == nullptr) return fail(Error("no clipboard"));
  return clipboard->put(text);
}

ServerReply refuse(const MsgSettings& s, Clipboard* clipboard, std::uint64_t n, const Refusal& r,
                   std::string_view text, std::string_view detail) {
  if (!s.allowClipboardWhenDisarmed) {
    return explained(makeReply(n, r.status, kStageInject, r.reason, r.plainMsg), detail);
  }
  auto put = putOnClipboard(clipboard, text);
  if (!put) {
    logReqf(n, "clipboard set failed: {}", put.error());
    return explained(makeReply(n, r.status, kStageInject, r.reason, r.clipFailedMsg),
                     fmt::format("{}; the clipboard failed too: {}", detail, put.error()));
  }
  logReqf(n, "{}", r.clipSetLog);
  // The phone learns how long the secret stays there.
  return explained(makeReply(n, kStatusClipboard, kStageInject, kReasonClipboardFallback,
                             withClearAfterMs(r.clipSetMsg, put->clearAfterMs)),
                   detail);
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
    return refuse(s, ctx.clipboard, n, isWaylandSession() ? kPolicyWayland : kPolicyBlocked, text,
                  judged.error().text());
  }
  return std::nullopt;
}

// The gated part of an inject message; runs with injectMu held. `judgedToken` names the
// window the checks judged (nullopt: it could not be told), for an approval that names one.
ServerReply injectLocked(MsgContext& ctx, std::uint64_t n, const std::string& id,
                         std::string_view text, const TypingRequest& typing,
                         const SecretScene& scene,
                         const std::optional<std::string>& judgedToken) {
  const MsgSettings& s = ctx.settings;
  // A phone revoked while this message waited for the lock sends nothing more.
  if (!ctx.keys.devices.lookupDevice(id)) {
    logReqf(n, "blocked injection (device {} was revoked)", quote(id));
    return makeReply(n, kStatusCryptoFail, kStageInject, kReasonCryptoFail, "device revoked");
  }
  if (s.twoManEnabled) {
    const Approval a = ctx.twoMan.check(id, s.approveConsumeOnInject, judgedToken);
    if (a == Approval::kOtherWindow || a == Approval::kWindowUnknown) {
      // Not to the clipboard either: the person said where this secret may go, and a
      // clipboard can be pasted anywhere. The approval stays for the window it names.
      const bool other = a == Approval::kOtherWindow;
      logReqf(
          n, "blocked injection (two-man: {})",
          other ? "approved for another window" : "approved for a window, the focused one unknown");
      return explained(
          makeReply(n, kStatusNeedsApprove, kStageInject, kReasonNeedsApprove,
                    other ? kNeedsApproveOtherWindow : kNeedsApproveWindowUnknown),
          other ? "this phone approved another window than the one that has the focus; "
                  "focus the window it approved, or approve again"
                : "this phone approved one window, but the window that has the focus cannot "
                  "be told here");
    }
    if (a != Approval::kApproved) {
      const TimePoint until = ctx.twoMan.approvedUntil(id);
      std::string why;
      if (!until.isZero) {
        logReqf(n, "blocked injection (two-man: approval expired at {})", until.rfc3339Nano());
        why = "this phone's approval expired at " + until.rfc3339Nano();
      } else {
        logReqf(n, "blocked injection (two-man: not approved)");
        why = "this phone has not approved a secret in the last approve_window_ms";
      }
      return refuse(s, ctx.clipboard, n, kNeedsApprove, text, why);
    }
    logReqf(n, "two-man approval OK; proceeding");
  }
  if (!ctx.armGate.consume(s.armConsumeOnInject)) {
    logReqf(n, "blocked injection (not armed)");
    return refuse(s, ctx.clipboard, n, kNotArmed, text, "the arm window is not open");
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
  const std::string why = typingWords(method.error().text());
  if (!s.allowClipboardOnInjectFailure) {
    return explained(
        makeReply(n, kStatusInjectFailed, kStageInject, kReasonInternalError, "inject failed"),
        why);
  }
  auto put = putOnClipboard(ctx.clipboard, text);
  if (!put) {
    logReqf(n, "clipboard set failed: {}", put.error());
    return explained(makeReply(n, kStatusInjectFailed, kStageInject, kReasonInternalError,
                               "inject failed; clipboard failed"),
                     fmt::format("{}; the clipboard failed too: {}", why, put.error()));
  }
  if (is(method.error(), errInjectUnavailableOnWayland)) {
    return explained(
        makeReply(n, kStatusClipboard, kStageInject, kReasonInjectUnavailableWayland,
                  withClearAfterMs("clipboard set (wayland; paste to insert)", put->clearAfterMs)),
        why);
  }
  return explained(
      makeReply(n, kStatusClipboard, kStageInject, kReasonClipboardFallback,
                withClearAfterMs("clipboard set (inject failed; paste to insert)",
                                 put->clearAfterMs)),
      why);
}

// Answers an inject message; the reply is written (with injectMu held when the gates were
// reached) before returning, and the desktop told afterwards.
void handleInject(MsgContext& ctx, PreReadConn& c, const ReplySeal& seal, std::uint64_t n,
                  const DecryptedMessage& m) {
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
    writeReply(c, seal, r);
    if (tell && s.notify) ctx.notifier->post(secretNotice(r, scene.device, scene.window));
  };
  // A text the check refuses is never put on the clipboard either: pasted into a terminal,
  // its escape sequences and line breaks would act there just as typed keys would.
  if (auto st = validateInjectText(text, s.textCheck); !st) {
    logReqf(n, "blocked injection (unsafe text): {}", st.error());
    answer(explained(makeReply(n, kStatusRefused, kStageInject, kReasonBadRequest, "unsafe text"),
                     st.error().text()));
    return;
  }
  FocusedTarget seen;
  auto judged = enforceTargetPolicy(s.targetPolicy, s.typingBackend, &seen);
  if (!judged) {
    logReqf(n, "blocked injection (target policy): {}", judged.error());
    answer(refuse(s, ctx.clipboard, n, isWaylandSession() ? kPolicyWayland : kPolicyBlocked,
                  text, judged.error().text()));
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
  const std::optional<std::string> judgedToken =
      typing.checkedWindow ? windowToken(*typing.checkedWindow) : std::nullopt;
  // Bounded: a typer stuck until its own deadline must not pile up waiting connections.
  std::unique_lock lock(ctx.injectMu, std::defer_lock);
  if (!lockWithin(lock, kInjectLockWait)) {
    logReqf(n, "blocked injection (inject lock busy for {} s)", kInjectLockWait.count());
    answer(explained(
        makeReply(n, kStatusInjectFailed, kStageInject, kReasonInternalError, "inject busy"),
        fmt::format("another secret was being typed for more than {} s", kInjectLockWait.count())));
    return;
  }
  answer(injectLocked(ctx, n, m.deviceId, text, typing, scene, judgedToken));
}

// The answer to a look: which window has the focus, as the daemon would judge it for
// typing, and the token an approval can name it by.
ServerReply handleLook(MsgContext& ctx, std::uint64_t n) {
  const MsgSettings& s = ctx.settings;
  if (!s.allowTargetPreview) {
    logReqf(n, "look refused: allow_target_preview=false");
    return explained(
        makeReply(n, kStatusRefused, kStageLook, kReasonBadRequest, "target preview disabled"),
        "the daemon's configuration turns this off (allow_target_preview: false)");
  }
  auto target = getFocusedTarget(s.typingBackend);
  if (!target) {
    logReqf(n, "look: focus unknown: {}", target.error());
    ServerReply r = explained(makeReply(n, kStatusDone, kStageLook, kReasonOK, "focus unknown"),
                              is(target.error(), errNoWaylandFocusSource)
                                  ? "this desktop does not tell which window has the focus"
                                  : target.error().text());
    r.look = LookResult{};
    return r;
  }
  LookResult look{.known = true,
                  .app = target->procName.empty() ? target->appId : target->procName,
                  .title = target->title,
                  .window = windowToken(target->window).value_or("")};
  logReqf(n, "look: focused app={}{}", quote(look.app),
          look.window.empty() ? " (no lasting window identity on this desktop)" : "");
  ServerReply r = explained(makeReply(n, kStatusDone, kStageLook, kReasonOK, "focused window"),
                            look.window.empty()
                                ? "this desktop gives its windows no identity an approval "
                                  "could name"
                                : "");
  r.look = std::move(look);
  return r;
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
      // Version 3 never reads the payload; version 4's names the window, if any.
      std::string window;
      if (m.version == kOuterVersionV4) {
        auto w = windowFromApprovePayload(m.payload.view());
        if (!w) {
          logReqf(n, "approve refused: {}", w.error());
          return explained(makeReply(n, kStatusRefused, kStageApprove, kReasonBadRequest,
                                     "bad approve payload"),
                           w.error().text());
        }
        window = std::move(*w);
      }
      const TimePoint until = ctx.twoMan.approve(m.deviceId, approveWindowMs(s), window);
      if (window.empty()) {
        logReqf(n, "two-man approve received from device={}; approved until {}",
                quote(m.deviceId), until.rfc3339Nano());
        return explained(makeReply(n, kStatusDone, kStageApprove, kReasonOK, "approved"),
                         "approved until " + until.rfc3339Nano());
      }
      logReqf(n, "two-man approve received from device={}; approved until {} for window {}",
              quote(m.deviceId), until.rfc3339Nano(), window);
      return explained(makeReply(n, kStatusDone, kStageApprove, kReasonOK, "approved"),
                       "approved until " + until.rfc3339Nano() + ", for the window looked at only");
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
      const std::int64_t ms = armDurationGranted(s, m.payload.view());
      ctx.armGate.armFor(ms);
      return makeReply(n, kStatusDone, kStageArm, kReasonOK, fmt::format("armed_for_ms={}", ms));
    }
    case kMsgLook:  // only version 4 frames carry it
      return handleLook(ctx, n);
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

void writeReply(PreReadConn& c, const ReplySeal& seal, const ServerReply& r) {
  if (!seal.sealed()) {
    writeReplyLine(c, r);
    return;
  }
  // A fresh nonce for every reply: see kReplyFrameType.
  MessageNonce nonce{};
  Result<Bytes> frame = fail(Error("no reply nonce"));
  if (auto st = randomBytes(nonce); !st) {
    frame = fail(Error(std::string(st.error().text)));
  } else {
    frame = sealReplyFrame(r, seal.key.view(), seal.requestNonce, nonce);
  }
  if (!frame) {
    logReqf(r.reqId, "sealing the reply failed: {}", frame.error());
    return;
  }
  c.setWriteDeadline(std::chrono::steady_clock::now() + kReplyWriteTimeout);
  (void)c.write(*frame);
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
  // Once a version 4 frame opens, `seal` can seal every answer, refusals included.
  ReplySeal seal;
  auto msg = decryptMessageFrame(frame, ctx.keys, ctx.replay, seal,
                                 freshnessWindowV4(ctx.settings.maxMessageAgeMs));
  if (!msg && is(msg.error(), errReplayJournal)) {
    // A good message that cannot be remembered on disk would be accepted again after a
    // restart: it does not act.
    logReqf(n, "message refused: replay journal write failed: {}", msg.error());
    writeReply(c, seal,
               explained(makeReply(n, kStatusRefused, kStageMsg, kReasonInternalError,
                                   "replay journal write failed"),
                         msg.error().text()));
    return {};
  }
  if (!msg) {
    logReqf(n, "decryptMessageFrame failed: {}", msg.error());
    writeReply(c, seal,
               explained(makeReply(n, kStatusCryptoFail, kStageMsg, kReasonCryptoFail,
                                   "decrypt/auth failed"),
                         msg.error().text()));
    return {};
  }
  if (msg->msgType == kMsgInject) {
    handleInject(ctx, c, seal, n, *msg);
  } else {
    writeReply(c, seal, handleControl(ctx, n, *msg));
  }
  return {};
}

}  // namespace korvane
