// Typing on a Wayland desktop through the real daemon: a headless sway with recording foot
// windows. With typing_backend "builtin" every text arrives exactly through the daemon's own
// virtual keyboard, the target policy judges the window sway reports focused (process name,
// app id, title), and a window that takes the focus part-way stops the typing; with
// "xdotool" the daemon still refuses to type on Wayland. A reply "typed" (status 0) must
// always mean the text arrived exactly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness/paired_daemon.h"
#include "harness/secret_registry.h"
#include "harness/sway_session.h"
#include "phone/msg_client.h"
#include "wire/protocol.h"

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;

#define REQUIRE_SWAY(sway)                                         \
  if (!(sway).compositorStarted()) GTEST_SKIP() << (sway).error(); \
  ASSERT_TRUE((sway).ready()) << (sway).error()

constexpr bool kSanitized = std::string_view(KORVANE_SANITIZERS).size() > 0;
constexpr int kRepeats = kSanitized ? 3 : 20;

constexpr std::string_view kOpenGates =
    "two_man_enabled: false\narm_consume_on_inject: false\narm_duration_ms: 3600000\n"
    "max_requests_per_min: 100000\n";

Result<phone::Reply> send(const PairedDaemon& d, std::uint8_t type, std::string_view payload = "") {
  return phone::sendMessage(d.creds("dev-a"), type, asBytes(payload));
}

Result<phone::Reply> inject(const PairedDaemon& d, std::string_view text) {
  noteSecret(text);
  return send(d, kMsgInject, text);
}

// A daemon that finds this sway through its environment, with open gates and `config`.
PairedDaemonOptions onSway(const SwaySession& sway, const std::string& config) {
  PairedDaemonOptions o{.extraConfig = std::string(kOpenGates) + config};
  for (const auto& [name, value] : sway.env()) o.env[name] = value;
  o.env["XDG_SESSION_TYPE"] = "wayland";
  o.unsetEnv = {"DISPLAY"};
  return o;
}

TEST(WaylandTypingE2E, BuiltinTypesEveryTextExactlyIntoTheFocusedWindow) {
  SwaySession sway;
  REQUIRE_SWAY(sway);
  PairedDaemon d(onSway(sway, "typing_backend: builtin\nallow_newlines: true\n"));
  ASSERT_TRUE(d.started()) << d.daemon().log();
  EXPECT_TRUE(d.daemon().waitForLog("typing: wayland virtual keyboard")) << d.daemon().log();
  EXPECT_TRUE(d.daemon().waitForLog("focused window: sway ipc"));
  ASSERT_EQ(send(d, kMsgArm)->status, 0);
  const std::vector<std::string> texts = {
      "Plain ASCII: P@ss w0rd!\"#$%&'()*+,-./:;<=>?[\\]^_`{|}~",
      "\xc3\xa9 \xc3\x9f \xc3\xbc \xc3\xb1",  // é ß ü ñ
      "\xe2\x82\xac"
      "100",                       // €100
      "\xe6\x97\xa5\xe6\x9c\xac",  // 日本
      "key \xf0\x9f\x94\x91",      // an emoji
      "tab\there",
      "line\nbreak\r",
  };
  for (const std::string& text : texts) {
    for (int i = 0; i < kRepeats; ++i) {
      auto r = inject(d, text);
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_EQ(r->status, 0) << text << ": " << r->line;
      ASSERT_EQ(sway.takeTyped(text.size()), text) << "try " << i;
    }
  }
  EXPECT_EQ(d.daemon().log().find(texts[0]), std::string::npos);
}

