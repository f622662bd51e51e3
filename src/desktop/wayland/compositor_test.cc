#include "desktop/wayland/compositor.h"

#include <gtest/gtest.h>

#include <string>

#include "harness/sway_session.h"
#include "harness/temp_dir.h"
#include "desktop/focused_target.h"
#include "desktop/typing.h"

namespace korvane {
namespace {

using korvane::testing::ScopedEnv;
using korvane::testing::SwaySession;
using korvane::testing::TempDir;
using namespace std::chrono_literals;

#define REQUIRE_SWAY(sway)                                         \
  if (!(sway).compositorStarted()) GTEST_SKIP() << (sway).error(); \
  ASSERT_TRUE((sway).ready()) << (sway).error()

TimePoint soon() { return now().addSeconds(20); }

TEST(WaylandDesktop, SwayOffersItsVirtualKeyboardAndItsIpc) {
  SwaySession sway;
  REQUIRE_SWAY(sway);
  auto env = sway.scopedEnv();
  const WaylandDesktop d = detectWaylandDesktop(soon());
  EXPECT_EQ(d.typing, WaylandTypingMethod::kVirtualKeyboard) << d.whyNoTyping;
  EXPECT_EQ(d.focus, WaylandFocusSource::kSway);
  EXPECT_EQ(describeWaylandTyping(d), "typing: wayland virtual keyboard");
  EXPECT_EQ(describeWaylandFocus(d), "focused window: sway ipc");
}

TEST(WaylandDesktop, NoCompositorOffersNothingAndSaysWhy) {
  TempDir runtime;
  ScopedEnv rt("XDG_RUNTIME_DIR", runtime.path());
  ScopedEnv display("WAYLAND_DISPLAY", "wayland-none");
  ScopedEnv swaysock("SWAYSOCK", std::nullopt);
  const WaylandDesktop d = detectWaylandDesktop(soon());
  EXPECT_EQ(d.typing, WaylandTypingMethod::kNone);
  EXPECT_EQ(d.focus, WaylandFocusSource::kNone);
  EXPECT_EQ(describeWaylandTyping(d).rfind("typing: none on this wayland desktop (wayland: "
                                           "cannot connect to \"wayland-none\"",
                                           0),
            0u)
      << describeWaylandTyping(d);
  auto w = readWaylandFocus(d, soon());
  ASSERT_FALSE(w);
  EXPECT_TRUE(is(w.error(), errNoWaylandFocusSource));
  EXPECT_EQ(w.error().text(), "wayland session: focused app detection not implemented");
}

// Both sources tell the focused window, and that it lost the focus to another one.
TEST(WaylandDesktop, EachFocusSourceTellsTheWindowAndWhenItLosesTheFocus) {
  SwaySession sway;
  REQUIRE_SWAY(sway);
  ASSERT_TRUE(sway.openWindow("other", "the other window")) << sway.error();
  ASSERT_TRUE(sway.focus(SwaySession::kRecorder)) << sway.error();
  auto env = sway.scopedEnv();
  for (WaylandFocusSource source : {WaylandFocusSource::kSway, WaylandFocusSource::kToplevelList}) {
    SCOPED_TRACE(source == WaylandFocusSource::kSway ? "sway" : "toplevel list");
    ASSERT_TRUE(sway.focus(SwaySession::kRecorder)) << sway.error();
    auto w = readWaylandFocus(WaylandDesktop{.focus = source}, soon());
    ASSERT_TRUE(w) << w.error().text();
    EXPECT_EQ(w->appId, "recorder");
    EXPECT_EQ(w->title, "recorder");
    EXPECT_FALSE(w->xwayland);
    if (source == WaylandFocusSource::kSway) {
      EXPECT_EQ(w->pid, sway.windowPid());
    }
    auto focused = w->stillFocused(soon());
    ASSERT_TRUE(focused) << focused.error().text();
    EXPECT_TRUE(*focused);
    ASSERT_TRUE(sway.focus("other")) << sway.error();
    auto still = w->stillFocused(soon());
    ASSERT_TRUE(still) << still.error().text();
    EXPECT_FALSE(*still);
  }
}

// The built-in backend reads the focus from sway and types nothing when, by the time the
// inject lock is held, another window has it.
TEST(WaylandDesktop, BuiltinTypesNothingWhenTheCheckedWindowLostTheFocus) {
  SwaySession sway;
  REQUIRE_SWAY(sway);
  ASSERT_TRUE(sway.openWindow("other", "the other window")) << sway.error();
  ASSERT_TRUE(sway.focus(SwaySession::kRecorder)) << sway.error();
  auto env = sway.scopedEnv();
  TypingRequest req{.backend = TypingBackend::kBuiltin,
                    .checkedWindow = focusedWindow(TypingBackend::kBuiltin)};
  ASSERT_TRUE(req.checkedWindow) << req.checkedWindow.error().text();
  ASSERT_TRUE(req.checkedWindow->wayland);

  auto target = getFocusedTarget(TypingBackend::kBuiltin);
  ASSERT_TRUE(target) << target.error().text();
  EXPECT_EQ(target->procName, "foot");
  EXPECT_EQ(target->appId, "recorder");
  EXPECT_EQ(target->title, "recorder");

  ASSERT_TRUE(sway.focus("other")) << sway.error();
  auto r = injectPasswordToFocusedControl("abc", req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "builtin typing failed: focus changed before typing");
  ASSERT_TRUE(sway.focus(SwaySession::kRecorder)) << sway.error();
  r = injectPasswordToFocusedControl("abc", req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(sway.takeTyped(3), "abc");
  EXPECT_EQ(sway.received("other"), "");
}

}  // namespace
}  // namespace korvane
