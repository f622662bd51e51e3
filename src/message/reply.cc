#include "message/reply.h"

#include <array>
#include <chrono>

#include "util/clock.h"
#include "util/json.h"

namespace korvane {

namespace {

constexpr std::array<ReplyReason, 6> kClientReasons = {
    kReasonOK,           kReasonNotArmed,          kReasonNeedsApprove,
    kReasonTypingFallback, kReasonClipboardFallback, kReasonInjectUnavailableWayland};

constexpr std::chrono::seconds kReplyWriteTimeout{2};

}  // namespace

std::pair<std::string, std::string> safeReasonForClient(ReplyReason reason, std::string_view msg) {
  for (auto r : kClientReasons) {
    if (reason == r) return {std::string(reason), std::string(msg)};
  }
  // Internal reasons never reach the phone as a reason; the status tells the outcome.
  return {std::string(kReasonOK), "reason=" + std::string(reason) + "; " +
                                      (msg.empty() ? std::string("error") : std::string(msg))};
}

ServerReply makeReply(std::uint64_t reqID, std::uint8_t status, ReplyStage stage,
                      ReplyReason reason, std::string_view msg) {
  auto [r, m] = safeReasonForClient(reason, msg);
  ServerReply out;
  out.v = 1;
  out.status = status;
  out.stage = std::string(stage);
  out.reason = std::move(r);
  out.msg = std::move(m);
  out.tsUnix = unixNow();
  out.reqId = reqID;
  return out;
}

std::string encodeReplyLine(const ServerReply& r) {
  Json j;
  j["v"] = r.v;
  j["status"] = r.status;
  j["stage"] = r.stage;
  j["reason"] = r.reason;
  j["msg"] = r.msg;
  j["ts_unix"] = r.tsUnix;
  j["req_id"] = r.reqId;
  return jsonCompact(j) + "\n";
}

void writeReplyLine(PreReadConn& c, const ServerReply& r) {
  c.setWriteDeadline(std::chrono::steady_clock::now() + kReplyWriteTimeout);
  (void)c.write(asBytes(encodeReplyLine(r)));
  c.setWriteDeadline(std::nullopt);
}

}  // namespace korvane