// The policy judges what sway reports: the process name from the pid ("foot"), the app id
// as a process name too, and the title; a refused inject types nothing.
TEST(WaylandTypingE2E, TargetPolicyAllowsAndDeniesByProcessAppIdAndTitle) {
  SwaySession sway;
  REQUIRE_SWAY(sway);
  ASSERT_TRUE(sway.openWindow("vault", "Vault - sign in")) << sway.error();
  ASSERT_TRUE(sway.focus(SwaySession::kRecorder)) << sway.error();
  const struct {
    const char* name;
    std::string lists;
    int status;
  } cases[] = {
      {"allowed by app id", "allowed_process_names: [recorder]", 0},
      {"allowed by process name", "allowed_process_names: [foot]", 0},
      {"allowed by title", "allowed_window_titles: [recorder]", 0},
      {"denied by app id", "denied_process_names: [Recorder]", 4},
      {"denied by title", "denied_window_titles: [recorder]", 4},
      {"not on the allow list", "allowed_process_names: [vault]", 4},
      {"built-in allowlist", "use_built_in_allowlist: true", 4},
  };
  for (const auto& c : cases) {
    PairedDaemon d(onSway(sway, std::string("typing_backend: builtin\ntarget_policy_enabled: "
                                            "true\n") +
                                    c.lists + "\n"));
    ASSERT_TRUE(d.started()) << c.name << d.daemon().log();
    ASSERT_EQ(send(d, kMsgArm)->status, 0);
    auto r = inject(d, "s3cret-for-policy");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->line;
    EXPECT_EQ(sway.takeTyped(c.status == 0 ? 17 : 1, SwaySession::kRecorder, 2s),
              c.status == 0 ? "s3cret-for-policy" : "")
        << c.name;
    if (c.status != 0) {
      EXPECT_TRUE(d.daemon().waitForLog("app_id=\"recorder\"")) << c.name << d.daemon().log();
    }
  }
}

// A window that takes the focus once the first characters have arrived: typing stops, the
// reply is a failure, what arrived is exactly the text's beginning, the other window got
// at most the one key in flight when the focus moved.
TEST(WaylandTypingE2E, AWindowThatTakesTheFocusWhileTypingStopsIt) {
  SwaySession sway;
  REQUIRE_SWAY(sway);
  ASSERT_TRUE(sway.openWindow("popup", "a window that pops up")) << sway.error();
  ASSERT_TRUE(sway.focus(SwaySession::kRecorder)) << sway.error();
  PairedDaemon d(onSway(sway,
                        "typing_backend: builtin\nmax_inject_len: 4096\n"
                        "max_payload_len: 8192\n"));
  ASSERT_TRUE(d.started()) << d.daemon().log();
  ASSERT_EQ(send(d, kMsgArm)->status, 0);
  std::string text;
  for (int i = 0; i < 3000; ++i) text += static_cast<char>('a' + i % 26);
  std::atomic<bool> moved{false};
  std::thread mover([&] {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (sway.received().size() < 3 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
    }
    moved = sway.focus("popup");
  });
  auto r = inject(d, text);
  mover.join();
  ASSERT_TRUE(moved);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 127) << r->line;
  EXPECT_TRUE(d.daemon().waitForLog("wayland typing: focus moved after ")) << d.daemon().log();
  const std::string typed = sway.received();
  EXPECT_LT(typed.size(), text.size());
  EXPECT_EQ(text.substr(0, typed.size()), typed) << "what arrived is the beginning, exactly";
  EXPECT_LE(sway.received("popup").size(), 1u);
}

// With the xdotool backend nothing changes on Wayland: no typing, the clipboard where allowed
// (here it is not), and no start line about Wayland typing.
TEST(WaylandTypingE2E, XdotoolBackendStillRefusesToTypeOnWayland) {
  SwaySession sway;
  REQUIRE_SWAY(sway);
  PairedDaemon d(onSway(sway, ""));
  ASSERT_TRUE(d.started()) << d.daemon().log();
  ASSERT_EQ(send(d, kMsgArm)->status, 0);
  auto r = inject(d, "not-typed-here");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 127) << r->line;
  EXPECT_EQ(sway.takeTyped(1, SwaySession::kRecorder, 2s), "");
  EXPECT_TRUE(d.daemon().waitForLog("Wayland session detected; keystroke injection not supported"));
  EXPECT_EQ(d.daemon().log().find("typing: wayland"), std::string::npos);
}

}  // namespace
}  // namespace korvane::testing
