// Look and approve-for-a-window on real desktops, through the real daemon and a phone of
// version 4: X11 (Xvfb, both typing backends), sway, KDE Plasma (KWin with its window list
// granted) name the focused window with a token that stays with the window; GNOME (mutter)
// tells no focused window, and says so. An approval for window A lets a secret through only
// while A has the focus: refused (and kept) while B has it, typed into A afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "harness/kwin_session.h"
#include "harness/mutter_session.h"
#include "harness/paired_daemon.h"
#include "harness/secret_registry.h"
#include "harness/sway_session.h"
#include "harness/temp_dir.h"
#include "harness/x11_session.h"
#include "phone/msg_client.h"
#include "util/encoding.h"
#include "util/json.h"
#include "wire/message_frame.h"
#include "wire/pairing.h"
#include "wire/protocol.h"

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr bool kSanitized = std::string_view(KORVANE_SANITIZERS).size() > 0;

// Approvals on (the default), the arm window open for the whole test.
constexpr std::string_view kArmedLong =
    "arm_consume_on_inject: false\narm_duration_ms: 3600000\nmax_requests_per_min: 100000\n";

Result<phone::Reply> send4(const PairedDaemon& d, std::uint8_t type,
                           std::string_view payload = "") {
  phone::Credentials c = d.creds("dev-a");
  c.msgVersion = kOuterVersionV4;
  return phone::sendMessage(c, type, asBytes(payload));
}

// The daemon's look, which must be known.
LookResult look(PairedDaemon& d) {
  auto r = send4(d, kMsgLook);
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  if (!r) return {};
  EXPECT_TRUE(r->sealed);
  EXPECT_EQ(r->status, 0) << r->msg << " " << r->detail;
  EXPECT_TRUE(r->look && r->look->known) << r->msg << " " << r->detail << "\n" << d.daemon().log();
  return r->look.value_or(LookResult{});
}

Result<phone::Reply> injectSecret(const PairedDaemon& d, std::string_view text) {
  noteSecret(text);
  return send4(d, kMsgInject, text);
}

// One round of approve-for-a-window: approve `a` (the look's token), then with another
// window focused the secret is refused and nothing typed; with `a` focused again it is
// typed there. `focusA`/`focusB` give the focus; `typedIntoA` reads what A received.
template <typename FocusA, typename FocusB, typename TypedIntoA>
void approvalHoldsForItsWindow(PairedDaemon& d, const std::string& a, FocusA focusA, FocusB focusB,
                               TypedIntoA typedIntoA, const std::string& secret) {
  auto approved = send4(d, kMsgApprove, approvePayloadForWindow(a));
  ASSERT_TRUE(approved && approved->status == 0) << (approved ? approved->msg : "");
  ASSERT_TRUE(focusB());
  auto refused = injectSecret(d, secret);
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_EQ(refused->status, 2) << refused->msg;
  EXPECT_EQ(refused->reason, "needs_approve");
  EXPECT_EQ(refused->msg, "needs approve (approved for another window)");
  EXPECT_TRUE(refused->detail.starts_with("this phone approved another window")) << refused->detail;
  ASSERT_TRUE(focusA());
  EXPECT_EQ(typedIntoA(0), "") << "nothing was typed while B had the focus";
  // The approval was kept for A.
  auto typed = injectSecret(d, secret);
  ASSERT_TRUE(typed) << typed.error().text();
  EXPECT_EQ(typed->status, 0) << typed->msg << " " << typed->detail << "\n" << d.daemon().log();
  EXPECT_EQ(typedIntoA(secret.size()), secret);
  // And used up.
  auto again = injectSecret(d, secret);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 2) << again->msg;
}

// Looks while A has the focus, while B has it, and at A again: each window has a token of
// its own, and A's stays A's. Returns A's token.
template <typename FocusA, typename FocusB>
std::string tokensNameTheWindows(PairedDaemon& d, FocusA focusA, FocusB focusB,
                                 const std::string& appA, const std::string& titleA,
                                 const std::string& titleB) {
  EXPECT_TRUE(focusA());
  const LookResult a = look(d);
  EXPECT_EQ(a.app, appA) << "the process name, from the pid the desktop tells";
  EXPECT_EQ(a.title, titleA);
  EXPECT_EQ(a.window.size(), 32u) << a.window;
  EXPECT_TRUE(focusB());
  const LookResult b = look(d);
  EXPECT_EQ(b.title, titleB);
  EXPECT_NE(b.window, a.window);
  EXPECT_TRUE(focusA());
  EXPECT_EQ(look(d).window, a.window) << "the same window, the same token on every connection";
  return a.window;
}

// A daemon with the built-in backend in the Wayland session that `env` names.
PairedDaemonOptions onWayland(const std::map<std::string, std::string>& env) {
  PairedDaemonOptions o{.extraConfig = std::string(kArmedLong) + "typing_backend: builtin\n"};
  for (const auto& [name, value] : env) o.env[name] = value;
  o.env["XDG_SESSION_TYPE"] = "wayland";
  o.unsetEnv = {"DISPLAY"};
  return o;
}

