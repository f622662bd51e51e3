#include "desktop/clipboard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "harness/kwin_session.h"
#include "harness/log_capture.h"
#include "harness/mutter_session.h"
#include "harness/sway_session.h"
#include "harness/temp_dir.h"
#include "harness/x11_session.h"
#include "util/clock.h"
#include "util/files.h"
#include "util/process.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
using testing::X11Session;
using testing::X11SessionOptions;
using testing::X11ToolResult;

struct DesktopEnv {
  static std::optional<std::string> current(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  ScopedEnv display{"DISPLAY", std::nullopt};
  ScopedEnv session{"XDG_SESSION_TYPE", std::nullopt};
  ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv path{"PATH", current("PATH")};
  const std::optional<std::string> originalPath = current("PATH");
};

// The clock seam frozen for the test: the holders' deadlines move only when the test says.
struct FrozenClock {
  FrozenClock() { testclock::freeze(); }
  ~FrozenClock() { testclock::unfreeze(); }
};

// A folder for the search path holding a stand-in wl-copy (the compositors here give
// wl-copy no seat with a keyboard) that records its arguments and standard input and exits
// with `exitCode`.
struct ToolDir {
  TempDir dir;
  explicit ToolDir(std::optional<int> wlCopyExit) {
    if (wlCopyExit) {
      dir.write("wl-copy", "#!/bin/sh\necho \"$@\" > '" + dir.file("wl-args") + "'\n/bin/cat > '" +
                               dir.file("wl-in") + "'\necho chatter\necho more >&2\nexit " +
                               std::to_string(*wlCopyExit) + "\n");
      ::chmod(dir.file("wl-copy").c_str(), 0755);
    }
  }
  bool wlCopyRan() const { return fileExists(dir.file("wl-in")); }
};

// How a test reads the clipboard as a pasting program does, and copies as another program.
struct Reader {
  std::function<X11ToolResult(const std::vector<std::string>&, const std::string&)> run;
  std::vector<std::string> paste, types, hint, copy;
};

Reader x11Reader(const X11Session& x11) {
  return {[&x11](const std::vector<std::string>& argv, const std::string& in) {
            return x11.run(argv, in, 5s);
          },
          {"xclip", "-o", "-selection", "clipboard"},
          {"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"},
          {"xclip", "-o", "-selection", "clipboard", "-t", "x-kde-passwordManagerHint"},
          {"xclip", "-i", "-selection", "clipboard"}};
}

// wl-paste and wl-copy reach the compositor through the test's own environment (the
// sessions' scopedEnv).
Reader waylandReader() {
  return {[](const std::vector<std::string>& argv, const std::string& in) {
            RunOptions o;
            o.feedInput = true;
            o.input = in;
            o.stderrMode = ChildOutput::kToStdout;
            o.timeout = 5s;
            auto r = runProcess(argv, o);
            return X11ToolResult{r.status ? 0 : 1, r.out};
          },
          {"wl-paste", "--no-newline"},
          {"wl-paste", "--list-types"},
          {"wl-paste", "--no-newline", "--type", "x-kde-passwordManagerHint"},
          {"wl-copy"}};
}

bool has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// The behaviour every desktop that lets the daemon own the clipboard must show: the exact
// text pasted, the hint beside it, gone after its time, and a later copy left alone.
void expectAClipboardYouCanTrust(const Reader& r) {
  const std::string texts[] = {"hunter2", "two\nlines\r\nand a tab\t", "caf\xc3\xa9 \xe2\x82\xac"};
  FrozenClock clock;
  {
    Clipboard cb(ClipboardSettings{.clearAfterMs = 30'000});
    for (const auto& text : texts) {
      auto put = cb.put(text);
      ASSERT_TRUE(put) << put.error().text();
      EXPECT_TRUE(put->marked);
      EXPECT_EQ(put->clearAfterMs, 30'000);
      EXPECT_EQ(r.run(r.paste, "").output, text) << "nothing added, line breaks kept";
    }
    const std::string types = r.run(r.types, "").output;
    EXPECT_TRUE(has(types, "x-kde-passwordManagerHint")) << types;
    EXPECT_TRUE(has(types, "UTF8_STRING")) << types;
    EXPECT_EQ(r.run(r.hint, "").output, "secret");

    // Just before its time it is there; just after, the clipboard is empty.
    testclock::advance(29'999ms);
    EXPECT_FALSE(cb.waitReleased(50ms));
    EXPECT_EQ(r.run(r.paste, "").output, texts[2]);
    testclock::advance(2ms);
    EXPECT_TRUE(cb.waitReleased(5s));
    const auto after = r.run(r.paste, "");
    EXPECT_FALSE(after.status == 0 && after.output == texts[2]) << after.output;

    // Another program copies after the daemon did: left alone when the time comes.
    ASSERT_TRUE(cb.put("mine"));
    ASSERT_EQ(r.run(r.copy, "theirs").status, 0);
    EXPECT_TRUE(cb.waitReleased(5s)) << "the holding ends when another program copies";
    testclock::advance(31s);
    EXPECT_EQ(r.run(r.paste, "").output, "theirs");
  }
  {
    // With 0 it stays until something else is copied; the hour is the test's own.
    Clipboard cb(ClipboardSettings{.clearAfterMs = 0});
    auto put = cb.put("kept");
    ASSERT_TRUE(put) << put.error().text();
    EXPECT_EQ(put->clearAfterMs, 0);
    testclock::advance(1h);
    EXPECT_FALSE(cb.waitReleased(50ms));
    EXPECT_EQ(r.run(r.paste, "").output, "kept");
  }
  {
    // At most two pastes: the third finds nothing of it.
    testing::LogCapture log;
    Clipboard cb(ClipboardSettings{.clearAfterMs = 30'000, .maxPastes = 2});
    ASSERT_TRUE(cb.put("twice"));
    EXPECT_EQ(r.run(r.paste, "").output, "twice");
    EXPECT_EQ(r.run(r.hint, "").output, "secret") << "asking for the hint is no paste";
    EXPECT_EQ(r.run(r.paste, "").output, "twice");
    EXPECT_TRUE(cb.waitReleased(5s));
    EXPECT_NE(r.run(r.paste, "").output, "twice");
    EXPECT_TRUE(log.contains("after 2 paste(s)")) << log.text();
  }
}

TEST(Clipboard, X11ClipboardYouCanTrust) {
  DesktopEnv env;
  X11Session x11(X11SessionOptions{.recorder = false});
  if (!x11.serverStarted()) GTEST_SKIP() << x11.error();
  ASSERT_TRUE(x11.ready()) << x11.error();
  ::setenv("DISPLAY", x11.display().c_str(), 1);
  expectAClipboardYouCanTrust(x11Reader(x11));
  // The desktop clipboard, not the primary selection.
  Clipboard cb(ClipboardSettings{});
  ASSERT_TRUE(cb.put("only-the-clipboard"));
  EXPECT_NE(x11.run({"xclip", "-o", "-selection", "primary"}).output, "only-the-clipboard");
}

TEST(Clipboard, X11OffersLatin1OnlyForLatin1Text) {
  DesktopEnv env;
  X11Session x11(X11SessionOptions{.recorder = false});
  if (!x11.serverStarted()) GTEST_SKIP() << x11.error();
  ::setenv("DISPLAY", x11.display().c_str(), 1);
  Clipboard cb(ClipboardSettings{});
  testing::LogCapture log;
  ASSERT_TRUE(cb.put("caf\xc3\xa9"));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"[clipboard] set on the X11 clipboard "
                                                     "(marked as a secret; cleared after 30000 "
                                                     "ms)"});
  EXPECT_EQ(x11.run({"xclip", "-o", "-selection", "clipboard", "-t", "STRING"}).output, "caf\xe9");
  ASSERT_TRUE(cb.put("\xe6\x97\xa5"));
  EXPECT_FALSE(
      has(x11.run({"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"}).output, "\nSTRING"));
  EXPECT_EQ(x11.run({"xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"}).output,
            "\xe6\x97\xa5");
}

TEST(Clipboard, SwayClipboardYouCanTrust) {
  DesktopEnv env;
  testing::SwaySession sway({.recorder = false});
  if (!sway.compositorStarted()) GTEST_SKIP() << sway.error();
  ASSERT_TRUE(sway.ready()) << sway.error();
  auto scoped = sway.scopedEnv();
  testing::LogCapture log;
  expectAClipboardYouCanTrust(waylandReader());
  EXPECT_TRUE(log.contains("[clipboard] set through wayland data control (marked as a secret"))
      << log.text();
}

TEST(Clipboard, KwinClipboardYouCanTrust) {
  DesktopEnv env;
  testing::KwinSession kwin({.recorder = false});
  if (!kwin.compositorStarted()) GTEST_SKIP() << kwin.error();
  ASSERT_TRUE(kwin.ready()) << kwin.error();
  auto scoped = kwin.scopedEnv();
  ::unsetenv("DISPLAY");  // the Wayland side: data control, not Xwayland's clipboard
  testing::LogCapture log;
  expectAClipboardYouCanTrust(waylandReader());
  EXPECT_TRUE(log.contains("[clipboard] set through wayland data control (marked as a secret"))
      << log.text();
}

// GNOME offers no data control, and its headless seat here has no keyboard, without which
// wl-copy cannot set a selection: what is left is said, and nothing is claimed.
TEST(Clipboard, MutterOffersNoWayToOwnTheClipboardWithoutAWindow) {
  DesktopEnv env;
  testing::MutterSession mutter({.recorder = false});
  if (!mutter.compositorStarted()) GTEST_SKIP() << mutter.error();
  ScopedEnv wayland("WAYLAND_DISPLAY", mutter.waylandDisplay());
  if (!lookPath("wl-copy")) GTEST_SKIP() << "wl-copy (wl-clipboard) is not installed";
  Clipboard cb(ClipboardSettings{});
  auto put = cb.put("s3cret");
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().text().starts_with(
      "no clipboard available: wayland data control: wayland: the compositor offers no "
      "zwlr_data_control_manager_v1; wl-copy failed: exit status 1"))
      << put.error().text();
}

TEST(Clipboard, WaylandWithoutDataControlUsesWlCopy) {
  DesktopEnv env;
  struct Case {
    std::optional<std::string> sessionType;
    std::optional<std::string> waylandDisplay;
  };
  const Case cases[] = {
      {"wayland", std::nullopt},
      {"WAYLAND", std::nullopt},           // any letter case
      {"x11", "korvane-no-such-display"},  // a Wayland display wins over the session type
      {std::nullopt, "korvane-no-such-display"},
  };
  const std::string text = "s3cret\nwith a line break";
  for (const auto& c : cases) {
    const std::string label =
        c.sessionType.value_or("(unset)") + "/" + c.waylandDisplay.value_or("(unset)");
    ToolDir tools(0);
    ScopedEnv path("PATH", tools.dir.path());
    ScopedEnv st("XDG_SESSION_TYPE", c.sessionType);
    ScopedEnv wd("WAYLAND_DISPLAY", c.waylandDisplay);
    testing::LogCapture log;
    Clipboard cb(ClipboardSettings{.clearAfterMs = 30'000, .maxPastes = 3});
    auto res = cb.put(text);
    ASSERT_TRUE(res) << label << ": " << res.error().text();
    EXPECT_EQ(res->via, "wl-copy");
    EXPECT_FALSE(res->marked);
    EXPECT_EQ(tools.dir.read("wl-in"), text) << label;
    // It serves the clipboard in the foreground, as the daemon's child, and one paste at
    // most when pastes are limited.
    EXPECT_EQ(tools.dir.read("wl-args"), "--foreground --paste-once\n") << label;
    const auto lines = log.messages();
    ASSERT_EQ(lines.size(), 2u) << log.text();
    EXPECT_TRUE(lines[0].starts_with("[clipboard] wayland data control: wayland: ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" (will try wl-copy next)")) << lines[0];
    EXPECT_EQ(lines[1],
              "[clipboard] set via wl-copy (wayland; not marked as a secret; cleared "
              "after 30000 ms, at most 1 paste(s))")
        << label;
  }
}

TEST(Clipboard, NotWaylandNeverTriesWlCopy) {
  DesktopEnv env;
  // A leading space is not trimmed here: not Wayland. Nor is an empty Wayland display.
  const std::optional<std::string> sessionTypes[] = {" wayland", "x11", std::nullopt};
  for (const auto& sessionType : sessionTypes) {
    ToolDir tools(0);
    ScopedEnv path("PATH", tools.dir.path());
    ScopedEnv st("XDG_SESSION_TYPE", sessionType);
    ScopedEnv wd("WAYLAND_DISPLAY", "");
    testing::LogCapture log;
    Clipboard cb(ClipboardSettings{});
    auto res = cb.put("s3cret");
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), "x11 clipboard: x11 display: DISPLAY is not set");
    EXPECT_FALSE(tools.wlCopyRan());
    EXPECT_TRUE(log.messages().empty());
  }
}

TEST(Clipboard, WaylandFallsBackToTheX11Clipboard) {
  DesktopEnv env;
  X11Session x11(X11SessionOptions{.recorder = false});
  if (!x11.serverStarted()) GTEST_SKIP() << x11.error();
  ASSERT_TRUE(x11.ready()) << x11.error();
  ::setenv("DISPLAY", x11.display().c_str(), 1);
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  Clipboard cb(ClipboardSettings{});
  for (const std::optional<int> wlCopy : {std::optional<int>(1), std::optional<int>()}) {
    ToolDir tools(wlCopy);  // wl-copy fails, then is missing
    ScopedEnv path("PATH", tools.dir.path());
    testing::LogCapture log;
    const std::string text = wlCopy ? "first s3cret" : "second s3cret";
    auto res = cb.put(text);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->via, "x11");
    const auto lines = log.messages();
    ASSERT_EQ(lines.size(), 3u) << log.text();
    EXPECT_EQ(lines[1], wlCopy ? "[clipboard] wl-copy failed: exit status 1 (will try x11 next)"
                               : "[clipboard] wl-copy not found in PATH (will try x11 next)");
    EXPECT_EQ(lines[2],
              "[clipboard] set on the X11 clipboard (marked as a secret; cleared after 30000 ms)");
    ScopedEnv readerPath("PATH", env.originalPath);  // the reader's own search path
    EXPECT_EQ(x11.run({"xclip", "-o", "-selection", "clipboard"}).output, text);
  }
}

TEST(Clipboard, FailuresWhenNothingCanTakeTheText) {
  DesktopEnv env;
  {
    // Wayland, wl-copy fails, no X display.
    ToolDir tools(1);
    ScopedEnv path("PATH", tools.dir.path());
    ScopedEnv st("XDG_SESSION_TYPE", "wayland");
    Clipboard cb(ClipboardSettings{});
    auto res = cb.put("s3cret");
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().text().starts_with("no clipboard available: wayland data control: "))
        << res.error().text();
    EXPECT_TRUE(res.error().text().ends_with("; wl-copy failed: exit status 1"))
        << res.error().text();
  }
  {
    // Wayland, no wl-copy, an X display that is not there.
    ToolDir tools(std::nullopt);
    ScopedEnv path("PATH", tools.dir.path());
    ScopedEnv wd("WAYLAND_DISPLAY", "korvane-no-such-display");
    ScopedEnv d("DISPLAY", ":4095");
    Clipboard cb(ClipboardSettings{});
    auto res = cb.put("s3cret");
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().text().ends_with(
        "; wl-copy not found in PATH; x11 clipboard: x11 display: cannot open display \":4095\""))
        << res.error().text();
  }
}

}  // namespace
}  // namespace korvane
