#include "inject/typing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "harness/log_capture.h"
#include "harness/temp_dir.h"
#include "harness/x11_session.h"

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

TEST(Inject, TypesTextExactlyIntoTheFocusedWindow) {
  DesktopEnv env;
  X11Session x11;
  if (!x11.serverStarted()) GTEST_SKIP() << x11.error();
  ASSERT_TRUE(x11.ready()) << x11.error();
  ::setenv("DISPLAY", x11.display().c_str(), 1);
  ::setenv("XDG_SESSION_TYPE", " X11 ", 1);

  const std::string texts[] = {
      "hunter2",
      "P@ss w0rd!\"#$%&'()*+,-./:;<=>?[\\]^_`{|}~",  // every ASCII symbol
      "tab\there",
      "-starts-with-a-dash",  // read from standard input, never taken for an option
      "line\nbreaks\rtyped as they are",
      "",  // types nothing, still reported as typing
  };
  for (const auto& text : texts) {
    testing::LogCapture log;
    auto method = injectPasswordToFocusedControl(text);
    ASSERT_TRUE(method.has_value()) << text << ": " << method.error().text();
    EXPECT_EQ(*method, "typing");
    EXPECT_EQ(x11.takeTyped(), text);
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"[linux] injectPasswordToFocusedControl called; len=" +
                                       std::to_string(text.size()) + " DISPLAY=" + x11.display() +
                                       " XDG_SESSION_TYPE=x11"});
  }
}

TEST(Inject, LatinLettersArriveExactlyWhenTheKeymapHasThem) {
  DesktopEnv env;
  // A French layout has keys for these letters (and the euro sign, on AltGr+E).
  X11Session x11(X11SessionOptions{.keyboardLayout = "fr"});
  if (!x11.serverStarted()) GTEST_SKIP() << x11.error();
  ASSERT_TRUE(x11.ready()) << x11.error();
  ::setenv("DISPLAY", x11.display().c_str(), 1);

  testing::LogCapture log;
  const std::string text =
      "caf\xc3\xa9 \xc3\xa0 \xc3\xa7"
      "a \xc3\xb9 \xe2\x82\xac"
      "5 {@}\tok";
  auto method = injectPasswordToFocusedControl(text);
  ASSERT_TRUE(method.has_value()) << method.error().text();
  EXPECT_EQ(x11.takeTyped(), text);
}

// Known limitation, kept visible: with the server's default (us) keymap, é and € have no
// key. xdotool then binds the character to a spare key code, presses it and at once
// restores the old mapping; the receiving client looks the key up lazily after the
// mapping change and, with only 1 ms between keystrokes, often finds the key already
// unbound. The character then arrives whole or not at all (never as another
// character), while xdotool still reports success. A real desktop whose layout has the
// character (see the test above) is not affected.
TEST(Inject, CharactersWithoutAKeyMayBeDroppedButNeverGarbled) {
  DesktopEnv env;
  X11Session x11;
  if (!x11.serverStarted()) GTEST_SKIP() << x11.error();
  ASSERT_TRUE(x11.ready()) << x11.error();
  ::setenv("DISPLAY", x11.display().c_str(), 1);

  const std::string euro = "\xe2\x82\xac";
  testing::LogCapture log;
  for (int i = 0; i < 5; ++i) {
    auto method = injectPasswordToFocusedControl("a" + euro + "b");
    ASSERT_TRUE(method.has_value()) << method.error().text();
    EXPECT_EQ(*method, "typing");
    const auto got = x11.takeTyped();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == "a" + euro + "b" || *got == "ab") << "got " << *got;
    ::testing::Test::RecordProperty("euro_try_" + std::to_string(i),
                                    *got == "ab" ? "dropped" : "arrived");
  }
}

TEST(Inject, WaylandSessionIsRefusedAndNothingIsTyped) {
  DesktopEnv env;
  X11Session x11;
  if (!x11.serverStarted()) GTEST_SKIP() << x11.error();
  ASSERT_TRUE(x11.ready()) << x11.error();
  ::setenv("DISPLAY", x11.display().c_str(), 1);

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
    ScopedEnv st("XDG_SESSION_TYPE", c.sessionType);
    ScopedEnv wd("WAYLAND_DISPLAY", c.waylandDisplay);
    const std::string label =
        c.sessionType.value_or("(unset)") + "/" + c.waylandDisplay.value_or("(unset)");
    testing::LogCapture log;
    auto method = injectPasswordToFocusedControl("s3cret");
    const std::string callLine =
        "[linux] injectPasswordToFocusedControl called; len=6 DISPLAY=" + x11.display() +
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

TEST(Inject, NoReachableDisplayFailsWithTheExitStatus) {
  DesktopEnv env;  // DISPLAY unset
  testing::LogCapture log;
  auto method = injectPasswordToFocusedControl("s3cret");
  ASSERT_FALSE(method.has_value());
  EXPECT_EQ(method.error().text(), "xdotool typing failed: xdotool type failed: exit status 1");
  EXPECT_FALSE(is(method.error(), errInjectUnavailableOnWayland));
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "[linux] injectPasswordToFocusedControl called; len=6 DISPLAY= XDG_SESSION_TYPE=",
                "[linux] xdotool type output: Error: Can't open display: (null)\n"
                "Failed creating new xdo instance"}));
}

