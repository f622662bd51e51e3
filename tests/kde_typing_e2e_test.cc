// Typing on KDE Plasma through the real daemon: a headless KWin with recording xterm windows
// under its Xwayland, and an application entry granting the test build's daemon KWin's fake
// input, window list and lock-key report. With typing_backend "builtin" the daemon presses
// the keys the layout has for each character, refuses a character the layout lacks before
// typing anything, and the target policy judges the window KWin reports active. A reply
// "typed" (status 0) must always mean the text arrived exactly.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "harness/kwin_session.h"
#include "harness/paired_daemon.h"
#include "harness/secret_registry.h"
#include "phone/msg_client.h"
#include "wire/protocol.h"

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;

#define REQUIRE_KWIN(kwin)                                        \
  if (!(kwin).compositorStarted()) GTEST_SKIP() << (kwin).error(); \
  ASSERT_TRUE((kwin).ready()) << (kwin).error()

// Each message opens a few connections to KWin, which this headless KWin accepts slowly
// from large programs: few rounds, long texts.
constexpr int kRepeats = std::string_view(KORVANE_SANITIZERS).empty() ? 3 : 1;

constexpr std::string_view kOpenGates =
    "two_man_enabled: false\narm_consume_on_inject: false\narm_duration_ms: 3600000\n"
    "max_requests_per_min: 100000\ntyping_backend: builtin\n";

Result<phone::Reply> send(const PairedDaemon& d, std::uint8_t type, std::string_view payload = "") {
  return phone::sendMessage(d.creds("dev-a"), type, asBytes(payload));
}

Result<phone::Reply> inject(const PairedDaemon& d, std::string_view text) {
  noteSecret(text);
  return send(d, kMsgInject, text);
}

KwinSessionOptions granted(const std::string& layout = "us") {
  return KwinSessionOptions{.keyboardLayout = layout, .grantedPrograms = {KORVANE_BIN}};
}

// A daemon that finds this KWin through its environment, with open gates and `config`.
PairedDaemonOptions onKwin(const KwinSession& kwin, const std::string& config = "") {
  PairedDaemonOptions o{.extraConfig = std::string(kOpenGates) + config};
  for (const auto& [name, value] : kwin.env()) o.env[name] = value;
  o.env["XDG_SESSION_TYPE"] = "wayland";
  o.unsetEnv = {"DISPLAY"};
  return o;
}

struct LayoutTexts {
  std::string layout;
  std::vector<std::string> texts;
};
void PrintTo(const LayoutTexts& t, std::ostream* os) { *os << t.layout; }

class KdeTypingE2E : public ::testing::TestWithParam<LayoutTexts> {};

