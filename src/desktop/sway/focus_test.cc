#include "desktop/sway/focus.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "harness/sway_session.h"
#include "harness/temp_dir.h"

namespace korvane::sway {
namespace {

using korvane::testing::ScopedEnv;
using korvane::testing::SwaySession;
using korvane::testing::TempDir;

TimePoint soon() { return now().addSeconds(20); }

TEST(SwayFocus, ReadsTheFocusedWindowFromSway) {
  SwaySession sway;
  if (!sway.compositorStarted()) GTEST_SKIP() << sway.error();
  ASSERT_TRUE(sway.ready()) << sway.error();
  auto env = sway.scopedEnv();

  auto recorder = readFocusedWindow(soon());
  ASSERT_TRUE(recorder) << recorder.error().text();
  EXPECT_EQ(recorder->appId, "recorder");
  EXPECT_EQ(recorder->title, "recorder");
  EXPECT_EQ(recorder->shell, "xdg_shell");
  EXPECT_EQ(recorder->pid, sway.windowPid());

  const std::string title = "Z\xc3\xbcrich \xe2\x80\x94 \"notes\"";  // Zürich — "notes"
  ASSERT_TRUE(sway.openWindow("second", title)) << sway.error();
  auto second = readFocusedWindow(soon());
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->appId, "second");
  EXPECT_EQ(second->title, title);
  EXPECT_EQ(second->pid, sway.windowPid("second"));
  EXPECT_FALSE(second->sameWindow(*recorder));

  ASSERT_TRUE(sway.focus("recorder"));
  auto again = readFocusedWindow(soon());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->sameWindow(*recorder));

  // An empty workspace has the focus: no window does.
  ASSERT_EQ(sway.swaymsg({"workspace", "9"}).status, 0);
  auto none = readFocusedWindow(soon());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "sway focused window: no window has the keyboard focus");
}

TEST(SwayFocus, TreeShapesOtherThanOneFocusedWindow) {
  const struct {
    std::string tree;
    std::string error;  // empty: the window below is expected
    FocusedWindow want;
  } cases[] = {
      {R"({"type":"root","focused":false,"nodes":[{"type":"workspace","focused":false,
          "nodes":[],"floating_nodes":[{"type":"floating_con","id":41,"focused":true,
          "app_id":null,"shell":"xwayland","pid":77,"name":"xterm",
          "window_properties":{"class":"XTerm","instance":"xterm"},"nodes":[]}]}]})",
       "",
       {41, "XTerm", "xwayland", 77, "xterm"}},
      {R"({"type":"root","focused":false,"nodes":[{"type":"con","id":8,"focused":true,
          "nodes":[{"type":"con","id":9,"focused":false,"nodes":[]},
                   {"type":"con","id":10,"focused":false,"nodes":[]}]}]})",
       "sway focused window: the focused container holds several windows",
       {}},
      {R"({"type":"root","focused":false,"nodes":[]})",
       "sway focused window: no window has the keyboard focus",
       {}},
      {R"({"type":"root","nodes":[{"type":"con","focused":true,"nodes":[]}]})",
       "sway focused window: the focused window has no id",
       {}},
      {R"({"type":"root",)", "sway focused window: tree: ", {}},
  };
  for (const auto& c : cases) {
    auto got = focusedWindowFromTree(c.tree);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.tree;
      EXPECT_TRUE(got.error().text().starts_with(c.error)) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->id, c.want.id);
    EXPECT_EQ(got->appId, c.want.appId);
    EXPECT_EQ(got->shell, c.want.shell);
    EXPECT_EQ(got->pid, c.want.pid);
    EXPECT_EQ(got->title, c.want.title);
  }
}

TEST(SwayFocus, IpcFailuresAreErrors) {
  TempDir dir;
  // A socket that takes the connection and never replies.
  const std::string silent = dir.file("sway-ipc.0.1.sock");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, silent.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  TempDir empty;
  const struct {
    std::optional<std::string> swaysock, runtime;
    std::string error;
  } cases[] = {
      {std::nullopt, std::nullopt,
       "sway focused window: sway ipc: SWAYSOCK is not set and XDG_RUNTIME_DIR is not set"},
      {std::nullopt, empty.path(),
       "sway focused window: sway ipc: SWAYSOCK is not set and no sway listens in "
       "XDG_RUNTIME_DIR"},
      {dir.file("absent"), std::nullopt,
       "sway focused window: sway ipc: cannot connect to \"" + dir.file("absent") +
           "\": no such file or directory"},
      {silent, std::nullopt, "sway focused window: sway ipc: no reply before the deadline"},
      // Found in the runtime folder: it listens, so it is taken, and then never replies.
      {std::nullopt, dir.path(), "sway focused window: sway ipc: no reply before the deadline"},
  };
  for (const auto& c : cases) {
    ScopedEnv sock("SWAYSOCK", c.swaysock);
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    auto got = readFocusedWindow(now().addMillis(300));
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().text(), c.error);
  }
  ::close(fd);
}

}  // namespace
}  // namespace korvane::sway