TEST(Inject, XdotoolMissingFromThePathFailsToStart) {
  DesktopEnv env;
  testing::TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  ::setenv("DISPLAY", ":0", 1);
  testing::LogCapture log;
  auto method = injectPasswordToFocusedControl("s3cret");
  ASSERT_FALSE(method.has_value());
  EXPECT_EQ(method.error().text(),
            "xdotool typing failed: xdotool type failed: exec: \"xdotool\": executable file not "
            "found in PATH");
  EXPECT_EQ(
      log.messages(),
      std::vector<std::string>{
          "[linux] injectPasswordToFocusedControl called; len=6 DISPLAY=:0 XDG_SESSION_TYPE="});
}

// Under a non-UTF-8 locale xdotool cannot read non-ASCII text: it types what came before
// the first such character, prints why and fails. The daemon reports the failure and
// logs the message, which holds no part of the text.
TEST(Inject, XdotoolMessagesAreLoggedWhenItFails) {
  DesktopEnv env;
  X11Session x11;
  if (!x11.serverStarted()) GTEST_SKIP() << x11.error();
  ASSERT_TRUE(x11.ready()) << x11.error();
  ::setenv("DISPLAY", x11.display().c_str(), 1);
  ::setenv("LC_ALL", "C", 1);

  testing::LogCapture log;
  auto method = injectPasswordToFocusedControl("ab\xc3\xa9z");
  ASSERT_FALSE(method.has_value());
  EXPECT_EQ(method.error().text(), "xdotool typing failed: xdotool type failed: exit status 1");
  const auto lines = log.messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "[linux] xdotool type output: Invalid multi-byte sequence encountered\n"
            "xdo_enter_text_window reported an error");
  EXPECT_EQ(x11.takeTyped(), "ab");
}

// xdotool would silently stop at a NUL byte (reporting success) and stop with an error at
// a byte that is not UTF-8: either way a part of the secret would land in the window.
// Such text is refused before anything is typed.
TEST(Inject, TextXdotoolWouldTypeOnlyInPartIsRefusedUntyped) {
  DesktopEnv env;
  X11Session x11;
  if (!x11.serverStarted()) GTEST_SKIP() << x11.error();
  ASSERT_TRUE(x11.ready()) << x11.error();
  ::setenv("DISPLAY", x11.display().c_str(), 1);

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
    auto method = injectPasswordToFocusedControl(c.text);
    ASSERT_FALSE(method.has_value());
    EXPECT_EQ(method.error().text(), c.wantErr);
    EXPECT_EQ(log.messages().size(), 1u);  // the call line only
    EXPECT_EQ(x11.takeTyped(), "");
  }
}

// What reaches xdotool, seen by a stand-in that records its arguments and standard input:
// the secret travels only on standard input, unchanged; output and error come back
// together, in order, and are logged.
TEST(Inject, SecretGoesOnStandardInputNeverAmongArguments) {
  DesktopEnv env;
  testing::TempDir bin;
  writeScript(bin, "xdotool",
              "printf '%s\\n' \"$@\" > '" + bin.file("args") + "'\n/bin/cat > '" +
                  bin.file("stdin") + "'\necho to-stdout\necho to-stderr >&2\necho again\nexit " +
                  "${KV_FAKE_EXIT:-0}\n");
  ::setenv("PATH", bin.path().c_str(), 1);
  const std::string secret = "se cr\"et\n--file x\t\xc3\xa9";

  {
    testing::LogCapture log;
    auto method = injectPasswordToFocusedControl(secret);
    ASSERT_TRUE(method.has_value()) << method.error().text();
    EXPECT_EQ(bin.read("args"), "type\n--clearmodifiers\n--delay\n1\n--file\n-\n");
    EXPECT_EQ(bin.read("stdin"), secret);
    ASSERT_EQ(log.messages().size(), 2u);
    EXPECT_EQ(log.messages()[1], "[linux] xdotool type output: to-stdout\nto-stderr\nagain");
    EXPECT_EQ(log.raw().find("se cr"), std::string::npos);
  }
  {
    ScopedEnv code("KV_FAKE_EXIT", "3");
    testing::LogCapture log;
    auto st = injectViaXdotoolType(secret);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "xdotool type failed: exit status 3");
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"[linux] xdotool type output: to-stdout\nto-stderr\nagain"});
  }
}

}  // namespace
}  // namespace korvane
