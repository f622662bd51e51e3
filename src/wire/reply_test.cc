#include "wire/reply.h"

#include <gtest/gtest.h>

#include <optional>

#include <algorithm>

#include "util/clock.h"
#include "wire/protocol.h"

namespace korvane {
namespace {

TEST(Reply, ReasonRule) {
  struct Case {
    ReplyReason reason;
    std::string msg, wantReason, wantMsg;
  };
  const Case cases[] = {
      {kReasonBadRequest, "invalid length", "ok", "reason=bad_request; invalid length"},
      {kReasonCryptoFail, "", "ok", "reason=crypto_fail; error"},
      {kReasonInternalError, "inject failed", "ok", "reason=internal_error; inject failed"},
      {"made_up", "x", "ok", "reason=made_up; x"},
      {kReasonNotArmed, "not armed", "not_armed", "not armed"},
      {kReasonNeedsApprove, "needs approve", "needs_approve", "needs approve"},
      {kReasonTypingFallback, "auto-typing used", "typing_fallback", "auto-typing used"},
      {kReasonClipboardFallback, "c", "clipboard_fallback", "c"},
      {kReasonInjectUnavailableWayland, "w", "inject_unavailable_wayland", "w"},
      {kReasonOK, "", "ok", ""},
  };
  for (const auto& c : cases) {
    const auto r = makeReply(7, 4, kStageMsg, c.reason, c.msg);
    EXPECT_EQ(r.reason, c.wantReason) << c.reason;
    EXPECT_EQ(r.msg, c.wantMsg) << c.reason;
  }
}

// How long a secret stays on the clipboard travels at the end of the reply's message.
TEST(Reply, ClearAfterMsRidesOnTheMessage) {
  EXPECT_EQ(withClearAfterMs("clipboard set (not armed)", 30000),
            "clipboard set (not armed); clear_after_ms=30000");
  struct Case {
    std::string msg;
    std::optional<std::int64_t> ms;
  };
  const Case cases[] = {
      {"clipboard set (not armed); clear_after_ms=30000", 30000},
      {"clipboard set (wayland; paste to insert); clear_after_ms=0", 0},
      {"clipboard set (not armed)", std::nullopt},  // an older daemon's
      {"clipboard set; clear_after_ms=", std::nullopt},
      {"clipboard set; clear_after_ms=-5", std::nullopt},
      {"clipboard set; clear_after_ms=12x", 12},
  };
  for (const auto& c : cases) EXPECT_EQ(clearAfterMsOf(c.msg), c.ms) << c.msg;
  EXPECT_EQ(clearAfterText(30000), "30 s");
  EXPECT_EQ(clearAfterText(120000), "2 min");
  EXPECT_EQ(clearAfterText(1500), "1500 ms");
}

TEST(Reply, LineIsCompactOrderedAndEndsWithOneLineFeed) {
  testclock::freeze();
  const auto r = makeReply(42, 4, kStageMsg, kReasonBadRequest, "line\nbreak \"quoted\"");
  const std::string line = encodeReplyLine(r);
  EXPECT_EQ(line,
            "{\"v\":1,\"status\":4,\"stage\":\"msg\",\"reason\":\"ok\",\"msg\":\"reason="
            "bad_request; line\\nbreak \\\"quoted\\\"\",\"ts_unix\":" +
                std::to_string(unixNow()) + ",\"req_id\":42}\n");
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  testclock::unfreeze();
}

// The sealed reply of version 4: it opens only with the key and the nonce of the request it
// answers, and only as it was written.
class SealedReply : public ::testing::Test {
 protected:
  SealedReply() {
    key_.fill(0x42);
    requestNonce_.fill(0x17);
    replyNonce_.fill(0x99);
    reply_ = makeReply(9, kStatusInjectFailed, kStageInject, kReasonInternalError, "inject failed");
    reply_.detail = "focus moved after 3 of 12 characters";
  }
  Result<Bytes> seal(const ServerReply& r) {
    return sealReplyFrame(r, key_, requestNonce_, replyNonce_);
  }
  std::array<std::uint8_t, 32> key_{};
  std::array<std::uint8_t, 24> requestNonce_{}, replyNonce_{};
  ServerReply reply_;
};

TEST_F(SealedReply, RoundTripCarriesTheRecordAndTheDetail) {
  auto frame = seal(reply_);
  ASSERT_TRUE(frame) << frame.error().text();
  ASSERT_GE(frame->size(), kReplyFrameFixed + aead::kTagSize);
  EXPECT_EQ((*frame)[0], 4);
  EXPECT_EQ((*frame)[1], 2);
  EXPECT_EQ(std::size_t{(*frame)[2]} << 8 | (*frame)[3], frame->size() - kReplyFrameFixed);
  auto r = openReplyFrame(*frame, key_, requestNonce_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->v, 4);
  EXPECT_EQ(r->status, 127);
  EXPECT_EQ(r->stage, "inject");
  EXPECT_EQ(r->reason, "ok");
  EXPECT_EQ(r->msg, "reason=internal_error; inject failed");
  EXPECT_EQ(r->detail, "focus moved after 3 of 12 characters");
  EXPECT_EQ(r->reqId, 9u);
  EXPECT_EQ(r->tsUnix, reply_.tsUnix);
  EXPECT_FALSE(r->look);

  // A look's answer, known and unknown.
  ServerReply look = makeReply(3, kStatusDone, kStageLook, kReasonOK, "focused window");
  look.look = LookResult{.known = true, .app = "firefox", .title = "Bank \"x\"", .window = "ab12"};
  auto lf = seal(look);
  ASSERT_TRUE(lf);
  auto lr = openReplyFrame(*lf, key_, requestNonce_);
  ASSERT_TRUE(lr) << lr.error().text();
  ASSERT_TRUE(lr->look);
  EXPECT_TRUE(lr->look->known);
  EXPECT_EQ(lr->look->app, "firefox");
  EXPECT_EQ(lr->look->title, "Bank \"x\"");
  EXPECT_EQ(lr->look->window, "ab12");
  look.look = LookResult{};
  lf = seal(look);
  ASSERT_TRUE(lf);
  lr = openReplyFrame(*lf, key_, requestNonce_);
  ASSERT_TRUE(lr && lr->look);
  EXPECT_FALSE(lr->look->known);
}

TEST_F(SealedReply, AnythingButThisRequestsAnswerIsRefused) {
  auto frame = seal(reply_);
  ASSERT_TRUE(frame);
  auto otherNonce = requestNonce_;
  otherNonce[23] ^= 1;
  auto otherKey = key_;
  otherKey[0] ^= 1;
  // Every byte counts: header, nonce, ciphertext, tag.
  for (std::size_t i = 0; i < frame->size(); ++i) {
    Bytes changed = *frame;
    changed[i] ^= 0x01;
    auto r = openReplyFrame(changed, key_, requestNonce_);
    EXPECT_FALSE(r) << "byte " << i;
  }
  struct Case {
    const char* name;
    Bytes frame;
    ByteView key, nonce;
    std::string wantPrefix;
  };
  Bytes longer = *frame;
  longer.push_back(0);
  const Case cases[] = {
      {"another request's nonce", *frame, key_, otherNonce, "reply not authentic: "},
      {"another request's key", *frame, otherKey, requestNonce_, "reply not authentic: "},
      {"cut short", Bytes(frame->begin(), frame->end() - 1), key_, requestNonce_,
       "reply frame length mismatch: "},
      {"a byte after it", longer, key_, requestNonce_, "reply frame length mismatch: "},
      {"a header only", Bytes(frame->begin(), frame->begin() + 30), key_, requestNonce_,
       "reply frame too short: 30"},
      {"a reply line", Bytes(60, '{'), key_, requestNonce_, "not a reply frame (version 123"},
  };
  for (const auto& c : cases) {
    auto r = openReplyFrame(c.frame, c.key, c.nonce);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().text().starts_with(c.wantPrefix)) << c.name << ": " << r.error().text();
  }
}

// Long texts are cut at a character boundary, so every record fits its frame and stays
// valid UTF-8.
TEST_F(SealedReply, LongTextsAreCutAtACharacter) {
  ServerReply r = makeReply(1, kStatusDone, kStageLook, kReasonOK, "focused window");
  std::string title = "x";
  while (title.size() < 70000) title += "\xe2\x82\xac";  // €
  r.look = LookResult{.known = true, .app = title, .title = title, .window = "w"};
  r.detail = title;
  auto frame = seal(r);
  ASSERT_TRUE(frame) << frame.error().text();
  auto back = openReplyFrame(*frame, key_, requestNonce_);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->look->title.size(), 1 + 341 * 3u);
  EXPECT_EQ(back->look->title, title.substr(0, back->look->title.size()));
  EXPECT_EQ(back->detail, back->look->title);
}

// A plain reply line never carries the sealed record's additions.
TEST(Reply, LineLeavesOutTheSealedRecordsFields) {
  ServerReply r = makeReply(5, kStatusDone, kStageLook, kReasonOK, "focused window");
  r.detail = "why";
  r.look = LookResult{.known = true, .app = "a", .title = "t", .window = "w"};
  const std::string line = encodeReplyLine(r);
  for (const char* key : {"detail", "focus", "app", "title", "window"}) {
    EXPECT_EQ(line.find(std::string("\"") + key + "\""), std::string::npos) << line;
  }
  EXPECT_EQ(parseSealedReplyRecord(line.substr(0, line.size() - 1)).error().text(),
            "reply record: version 1, not 4");
}

}  // namespace
}  // namespace korvane
