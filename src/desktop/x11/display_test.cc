#include "desktop/x11/display.h"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "harness/x11_session.h"

// Xlib last, and kept there: its macros (Status, None, Bool, ...) clash with names in
// our headers and in the test framework's.
// clang-format off
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#undef Status
// clang-format on

namespace korvane::x11 {
namespace {

using korvane::now;
using korvane::testing::ScopedEnv;
using korvane::testing::X11Session;
using korvane::testing::X11SessionOptions;

// The snapshot printed the way `xmodmap -pke` prints the core map.
std::string asXmodmapText(const KeymapSnapshot& map) {
  std::string out;
  for (int kc = map.minKeycode; kc <= map.maxKeycode; ++kc) {
    int last = map.keysymsPerKeycode - 1;
    while (last >= 0 && map.keysymAt(kc, last) == 0) --last;
    char head[32];
    std::snprintf(head, sizeof head, "keycode %3d =", kc);
    out += head;
    for (int col = 0; col <= last; ++col) {
      const Keysym ks = map.keysymAt(kc, col);
      // xkbcommon's names are Xlib's, without Xlib's allocation for Unicode keysyms.
      char name[64] = "NoSymbol";
      if (ks != 0) xkb_keysym_get_name(ks, name, sizeof name);
      out += " ";
      out += name;
    }
    out += "\n";
  }
  return out;
}

TEST(X11Display, KeymapSnapshotIsTheServersCoreMap) {
  for (const std::string layout : {"us", "de", "fr"}) {
    X11Session x11(X11SessionOptions{.recorder = false, .keyboardLayout = layout});
    if (!x11.serverStarted()) GTEST_SKIP() << x11.error();
    ASSERT_TRUE(x11.ready()) << x11.error();
    ScopedEnv display("DISPLAY", x11.display());
    auto conn = DisplayConnection::open();
    ASSERT_TRUE(conn) << conn.error().text();
    auto map = readKeymapSnapshot(*conn);
    ASSERT_TRUE(map) << map.error().text();
    EXPECT_EQ(asXmodmapText(*map), x11.run({"xmodmap", "-pke"}).output) << layout;
    EXPECT_EQ(map->modifierKeycodes[0], (std::vector<Keycode>{50, 62})) << layout;  // Shift_L, _R
    EXPECT_EQ(map->activeGroup, 0);
    // The keys a typed text can use: `a€b` has no euro key under us; de and fr have one.
    const auto st = checkEveryCharacterHasKey(
        "a\xe2\x82\xac"
        "b",
        *map);
    if (layout == "us") {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(),
                "character has no key in the current keyboard layout (position 2)");
    } else {
      EXPECT_TRUE(st) << layout << ": " << st.error().text();
    }
  }
}

TEST(X11Display, ActiveGroupIsReported) {
  X11Session x11(X11SessionOptions{.recorder = false, .keyboardLayout = "us,de"});
  if (!x11.serverStarted()) GTEST_SKIP() << x11.error();
  ASSERT_TRUE(x11.ready()) << x11.error();
  ScopedEnv display("DISPLAY", x11.display());
  auto conn = DisplayConnection::open();
  ASSERT_TRUE(conn) << conn.error().text();
  XkbLockGroup(conn->get(), XkbUseCoreKbd, 1);
  ASSERT_TRUE(conn->check());
  auto map = readKeymapSnapshot(*conn);
  ASSERT_TRUE(map) << map.error().text();
  EXPECT_EQ(map->activeGroup, 1);
}

TEST(X11Display, ProtocolErrorsAreValuesOfTheirConnection) {
  X11Session x11(X11SessionOptions{.recorder = false});
  if (!x11.serverStarted()) GTEST_SKIP() << x11.error();
  ScopedEnv display("DISPLAY", x11.display());
  auto a = DisplayConnection::open();
  auto b = DisplayConnection::open();
  ASSERT_TRUE(a && b);
  XMapWindow(a->get(), 0x1fffff);  // no such window
  auto st = a->check();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "x11 display: X error BadWindow (invalid Window parameter) (request 8.0)");
  EXPECT_TRUE(a->check()) << "an error is handed out once";
  EXPECT_TRUE(b->check()) << "another connection's error is not this one's";
}

