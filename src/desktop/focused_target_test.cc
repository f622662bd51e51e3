#include "desktop/focused_target.h"

#include <gtest/gtest.h>

#include <set>

#include "harness/temp_dir.h"
#include "harness/x11_session.h"

namespace korvane {
namespace {

using testing::ScopedEnv;
using testing::X11Session;
using testing::X11SessionOptions;

TEST(FocusedTarget, CmdOutKeepsOutputAndReportsFailuresByText) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string wantOut;  // when it succeeds
    std::string wantErr;  // empty: succeeds
  };
  const Case cases[] = {
      {"stdout untrimmed, stderr ignored on success",
       {"-c", "printf '  out \\n'; echo noise >&2"},
       "  out \n",
       ""},
      {"stderr trimmed becomes the error",
       {"-c", "echo out; printf '\\n  bad thing \\n' >&2; exit 2"},
       "",
       "bad thing"},
      {"no stderr: the exit status", {"-c", "echo out; exit 3"}, "", "exit status 3"},
      {"white space only on stderr: the exit status",
       {"-c", "printf ' \\n' >&2; exit 4"},
       "",
       "exit status 4"},
      {"killed by a signal", {"-c", "kill -TERM $$"}, "", "signal: TERM"},
  };
  for (const auto& c : cases) {
    auto r = cmdOut("sh", c.args);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, c.wantOut) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text(), c.wantErr) << c.name;
    }
  }
  auto missing = cmdOut("korvane-no-such-program", {"x"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "exec: \"korvane-no-such-program\": executable file not found in PATH");
}

// The environment the lookups read, put back after each test.
struct DesktopEnv {
  ScopedEnv display{"DISPLAY", std::nullopt};
  ScopedEnv session{"XDG_SESSION_TYPE", std::nullopt};
  ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv path{
      "PATH", std::getenv("PATH") ? std::optional<std::string>(std::getenv("PATH")) : std::nullopt};
};

TEST(FocusedTarget, ReportsTheFocusedWindowsProcessAndTitle) {
  DesktopEnv env;
  const std::string title = "  Korvane Recorder \xe2\x80\x93 Test ";  // en dash, outer spaces
  X11Session x11(X11SessionOptions{.title = title});
  if (!x11.serverStarted()) GTEST_SKIP() << x11.error();
  ASSERT_TRUE(x11.ready()) << x11.error();
  ::setenv("DISPLAY", x11.display().c_str(), 1);

  // The terminal stores this title as compound text (the dash is beyond Latin-1).
  auto t = getFocusedTarget();
  ASSERT_TRUE(t.has_value()) << t.error().text();
  EXPECT_EQ(t->procName, "xterm");
  EXPECT_EQ(t->title, "Korvane Recorder \xe2\x80\x93 Test");  // trimmed, in UTF-8

  // This one it stores as ISO-8859-1.
  const std::string latin1 = x11.openWindow("Caf\xc3\xa9 cr\xc3\xa8me");
  ASSERT_FALSE(latin1.empty()) << x11.error();
  ASSERT_TRUE(x11.focusWindow(latin1));
  t = getFocusedTarget();
  ASSERT_TRUE(t.has_value()) << t.error().text();
  EXPECT_EQ(t->title, "Caf\xc3\xa9 cr\xc3\xa8me");

  // And plain ASCII as it is; an empty title is no failure.
  const std::string ascii = x11.openWindow("plain-title");
  ASSERT_FALSE(ascii.empty()) << x11.error();
  ASSERT_TRUE(x11.focusWindow(ascii));
  t = getFocusedTarget();
  ASSERT_TRUE(t.has_value()) << t.error().text();
  EXPECT_EQ(t->title, "plain-title");
  ASSERT_EQ(x11.run({"xdotool", "set_window", "--name", "", ascii}).status, 0);
  t = getFocusedTarget();
  ASSERT_TRUE(t.has_value()) << t.error().text();
  EXPECT_EQ(t->title, "");
  EXPECT_EQ(t->procName, "xterm");
}

