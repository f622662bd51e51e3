#include "reply_words.h"

#include <charconv>
#include <string_view>

namespace korvane::phonecli {

namespace {

// Internal reasons travel at the front of the message as "reason=<reason>; <message>".
std::string_view bareMessage(std::string_view msg) {
  if (msg.starts_with("reason=")) {
    const auto semi = msg.find("; ");
    if (semi != std::string_view::npos) return msg.substr(semi + 2);
  }
  return msg;
}

bool has(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// What the daemon's gates do with a secret they let through, or that the arm window then
// refuses: with the default settings (two_man_enabled, approve_consume_on_inject,
// arm_consume_on_inject) the secret uses both up. The reply cannot say which settings are
// in force, so the words name them.
constexpr std::string_view kApprovalUsedUp =
    "This secret used up the phone's approval (when the daemon asks for one, as by default): "
    "send `korvane-phone approve`, then `korvane-phone arm`, then the secret again.";
constexpr std::string_view kGatesUsedUp =
    "It used up the phone's approval and the arm window (as the daemon does by default): send "
    "`korvane-phone approve` and `korvane-phone arm` again before sending it again.";
constexpr std::string_view kNoApproval =
    "None was sent, it expired (approve_window_ms, 15 s by default), or a secret refused since "
    "used it up. Send `korvane-phone approve`, then `korvane-phone arm`, then the secret again.";
constexpr std::string_view kGatesUntouched =
    "Nothing was typed; the phone's approval and the arm window were not used.";
constexpr std::string_view kClipboardFailedToo =
    "Putting it on the clipboard instead failed too; the daemon's log says why.";
constexpr std::string_view kNotSaidWhy =
    "The reply does not say why; the daemon's log does (the terminal it runs in, or "
    "`journalctl --user -u korvane` under the service).";

std::string lines(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += "\n";
    out += p;
  }
  return out;
}

ReplyOutcome refused(std::string_view words, std::string hint = {}) {
  return {kExitRefused, "refused: " + std::string(words), std::move(hint)};
}

ReplyOutcome failed(std::string_view words, std::string hint = {}) {
  return {kExitFailed, "failed: " + std::string(words), std::move(hint)};
}

// A reply outside the documented ones (a newer daemon, a stage that does not go with the
// status): what it says, without a guess at what it means.
ReplyOutcome unexpected(const phone::Reply& r) {
  return failed("unexpected reply (status " + std::to_string(r.status) + ", stage " + r.stage + ")",
                "The daemon's message above is all it said.");
}

ReplyOutcome done(const phone::Reply& r) {
  if (r.stage == "approve") return {kExitDone, "approved", {}};
  if (r.stage == "disarm") return {kExitDone, "disarmed", {}};
  if (r.stage == "arm") {
    constexpr std::string_view prefix = "armed_for_ms=";
    std::int64_t ms = 0;
    const std::string_view m = r.msg;
    if (m.starts_with(prefix)) {
      const auto digits = m.substr(prefix.size());
      const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
      if (res.ec == std::errc() && res.ptr == digits.data() + digits.size()) {
        return {kExitDone, "armed for " + std::to_string(ms) + " ms", {}};
      }
    }
    return {kExitDone, "armed", {}};
  }
  if (r.stage == "inject") {
    if (r.reason == "clipboard_fallback")
      return {kExitDone, "typed (pasted through the clipboard)", {}};
    return {kExitDone, "typed", {}};
  }
  return unexpected(r);
}

// Status 4: the stage says which request was refused.
ReplyOutcome badRequest(const phone::Reply& r) {
  const std::string_view m = bareMessage(r.msg);
  if (r.stage == "approve") {
    if (m == "bad approve payload") return failed("the daemon did not take the approval");
    return refused("approvals are turned off on the daemon (two_man_enabled: false)",
                   "Arm and send without approving.");
  }
  if (r.stage == "look") {
    return refused("the daemon does not show the focused window (allow_target_preview: false)");
  }
  if (r.stage == "msg") {
    if (m == "replay journal write failed") {
      return failed("the daemon could not record the message, so it did not act on it",
                    "Its replay journal could not be written (a full disk?); its log says why. "
                    "Send again once that is fixed.");
    }
    if (m == "invalid length") {
      return failed("the message is larger than the daemon accepts (max_payload_len)");
    }
    return failed("the daemon could not read the request (" + std::string(m) + ")");
  }
  if (r.stage != "inject") return unexpected(r);
  const std::string_view clip = has(m, "clipboard failed") ? kClipboardFailedToo : "";
  if (m.starts_with("unsafe text")) {
    return refused("the daemon does not accept this text",
                   lines({"It is longer than max_inject_len (256 bytes by default), holds a line "
                          "break while allow_newlines is false, or holds a control character or "
                          "an invisible format character (a bidi override, a zero-width space).",
                          kGatesUntouched, clip}));
  }
  if (m.starts_with("target policy unavailable on wayland")) {
    return refused("the focused-application check cannot see windows on this Wayland desktop",
                   lines({"Turn target_policy_enabled off, log in to an X11 session, or allow "
                          "the clipboard fallback (allow_clipboard_when_disarmed).",
                          kGatesUntouched, clip}));
  }
  if (m.starts_with("target policy blocked")) {
    return refused("the focused application may not receive secrets (target policy)",
                   lines({"Focus an allowed window, or add its program to allowed_process_names.",
                          kGatesUntouched, clip}));
  }
  return refused(m, std::string(clip));
}

// Status 9: not typed, on the clipboard; the message says what kept it from being typed.
ReplyOutcome onClipboard(const phone::Reply& r) {
  if (r.stage != "inject") return unexpected(r);
  std::string_view why;
  if (r.reason == "inject_unavailable_wayland") {
    why = "The daemon cannot type on this Wayland session.";
  } else if (has(r.msg, "(not armed)")) {
    why = "It was refused: the arm window is not open.";
  } else if (has(r.msg, "(needs approve)")) {
    why = "It was refused: this phone has no approval for it.";
  } else if (has(r.msg, "(unsafe text blocked)")) {
    why = "It was refused: the daemon does not accept this text.";
  } else if (has(r.msg, "(target policy unavailable on wayland)")) {
    why = "It was refused: the focused-application check cannot see windows on Wayland.";
  } else if (has(r.msg, "(target policy blocked)")) {
    why = "It was refused: the focused application may not receive secrets.";
  } else if (has(r.msg, "(inject failed")) {
    why = "Typing it failed; the daemon's log says why.";
  }
  std::string words = "put on the clipboard instead: paste it";
  if (const auto ms = clearAfterMsOf(r.msg)) {
    words += *ms > 0 ? " within " + clearAfterText(*ms) + " (the daemon clears it then)"
                     : " (it stays there until something else is copied)";
  }
  return {kExitClipboard, words, std::string(why)};
}

// Status 127: the gates let the secret through, and typing it did not complete.
ReplyOutcome typingFailed(const phone::Reply& r) {
  if (r.stage != "inject") return unexpected(r);
  const std::string_view m = bareMessage(r.msg);
  if (m == "inject busy") {
    return failed("the daemon was busy typing another secret, so nothing was typed",
                  "Send it again in a moment.");
  }
  const std::string_view clip = has(m, "clipboard failed") ? kClipboardFailedToo : "";
  return failed("the daemon could not type it",
                lines({"Nothing, or only its beginning, reached the window.", kNotSaidWhy, clip,
                       kGatesUsedUp}));
}

}  // namespace

ReplyOutcome describeReply(const phone::Reply& r) {
  const std::string_view clip = has(r.msg, "clipboard failed") ? kClipboardFailedToo : "";
  switch (r.status) {
    case 0:
      return done(r);
    case 1:
      if (r.stage != "inject") return unexpected(r);
      return refused("the arm window is not open", lines({kApprovalUsedUp, clip}));
    case 2:
      if (r.stage != "inject") return unexpected(r);
      if (r.msg == "needs approve (approved for another window)") {
        return refused("this phone approved another window than the one that has the focus",
                       "Focus the window you approved and send again, or approve again.");
      }
      if (r.msg == "needs approve (focused window unknown)") {
        return refused(
            "this phone approved one window, but the daemon cannot tell which window has the "
            "focus",
            "Approve without --for-window.");
      }
      return refused("this phone has no approval for it", lines({kNoApproval, clip}));
    case 4:
      return badRequest(r);
    case 8:
      if (r.sealed) {
        // The daemon opened it (it sealed its answer), then refused it; `why` says which.
        return failed("the daemon refused the message",
                      "The why line says which check refused it: this phone's clock more than "
                      "max_message_age_ms (30 s by default) off the daemon's, a replay, or more "
                      "than max_requests_per_min messages a minute.");
      }
      return failed(
          "the daemon did not accept the message",
          "It refuses a message it cannot open (this phone is not paired with it, or its keys "
          "changed), one from a clock more than a few minutes off, a replay, and more than "
          "max_requests_per_min messages a minute. The reply does not say which; the daemon's "
          "log does. Do not resend in a loop: if it goes on with a right clock, pair again.");
    case 9:
      return onClipboard(r);
    case 127:
      return typingFailed(r);
    default:
      return unexpected(r);
  }
}

}  // namespace korvane::phonecli
