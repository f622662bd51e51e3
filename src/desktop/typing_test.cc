#include "desktop/typing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "harness/log_capture.h"
#include "harness/temp_dir.h"
#include "harness/x11_session.h"
#include "util/process.h"

namespace korvane {
namespace {

using testing::ScopedEnv;
using testing::X11Session;
using testing::X11SessionOptions;

// The desktop variables the injector reads, plus the search path and the locale, put
// back after each test. Typing non-ASCII text needs a UTF-8 locale in xdotool (as a
// desktop session has), whatever locale the tests run in.
struct DesktopEnv {
  static std::optional<std::string> current(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  ScopedEnv display{"DISPLAY", std::nullopt};
  ScopedEnv session{"XDG_SESSION_TYPE", std::nullopt};
  ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv path{"PATH", current("PATH")};
  ScopedEnv locale{"LC_ALL", "C.UTF-8"};
};

// Skips the test when Xvfb cannot start; otherwise waits for the session and points
// DISPLAY at it.
#define USE_X11(x11)                                         \
  if (!(x11).serverStarted()) GTEST_SKIP() << (x11).error(); \
  ASSERT_TRUE((x11).ready()) << (x11).error();               \
  ::setenv("DISPLAY", (x11).display().c_str(), 1)

// Writes an executable shell script.
void writeScript(const testing::TempDir& dir, const std::string& name, const std::string& body) {
  dir.write(name, "#!/bin/sh\n" + body);
  ::chmod(dir.file(name).c_str(), 0755);
}

TEST(Inject, WaylandSentinelIsRecognisedThroughWrapping) {
  EXPECT_EQ(errInjectUnavailableOnWayland.text(), "inject unavailable on wayland");
  const Error once = wrapf(errInjectUnavailableOnWayland, "typing");
  const Error twice = wrapf(once, "inject step");
  EXPECT_TRUE(is(twice, errInjectUnavailableOnWayland));
  EXPECT_EQ(twice.text(), "inject step: typing: inject unavailable on wayland");
  // The same text without the identity is not the sentinel, nor is a "%v" copy.
  EXPECT_FALSE(is(Error("inject unavailable on wayland"), errInjectUnavailableOnWayland));
  EXPECT_FALSE(is(errorf("ctx: {}", errInjectUnavailableOnWayland), errInjectUnavailableOnWayland));
}

// A request for the window that has the focus now, read the way `backend` reads it.
TypingRequest focusedNow(TypingBackend backend = TypingBackend::kXdotool) {
  return TypingRequest{.backend = backend, .checkedWindow = focusedWindow(backend)};
}

const char* nameOf(TypingBackend b) { return b == TypingBackend::kBuiltin ? "builtin" : "xdotool"; }

TEST(Inject, TypesTextExactlyIntoTheFocusedWindow) {
  DesktopEnv env;
  X11Session x11;
  USE_X11(x11);
  ::setenv("XDG_SESSION_TYPE", " X11 ", 1);

  const std::string texts[] = {
      "hunter2",
      "P@ss w0rd!\"#$%&'()*+,-./:;<=>?[\\]^_`{|}~",  // every ASCII symbol
      "tab\there",
      "-starts-with-a-dash",  // read from standard input, never taken for an option
      "line\nbreaks\rtyped as they are",
      "",  // types nothing, still reported as typing
  };
  for (TypingBackend backend : {TypingBackend::kXdotool, TypingBackend::kBuiltin}) {
    for (const auto& text : texts) {
      SCOPED_TRACE(std::string(nameOf(backend)) + ": " + text);
      testing::LogCapture log;
      auto method = injectPasswordToFocusedControl(text, focusedNow(backend));
      ASSERT_TRUE(method.has_value()) << method.error().text();
      EXPECT_EQ(*method, "typing");
      EXPECT_EQ(x11.takeTyped(), text);
      EXPECT_EQ(log.messages(),
                std::vector<std::string>{"[linux] InjectPasswordToFocusedControl called; len=" +
                                         std::to_string(text.size()) + " DISPLAY=" + x11.display() +
                                         " XDG_SESSION_TYPE=x11"});
    }
  }
}

TEST(Inject, LatinLettersArriveExactlyWhenTheKeymapHasThem) {
  DesktopEnv env;
  // A French layout has keys for these letters (and the euro sign, on AltGr+E).
  X11Session x11(X11SessionOptions{.keyboardLayout = "fr"});
  USE_X11(x11);

  testing::LogCapture log;
  const std::string text =
      "caf\xc3\xa9 \xc3\xa0 \xc3\xa7"
      "a \xc3\xb9 \xe2\x82\xac"
      "5 {@}\tok";
  auto method = injectPasswordToFocusedControl(text, focusedNow());
  ASSERT_TRUE(method.has_value()) << method.error().text();
  EXPECT_EQ(x11.takeTyped(), text);
}

// Under the server's default (us) keymap, € has no key. xdotool would bind it to a spare
// key for an instant, and the window often reads the key after the binding is gone: "ab"
// arrived while xdotool reported success. That path now refuses the text before any key;
// the built-in typer binds the character for as long as the window needs and types it
// exactly. Repeated: the loss showed only in some runs.
TEST(Inject, CharactersWithoutAKeyAreRefusedByXdotoolAndTypedByTheBuiltInTyper) {
  DesktopEnv env;
  X11Session x11;
  USE_X11(x11);

  const std::string text =
      "a\xe2\x82\xac"
      "b";
  for (int i = 0; i < 10; ++i) {
    auto refused = injectPasswordToFocusedControl(text, focusedNow());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(),
              "xdotool typing failed: xdotool type failed: character has no key in the current "
              "keyboard layout (position 2)");
    EXPECT_EQ(x11.takeTyped(), "") << "nothing is typed before the refusal";

    auto typed = injectPasswordToFocusedControl(text, focusedNow(TypingBackend::kBuiltin));
    ASSERT_TRUE(typed.has_value()) << typed.error().text();
    EXPECT_EQ(x11.takeTyped(), text);
  }
}

TEST(Inject, WaylandSessionIsRefusedAndNothingIsTyped) {
  DesktopEnv env;
  X11Session x11;
  USE_X11(x11);

  struct Case {
    std::optional<std::string> sessionType;
    std::optional<std::string> waylandDisplay;
    bool wayland;
    std::string loggedType;  // as the call line shows it
  };
  const Case cases[] = {
      {" Wayland ", std::nullopt, true, "wayland"},
      {"\tWAYLAND\n", std::nullopt, true, "wayland"},
      {"x11", "wayland-0", true, "x11"},
      {std::nullopt, "wayland-1", true, ""},
      {"x11", "", false, "x11"},  // set but empty is no Wayland display
      {"waylandx", std::nullopt, false, "waylandx"},
  };
  for (const auto& c : cases) {
    const TypingRequest request = focusedNow();
    ScopedEnv st("XDG_SESSION_TYPE", c.sessionType);
    ScopedEnv wd("WAYLAND_DISPLAY", c.waylandDisplay);
    const std::string label =
        c.sessionType.value_or("(unset)") + "/" + c.waylandDisplay.value_or("(unset)");
    testing::LogCapture log;
    auto method = injectPasswordToFocusedControl("s3cret", request);
    const std::string callLine =
        "[linux] InjectPasswordToFocusedControl called; len=6 DISPLAY=" + x11.display() +
        " XDG_SESSION_TYPE=" + c.loggedType;
    if (c.wayland) {
      ASSERT_FALSE(method.has_value()) << label;
      EXPECT_TRUE(is(method.error(), errInjectUnavailableOnWayland)) << label;
      EXPECT_EQ(method.error().text(), "inject unavailable on wayland");
      EXPECT_EQ(
          log.messages(),
          (std::vector<std::string>{
              callLine, "[linux] Wayland session detected; keystroke injection not supported"}))
          << label;
      EXPECT_EQ(x11.takeTyped(), "") << label;
    } else {
      ASSERT_TRUE(method.has_value()) << label << ": " << method.error().text();
      EXPECT_EQ(log.messages(), std::vector<std::string>{callLine}) << label;
      EXPECT_EQ(x11.takeTyped(), "s3cret") << label;
    }
  }
}

// Without a display nothing could be checked, so nothing is typed: the failure names the
// check, with the reader's own reason.
TEST(Inject, NoReachableDisplayMeansNoCheckedWindowAndNoTyping) {
  DesktopEnv env;  // DISPLAY unset
  struct Case {
    TypingBackend backend;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {TypingBackend::kXdotool,
       "xdotool typing failed: no focused window was checked: xdotool getwindowfocus: "},
      {TypingBackend::kBuiltin,
       "builtin typing failed: no focused window was checked: x11 focused window: x11 display: "
       "DISPLAY is not set"},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    auto method = injectPasswordToFocusedControl("s3cret", focusedNow(c.backend));
    ASSERT_FALSE(method.has_value());
    EXPECT_TRUE(method.error().text().starts_with(c.wantPrefix)) << method.error().text();
    EXPECT_FALSE(is(method.error(), errInjectUnavailableOnWayland));
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "[linux] InjectPasswordToFocusedControl called; len=6 DISPLAY= "
                                  "XDG_SESSION_TYPE="}));
  }
}

