// The clipboard fallback through the real daemon on a headless sway: the secret goes on the
// seat's clipboard through the data control protocol, marked for clipboard managers, the
// phone hears how long it stays, and it is gone after that time.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "harness/paired_daemon.h"
#include "harness/secret_registry.h"
#include "harness/sway_session.h"
#include "phone/msg_client.h"
#include "util/process.h"
#include "wire/protocol.h"

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;

// wl-paste against the compositor the test process's environment names.
RunResult wlPaste(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"wl-paste"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.stderrMode = ChildOutput::kToStdout;
  o.timeout = 5s;
  return runProcess(argv, o);
}

TEST(ClipboardE2E, OnSwayTheSecretIsMarkedAndGoneAfterItsTime) {
  SwaySession sway({.recorder = false});
  if (!sway.compositorStarted()) GTEST_SKIP() << sway.error();
  ASSERT_TRUE(sway.ready()) << sway.error();
  if (!lookPath("wl-paste")) GTEST_SKIP() << "wl-paste (wl-clipboard) is not installed";
  PairedDaemonOptions o{.extraConfig =
                            "two_man_enabled: false\n"
                            "allow_clipboard_on_inject_failure: true\n"
                            "clipboard_clear_after_ms: 400"};
  for (const auto& [name, value] : sway.env()) o.env[name] = value;
  o.env["XDG_SESSION_TYPE"] = "wayland";
  o.unsetEnv = {"DISPLAY"};
  PairedDaemon d(o);
  ASSERT_TRUE(d.started()) << d.daemon().log();
  auto scoped = sway.scopedEnv();

  const std::string secret = "wl-clip-9\xc3\xa9";
  noteSecret(secret);
  ASSERT_EQ(phone::sendMessage(d.creds("dev-a"), kMsgArm, {})->status, 0);
  // xdotool cannot type on Wayland: the secret goes on the clipboard instead.
  auto r = phone::sendMessage(d.creds("dev-a"), kMsgInject, asBytes(secret));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 9) << r->line;
  EXPECT_EQ(r->reason, "inject_unavailable_wayland");
  EXPECT_EQ(r->msg, "clipboard set (wayland; paste to insert); clear_after_ms=400");
  EXPECT_EQ(wlPaste({"--no-newline"}).out, secret);
  EXPECT_EQ(wlPaste({"--no-newline", "--type", "x-kde-passwordManagerHint"}).out, "secret");
  EXPECT_TRUE(
      d.daemon().waitForLog("[clipboard] set through wayland data control (marked as a "
                            "secret; cleared after 400 ms)"))
      << d.daemon().log();
  EXPECT_TRUE(d.daemon().waitForLog("[clipboard] cleared the wayland clipboard after 400 ms"))
      << d.daemon().log();
  EXPECT_NE(wlPaste({"--no-newline"}).out, secret);
}

}  // namespace
}  // namespace korvane::testing
