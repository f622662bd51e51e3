// The /msg route typing into a real X window: Xvfb, a recording xterm, the real daemon.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "harness/keyring_session.h"
#include "harness/notification_server.h"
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

// The secret the daemon puts on the clipboard: pasted exactly, marked for clipboard managers,
// and gone after its time; the phone hears how long it stays.
TEST(MsgX11E2E, ClipboardFallbackHeldByTheDaemonForItsTime) {
  X11Session x11;
  REQUIRE_X11(x11);
  PairedDaemon d({.extraConfig = "two_man_enabled: false\nallow_clipboard_when_disarmed: true\n"
                                 "clipboard_clear_after_ms: 400",
                  .env = {{"DISPLAY", x11.display()}}});
  ASSERT_TRUE(d.started());
  auto r = send(d, kInject, "clip-me-42");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 9) << r->line;
  EXPECT_EQ(r->reason, "clipboard_fallback");
  EXPECT_EQ(r->msg, "clipboard set (not armed); clear_after_ms=400");
  EXPECT_EQ(x11.run({"xclip", "-o", "-selection", "clipboard"}).output, "clip-me-42");
  EXPECT_EQ(x11.run({"xclip", "-o", "-selection", "clipboard", "-t", "x-kde-passwordManagerHint"})
                .output,
            "secret");
  EXPECT_TRUE(d.daemon().waitForLog(
      "[clipboard] set on the X11 clipboard (marked as a secret; cleared after 400 ms)"));
  EXPECT_TRUE(d.daemon().waitForLog("[clipboard] cleared the X11 clipboard after 400 ms"));
  EXPECT_NE(x11.run({"xclip", "-o", "-selection", "clipboard"}).output, "clip-me-42");
  EXPECT_EQ(x11.takeTyped(), "") << "nothing is typed";
}

// The desktop's notification of a secret put on the clipboard says how long it stays.
TEST(MsgX11E2E, ClipboardNoticeSaysHowLongTheSecretStays) {
  X11Session x11;
  REQUIRE_X11(x11);
  KeyringSession bus(KeyringSession::Mode::kBusOnly);
  ASSERT_TRUE(bus.ok()) << bus.error();
  NotificationServer srv(bus.busAddress());
  ASSERT_TRUE(srv.ok()) << srv.error();
  PairedDaemon d({.extraConfig = "two_man_enabled: false\nallow_clipboard_when_disarmed: true",
                  .env = {{"DISPLAY", x11.display()},
                          {"DBUS_SESSION_BUS_ADDRESS", bus.busAddress()}}});
  ASSERT_TRUE(d.started()) << d.daemon().log();
  // The daemon tells the desktop once it has found the notification server, a moment
  // after its start: the secret is sent until a notice comes.
  for (int i = 0; i < 50 && srv.notices().empty(); ++i) {
    auto r = send(d, kInject, "clip-noticed-7");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 9) << r->line;
    (void)srv.waitForNotices(1, std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(srv.waitForNotices(1)) << d.daemon().log();
  const auto notice = srv.notices().back();
  EXPECT_EQ(notice.summary, "Secret put on the clipboard");
  EXPECT_TRUE(notice.body.ends_with("; it leaves the clipboard in 30 s")) << notice.body;
  EXPECT_EQ(notice.body.find("clip-noticed-7"), std::string::npos);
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