TEST(X11Display, LostConnectionIsAnErrorAndTheProcessGoesOn) {
  auto x11 = std::make_unique<X11Session>(X11SessionOptions{.recorder = false});
  if (!x11->serverStarted()) GTEST_SKIP() << x11->error();
  ScopedEnv display("DISPLAY", x11->display());
  auto conn = DisplayConnection::open();
  ASSERT_TRUE(conn) << conn.error().text();
  x11.reset();  // the X server ends
  auto map = readKeymapSnapshot(*conn);
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().text(), "x11 keymap: x11 display: connection to the X server lost");
  EXPECT_TRUE(conn->connectionLost());
  auto again = conn->check();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "x11 display: connection to the X server lost");
}

// Another client of the server, which grabs it: the server then answers nobody else.
class ServerGrab {
 public:
  explicit ServerGrab(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (dpy_ == nullptr) return;
    XGrabServer(dpy_);
    XSync(dpy_, False);
  }
  ~ServerGrab() { release(); }
  bool ok() const { return dpy_ != nullptr; }
  void release() {
    if (dpy_ == nullptr) return;
    XUngrabServer(dpy_);
    XCloseDisplay(dpy_);
    dpy_ = nullptr;
  }

 private:
  ::Display* dpy_;
};

std::chrono::milliseconds since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               t);
}

// A grabbed server answers no request of ours and does not even take a new connection in:
// both fail at the deadline instead of waiting for the grab to end.
TEST(X11Display, AGrabbedServerFailsCallsAtTheirDeadline) {
  using namespace std::chrono_literals;
  X11Session x11(X11SessionOptions{.recorder = false});
  if (!x11.serverStarted()) GTEST_SKIP() << x11.error();
  ScopedEnv display("DISPLAY", x11.display());
  auto before = DisplayConnection::open();
  ASSERT_TRUE(before) << before.error().text();

  ServerGrab grab(x11.display());
  ASSERT_TRUE(grab.ok());
  const auto start = std::chrono::steady_clock::now();
  before->setDeadline(now().addMillis(300));
  auto st = before->check();  // XSync: waits for the server's answer
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "x11 display: no answer from the X server within 300 ms (another client may hold "
            "it grabbed)");
  EXPECT_GE(since(start), 290ms);
  EXPECT_TRUE(before->connectionLost());
  EXPECT_FALSE(before->check()) << "the connection stays unusable";

  auto during = DisplayConnection::open(now().addMillis(300));
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().text(),
            "x11 display: no answer from the X server within 300 ms (another client may hold "
            "it grabbed)");
  // The first attempt still waits for the server: another does not wait behind it.
  const auto again = std::chrono::steady_clock::now();
  auto behind = DisplayConnection::open(now().addMillis(5000));
  ASSERT_FALSE(behind);
  EXPECT_EQ(behind.error().text(),
            "x11 display: the X server has not answered an earlier connection yet (another "
            "client may hold it grabbed)");
  EXPECT_LT(since(again), 1000ms);

  // Once the grab ends, the waiting attempt is taken in (and closed), and opening works.
  grab.release();
  Result<DisplayConnection> after = fail(Error("not tried"));
  for (int i = 0; i < 500 && !after; ++i) {
    after = DisplayConnection::open();
    if (!after) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_TRUE(after->check());
}

TEST(X11Display, OpenFailures) {
  const struct {
    std::optional<std::string> display;
    std::string error;
  } cases[] = {
      {std::nullopt, "x11 display: DISPLAY is not set"},
      {"", "x11 display: DISPLAY is not set"},
      {":4095", "x11 display: cannot open display \":4095\""},
  };
  for (const auto& c : cases) {
    ScopedEnv display("DISPLAY", c.display);
    auto conn = DisplayConnection::open();
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text(), c.error);
  }
}

}  // namespace
}  // namespace korvane::x11
