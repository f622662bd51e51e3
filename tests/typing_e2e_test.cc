// Typing that can be trusted, through the real daemon into a real X window (Xvfb and a
// recording xterm): the built-in typer types any text exactly under any layout and leaves
// the keymap as it found it; the xdotool path refuses what it cannot type exactly; control
// characters are refused; a window that takes the focus gets nothing; a stuck typer is
// killed. A reply "typed" (status 0) must always mean the text arrived exactly.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/paired_daemon.h"
#include "harness/secret_registry.h"
#include "harness/temp_dir.h"
#include "harness/x11_session.h"
#include "phone/msg_client.h"
#include "util/files.h"
#include "util/process.h"
#include "wire/protocol.h"

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;

#define REQUIRE_X11(x11)                                     \
  if (!(x11).serverStarted()) GTEST_SKIP() << (x11).error(); \
  ASSERT_TRUE((x11).ready()) << (x11).error()

// Fewer repetitions under the sanitizers, whose daemons run several times slower; the plain
// pass repeats each case often enough to show a race that only some runs hit.
constexpr bool kSanitized = std::string_view(KORVANE_SANITIZERS).size() > 0;
constexpr int kRepeats = kSanitized ? 3 : 20;

// No approval step, the arm window never used up, no rate limit in the way: each inject is
// typed or refused on its own.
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

std::string keymap(const X11Session& x11) { return x11.run({"xmodmap", "-pke"}).output; }

void writeScript(const TempDir& dir, const std::string& name, const std::string& body) {
  dir.write(name, "#!/bin/sh\n" + body);
  ::chmod(dir.file(name).c_str(), 0755);
}

std::string realXdotool() {
  auto p = lookPath("xdotool");
  return p ? *p : "/usr/bin/xdotool";
}

// A daemon with open gates on the session's display whose xdotool is the stand-in in `bin`.
PairedDaemonOptions withStandIn(const X11Session& x11, const TempDir& bin) {
  const char* path = std::getenv("PATH");
  return {.extraConfig = std::string(kOpenGates),
          .env = {{"DISPLAY", x11.display()},
                  {"PATH", bin.path() + ":" + (path ? path : "/usr/bin:/bin")}}};
}

int countLines(const std::string& text, const std::string& word) {
  int n = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    ++n;
  }
  return n;
}

struct LayoutCase {
  const char* layout;
  std::vector<std::string> texts;
  int repeats;
};

const std::vector<std::string>& allTexts() {
  static const std::vector<std::string> all = {
      "Plain ASCII: P@ss w0rd!\"#$%&'()*+,-./:;<=>?[\\]^_`{|}~",
      "\xc3\xa9 \xc3\x9f \xc3\xbc",  // é ß ü
      "\xe2\x82\xac"
      "100",                       // €
      "\xe6\x97\xa5\xe6\x9c\xac",  // 日本
      "key \xf0\x9f\x94\x91",      // an emoji
      "e\xcc\x81t\xc3\xa9",        // e + combining acute, then é
      "tab\there",
      "line\nbreak\r",
  };
  return all;
}

LayoutCase layoutCase(const std::string& layout) {
  const auto& all = allTexts();
  if (layout == "de")
    return {"de", {all[0], all[1], all[2], "z\xc3\xb6y\xc3\xa4"}, kRepeats / 4 + 1};
  if (layout == "fr") return {"fr", {all[0], all[1], all[4], "aqwz AQWZ"}, kRepeats / 4 + 1};
  return {"us", all, kRepeats};
}

class TypingE2ELayout : public ::testing::TestWithParam<std::string> {};

