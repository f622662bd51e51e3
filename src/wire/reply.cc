#include "wire/reply.h"

#include <array>

#include "util/clock.h"
#include "util/json.h"

namespace korvane {

namespace {

constexpr std::array<ReplyReason, 6> kClientReasons = {kReasonOK,
                                                       kReasonNotArmed,
                                                       kReasonNeedsApprove,
                                                       kReasonTypingFallback,
                                                       kReasonClipboardFallback,
                                                       kReasonInjectUnavailableWayland};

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

Result<ServerReply> parseReplyLine(std::string_view line) {
  auto j = parseJson(line);
  if (!j) return fail(wrapf(j.error(), "reply is not JSON"));
  if (auto st = jsonRequireObject(*j); !st) return fail(st.error());
  ServerReply r;
  std::int64_t v = 0, status = -1, reqId = 0;
  if (auto st = jsonGetInt64(*j, "v", v); !st) return fail(st.error());
  if (auto st = jsonGetInt64(*j, "status", status); !st) return fail(st.error());
  if (auto st = jsonGetString(*j, "stage", r.stage); !st) return fail(st.error());
  if (auto st = jsonGetString(*j, "reason", r.reason); !st) return fail(st.error());
  if (auto st = jsonGetString(*j, "msg", r.msg); !st) return fail(st.error());
  if (auto st = jsonGetInt64(*j, "ts_unix", r.tsUnix); !st) return fail(st.error());
  if (auto st = jsonGetInt64(*j, "req_id", reqId); !st) return fail(st.error());
  r.v = static_cast<int>(v);
  r.status = static_cast<int>(status);
  r.reqId = static_cast<std::uint64_t>(reqId);
  return r;
}

}  // namespace korvane