TEST(Inject, XdotoolMissingFromThePathFailsToStart) {
  DesktopEnv env;
  testing::TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  ::setenv("DISPLAY", ":0", 1);
  testing::LogCapture log;
  auto method = injectPasswordToFocusedControl("s3cret", focusedNow());
  ASSERT_FALSE(method.has_value());
  EXPECT_EQ(method.error().text(),
            "xdotool typing failed: no focused window was checked: xdotool getwindowfocus: exec: "
            "\"xdotool\": executable file not found in PATH");
  EXPECT_EQ(
      log.messages(),
      std::vector<std::string>{
          "[linux] InjectPasswordToFocusedControl called; len=6 DISPLAY=:0 XDG_SESSION_TYPE="});
}

// The focus is read again right before typing: a window that took it since the check gets
// nothing, on either backend.
TEST(Inject, AWindowThatTookTheFocusAfterTheCheckGetsNothing) {
  DesktopEnv env;
  X11Session x11;
  USE_X11(x11);
  const std::string other = x11.openWindow("a chat window");
  ASSERT_FALSE(other.empty()) << x11.error();

  for (TypingBackend backend : {TypingBackend::kXdotool, TypingBackend::kBuiltin}) {
    SCOPED_TRACE(nameOf(backend));
    ASSERT_TRUE(x11.focusRecorder());
    const TypingRequest checked = focusedNow(backend);
    ASSERT_TRUE(checked.checkedWindow) << checked.checkedWindow.error().text();
    ASSERT_TRUE(x11.focusWindow(other));
    auto method = injectPasswordToFocusedControl("s3cret", checked);
    ASSERT_FALSE(method.has_value());
    EXPECT_EQ(method.error().text(),
              std::string(nameOf(backend)) + " typing failed: focus changed before typing");
    ASSERT_TRUE(x11.focusRecorder());
    EXPECT_EQ(x11.takeTyped(), "");
  }
}

