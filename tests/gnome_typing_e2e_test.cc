// Typing on GNOME through the real daemon: a headless mutter in a D-Bus session of its own
// with a recording foot window. With typing_backend "builtin" the daemon types through
// mutter's remote-desktop interface: text the layout can produce arrives exactly, first
// characters included; a text with any other character is refused before anything is
// typed; and as mutter tells no focused window, the target policy refuses every inject.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "harness/mutter_session.h"
#include "harness/paired_daemon.h"
#include "harness/secret_registry.h"
#include "phone/msg_client.h"
#include "wire/protocol.h"

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr bool kSanitized = std::string_view(KORVANE_SANITIZERS).size() > 0;
constexpr int kRepeats = kSanitized ? 3 : 20;

constexpr std::string_view kOpenGates =
    "two_man_enabled: false\narm_consume_on_inject: false\narm_duration_ms: 3600000\n"
    "max_requests_per_min: 100000\ntyping_backend: builtin\nallow_newlines: true\n";

Result<phone::Reply> send(const PairedDaemon& d, std::uint8_t type, std::string_view payload = "") {
  return phone::sendMessage(d.creds("dev-a"), type, asBytes(payload));
}

Result<phone::Reply> inject(const PairedDaemon& d, std::string_view text) {
  noteSecret(text);
  return send(d, kMsgInject, text);
}

PairedDaemonOptions onMutter(const MutterSession& mutter, const std::string& config = "") {
  return {.extraConfig = std::string(kOpenGates) + config,
          .env = {{"DBUS_SESSION_BUS_ADDRESS", mutter.busAddress()},
                  {"WAYLAND_DISPLAY", mutter.waylandDisplay()},
                  {"XDG_SESSION_TYPE", "wayland"}}};
}

// A new foot window takes the keyboard focus a moment after it appears, and mutter tells no
// one when: the daemon types a word until one arrives, then everything so far is set aside.
bool recorderTakesKeys(MutterSession& mutter, const PairedDaemon& d) {
  for (int i = 0; i < 40; ++i) {
    auto r = inject(d, "w");
    if (!r || r->status != 0) return false;
    if (!mutter.waitForBytes(1, 500ms).empty()) {
      return mutter
          .takeTyped([&](std::string_view m) {
            auto mr = inject(d, m);
            return mr && mr->status == 0;
          })
          .has_value();
    }
  }
  return false;
}

#define START_MUTTER(mutter, d)                                        \
  if (!(mutter).compositorStarted()) GTEST_SKIP() << (mutter).error(); \
  ASSERT_TRUE((mutter).ready()) << (mutter).error();                   \
  ASSERT_TRUE((d).started()) << (d).daemon().log();                    \
  ASSERT_EQ(send((d), kMsgArm)->status, 0);                            \
  ASSERT_TRUE(recorderTakesKeys((mutter), (d))) << (mutter).compositorLog()

TEST(GnomeTypingE2E, OnLayoutTextsArriveExactlyAndOthersAreRefusedUntyped) {
  MutterSession mutter;
  PairedDaemon d(onMutter(mutter));
  START_MUTTER(mutter, d);
  EXPECT_TRUE(d.daemon().waitForLog("typing: gnome remote desktop")) << d.daemon().log();
  EXPECT_TRUE(d.daemon().waitForLog("focused window: not told by this compositor"));

  const std::vector<std::string> texts = {
      "Plain ASCII: P@ss w0rd!\"#$%&'()*+,-./:;<=>?[\\]^_`{|}~",
      "\xe2\x82\xac"
      "100",  // €100
      "tab\there",
      "line\nbreak\r",
  };
  const std::size_t base = mutter.received().size();
  std::string all;
  for (const std::string& text : texts) {
    for (int i = 0; i < kRepeats; ++i) {
      auto r = inject(d, text);
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_EQ(r->status, 0) << text << ": " << r->line;
      all += text;
      // Keys arrive in order: what came so far is exactly every text typed so far.
      ASSERT_EQ(mutter.waitForBytes(base + all.size()).substr(base), all) << "try " << i;
    }
  }
  // Off the us layout: refused before the first key, the characters before it included.
  for (const std::string text : {"ab\xe6\x97\xa5", "caf\xc3\xa9"}) {  // ab日, café
    auto r = inject(d, text);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 127) << r->line;
  }
  EXPECT_TRUE(
      d.daemon().waitForLog("character has no key in the current keyboard layout (position 3)"));
  EXPECT_TRUE(
      d.daemon().waitForLog("character has no key in the current keyboard layout (position 4)"));
  auto rest = mutter.takeTyped([&](std::string_view m) {
    auto r = inject(d, m);
    return r && r->status == 0;
  });
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, all) << "nothing after the on-layout texts, nothing of the refused ones";
  EXPECT_EQ(d.daemon().log().find(texts[0]), std::string::npos);
}

// mutter does not say which window has the focus: the policy cannot judge one and refuses,
// and nothing is typed.
TEST(GnomeTypingE2E, TargetPolicyRefusesWhereTheFocusIsNotTold) {
  MutterSession mutter;
  PairedDaemon d(onMutter(mutter, "target_policy_enabled: true\nallowed_process_names: [foot]\n"));
  if (!mutter.compositorStarted()) GTEST_SKIP() << mutter.error();
  ASSERT_TRUE(mutter.ready()) << mutter.error();
  ASSERT_TRUE(d.started()) << d.daemon().log();
  ASSERT_EQ(send(d, kMsgArm)->status, 0);
  for (int i = 0; i < 3; ++i) {
    auto r = inject(d, "policy-refused");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 4) << r->line;
    EXPECT_NE(r->line.find("target policy unavailable on wayland"), std::string::npos) << r->line;
  }
  EXPECT_EQ(mutter.waitForBytes(1, 2s), "");
}

}  // namespace
}  // namespace korvane::testing
