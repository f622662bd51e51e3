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

constexpr std::string_view kClipboardFailedToo =
    "Putting it on the clipboard instead failed too; the daemon's log says why.";

ReplyOutcome refused(std::string words, std::string hint = {}) {
  return {kExitRefused, "refused: " + std::move(words), std::move(hint)};
}

ReplyOutcome failed(std::string words, std::string hint = {}) {
  return {kExitFailed, "failed: " + std::move(words), std::move(hint)};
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
  if (r.reason == "clipboard_fallback")
    return {kExitDone, "typed (pasted through the clipboard)", {}};
  return {kExitDone, "typed", {}};
}

ReplyOutcome badRequest(const phone::Reply& r) {
  const std::string_view m = bareMessage(r.msg);
  if (r.stage == "approve") {
    return refused("approvals are turned off on the daemon (two_man_enabled: false)",
                   "Arm and send without approving.");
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
  ReplyOutcome out;
  if (m.starts_with("unsafe text")) {
    out = refused("the daemon does not accept this text",
                  "It is longer than max_inject_len (256 bytes by default), or it holds a line "
                  "break while allow_newlines is false.");
  } else if (m.starts_with("target policy unavailable on wayland")) {
    out = refused("the focused-application check cannot see windows on Wayland",
                  "Turn target_policy_enabled off, log in to an X11 session, or allow the "
                  "clipboard fallback (allow_clipboard_when_disarmed).");
  } else if (m.starts_with("target policy blocked")) {
    out = refused("the focused application may not receive secrets (target policy)",
                  "Focus an allowed window, or add its program to allowed_process_names.");
  } else {
    out = refused(std::string(m));
  }
  if (has(m, "clipboard failed")) out.hint = std::string(kClipboardFailedToo);
  return out;
}

}  // namespace

ReplyOutcome describeReply(const phone::Reply& r) {
  const bool clipboardFailed = has(r.msg, "clipboard failed");
  switch (r.status) {
    case 0:
      return done(r);
    case 1:
      return refused("the arm window is not open (send `korvane-phone arm` first)",
                     clipboardFailed ? std::string(kClipboardFailedToo) : "");
    case 2:
      return refused(
          "this phone has not approved it (send `korvane-phone approve`, then `korvane-phone "
          "arm`, then send again)",
          clipboardFailed ? std::string(kClipboardFailedToo) : "");
    case 4:
      return badRequest(r);
    case 8:
      return failed("the daemon could not open the message (is this phone still paired?)",
                    "It also refuses a message from a clock more than a few minutes off, a "
                    "replay, and more than max_requests_per_min messages a minute; its log "
                    "says which.");
    case 9: {
      std::string hint;
      if (r.reason == "inject_unavailable_wayland") {
        hint = "The daemon cannot type on a Wayland session.";
      }
      return {kExitClipboard, "put on the clipboard instead: paste it", hint};
    }
    case 127:
      return failed("the daemon could not type it",
                    clipboardFailed ? std::string(kClipboardFailedToo)
                                    : "The daemon's log says why (is DISPLAY set for it, and is "
                                      "xdotool installed?).");
    default:
      return failed("unexpected reply status " + std::to_string(r.status));
  }
}

}  // namespace korvane::phonecli