// xdotool types into whatever has the focus; a focus that moved while it typed (here the
// stand-in moves it right after the real xdotool typed) makes the call a failure.
TEST(Inject, FocusMovedWhileXdotoolTypedIsAFailure) {
  DesktopEnv env;
  X11Session x11;
  USE_X11(x11);
  const std::string other = x11.openWindow("a chat window");
  ASSERT_FALSE(other.empty()) << x11.error();
  ASSERT_TRUE(x11.focusRecorder());
  auto real = lookPath("xdotool");
  ASSERT_TRUE(real);

  testing::TempDir bin;
  writeScript(bin, "xdotool",
              "if [ \"$1\" = type ]; then '" + *real + "' \"$@\"; '" + *real +
                  "' windowfocus --sync " + other + "; exit 0; fi\nexec '" + *real + "' \"$@\"\n");
  ::setenv("PATH", (bin.path() + ":" + std::getenv("PATH")).c_str(), 1);

  auto method = injectPasswordToFocusedControl("s3cret", focusedNow());
  ASSERT_FALSE(method.has_value());
  EXPECT_EQ(method.error().text(), "xdotool typing failed: focus changed while typing");
}

// Under a non-UTF-8 locale xdotool cannot read non-ASCII text: it types what came before
// the first such character, prints why and fails. The daemon reports the failure and logs
// how much xdotool printed, never what (its messages can quote the text).
TEST(Inject, XdotoolOutputIsLoggedOnlyByItsSize) {
  DesktopEnv env;
  X11Session x11(X11SessionOptions{.keyboardLayout = "fr"});
  USE_X11(x11);
  ::setenv("LC_ALL", "C", 1);

  testing::LogCapture log;
  auto method = injectPasswordToFocusedControl("ab\xc3\xa9z", focusedNow());
  ASSERT_FALSE(method.has_value());
  EXPECT_EQ(method.error().text(), "xdotool typing failed: xdotool type failed: exit status 1");
  const auto lines = log.messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[linux\] xdotool type output: \d+ bytes)")))
      << lines[1];
  EXPECT_EQ(x11.takeTyped(), "ab");
}

