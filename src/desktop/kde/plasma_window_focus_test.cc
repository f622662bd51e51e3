#include "desktop/kde/plasma_window_focus.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "harness/kwin_session.h"

namespace korvane::wayland {
namespace {

using korvane::testing::KwinSession;

TimePoint soon() { return now().addSeconds(20); }

// "true", "false" or the error's text, for comparing a focus check's answer.
std::string answer(const Result<bool>& r) { return r ? (*r ? "true" : "false") : r.error().text(); }

// This test program's own executable: KWin trusts a client by it.
std::string selfExe() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::vector<std::string> appIds(const std::vector<PlasmaWindow>& windows) {
  std::vector<std::string> out;
  for (const auto& w : windows) out.push_back(w.appId);
  std::sort(out.begin(), out.end());
  return out;
}

// The active window follows the focus with its app id, title and process; a window keeps
// its serial across focus changes, and a closed one leaves the list.
TEST(PlasmaWindowFocus, FollowsTheActiveWindow) {
  KwinSession kwin({.grantedPrograms = {selfExe()}});
  if (!kwin.compositorStarted()) GTEST_SKIP() << kwin.error();
  ASSERT_TRUE(kwin.ready()) << kwin.error();
  auto env = kwin.scopedEnv();

  auto once = readActivePlasmaWindow(soon());
  ASSERT_TRUE(once) << once.error().text();
  EXPECT_EQ(once->appId, "recorder");
  EXPECT_EQ(once->title, "recorder");
  EXPECT_EQ(once->pid, kwin.windowPid());

  auto watcher = PlasmaWindowWatcher::open(soon());
  ASSERT_TRUE(watcher) << watcher.error().text();
  auto recorder = watcher->active(soon());
  ASSERT_TRUE(recorder) << recorder.error().text();
  EXPECT_EQ(recorder->appId, "recorder");
  EXPECT_EQ(answer(watcher->stillActive(*recorder, soon())), "true");

  const std::string title = "caf\xc3\xa9 \xe2\x80\x94 notes";  // café — notes
  ASSERT_TRUE(kwin.openWindow("second", title)) << kwin.error();
  auto second = watcher->active(soon());
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->appId, "second");
  EXPECT_EQ(second->title, title);
  EXPECT_EQ(second->pid, kwin.windowPid("second"));
  EXPECT_NE(second->serial, recorder->serial);
  EXPECT_EQ(appIds(watcher->windows()), (std::vector<std::string>{"recorder", "second"}));
  EXPECT_EQ(answer(watcher->stillActive(*recorder, soon())), "false");

  ASSERT_TRUE(kwin.focus("recorder"));
  auto back = watcher->active(soon());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->serial, recorder->serial);
  EXPECT_EQ(answer(watcher->stillActive(*recorder, soon())), "true");
  EXPECT_EQ(answer(watcher->stillActive(*second, soon())), "false");

  ASSERT_TRUE(kwin.closeWindow("second"));
  ASSERT_TRUE(watcher->update(soon()));
  EXPECT_EQ(appIds(watcher->windows()), (std::vector<std::string>{"recorder"}));

  // With no window left, none is active.
  ASSERT_TRUE(kwin.closeWindow("recorder"));
  auto none = watcher->active(soon());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "plasma windows: no window is active");
  EXPECT_EQ(answer(watcher->stillActive(*recorder, soon())), "false");
  EXPECT_TRUE(watcher->windows().empty());
}

// KWin offers the window list only to a program with an application entry that grants it;
// an entry written while KWin runs counts from the next connection on.
TEST(PlasmaWindowFocus, OnlyGrantedProgramsSeeTheList) {
  KwinSession kwin({.recorder = false});
  if (!kwin.compositorStarted()) GTEST_SKIP() << kwin.error();
  ASSERT_TRUE(kwin.ready()) << kwin.error();
  auto env = kwin.scopedEnv();

  auto refused = PlasmaWindowWatcher::open(soon());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "wayland: the compositor offers no org_kde_plasma_window_management");

  ASSERT_TRUE(kwin.grant(selfExe())) << kwin.error();
  // KWin notices the new entry within a moment, not necessarily at once.
  const TimePoint deadline = soon();
  auto granted = PlasmaWindowWatcher::open(deadline);
  while (!granted && now().before(deadline)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    granted = PlasmaWindowWatcher::open(deadline);
  }
  ASSERT_TRUE(granted) << granted.error().text();
  EXPECT_TRUE(granted->windows().empty());
  auto none = granted->active(soon());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "plasma windows: no window is active");
}

}  // namespace
}  // namespace korvane::wayland