TEST(FocusedTarget, OnlyTheExactWordWaylandRefusesDetection) {
  DesktopEnv env;
  X11Session x11;
  if (!x11.serverStarted()) GTEST_SKIP() << x11.error();
  ASSERT_TRUE(x11.ready()) << x11.error();
  ::setenv("DISPLAY", x11.display().c_str(), 1);

  struct Case {
    std::optional<std::string> sessionType;
    std::optional<std::string> waylandDisplay;
    bool refused;
  };
  const Case cases[] = {
      {"wayland", std::nullopt, true},
      {"Wayland", std::nullopt, false},  // compared exactly as set: xdotool is asked
      {" wayland", std::nullopt, false},
      {"WAYLAND", std::nullopt, false},
      {"x11", "wayland-0", false},  // WAYLAND_DISPLAY is not looked at here
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    ScopedEnv st("XDG_SESSION_TYPE", c.sessionType);
    ScopedEnv wd("WAYLAND_DISPLAY", c.waylandDisplay);
    auto t = getFocusedTarget();
    const std::string label = c.sessionType.value_or("(unset)");
    if (c.refused) {
      ASSERT_FALSE(t.has_value()) << label;
      EXPECT_EQ(t.error().text(), "wayland session: focused app detection not implemented");
    } else {
      ASSERT_TRUE(t.has_value()) << label << ": " << t.error().text();
      EXPECT_EQ(t->procName, "xterm") << label;
    }
  }
}

TEST(FocusedTarget, FailuresOfTheLookupsAreWrappedByStep) {
  DesktopEnv env;
  X11Session x11;
  if (!x11.serverStarted()) GTEST_SKIP() << x11.error();
  ASSERT_TRUE(x11.ready()) << x11.error();
  const std::string wid = x11.windowId();

  // No display: xdotool cannot ask for the focus.
  auto noDisplay = getFocusedTarget();
  ASSERT_FALSE(noDisplay.has_value());
  EXPECT_EQ(noDisplay.error().text(),
            "xdotool getwindowfocus: Error: Can't open display: (null)\n"
            "Failed creating new xdo instance");

  ::setenv("DISPLAY", x11.display().c_str(), 1);
  {
    testing::TempDir empty;
    ScopedEnv path("PATH", empty.path());
    auto noXdotool = getFocusedTarget();
    ASSERT_FALSE(noXdotool.has_value());
    EXPECT_EQ(noXdotool.error().text(),
              "xdotool getwindowfocus: exec: \"xdotool\": executable file not found in PATH");
  }

  // A process id that names no process: /proc has no entry, and ps fails without a word.
  ASSERT_EQ(x11.run({"xprop", "-id", wid, "-f", "_NET_WM_PID", "32c", "-set", "_NET_WM_PID",
                     "2147483646"})
                .status,
            0);
  auto gone = getFocusedTarget();
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().text(), "ps comm: exit status 1");

  // A window that does not tell its process id at all.
  ASSERT_EQ(x11.run({"xprop", "-id", wid, "-remove", "_NET_WM_PID"}).status, 0);
  auto noPid = getFocusedTarget();
  ASSERT_FALSE(noPid.has_value());
  EXPECT_EQ(noPid.error().text(),
            "xdotool getwindowpid: window " + wid + " has no pid associated with it.");
}

// The token names one window: the same identity gives the same token, any other window
// another; where the desktop gives windows no lasting identity there is none.
TEST(FocusedTarget, WindowTokenNamesOneWindow) {
  auto wayland = [](WaylandFocusSource source, std::int64_t id, std::optional<std::int64_t> pid) {
    auto w = std::make_shared<WaylandWindow>();
    w->source = source;
    w->swayWindow.id = id;
    w->swayWindow.pid = pid;
    w->plasmaWindow.internalId = static_cast<std::uint32_t>(id);
    if (pid) w->plasmaWindow.pid = static_cast<pid_t>(*pid);
    w->toplevel.serial = static_cast<std::uint64_t>(id);
    return JudgedWindow{.wayland = w};
  };
  const JudgedWindow windows[] = {
      JudgedWindow{.x11 = 0x1a00003},
      JudgedWindow{.x11 = 0x1a00004},
      wayland(WaylandFocusSource::kSway, 7, 100),
      wayland(WaylandFocusSource::kSway, 7, 101),
      wayland(WaylandFocusSource::kSway, 8, 100),
      wayland(WaylandFocusSource::kPlasmaWindows, 7, 100),
      wayland(WaylandFocusSource::kPlasmaWindows, 9, 100),
  };
  std::set<std::string> seen;
  for (const auto& w : windows) {
    auto t = windowToken(w);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size(), 32u);
    EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos) << *t;
    EXPECT_EQ(windowToken(w), t) << "the same window, the same token";
    EXPECT_TRUE(seen.insert(*t).second) << "another window, another token";
  }
  EXPECT_FALSE(windowToken(wayland(WaylandFocusSource::kToplevelList, 7, std::nullopt)));
  EXPECT_FALSE(windowToken(JudgedWindow{}));
}

}  // namespace
}  // namespace korvane