// xdotool would silently stop at a NUL byte (reporting success) and stop with an error at
// a byte that is not UTF-8: either way a part of the secret would land in the window.
// Such text is refused before anything is typed.
TEST(Inject, TextXdotoolWouldTypeOnlyInPartIsRefusedUntyped) {
  DesktopEnv env;
  X11Session x11;
  USE_X11(x11);

  struct Case {
    std::string text, wantErr;
  };
  const Case cases[] = {
      {std::string("ab\0cd", 5),
       "xdotool typing failed: xdotool type failed: text contains a NUL byte"},
      {"ab\xff"
       "cd",
       "xdotool typing failed: xdotool type failed: text is not valid UTF-8"},
      {"ab\xc3", "xdotool typing failed: xdotool type failed: text is not valid UTF-8"},
      {"ab\xed\xa0\x80", "xdotool typing failed: xdotool type failed: text is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    auto method = injectPasswordToFocusedControl(c.text, focusedNow());
    ASSERT_FALSE(method.has_value());
    EXPECT_EQ(method.error().text(), c.wantErr);
    EXPECT_EQ(log.messages().size(), 1u);  // the call line only
    EXPECT_EQ(x11.takeTyped(), "");
  }
}

// What reaches xdotool, seen by a stand-in that records its arguments and standard input:
// the secret travels only on standard input, unchanged; its output is logged only by size,
// output that says characters were skipped is a failure, and a typer that does not finish
// is killed at its deadline.
TEST(Inject, WhatXdotoolGetsAndHowItsAnswerIsRead) {
  DesktopEnv env;
  X11Session x11(X11SessionOptions{.recorder = false, .keyboardLayout = "fr"});
  if (!x11.serverStarted()) GTEST_SKIP() << x11.error();
  ::setenv("DISPLAY", x11.display().c_str(), 1);  // for the layout check
  testing::TempDir bin;
  writeScript(
      bin, "xdotool",
      "printf '%s\\n' \"$@\" > '" + bin.file("args") + "'\n/bin/cat > '" + bin.file("stdin") +
          "'\necho to-stdout\necho to-stderr >&2\n" +
          "echo \"${KV_FAKE_SAY:-again}\"\n[ -n \"$KV_FAKE_HANG\" ] && exec /bin/sleep 600\n" +
          "exit ${KV_FAKE_EXIT:-0}\n");
  ::setenv("PATH", bin.path().c_str(), 1);
  const std::string secret = "se cr\"et\n--file x\t\xc3\xa9";

  {
    testing::LogCapture log;
    ASSERT_TRUE(injectViaXdotoolType(secret));
    EXPECT_EQ(bin.read("args"), "type\n--clearmodifiers\n--delay\n1\n--file\n-\n");
    EXPECT_EQ(bin.read("stdin"), secret);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"[linux] xdotool type output: 26 bytes"});
  }
  {
    ScopedEnv code("KV_FAKE_EXIT", "3");
    auto st = injectViaXdotoolType(secret);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "xdotool type failed: exit status 3");
  }
  {
    // A newer xdotool names the character it skips: the line must not reach the log.
    ScopedEnv say("KV_FAKE_SAY", "I don't what key produces 'se cr', skipping.");
    testing::LogCapture log;
    auto st = injectViaXdotoolType(secret);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "xdotool type failed: xdotool skipped characters");
    EXPECT_EQ(log.raw().find("se cr"), std::string::npos) << log.raw();
  }
  {
    ScopedEnv hang("KV_FAKE_HANG", "1");
    auto st = injectViaXdotoolType("x");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "xdotool type failed: killed after the " +
                                     std::to_string(typingTimeout(1).count()) + " ms deadline");
  }
}

}  // namespace
}  // namespace korvane
