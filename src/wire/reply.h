// The answer to every message connection, as the daemon writes it and a phone reads it.
// Version 3 (and any message the daemon could not open): one JSON line,
// {"v":1,"status":N,"stage":...,"reason":...,"msg":...,"ts_unix":...,"req_id":...}.
// Version 4, once the message has opened: a reply frame (wire/protocol.h) whose sealed
// record is the same object with "v":4, the daemon's own reason in words ("detail") and,
// for a look, the focused window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/bytes.h"
#include "util/error.h"

namespace korvane {

// What the daemon was doing when it decided.
using ReplyStage = std::string_view;
inline constexpr ReplyStage kStageMsg = "msg";
inline constexpr ReplyStage kStageInject = "inject";
inline constexpr ReplyStage kStageApprove = "approve";
inline constexpr ReplyStage kStageArm = "arm";
inline constexpr ReplyStage kStageDisarm = "disarm";
inline constexpr ReplyStage kStageLook = "look";

// Why. Only the first six ever reach a phone as a reason; the internal three are moved
// into the message by the reason rule.
using ReplyReason = std::string_view;
inline constexpr ReplyReason kReasonOK = "ok";
inline constexpr ReplyReason kReasonNotArmed = "not_armed";
inline constexpr ReplyReason kReasonNeedsApprove = "needs_approve";
inline constexpr ReplyReason kReasonTypingFallback = "typing_fallback";
inline constexpr ReplyReason kReasonClipboardFallback = "clipboard_fallback";
inline constexpr ReplyReason kReasonInjectUnavailableWayland = "inject_unavailable_wayland";
inline constexpr ReplyReason kReasonBadRequest = "bad_request";
inline constexpr ReplyReason kReasonCryptoFail = "crypto_fail";
inline constexpr ReplyReason kReasonInternalError = "internal_error";

// Status codes.
inline constexpr std::uint8_t kStatusDone = 0;
inline constexpr std::uint8_t kStatusNotArmed = 1;
inline constexpr std::uint8_t kStatusNeedsApprove = 2;
inline constexpr std::uint8_t kStatusRefused = 4;
inline constexpr std::uint8_t kStatusCryptoFail = 8;
inline constexpr std::uint8_t kStatusClipboard = 9;
inline constexpr std::uint8_t kStatusInjectFailed = 127;

// What a look saw: the focused window's application (its process name, else its app id),
// its title and the token an approval can name it by. `known` false: the focus cannot be
// told on this desktop (or right now), and `detail` of the reply says why. `window` may be
// empty while the rest is known: the desktop gives windows no identity that lasts from one
// question to the next, so no approval can be bound to one.
struct LookResult {
  bool known = false;
  std::string app;
  std::string title;
  std::string window;
};

struct ServerReply {
  int v = 1;
  int status = -1;  // one of the codes above; -1 only in a record not yet filled
  std::string stage;
  std::string reason;
  std::string msg;
  std::int64_t tsUnix = 0;
  std::uint64_t reqId = 0;
  // Sealed replies only (never on a version 3 line): why, in the daemon's own words (a
  // text it also logs for this request: never the secret); empty when "msg" says it all.
  std::string detail;
  std::optional<LookResult> look;  // the answer to a look
};

// The longest detail, application and title a sealed record carries; longer ones are cut
// at a character boundary, so a record always fits its frame.
inline constexpr std::size_t kReplyTextMax = 1024;

// A secret put on the clipboard: the message ends in "; clear_after_ms=N", how long it stays
// there (0: until something else is copied).
inline constexpr std::string_view kClearAfterMsField = "clear_after_ms=";
std::string withClearAfterMs(std::string_view msg, std::int64_t ms);
// The N of a message's "clear_after_ms=N", if it has one.
std::optional<std::int64_t> clearAfterMsOf(std::string_view msg);
// How long that is, for people: "30 s", "1500 ms", "2 min".
std::string clearAfterText(std::int64_t ms);

// The reason rule: client reasons pass unchanged; any other reason becomes "ok" with
// "reason=<reason>; <message>" (an empty message reads "error") as the message.
std::pair<std::string, std::string> safeReasonForClient(ReplyReason reason, std::string_view msg);

// A reply stamped with the current time (the clock seam's wall reading).
ServerReply makeReply(std::uint64_t reqID, std::uint8_t status, ReplyStage stage,
                      ReplyReason reason, std::string_view msg);

// The reply as compact JSON, keys in the record's order, ended by one line feed.
std::string encodeReplyLine(const ServerReply& r);

// Reads a reply line (its line feed optional). Unknown keys are ignored, names match without
// regard to case, a wrong type is an error; a missing status reads -1.
Result<ServerReply> parseReplyLine(std::string_view line);

// ---- Version 4: the sealed reply ----

// The sealed record: {"v":4,"status":N,"stage":...,"reason":...,"msg":...,"detail":...,
// "ts_unix":...,"req_id":...} and, for a look, "focus" ("known" or "unknown"), "app",
// "title" and "window". Texts longer than kReplyTextMax are cut.
std::string encodeSealedReplyRecord(const ServerReply& r);
// Reads a sealed record: as parseReplyLine, and "v" must be 4, "status" 0 to 255 and
// "req_id" not negative. Errors: "reply record: ..."
Result<ServerReply> parseSealedReplyRecord(std::string_view text);

// msgAdLabelToPhoneV4 || the reply frame's first four bytes || the request's nonce.
Bytes replyAssociatedData(ByteView header, ByteView requestNonce);

// The reply frame for a version 4 request: the record sealed under `replyKey` (the
// request's toPhone key) with the fresh `replyNonce`, bound to `requestNonce`. Error:
// "reply record of %d bytes is too large" (cannot happen for records of makeReply's texts).
Result<Bytes> sealReplyFrame(const ServerReply& r, ByteView replyKey, ByteView requestNonce,
                             ByteView replyNonce);

// Opens a reply frame with the key and nonce of the request it must answer, and reads its
// record. Anything that is not exactly that (another request's reply, a replayed or changed
// frame, a frame with bytes after it) is refused. Errors: "reply frame too short: %d",
// "not a reply frame (version %d, type %d)", "reply frame length mismatch: have=%d want=%d",
// "reply not authentic: ...", the record's.
Result<ServerReply> openReplyFrame(ByteView frame, ByteView replyKey, ByteView requestNonce);

}  // namespace korvane
