// The one JSON line that answers every message connection, as the daemon writes it and a
// phone reads it: {"v":1,"status":N,"stage":...,"reason":...,"msg":...,"ts_unix":...,
// "req_id":...}.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace korvane {

// What the daemon was doing when it decided.
using ReplyStage = std::string_view;
inline constexpr ReplyStage kStageMsg = "msg";
inline constexpr ReplyStage kStageInject = "inject";
inline constexpr ReplyStage kStageApprove = "approve";
inline constexpr ReplyStage kStageArm = "arm";
inline constexpr ReplyStage kStageDisarm = "disarm";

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

struct ServerReply {
  int v = 1;
  int status = -1;  // one of the codes above; -1 only in a record not yet filled
  std::string stage;
  std::string reason;
  std::string msg;
  std::int64_t tsUnix = 0;
  std::uint64_t reqId = 0;
};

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

}  // namespace korvane