TEST_P(KdeTypingE2E, OnLayoutTextsArriveExactlyInTheActiveWindow) {
  KwinSession kwin(granted(GetParam().layout));
  REQUIRE_KWIN(kwin);
  PairedDaemon d(onKwin(kwin, "target_policy_enabled: true\nallowed_process_names: [recorder]\n"));
  ASSERT_TRUE(d.started()) << d.daemon().log();
  EXPECT_TRUE(d.daemon().waitForLog("typing: kde fake input")) << d.daemon().log();
  EXPECT_TRUE(d.daemon().waitForLog("focused window: kde window list")) << d.daemon().log();
  ASSERT_EQ(send(d, kMsgArm)->status, 0);
  for (int i = 0; i < kRepeats; ++i) {
    for (const std::string& text : GetParam().texts) {
      auto r = inject(d, text);
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_EQ(r->status, 0) << r->line << "\n" << d.daemon().log();
      ASSERT_EQ(kwin.takeTyped(text.size()), text) << "try " << i;
    }
  }
  EXPECT_EQ(d.daemon().log().find(GetParam().texts[0]), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, KdeTypingE2E,
    ::testing::Values(
        LayoutTexts{"us", {"Plain ASCII: P@ss w0rd!\"#$%&'()*+,-./:;<=>?[\\]^_`{|}~", "CAPITALS lower 0123456789"}},
        LayoutTexts{"de", {"Stra\xc3\x9f" "e \xc3\xb6l \xe2\x82\xac" "100 @ yz YZ {[]}\\~|",  // Straße öl €100
                           "\xc3\x84\xc3\x96\xc3\x9c \xc2\xb5"}}),  // ÄÖÜ µ
    [](const auto& info) { return info.param.layout; });

// A character the layout lacks: refused before the first key, nothing arrives.
TEST(KdeTypingE2EPolicy, OffLayoutCharacterIsRefusedWithNothingTyped) {
  KwinSession kwin(granted());
  REQUIRE_KWIN(kwin);
  PairedDaemon d(onKwin(kwin));
  ASSERT_TRUE(d.started()) << d.daemon().log();
  ASSERT_EQ(send(d, kMsgArm)->status, 0);
  auto r = inject(d, "abc\xe6\x97\xa5");  // abc日
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_NE(r->status, 0) << r->line;
  EXPECT_TRUE(d.daemon().waitForLog(
      "kde typing: character has no key in the current keyboard layout (position 4)"))
      << d.daemon().log();
  EXPECT_EQ(kwin.takeTyped(1, KwinSession::kRecorder, 2s), "");
}

// The policy judges what KWin reports: the app id (the X11 class), also as a process name,
// the title, and the process name from the pid ("xterm"); a refused inject types nothing.
TEST(KdeTypingE2EPolicy, TargetPolicyAllowsAndDeniesByAppIdTitleAndProcess) {
  KwinSession kwin(granted());
  REQUIRE_KWIN(kwin);
  ASSERT_TRUE(kwin.openWindow("vault", "Vault - sign in")) << kwin.error();
  ASSERT_TRUE(kwin.focus(KwinSession::kRecorder)) << kwin.error();
  const struct {
    const char* name;
    std::string lists;
    int status;
  } cases[] = {
      {"allowed by app id", "allowed_process_names: [recorder]", 0},
      {"allowed by process name", "allowed_process_names: [xterm]", 0},
      {"allowed by title", "allowed_window_titles: [recorder]", 0},
      {"denied by app id", "denied_process_names: [Recorder]", 4},
      {"denied by title", "denied_window_titles: [recorder]", 4},
      {"not on the allow list", "allowed_process_names: [vault]", 4},
  };
  for (const auto& c : cases) {
    PairedDaemon d(onKwin(kwin, "target_policy_enabled: true\n" + c.lists + "\n"));
    ASSERT_TRUE(d.started()) << c.name << d.daemon().log();
    ASSERT_EQ(send(d, kMsgArm)->status, 0);
    auto r = inject(d, "s3cret-for-policy");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->line << "\n" << d.daemon().log();
    EXPECT_EQ(kwin.takeTyped(c.status == 0 ? 17 : 1, KwinSession::kRecorder, 2s),
              c.status == 0 ? "s3cret-for-policy" : "")
        << c.name;
  }
  EXPECT_EQ(kwin.takeTyped(1, "vault", 1s), "");
}

// Without the application entry KWin announces none of its interfaces to the daemon: it
// says why at start, and an inject is not typed (status 127, as on any Wayland desktop the
// daemon cannot type on).
TEST(KdeTypingE2EPolicy, WithoutTheGrantTheDaemonSaysWhyAndDoesNotType) {
  KwinSession kwin;
  REQUIRE_KWIN(kwin);
  PairedDaemon d(onKwin(kwin));
  ASSERT_TRUE(d.started()) << d.daemon().log();
  EXPECT_TRUE(d.daemon().waitForLog(
      "KWin offers org_kde_kwin_fake_input only to programs that a desktop file grants it"))
      << d.daemon().log();
  ASSERT_EQ(send(d, kMsgArm)->status, 0);
  auto r = inject(d, "s3cret");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 127) << r->line;
  EXPECT_EQ(kwin.takeTyped(1, KwinSession::kRecorder, 2s), "");
}

}  // namespace
}  // namespace korvane::testing
