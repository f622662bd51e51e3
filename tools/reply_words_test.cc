#include "reply_words.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvane::phonecli {
namespace {

phone::Reply reply(int status, std::string stage, std::string reason, std::string msg) {
  phone::Reply r;
  r.status = status;
  r.stage = std::move(stage);
  r.reason = std::move(reason);
  r.msg = std::move(msg);
  return r;
}

bool has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Every reply the daemon sends (docs/PROTOCOL.md, section 5), in words: the words follow the
// status and the stage, the hint says what to send next, and neither names a cause the
// reply did not give.
TEST(ReplyWords, EveryDocumentedReply) {
  struct Case {
    phone::Reply r;
    int exit;
    std::string words;                 // the first line, exactly
    std::vector<std::string> hintHas;  // parts the hint must hold
    std::vector<std::string> hintNot;  // and must not
  };
  const std::string approvalUsed = "This secret used up the phone's approval";
  const std::string gatesUsed = "It used up the phone's approval and the arm window";
  const std::string untouched = "the phone's approval and the arm window were not used";
  const std::string clipFailed = "Putting it on the clipboard instead failed too";
  const std::vector<Case> cases = {
      // Done.
      {reply(0, "approve", "ok", "approved"), 0, "approved", {}, {}},
      {reply(0, "arm", "ok", "armed_for_ms=20000"), 0, "armed for 20000 ms", {}, {}},
      {reply(0, "arm", "ok", "armed_for_ms=x"), 0, "armed", {}, {}},
      {reply(0, "disarm", "ok", "disarmed"), 0, "disarmed", {}, {}},
      {reply(0, "inject", "ok", "ok"), 0, "typed", {}, {}},
      {reply(0, "inject", "typing_fallback", "auto-typing used"), 0, "typed", {}, {}},
      {reply(0, "inject", "clipboard_fallback", "clipboard paste used"),
       0,
       "typed (pasted through the clipboard)",
       {},
       {}},
      // Refused by the arm window: the gates before it let the secret through, so with the
      // defaults its approval is gone.
      {reply(1, "inject", "not_armed", "not armed"),
       1,
       "refused: the arm window is not open",
       {approvalUsed, "`korvane-phone approve`, then `korvane-phone arm`, then the secret again"},
       {clipFailed}},
      {reply(1, "inject", "not_armed", "not armed; clipboard failed"),
       1,
       "refused: the arm window is not open",
       {approvalUsed, clipFailed},
       {}},
      // No approval: the reply cannot tell expired from never sent from used up.
      {reply(2, "inject", "needs_approve", "needs approve"),
       1,
       "refused: this phone has no approval for it",
       {"None was sent, it expired", "or a secret refused since used it up",
        "`korvane-phone approve`, then `korvane-phone arm`"},
       {clipFailed}},
      {reply(2, "inject", "needs_approve", "needs approve; clipboard failed"),
       1,
       "refused: this phone has no approval for it",
       {clipFailed},
       {}},
      // Status 4, by stage.
      {reply(4, "msg", "ok", "reason=bad_request; read length failed"),
       2,
       "failed: the daemon could not read the request (read length failed)",
       {},
       {}},
      {reply(4, "msg", "ok", "reason=bad_request; invalid length"),
       2,
       "failed: the message is larger than the daemon accepts (max_payload_len)",
       {},
       {}},
      {reply(4, "msg", "ok", "reason=bad_request; read payload failed"),
       2,
       "failed: the daemon could not read the request (read payload failed)",
       {},
       {}},
      {reply(4, "msg", "ok", "reason=bad_request; client closed before length"),
       2,
       "failed: the daemon could not read the request (client closed before length)",
       {},
       {}},
      {reply(4, "msg", "ok", "reason=internal_error; replay journal write failed"),
       2,
       "failed: the daemon could not record the message, so it did not act on it",
       {"Send again once that is fixed"},
       {}},
      {reply(4, "approve", "ok", "reason=bad_request; two-man disabled; approve ignored"),
       1,
       "refused: approvals are turned off on the daemon (two_man_enabled: false)",
       {"Arm and send without approving"},
       {}},
      {reply(4, "inject", "ok", "reason=bad_request; unsafe text"),
       1,
       "refused: the daemon does not accept this text",
       {"max_inject_len", untouched},
       {clipFailed}},
      {reply(4, "inject", "ok", "reason=bad_request; unsafe text; clipboard failed"),
       1,
       "refused: the daemon does not accept this text",
       {untouched, clipFailed},
       {}},
      {reply(4, "inject", "ok", "reason=bad_request; target policy blocked"),
       1,
       "refused: the focused application may not receive secrets (target policy)",
       {"allowed_process_names", untouched},
       {}},
      {reply(4, "inject", "ok", "reason=bad_request; target policy blocked; clipboard failed"),
       1,
       "refused: the focused application may not receive secrets (target policy)",
       {clipFailed},
       {}},
      {reply(4, "inject", "ok",
             "reason=bad_request; target policy unavailable on wayland (disable "
             "target_policy_enabled, run under X11/Xwayland, or enable "
             "allow_clipboard_when_disarmed)"),
       1,
       "refused: the focused-application check cannot see windows on this Wayland desktop",
       {"target_policy_enabled", untouched},
       {clipFailed}},
      {reply(4, "inject", "ok",
             "reason=bad_request; target policy unavailable on wayland; clipboard failed"),
       1,
       "refused: the focused-application check cannot see windows on this Wayland desktop",
       {clipFailed},
       {}},
      // Not accepted: the reply never says why.
      {reply(8, "msg", "ok", "reason=crypto_fail; decrypt/auth failed"),
       2,
       "failed: the daemon did not accept the message",
       {"not paired", "clock", "replay", "max_requests_per_min", "does not say which",
        "Do not resend in a loop"},
       {}},
      // On the clipboard, with what kept it from being typed.
      {reply(9, "inject", "clipboard_fallback", "clipboard set (unsafe text blocked)"),
       3,
       "put on the clipboard instead: paste it",
       {"does not accept this text"},
       {}},
      {reply(9, "inject", "clipboard_fallback", "clipboard set (target policy blocked)"),
       3,
       "put on the clipboard instead: paste it",
       {"may not receive secrets"},
       {}},
      {reply(9, "inject", "clipboard_fallback",
             "clipboard set (target policy unavailable on wayland)"),
       3,
       "put on the clipboard instead: paste it",
       {"cannot see windows on Wayland"},
       {}},
      {reply(9, "inject", "clipboard_fallback", "clipboard set (needs approve)"),
       3,
       "put on the clipboard instead: paste it",
       {"no approval"},
       {}},
      {reply(9, "inject", "clipboard_fallback", "clipboard set (not armed)"),
       3,
       "put on the clipboard instead: paste it",
       {"the arm window is not open"},
       {}},
      {reply(9, "inject", "inject_unavailable_wayland", "clipboard set (wayland; paste to insert)"),
       3,
       "put on the clipboard instead: paste it",
       {"cannot type on this Wayland session"},
       {}},
      {reply(9, "inject", "clipboard_fallback", "clipboard set (inject failed; paste to insert)"),
       3,
       "put on the clipboard instead: paste it",
       {"Typing it failed"},
       {"Wayland"}},
      // Typing failed: the reply gives no cause, so none is guessed.
      {reply(127, "inject", "ok", "reason=internal_error; inject failed"),
       2,
       "failed: the daemon could not type it",
       {"Nothing, or only its beginning, reached the window", "does not say why", gatesUsed},
       {"DISPLAY", "xdotool", "Wayland", clipFailed}},
      {reply(127, "inject", "ok", "reason=internal_error; inject failed; clipboard failed"),
       2,
       "failed: the daemon could not type it",
       {clipFailed, gatesUsed},
       {"DISPLAY", "xdotool"}},
      {reply(127, "inject", "ok", "reason=internal_error; inject busy"),
       2,
       "failed: the daemon was busy typing another secret, so nothing was typed",
       {"Send it again in a moment"},
       {gatesUsed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.r.status) + " " + c.r.stage + " " + c.r.msg);
    const ReplyOutcome o = describeReply(c.r);
    EXPECT_EQ(o.exitStatus, c.exit);
    EXPECT_EQ(o.words, c.words);
    for (const auto& part : c.hintHas) EXPECT_TRUE(has(o.hint, part)) << o.hint;
    for (const auto& part : c.hintNot) EXPECT_FALSE(has(o.hint, part)) << o.hint;
  }
}

// A status with a stage it does not go with, or one this phone does not know, is shown as
// it came: no documented meaning is put on it.
TEST(ReplyWords, UndocumentedRepliesAreShownAsTheyCame) {
  const std::vector<phone::Reply> cases = {
      reply(1, "approve", "not_armed", "not armed"),
      reply(2, "arm", "needs_approve", "needs approve"),
      reply(4, "disarm", "ok", "reason=bad_request; something"),
      reply(9, "msg", "clipboard_fallback", "clipboard set"),
      reply(127, "arm", "ok", "reason=internal_error; x"),
      reply(0, "unpair", "ok", "gone"),
      reply(42, "inject", "ok", "new"),
  };
  for (const auto& r : cases) {
    SCOPED_TRACE(std::to_string(r.status) + " " + r.stage);
    const ReplyOutcome o = describeReply(r);
    EXPECT_EQ(o.exitStatus, kExitFailed);
    EXPECT_EQ(o.words, "failed: unexpected reply (status " + std::to_string(r.status) + ", stage " +
                           r.stage + ")");
  }
}

}  // namespace
}  // namespace korvane::phonecli