TEST_P(TypingE2ELayout, BuiltinTypesAnyTextExactlyAndRestoresTheKeymap) {
  const LayoutCase lc = layoutCase(GetParam());
  X11Session x11(X11SessionOptions{.keyboardLayout = lc.layout});
  REQUIRE_X11(x11);
  PairedDaemon d(
      {.extraConfig = std::string(kOpenGates) + "allow_newlines: true\ntyping_backend: builtin",
       .env = {{"DISPLAY", x11.display()}}});
  ASSERT_TRUE(d.started()) << d.daemon().log();
  ASSERT_EQ(send(d, kMsgArm)->status, 0);
  const std::string before = keymap(x11);
  ASSERT_FALSE(before.empty());
  for (const std::string& text : lc.texts) {
    for (int i = 0; i < lc.repeats; ++i) {
      auto r = inject(d, text);
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_EQ(r->status, 0) << text << ": " << r->line;
      ASSERT_EQ(x11.takeTyped(), text) << "try " << i;
    }
    EXPECT_EQ(keymap(x11), before) << "keymap changed after " << text;
  }
  EXPECT_EQ(d.daemon().log().find(lc.texts[0]), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Layouts, TypingE2ELayout, ::testing::Values("us", "de", "fr"));

// The xdotool path types what the layout has, and refuses before any key a text with a
// character the layout lacks: it is answered as a typing failure (127), or put on the
// clipboard where allowed, never as typed.
TEST(TypingE2E, XdotoolRefusesCharactersWithoutAKeyAndTypesTheRest) {
  const std::string euro =
      "a\xe2\x82\xac"
      "b";
  {
    X11Session x11;
    REQUIRE_X11(x11);
    PairedDaemon d({.extraConfig = std::string(kOpenGates), .env = {{"DISPLAY", x11.display()}}});
    ASSERT_TRUE(d.started());
    ASSERT_EQ(send(d, kMsgArm)->status, 0);
    for (int i = 0; i < kRepeats / 2; ++i) {
      auto r = inject(d, euro);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 127) << r->line;
      EXPECT_EQ(x11.takeTyped(), "") << "nothing typed, not even the a";
    }
    EXPECT_TRUE(
        d.daemon().waitForLog("character has no key in the current keyboard layout (position 2)"));
    auto r = inject(d, "on-the-layout");
    EXPECT_EQ(r->status, 0) << r->line;
    EXPECT_EQ(x11.takeTyped(), "on-the-layout");
  }
  {
    X11Session x11;
    REQUIRE_X11(x11);
    PairedDaemon d(
        {.extraConfig = std::string(kOpenGates) + "allow_clipboard_on_inject_failure: true",
         .env = {{"DISPLAY", x11.display()}}});
    ASSERT_TRUE(d.started());
    ASSERT_EQ(send(d, kMsgArm)->status, 0);
    auto r = inject(d, euro);
    EXPECT_EQ(r->status, 9) << r->line;
    EXPECT_EQ(x11.run({"xclip", "-o", "-selection", "clipboard"}).output, euro);
    EXPECT_EQ(x11.takeTyped(), "");
  }
  {
    // A German layout has € (AltGr+E): typed as it is.
    X11Session x11(X11SessionOptions{.keyboardLayout = "de"});
    REQUIRE_X11(x11);
    PairedDaemon d({.extraConfig = std::string(kOpenGates),
                    .env = {{"DISPLAY", x11.display()}, {"LC_ALL", "C.UTF-8"}}});
    ASSERT_TRUE(d.started());
    ASSERT_EQ(send(d, kMsgArm)->status, 0);
    for (int i = 0; i < kRepeats / 4 + 1; ++i) {
      auto r = inject(d, euro);
      ASSERT_EQ(r->status, 0) << r->line;
      ASSERT_EQ(x11.takeTyped(), euro);
    }
  }
}

// Control characters would become editing keys (ESC, DEL) or vanish: refused as unsafe
// text before anything is typed, and the log names only the position and the class.
TEST(TypingE2E, ControlCharactersAreRefusedUntypedAndNeverLogged) {
  X11Session x11;
  REQUIRE_X11(x11);
  PairedDaemon d({.extraConfig = std::string(kOpenGates), .env = {{"DISPLAY", x11.display()}}});
  ASSERT_TRUE(d.started());
  ASSERT_EQ(send(d, kMsgArm)->status, 0);
  struct Case {
    std::string text, logged;
  };
  const Case cases[] = {
      {"pass\x1bword", "control character (C0 control) at position 5"},
      {"pass\aword", "control character (C0 control) at position 5"},
      {"pass\xc2\x85word", "control character (C1 control) at position 5"},
      {"pass\x7fword", "control character (DEL) at position 5"},
      {"pass\xe2\x80\xa8word", "control character (line separator) at position 5"},
  };
  for (const auto& c : cases) {
    auto r = inject(d, c.text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 4) << r->line;
    EXPECT_EQ(r->msg, "reason=bad_request; unsafe text");
    EXPECT_TRUE(d.daemon().waitForLog(c.logged)) << c.logged;
    EXPECT_EQ(d.daemon().log().find(c.text), std::string::npos);
  }
  EXPECT_EQ(d.daemon().log().find("pass"), std::string::npos);
  EXPECT_EQ(x11.takeTyped(), "");
}

