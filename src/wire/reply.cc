#include "wire/reply.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "crypto/aead.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/text.h"
#include "wire/protocol.h"

namespace korvane {

namespace {

constexpr std::array<ReplyReason, 6> kClientReasons = {kReasonOK,
                                                       kReasonNotArmed,
                                                       kReasonNeedsApprove,
                                                       kReasonTypingFallback,
                                                       kReasonClipboardFallback,
                                                       kReasonInjectUnavailableWayland};

// `s` cut to at most kReplyTextMax bytes, at a character boundary (invalid bytes count as
// characters of one byte: the JSON writer replaces them).
std::string bounded(std::string_view s) {
  if (s.size() <= kReplyTextMax) return std::string(s);
  std::size_t end = 0;
  while (end < s.size()) {
    char32_t cp = 0;
    const std::size_t n = std::max<std::size_t>(decodeUtf8(s, end, cp), 1);
    if (end + n > kReplyTextMax) break;
    end += n;
  }
  return std::string(s.substr(0, end));
}

constexpr std::string_view kFocusKnown = "known";
constexpr std::string_view kFocusUnknown = "unknown";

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

namespace {

// The members both record forms share, from a parsed object.
Result<ServerReply> replyFromJson(const Json& j) {
  if (auto st = jsonRequireObject(j); !st) return fail(st.error());
  ServerReply r;
  std::int64_t v = 0, status = -1, reqId = 0;
  if (auto st = jsonGetInt64(j, "v", v); !st) return fail(st.error());
  if (auto st = jsonGetInt64(j, "status", status); !st) return fail(st.error());
  if (auto st = jsonGetString(j, "stage", r.stage); !st) return fail(st.error());
  if (auto st = jsonGetString(j, "reason", r.reason); !st) return fail(st.error());
  if (auto st = jsonGetString(j, "msg", r.msg); !st) return fail(st.error());
  if (auto st = jsonGetInt64(j, "ts_unix", r.tsUnix); !st) return fail(st.error());
  if (auto st = jsonGetInt64(j, "req_id", reqId); !st) return fail(st.error());
  r.v = static_cast<int>(v);
  r.status = static_cast<int>(status);
  r.reqId = static_cast<std::uint64_t>(reqId);
  return r;
}

}  // namespace

Result<ServerReply> parseReplyLine(std::string_view line) {
  auto j = parseJson(line);
  if (!j) return fail(wrapf(j.error(), "reply is not JSON"));
  return replyFromJson(*j);
}

std::string encodeSealedReplyRecord(const ServerReply& r) {
  Json j;
  j["v"] = kOuterVersionV4;
  j["status"] = r.status;
  j["stage"] = r.stage;
  j["reason"] = r.reason;
  j["msg"] = r.msg;
  j["detail"] = bounded(r.detail);
  j["ts_unix"] = r.tsUnix;
  j["req_id"] = r.reqId;
  if (r.look) {
    j["focus"] = r.look->known ? kFocusKnown : kFocusUnknown;
    j["app"] = bounded(r.look->app);
    j["title"] = bounded(r.look->title);
    j["window"] = r.look->window;
  }
  return jsonCompact(j);
}

Result<ServerReply> parseSealedReplyRecord(std::string_view text) {
  auto j = parseJson(text);
  if (!j) return fail(wrapf(wrapf(j.error(), "reply is not JSON"), "reply record"));
  auto r = replyFromJson(*j);
  if (!r) return fail(wrapf(r.error(), "reply record"));
  if (r->v != kOuterVersionV4) return fail(errorf("reply record: version {}, not 4", r->v));
  // What the daemon writes: a status byte and a request number that is never negative.
  std::int64_t status = -1, reqId = 0;
  (void)jsonGetInt64(*j, "status", status);
  (void)jsonGetInt64(*j, "req_id", reqId);
  if (status < 0 || status > 255)
    return fail(errorf("reply record: status {} is no status", status));
  if (reqId < 0) return fail(errorf("reply record: req_id {} is negative", reqId));
  std::string focus;
  for (auto st : {jsonGetString(*j, "detail", r->detail), jsonGetString(*j, "focus", focus)}) {
    if (!st) return fail(wrapf(st.error(), "reply record"));
  }
  if (!focus.empty()) {
    if (focus != kFocusKnown && focus != kFocusUnknown) {
      return fail(errorf("reply record: focus is neither known nor unknown"));
    }
    LookResult look{.known = focus == kFocusKnown};
    for (auto st : {jsonGetString(*j, "app", look.app), jsonGetString(*j, "title", look.title),
                    jsonGetString(*j, "window", look.window)}) {
      if (!st) return fail(wrapf(st.error(), "reply record"));
    }
    r->look = std::move(look);
  }
  return r;
}

Bytes replyAssociatedData(ByteView header, ByteView requestNonce) {
  Bytes ad;
  ad.reserve(kReplyAdSize);
  const ByteView label = asBytes(msgAdLabelToPhoneV4);
  ad.insert(ad.end(), label.begin(), label.end());
  ad.insert(ad.end(), header.begin(), header.end());
  ad.insert(ad.end(), requestNonce.begin(), requestNonce.end());
  return ad;
}

Result<Bytes> sealReplyFrame(const ServerReply& r, ByteView replyKey, ByteView requestNonce,
                             ByteView replyNonce) {
  const std::string record = encodeSealedReplyRecord(r);
  const std::size_t sealedLen = record.size() + aead::kTagSize;
  if (sealedLen > kReplySealedMax) {
    return fail(errorf("reply record of {} bytes is too large", record.size()));
  }
  Bytes frame{kOuterVersionV4, kReplyFrameType, static_cast<std::uint8_t>(sealedLen >> 8),
              static_cast<std::uint8_t>(sealedLen)};
  const Bytes ad = replyAssociatedData(frame, requestNonce);
  auto sealed = aead::seal(replyKey, replyNonce, asBytes(record), ad);
  if (!sealed) return fail(Error(std::string(sealed.error().text)));
  frame.insert(frame.end(), replyNonce.begin(), replyNonce.end());
  frame.insert(frame.end(), sealed->begin(), sealed->end());
  return frame;
}

Result<ServerReply> openReplyFrame(ByteView frame, ByteView replyKey, ByteView requestNonce) {
  if (frame.size() < kReplyFrameFixed + aead::kTagSize) {
    return fail(errorf("reply frame too short: {}", frame.size()));
  }
  if (frame[0] != kOuterVersionV4 || frame[1] != kReplyFrameType) {
    return fail(errorf("not a reply frame (version {}, type {})", frame[0], frame[1]));
  }
  const std::size_t sealedLen = std::size_t{frame[2]} << 8 | frame[3];
  const std::size_t want = kReplyFrameFixed + sealedLen;
  if (frame.size() != want) {
    return fail(errorf("reply frame length mismatch: have={} want={}", frame.size(), want));
  }
  const Bytes ad = replyAssociatedData(frame.first(kReplyHeaderSize), requestNonce);
  auto plain = aead::open(replyKey, frame.subspan(kReplyHeaderSize, aead::kNonceSize),
                          frame.subspan(kReplyFrameFixed), ad);
  if (!plain) return fail(errorf("reply not authentic: {}", plain.error().text));
  return parseSealedReplyRecord(asText(*plain));
}

std::string withClearAfterMs(std::string_view msg, std::int64_t ms) {
  return fmt::format("{}; {}{}", msg, kClearAfterMsField, ms);
}

std::optional<std::int64_t> clearAfterMsOf(std::string_view msg) {
  const auto at = msg.rfind(kClearAfterMsField);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view digits = msg.substr(at + kClearAfterMsField.size());
  std::int64_t ms = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  if (ec != std::errc() || end == digits.data() || ms < 0) return std::nullopt;
  return ms;
}

std::string clearAfterText(std::int64_t ms) {
  if (ms % 60'000 == 0) return fmt::format("{} min", ms / 60'000);
  if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  return fmt::format("{} ms", ms);
}

}  // namespace korvane
