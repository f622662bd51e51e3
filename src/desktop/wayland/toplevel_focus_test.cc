#include "desktop/wayland/toplevel_focus.h"

#include <gtest/gtest.h>

#include <string>

#include "harness/sway_session.h"
#include "desktop/wayland/virtual_keyboard.h"

namespace korvane::wayland {
namespace {

using korvane::testing::SwaySession;

TimePoint soon() { return now().addSeconds(20); }

// "true", "false" or the error's text, for comparing a focus check's answer.
std::string answer(const Result<bool>& r) { return r ? (*r ? "true" : "false") : r.error().text(); }

// The activated toplevel follows the focus; a window keeps its serial across focus changes,
// and typing guarded by the watcher goes to the window it names and stops once it is not.
TEST(WaylandToplevelFocus, FollowsTheFocusedWindow) {
  SwaySession sway;
  if (!sway.compositorStarted()) GTEST_SKIP() << sway.error();
  ASSERT_TRUE(sway.ready()) << sway.error();
  auto env = sway.scopedEnv();

  auto once = readActivatedToplevel(soon());
  ASSERT_TRUE(once) << once.error().text();
  EXPECT_EQ(once->appId, "recorder");
  EXPECT_EQ(once->title, "recorder");

  auto watcher = ToplevelWatcher::open(soon());
  ASSERT_TRUE(watcher) << watcher.error().text();
  auto recorder = watcher->activated(soon());
  ASSERT_TRUE(recorder) << recorder.error().text();
  EXPECT_EQ(recorder->appId, "recorder");

  const std::string title = "caf\xc3\xa9 \xe2\x80\x94 notes";  // café — notes
  ASSERT_TRUE(sway.openWindow("second", title)) << sway.error();
  auto second = watcher->activated(soon());
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->appId, "second");
  EXPECT_EQ(second->title, title);
  EXPECT_NE(second->serial, recorder->serial);
  EXPECT_EQ(watcher->toplevels().size(), 2u);
  EXPECT_EQ(answer(watcher->stillActivated(*recorder, soon())), "false");

  ASSERT_TRUE(sway.focus("recorder"));
  auto back = watcher->activated(soon());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->serial, recorder->serial);
  EXPECT_EQ(answer(watcher->stillActivated(*recorder, soon())), "true");

  const FocusCheck onRecorder = [&] { return watcher->stillActivated(*recorder, soon()); };
  const VirtualTypingOptions native{.target = TargetKind::kWayland};
  ASSERT_TRUE(typeWithVirtualKeyboard("abc", soon(), onRecorder, native));
  EXPECT_EQ(sway.takeTyped(3), "abc");
  VirtualTypingOptions moving = native;
  moving.afterCharacter = [&](std::size_t handled) {
    if (handled == 2) {
      ASSERT_TRUE(sway.focus("second"));
    }
  };
  auto st = typeWithVirtualKeyboard("xyz", soon(), onRecorder, moving);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "wayland typing: focus moved after 1 of 3 characters");
  EXPECT_EQ(sway.takeTyped(2), "xy");
  EXPECT_EQ(sway.takeTyped(0, "second"), "");

  // An empty workspace: no toplevel is activated.
  ASSERT_EQ(sway.swaymsg({"workspace", "9"}).status, 0);
  auto none = watcher->activated(soon());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "wayland toplevels: no toplevel is activated");
  EXPECT_EQ(answer(watcher->stillActivated(*recorder, soon())), "false");
}

}  // namespace
}  // namespace korvane::wayland