// A second inject is accepted while the first is typing (its focus read then), and another
// window takes the focus before its turn: it types nothing. The stand-in xdotool answers
// focus questions with the real one and "types" by waiting two seconds; it notes each call.
TEST(TypingE2E, AWindowThatTakesTheFocusBeforeTypingGetsNothing) {
  X11Session x11;
  REQUIRE_X11(x11);
  const std::string other = x11.openWindow("a chat window");
  ASSERT_FALSE(other.empty()) << x11.error();
  ASSERT_TRUE(x11.focusRecorder());
  TempDir bin;
  writeScript(bin, "xdotool",
              "if [ \"$1\" = type ]; then /bin/cat >/dev/null; /bin/sleep 2; exit 0; fi\n"
              "out=$('" +
                  realXdotool() + "' \"$@\"); rc=$?\necho \"$1\" >> '" + bin.file("calls") +
                  "'\nprintf '%s\\n' \"$out\"\nexit $rc\n");
  PairedDaemon d(withStandIn(x11, bin));
  ASSERT_TRUE(d.started());
  ASSERT_EQ(send(d, kMsgArm)->status, 0);

  Result<phone::Reply> first = fail(Error("not sent")), second = fail(Error("not sent"));
  std::thread a([&] { first = inject(d, "first-secret"); });
  // The first has read the focus twice (on acceptance, before typing) and is "typing".
  const auto calls = [&] {
    return countLines(fileExists(bin.file("calls")) ? bin.read("calls") : "", "getwindowfocus");
  };
  for (int i = 0; i < 2000 && calls() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GE(calls(), 2);
  std::thread b([&] { second = inject(d, "second-secret"); });
  for (int i = 0; i < 2000 && calls() < 3; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GE(calls(), 3) << "the second was accepted and its focus read";
  ASSERT_TRUE(x11.focusWindow(other));
  a.join();
  b.join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 127) << first->line;  // the focus moved while it "typed"
  EXPECT_EQ(second->status, 127) << second->line;
  EXPECT_TRUE(d.daemon().waitForLog("focus changed while typing"));
  EXPECT_TRUE(d.daemon().waitForLog("focus changed before typing"));
  EXPECT_EQ(countLines(bin.read("calls"), "getwindowfocus"), 5)
      << "the second never reached xdotool type";
  ASSERT_TRUE(x11.focusRecorder());
  EXPECT_EQ(x11.takeTyped(), "");
}

// The built-in typer checks the focus before every key: when another window takes it after
// the first characters arrive, typing stops there and the reply is a failure.
TEST(TypingE2E, BuiltinStopsWhenTheFocusMovesWhileTyping) {
  X11Session x11;
  REQUIRE_X11(x11);
  const std::string other = x11.openWindow("a window that pops up");
  ASSERT_FALSE(other.empty()) << x11.error();
  ASSERT_TRUE(x11.focusRecorder());
  PairedDaemon d({.extraConfig = std::string(kOpenGates) +
                                 "typing_backend: builtin\nmax_inject_len: 4096\n"
                                 "max_payload_len: 8192",
                  .env = {{"DISPLAY", x11.display()}}});
  ASSERT_TRUE(d.started());
  ASSERT_EQ(send(d, kMsgArm)->status, 0);
  std::string text;
  for (int i = 0; i < 3000; ++i) text += static_cast<char>('a' + i % 26);
  std::atomic<bool> moved{false};
  std::thread mover([&] {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (x11.received().size() < 3 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
    }
    moved = x11.focusWindow(other);
  });
  auto r = inject(d, text);
  mover.join();
  ASSERT_TRUE(moved);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 127) << r->line;
  EXPECT_TRUE(d.daemon().waitForLog("x11 typing: focus moved after ")) << d.daemon().log();
  EXPECT_TRUE(d.daemon().waitForLog(" of 3000 characters"));
  ASSERT_TRUE(x11.focusRecorder());
  const auto typed = x11.takeTyped();
  ASSERT_TRUE(typed);
  EXPECT_LT(typed->size(), text.size());
  EXPECT_EQ(text.substr(0, typed->size()), *typed) << "what arrived is the beginning, exactly";
}

// A typer that does not finish is killed at its deadline; the inject lock is free again and
// the next inject is typed.
TEST(TypingE2E, AStuckXdotoolIsKilledAndTheNextInjectIsServed) {
  X11Session x11;
  REQUIRE_X11(x11);
  TempDir bin;
  writeScript(bin, "xdotool",
              "if [ \"$1\" = type ] && [ ! -e '" + bin.file("hung") + "' ]; then : > '" +
                  bin.file("hung") + "'; exec /bin/sleep 600; fi\nexec '" + realXdotool() +
                  "' \"$@\"\n");
  PairedDaemon d(withStandIn(x11, bin));
  ASSERT_TRUE(d.started());
  ASSERT_EQ(send(d, kMsgArm)->status, 0);
  auto r = inject(d, "stuck1");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 127) << r->line;
  EXPECT_TRUE(d.daemon().waitForLog("xdotool type failed: killed after the 10120 ms deadline"));
  r = inject(d, "served");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 0) << r->line;
  EXPECT_EQ(x11.takeTyped(), "served");
}

}  // namespace
}  // namespace korvane::testing
