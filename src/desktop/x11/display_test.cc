#include "desktop/x11/display.h"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>
#include <sstream>
#include <string>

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
