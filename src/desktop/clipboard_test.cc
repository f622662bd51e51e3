#include "desktop/clipboard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "harness/log_capture.h"
#include "harness/temp_dir.h"
#include "harness/x11_session.h"
#include "util/files.h"
#include "util/process.h"

namespace korvane {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::X11Session;
using testing::X11SessionOptions;

struct DesktopEnv {
  static std::optional<std::string> current(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  ScopedEnv display{"DISPLAY", std::nullopt};
  ScopedEnv session{"XDG_SESSION_TYPE", std::nullopt};
  ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv path{"PATH", current("PATH")};
};

// A folder for the search path holding a stand-in wl-copy (there is no Wayland
// compositor here) that records its arguments and standard input and exits with
// `exitCode`, and, if wanted, the real xclip.
struct ToolDir {
  TempDir dir;
  ToolDir(std::optional<int> wlCopyExit, bool withXclip) {
    if (wlCopyExit) {
      dir.write("wl-copy", "#!/bin/sh\necho \"$#\" > '" + dir.file("wl-args") + "'\n/bin/cat > '" +
                               dir.file("wl-in") + "'\necho chatter\necho more >&2\nexit " +
                               std::to_string(*wlCopyExit) + "\n");
      ::chmod(dir.file("wl-copy").c_str(), 0755);
    }
    if (withXclip) {
      auto xclip = lookPath("xclip");
      if (xclip) (void)::symlink(xclip->c_str(), dir.file("xclip").c_str());
    }
  }
  bool wlCopyRan() const { return fileExists(dir.file("wl-in")); }
};

// Reads the desktop clipboard back (while the xclip process that owns it still lives)
// until it holds `want` or a few seconds have passed, and returns what it last held.
// xclip's foreground process exits right after it forks the process that serves the
// selection, and that process may claim the selection a moment later, so a read at once
// can still see the previous owner's text.
std::string readClipboard(const X11Session& x11, const std::string& want) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string got;
  do {
    got = x11.run({"xclip", "-o", "-selection", "clipboard"}).output;
    if (got == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < end);
  return got;
}

TEST(Clipboard, XclipPutsTheExactTextOnTheClipboard) {
  DesktopEnv env;
  X11Session x11(X11SessionOptions{.recorder = false});
  if (!x11.serverStarted()) GTEST_SKIP() << x11.error();
  ASSERT_TRUE(x11.ready()) << x11.error();
  ::setenv("DISPLAY", x11.display().c_str(), 1);

  const std::string texts[] = {"hunter2", "two\nlines\r\nand a tab\t", "caf\xc3\xa9 \xe2\x82\xac"};
  for (const auto& text : texts) {
    testing::LogCapture log;
    // xclip leaves a process owning the selection; the call must still return when the
    // foreground xclip exits (its output goes to /dev/null, so no pipe of ours is held).
    auto st = trySetClipboard(text);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(log.messages(), std::vector<std::string>{"[clipboard] set via xclip"});
    EXPECT_EQ(readClipboard(x11, text), text);  // nothing added, line breaks kept
  }
  // The desktop clipboard, not the primary selection.
  EXPECT_NE(x11.run({"xclip", "-o", "-selection", "primary"}).output, texts[2]);
}

TEST(Clipboard, WaylandUsesWlCopyFirst) {
  DesktopEnv env;
  struct Case {
    std::optional<std::string> sessionType;
    std::optional<std::string> waylandDisplay;
  };
  const Case cases[] = {
      {"wayland", std::nullopt},
      {"WAYLAND", std::nullopt},  // any letter case
      {"x11", "wayland-0"},       // a Wayland display wins over the session type
      {std::nullopt, "wayland-0"},
  };
  const std::string text = "s3cret\nwith a line break";
  for (const auto& c : cases) {
    const std::string label =
        c.sessionType.value_or("(unset)") + "/" + c.waylandDisplay.value_or("(unset)");
    ToolDir tools(0, false);  // no xclip reachable: wl-copy alone must do it
    ScopedEnv path("PATH", tools.dir.path());
    ScopedEnv st("XDG_SESSION_TYPE", c.sessionType);
    ScopedEnv wd("WAYLAND_DISPLAY", c.waylandDisplay);
    testing::LogCapture log;
    auto res = trySetClipboard(text);
    ASSERT_TRUE(res.has_value()) << label << ": " << res.error().text();
    EXPECT_EQ(tools.dir.read("wl-in"), text) << label;
    EXPECT_EQ(tools.dir.read("wl-args"), "0\n") << label;  // no arguments
    EXPECT_EQ(log.messages(), std::vector<std::string>{"[clipboard] set via wl-copy (wayland)"})
        << label;
  }
}

TEST(Clipboard, NotWaylandNeverTriesWlCopy) {
  DesktopEnv env;
  // A leading space is not trimmed here: not Wayland. Nor is an empty Wayland display.
  const std::optional<std::string> sessionTypes[] = {" wayland", "x11", std::nullopt};
  for (const auto& sessionType : sessionTypes) {
    ToolDir tools(0, false);
    ScopedEnv path("PATH", tools.dir.path());
    ScopedEnv st("XDG_SESSION_TYPE", sessionType);
    ScopedEnv wd("WAYLAND_DISPLAY", "");
    testing::LogCapture log;
    auto res = trySetClipboard("s3cret");
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().text(),
              "xclip not found in PATH: exec: \"xclip\": executable file not found in PATH");
    EXPECT_FALSE(tools.wlCopyRan());
    EXPECT_TRUE(log.messages().empty());
  }
}

TEST(Clipboard, WaylandFallsBackToXclip) {
  DesktopEnv env;
  X11Session x11(X11SessionOptions{.recorder = false});
  if (!x11.serverStarted()) GTEST_SKIP() << x11.error();
  ASSERT_TRUE(x11.ready()) << x11.error();
  ::setenv("DISPLAY", x11.display().c_str(), 1);
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);