#define REQUIRE_X11(x11)                                     \
  if (!(x11).serverStarted()) GTEST_SKIP() << (x11).error(); \
  ASSERT_TRUE((x11).ready()) << (x11).error()

TEST(LookE2E, X11NamesTheFocusedWindowWithALastingToken) {
  X11Session x11;
  REQUIRE_X11(x11);
  const std::string other = x11.openWindow("korvane-other");
  ASSERT_FALSE(other.empty()) << x11.error();
  for (const char* backend : {"xdotool", "builtin"}) {
    SCOPED_TRACE(backend);
    ASSERT_TRUE(x11.focusRecorder());
    PairedDaemon d({.extraConfig = std::string("typing_backend: ") + backend,
                    .env = {{"DISPLAY", x11.display()}}});
    ASSERT_TRUE(d.started()) << d.daemon().log();
    tokensNameTheWindows(
        d, [&] { return x11.focusRecorder(); }, [&] { return x11.focusWindow(other); }, "xterm",
        "korvane-recorder", "korvane-other");
  }
}

TEST(LookE2E, X11ApprovalForWindowAIsRefusedWhileBHasTheFocus) {
  X11Session x11;
  REQUIRE_X11(x11);
  const std::string other = x11.openWindow("korvane-other");
  ASSERT_FALSE(other.empty()) << x11.error();
  PairedDaemon d({.extraConfig = std::string(kArmedLong), .env = {{"DISPLAY", x11.display()}}});
  ASSERT_TRUE(d.started()) << d.daemon().log();
  ASSERT_EQ(send4(d, kMsgArm)->status, 0);
  const int repeats = kSanitized ? 2 : 5;
  for (int i = 0; i < repeats; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(x11.focusRecorder());
    const LookResult a = look(d);
    ASSERT_FALSE(a.window.empty());
    approvalHoldsForItsWindow(
        d, a.window, [&] { return x11.focusRecorder(); }, [&] { return x11.focusWindow(other); },
        [&](std::size_t) { return x11.takeTyped().value_or("(nothing arrived)"); },
        "pw-for-A-" + std::to_string(i));
  }
}

TEST(LookE2E, SwayNamesTheFocusedWindowAndBindsTheApproval) {
  SwaySession sway;
  if (!sway.compositorStarted()) GTEST_SKIP() << sway.error();
  ASSERT_TRUE(sway.ready()) << sway.error();
  ASSERT_TRUE(sway.openWindow("second", "second window")) << sway.error();
  ASSERT_TRUE(sway.focus(SwaySession::kRecorder)) << sway.error();
  PairedDaemon d(onWayland(sway.env()));
  ASSERT_TRUE(d.started()) << d.daemon().log();
  const std::string a = tokensNameTheWindows(
      d, [&] { return sway.focus(SwaySession::kRecorder); }, [&] { return sway.focus("second"); },
      "foot", "recorder", "second window");
  ASSERT_FALSE(HasFailure());

  ASSERT_EQ(send4(d, kMsgArm)->status, 0);
  const int repeats = kSanitized ? 2 : 5;
  for (int i = 0; i < repeats; ++i) {
    SCOPED_TRACE(i);
    approvalHoldsForItsWindow(
        d, a, [&] { return sway.focus(SwaySession::kRecorder); },
        [&] { return sway.focus("second"); },
        [&](std::size_t n) { return sway.takeTyped(n, SwaySession::kRecorder, n ? 10s : 300ms); },
        "pw-sway-" + std::to_string(i));
  }
  EXPECT_EQ(sway.takeTyped(0, "second", 300ms), "") << "nothing ever reached the other window";
}

TEST(LookE2E, KdeNamesTheActiveWindowAndBindsTheApproval) {
  KwinSession kwin(KwinSessionOptions{.grantedPrograms = {KORVANE_BIN}});
  if (!kwin.compositorStarted()) GTEST_SKIP() << kwin.error();
  ASSERT_TRUE(kwin.ready()) << kwin.error();
  ASSERT_TRUE(kwin.openWindow("vault", "Vault - sign in")) << kwin.error();
  ASSERT_TRUE(kwin.focus(KwinSession::kRecorder)) << kwin.error();
  PairedDaemon d(onWayland(kwin.env()));
  ASSERT_TRUE(d.started()) << d.daemon().log();
  EXPECT_TRUE(d.daemon().waitForLog("focused window: kde window list")) << d.daemon().log();
  // KWin's window number names a window on every connection.
  const std::string a = tokensNameTheWindows(
      d, [&] { return kwin.focus(KwinSession::kRecorder); }, [&] { return kwin.focus("vault"); },
      "xterm", "recorder", "Vault - sign in");
  ASSERT_FALSE(HasFailure());

  // KWin takes connections slowly: one round.
  ASSERT_EQ(send4(d, kMsgArm)->status, 0);
  approvalHoldsForItsWindow(
      d, a, [&] { return kwin.focus(KwinSession::kRecorder); }, [&] { return kwin.focus("vault"); },
      [&](std::size_t n) { return kwin.takeTyped(n, KwinSession::kRecorder, n ? 10s : 300ms); },
      "pw-kde-1");
  EXPECT_EQ(kwin.takeTyped(0, "vault", 300ms), "");
}

