#include "desktop/wayland/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "harness/sway_session.h"
#include "harness/temp_dir.h"

namespace korvane::wayland {
namespace {

using korvane::testing::ScopedEnv;
using korvane::testing::SwaySession;
using korvane::testing::SwaySessionOptions;
using korvane::testing::TempDir;

// A socket at `path` that takes connections into its queue and never answers, or closes
// each one it takes at once.
class SilentServer {
 public:
  SilentServer(const std::string& path, bool hangUp) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    if (hangUp) {
      closer_ = std::thread([fd = fd_] {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c >= 0) ::close(c);
      });
    }
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends a pending accept
    if (closer_.joinable()) closer_.join();
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::thread closer_;
};

TEST(WaylandConnection, ReadsTheGlobalsSwayOffers) {
  SwaySession sway(SwaySessionOptions{.recorder = false});
  if (!sway.compositorStarted()) GTEST_SKIP() << sway.error();
  auto env = sway.scopedEnv();
  auto conn = Connection::open(now().addSeconds(20));
  ASSERT_TRUE(conn) << conn.error().text();
  for (const char* iface : {"wl_compositor", "wl_seat", "zwp_virtual_keyboard_manager_v1",
                            "zwlr_foreign_toplevel_manager_v1"}) {
    const Global* g = conn->find(iface);
    ASSERT_NE(g, nullptr) << iface;
    EXPECT_GE(g->version, 1u) << iface;
  }
  EXPECT_EQ(conn->find("no_such_interface_v1"), nullptr);
  EXPECT_TRUE(conn->roundtrip(now().addSeconds(20)));
  EXPECT_TRUE(conn->check());
  // With no keyboard on the seat (the headless compositor has none of its own), there is
  // no keymap to read.
  auto keymap = readSeatKeymap(*conn, now().addSeconds(20));
  ASSERT_FALSE(keymap);
  EXPECT_EQ(keymap.error().text(), "wayland seat keymap: the seat has no keyboard");
}

TEST(WaylandConnection, FailuresToReachACompositorAreErrors) {
  TempDir dir;
  const SilentServer silent(dir.file("silent"), false);
  const SilentServer hangsUp(dir.file("hangs-up"), true);
  const struct {
    std::optional<std::string> display, runtime;
    std::string error;
  } cases[] = {
      {std::nullopt, dir.path(), "wayland: WAYLAND_DISPLAY is not set"},
      {"", dir.path(), "wayland: WAYLAND_DISPLAY is not set"},
      {"wayland-7", std::nullopt, "wayland: XDG_RUNTIME_DIR is not set"},
      {"wayland-7", dir.path(),
       "wayland: cannot connect to \"wayland-7\": no such file or directory"},
      {dir.file("absent"), std::nullopt,
       "wayland: cannot connect to \"" + dir.file("absent") + "\": no such file or directory"},
      {"silent", dir.path(), "wayland: no answer from the compositor before the deadline"},
      {"hangs-up", dir.path(), "wayland: connection lost: "},
  };
  for (const auto& c : cases) {
    ScopedEnv display("WAYLAND_DISPLAY", c.display);
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    auto conn = Connection::open(now().addMillis(500));
    ASSERT_FALSE(conn) << c.error;
    EXPECT_TRUE(conn.error().text().starts_with(c.error)) << conn.error().text();
  }
}

}  // namespace
}  // namespace korvane::wayland