  {
    ToolDir tools(1, true);  // wl-copy fails
    ScopedEnv path("PATH", tools.dir.path());
    testing::LogCapture log;
    auto res = trySetClipboard("first s3cret");
    ASSERT_TRUE(res.has_value()) << res.error().text();
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "[clipboard] wl-copy failed: exit status 1 (will try xclip next)",
                                  "[clipboard] set via xclip"}));
    EXPECT_EQ(readClipboard(x11, "first s3cret"), "first s3cret");
  }
  {
    ToolDir tools(std::nullopt, true);  // wl-copy missing
    ScopedEnv path("PATH", tools.dir.path());
    testing::LogCapture log;
    auto res = trySetClipboard("second s3cret");
    ASSERT_TRUE(res.has_value()) << res.error().text();
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "[clipboard] wl-copy not found in PATH (will try xclip next)",
                                  "[clipboard] set via xclip"}));
    EXPECT_EQ(readClipboard(x11, "second s3cret"), "second s3cret");
  }
}

TEST(Clipboard, FailuresWhenNoToolCanTakeTheText) {
  DesktopEnv env;
  {
    // Wayland, wl-copy fails, no xclip.
    ToolDir tools(1, false);
    ScopedEnv path("PATH", tools.dir.path());
    ScopedEnv st("XDG_SESSION_TYPE", "wayland");
    testing::LogCapture log;
    auto res = trySetClipboard("s3cret");
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().text(),
              "no clipboard helper available: wl-copy missing/failed and xclip not found");
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{
                  "[clipboard] wl-copy failed: exit status 1 (will try xclip next)"});
  }
  {
    // Wayland, neither tool.
    ToolDir tools(std::nullopt, false);
    ScopedEnv path("PATH", tools.dir.path());
    ScopedEnv wd("WAYLAND_DISPLAY", "wayland-0");
    testing::LogCapture log;
    auto res = trySetClipboard("s3cret");
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().text(),
              "no clipboard helper available: wl-copy missing/failed and xclip not found");
    EXPECT_EQ(log.messages(), std::vector<std::string>{
                                  "[clipboard] wl-copy not found in PATH (will try xclip next)"});
  }
  {
    // xclip there but no X display to hold the selection.
    ToolDir tools(std::nullopt, true);
    ScopedEnv path("PATH", tools.dir.path());
    testing::LogCapture log;
    auto res = trySetClipboard("s3cret");
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().text(), "xclip failed: exit status 1");
    EXPECT_TRUE(log.messages().empty());
  }
}

}  // namespace
}  // namespace korvane