// The command-line phone shows the window before approving, and the approval holds there.
TEST(LookE2E, PhoneToolLooksAndApprovesForTheWindow) {
  X11Session x11;
  REQUIRE_X11(x11);
  const std::string other = x11.openWindow("korvane-other");
  ASSERT_FALSE(other.empty()) << x11.error();
  ASSERT_TRUE(x11.focusRecorder());
  PairedDaemon d({.extraConfig = std::string(kArmedLong), .env = {{"DISPLAY", x11.display()}}});
  ASSERT_TRUE(d.started()) << d.daemon().log();
  // What pairing with version 4 leaves in the phone's credentials file.
  const phone::Credentials c = d.creds("dev-a");
  TempDir home;
  Json j = Json::object();
  j["v"] = 1;
  j["device_id"] = c.deviceId;
  j["device_key_hex"] = hexEncode(c.deviceKey.view());
  j["host"] = c.host;
  j["port"] = c.port;
  j["server_pub_b64"] = base64StdEncode(c.serverPub);
  j["server_fp16_hex"] = fp16Hex(c.serverPub);
  j["msg_version"] = 4;
  home.write("credentials.json", jsonIndented(j));
  ::chmod(home.file("credentials.json").c_str(), 0600);
  auto phone = [&](std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {KORVANE_PHONE_BIN, "--credentials", home.file("credentials.json")});
    return runTool(args, {}, input);
  };

  auto l = phone({"look"});
  EXPECT_EQ(l.status, 0) << l.output;
  EXPECT_NE(l.output.find("focused window: xterm, titled \"korvane-recorder\""), std::string::npos)
      << l.output;
  auto a = phone({"approve", "--for-window"});
  EXPECT_EQ(a.status, 0) << a.output;
  EXPECT_NE(a.output.find("approving for: xterm, titled \"korvane-recorder\""), std::string::npos)
      << a.output;
  EXPECT_NE(a.output.find("approved for that window only"), std::string::npos) << a.output;
  ASSERT_EQ(phone({"arm"}).status, 0);

  ASSERT_TRUE(x11.focusWindow(other));
  noteSecret("pw-tool-9");
  auto refused = phone({"send"}, "pw-tool-9\n");
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_TRUE(refused.output.starts_with(
      "refused: this phone approved another window than the one that has the focus"))
      << refused.output;
  EXPECT_NE(refused.output.find("why: this phone approved another window"), std::string::npos)
      << refused.output;
  ASSERT_TRUE(x11.focusRecorder());
  auto sent = phone({"send"}, "pw-tool-9\n");
  EXPECT_EQ(sent.status, 0) << sent.output;
  EXPECT_EQ(x11.takeTyped(), "pw-tool-9");
  EXPECT_EQ(sent.output.find("pw-tool-9"), std::string::npos) << "the secret is never printed";
}

// mutter tells no one which window has the focus: look says so, and an approval for a
// window cannot let a secret through there.
TEST(LookE2E, GnomeSaysTheFocusIsUnknown) {
  MutterSession mutter(MutterSessionOptions{.recorder = false});
  if (!mutter.compositorStarted()) GTEST_SKIP() << mutter.error();
  ASSERT_TRUE(mutter.ready()) << mutter.error();
  PairedDaemon d({.extraConfig = std::string(kArmedLong) + "typing_backend: builtin\n",
                  .env = {{"DBUS_SESSION_BUS_ADDRESS", mutter.busAddress()},
                          {"WAYLAND_DISPLAY", mutter.waylandDisplay()},
                          {"XDG_SESSION_TYPE", "wayland"}}});
  ASSERT_TRUE(d.started()) << d.daemon().log();
  auto r = send4(d, kMsgLook);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->sealed);
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->msg, "focus unknown");
  ASSERT_TRUE(r->look);
  EXPECT_FALSE(r->look->known);
  EXPECT_EQ(r->detail, "this desktop does not tell which window has the focus");

  ASSERT_EQ(send4(d, kMsgApprove, approvePayloadForWindow(std::string(32, 'a')))->status, 0);
  ASSERT_EQ(send4(d, kMsgArm)->status, 0);
  auto refused = injectSecret(d, "pw-gnome");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 2) << refused->msg;
  EXPECT_EQ(refused->msg, "needs approve (focused window unknown)");
  EXPECT_TRUE(refused->detail.find("cannot be told") != std::string::npos) << refused->detail;
}

}  // namespace
}  // namespace korvane::testing
