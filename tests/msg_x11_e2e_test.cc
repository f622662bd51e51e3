// The /msg route typing into a real X window: Xvfb, a recording xterm, the real daemon.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "harness/paired_daemon.h"
#include "harness/x11_session.h"
#include "phone/msg_client.h"
#include "wire/protocol.h"

// Xlib last, and kept there: its macros (Status, None, Bool, ...) clash with names in
// our headers and in the test framework's.
// clang-format off
#include <X11/Xlib.h>
#undef Status
// clang-format on

namespace korvane::testing {
namespace {

constexpr std::uint8_t kInject = kMsgInject, kApprove = kMsgApprove, kArm = kMsgArm;

Result<phone::Reply> send(const PairedDaemon& d, std::uint8_t type, std::string_view payload = "") {
  return phone::sendMessage(d.creds("dev-a"), type, asBytes(payload));
}

#define REQUIRE_X11(x11)                                      \
  if (!(x11).serverStarted()) GTEST_SKIP() << (x11).error();  \
  ASSERT_TRUE((x11).ready()) << (x11).error()

TEST(MsgX11E2E, ApproveArmInjectTypesIntoTheFocusedWindow) {
  X11Session x11;
  REQUIRE_X11(x11);
  PairedDaemon d({.env = {{"DISPLAY", x11.display()}}});
  ASSERT_TRUE(d.started()) << d.daemon().log();
  const std::string secret = "c0rrect-Horse\tbattery";
  ASSERT_EQ(send(d, kApprove)->status, 0);
  ASSERT_EQ(send(d, kArm)->status, 0);
  auto r = send(d, kInject, secret);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0) << r->line;
  EXPECT_EQ(r->stage, "inject");
  EXPECT_EQ(r->reason, "typing_fallback");
  EXPECT_EQ(r->msg, "auto-typing used");
  EXPECT_EQ(x11.takeTyped(), secret);
  EXPECT_TRUE(d.daemon().waitForLog("injection complete; method=typing"));
  // Both the approval and the arm window were used up.
  r = send(d, kInject, secret);
  EXPECT_EQ(r->status, 2) << r->line;
  ASSERT_EQ(send(d, kApprove)->status, 0);
  r = send(d, kInject, secret);
  EXPECT_EQ(r->status, 1) << r->line;
  EXPECT_EQ(x11.takeTyped(), "");
  EXPECT_EQ(d.daemon().log().find(secret), std::string::npos);
}

// While another client holds the X server grabbed, the server answers nobody else: the
// secret fails with a reply instead of leaving the phone without one, and typing works again
// once the grab ends.
TEST(MsgX11E2E, AGrabbedServerMakesTheSecretFailWithAReply) {
  using namespace std::chrono_literals;
  X11Session x11;
  REQUIRE_X11(x11);
  PairedDaemon d({.extraConfig = "two_man_enabled: false\ntyping_backend: builtin",
                  .env = {{"DISPLAY", x11.display()}}});
  ASSERT_TRUE(d.started()) << d.daemon().log();
  ::Display* grabber = XOpenDisplay(x11.display().c_str());
  ASSERT_NE(grabber, nullptr);
  ASSERT_EQ(send(d, kArm)->status, 0);
  XGrabServer(grabber);
  XSync(grabber, False);
  const auto start = std::chrono::steady_clock::now();
  auto r = send(d, kInject, "grabbed-pw");
  const auto took = std::chrono::steady_clock::now() - start;
  XUngrabServer(grabber);
  XCloseDisplay(grabber);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 127) << r->line;
  EXPECT_LT(took, 12s) << "the phone library waits 15 s for its reply";
  EXPECT_TRUE(d.daemon().waitForLog("no answer from the X server within")) << d.daemon().log();

  for (int i = 0; i < 50; ++i) {  // until the attempt left waiting has been answered
    ASSERT_EQ(send(d, kArm)->status, 0);
    r = send(d, kInject, "after-the-grab");
    ASSERT_TRUE(r);
    if (r->status == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(r->status, 0) << r->line << d.daemon().log();
  EXPECT_EQ(x11.takeTyped(), "after-the-grab");
}

TEST(MsgX11E2E, LineBreaksAreTypedWhenAllowed) {
  X11Session x11;
  REQUIRE_X11(x11);
  PairedDaemon d({.extraConfig = "two_man_enabled: false\nallow_newlines: true",
                  .env = {{"DISPLAY", x11.display()}}});
  ASSERT_TRUE(d.started());
  ASSERT_EQ(send(d, kArm)->status, 0);
  ASSERT_EQ(send(d, kInject, "one\ntwo")->status, 0);
  EXPECT_EQ(x11.takeTyped(), "one\ntwo");
}

TEST(MsgX11E2E, ClipboardFallbackThroughXclip) {
  X11Session x11;
  REQUIRE_X11(x11);
  PairedDaemon d({.extraConfig = "two_man_enabled: false\nallow_clipboard_when_disarmed: true",
                  .env = {{"DISPLAY", x11.display()}}});
  ASSERT_TRUE(d.started());
  auto r = send(d, kInject, "clip-me-42");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 9) << r->line;
  EXPECT_EQ(r->reason, "clipboard_fallback");
  EXPECT_EQ(r->msg, "clipboard set (not armed)");
  EXPECT_EQ(x11.run({"xclip", "-o", "-selection", "clipboard"}).output, "clip-me-42");
  EXPECT_TRUE(d.daemon().waitForLog("[clipboard] set via xclip"));
  EXPECT_EQ(x11.takeTyped(), "") << "nothing is typed";
}

TEST(MsgX11E2E, TwoInjectsAtOnceAreTypedOneAfterTheOther) {
  X11Session x11;
  REQUIRE_X11(x11);
  PairedDaemon d({.extraConfig = "two_man_enabled: false\narm_consume_on_inject: false",
                  .env = {{"DISPLAY", x11.display()}}});
  ASSERT_TRUE(d.started());
  ASSERT_EQ(send(d, kArm)->status, 0);
  const std::string a(40, 'a'), b(40, 'b');
  int statusA = -1, statusB = -1;
  std::thread ta([&] { statusA = send(d, kInject, a)->status; });
  std::thread tb([&] { statusB = send(d, kInject, b)->status; });
  ta.join();
  tb.join();
  EXPECT_EQ(statusA, 0);
  EXPECT_EQ(statusB, 0);
  const auto typed = x11.takeTyped();
  ASSERT_TRUE(typed);
  EXPECT_TRUE(*typed == a + b || *typed == b + a) << "never interleaved: " << *typed;
}

TEST(MsgX11E2E, TargetPolicyOnARealWindow) {
  X11Session x11;
  REQUIRE_X11(x11);
  PairedDaemon d({.extraConfig = "two_man_enabled: false\ntarget_policy_enabled: true",
                  .env = {{"DISPLAY", x11.display()}}});
  ASSERT_TRUE(d.started());
  ASSERT_EQ(send(d, kArm)->status, 0);
  // The built-in list has no terminal in it.
  auto r = send(d, kInject, "pw");
  EXPECT_EQ(r->msg, "reason=bad_request; target policy blocked") << r->line;
  EXPECT_TRUE(d.daemon().waitForLog("focused target not allowed (proc=\"xterm\" title=\"" +
                                    std::string("korvane-recorder") + "\")"));
  EXPECT_EQ(x11.takeTyped(), "");
}

}  // namespace
}  // namespace korvane::testing
