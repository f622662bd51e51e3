#include "desktop/wayland/keymap.h"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "harness/temp_dir.h"
#include "desktop/keys/compositor_keysyms.h"
#include "desktop/testing/gnome_testing.h"

namespace korvane::wayland {
namespace {

using gnometest::GnomeDesktop;
using gnometest::RemoteDesktopClient;
using testing::ScopedEnv;
using testing::TempDir;

TimePoint soon() { return now().addSeconds(20); }

// The name of the keymap's first layout ("German").
std::string firstLayoutName(const std::string& keymapText) {
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
  xkb_keymap* keymap = xkb_keymap_new_from_string(
      ctx, keymapText.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  std::string name = keymap != nullptr ? xkb_keymap_layout_get_name(keymap, 0) : "";
  if (keymap != nullptr) xkb_keymap_unref(keymap);
  xkb_context_unref(ctx);
  return name;
}

struct LayoutCase {
  std::string layout;  // given to mutter; empty: its default
  std::string name;    // the keymap's name for it
  bool hasUmlaut;      // whether ä is typed exactly
};

// gtest prints each parameter when it registers the tests; its fallback dumps the object's
// bytes, std::string's unused buffer among them.
void PrintTo(const LayoutCase& c, std::ostream* os) {
  *os << (c.layout.empty() ? "default" : c.layout);
}

class WaylandKeymapLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(WaylandKeymapLayouts, IsTheCompositorsLayout) {
  GnomeDesktop d(GetParam().layout, /*recorder=*/false);
  START_GNOME(d);
  // A key gives the headless seat its keyboard.
  RemoteDesktopClient other(d.mutter->busAddress());
  ASSERT_TRUE(other.started() && other.stroke(XKB_KEY_Shift_L));
  auto keymap = readWaylandKeymap(soon());
  ASSERT_TRUE(keymap) << keymap.error().text();
  EXPECT_EQ(keymap->find('\0'), std::string::npos);
  EXPECT_EQ(firstLayoutName(*keymap), GetParam().name);
  auto typable = keysymsTypedExactly(*keymap, {});
  ASSERT_TRUE(typable) << typable.error().text();
  EXPECT_EQ(typable->contains(XKB_KEY_adiaeresis), GetParam().hasUmlaut);
  EXPECT_TRUE(typable->contains(XKB_KEY_a));
}

INSTANTIATE_TEST_SUITE_P(WaylandKeymap, WaylandKeymapLayouts,
                         ::testing::Values(LayoutCase{"", "English (US)", false},
                                           LayoutCase{"de", "German", true},
                                           LayoutCase{"fr", "French", false}),
                         [](const auto& info) {
                           return info.param.layout.empty() ? "default" : info.param.layout;
                         });

TEST(WaylandKeymap, KeyboardComesWithTheFirstKeyAndGoesWithItsSession) {
  GnomeDesktop d("", /*recorder=*/false);
  START_GNOME(d);
  auto seat = SeatKeyboard::connect(soon());
  ASSERT_TRUE(seat) << seat.error().text();
  EXPECT_FALSE((*seat)->hadKeyboardAtConnect());
  auto none = (*seat)->waitForKeymap(now().addMillis(300));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "wayland keymap: the seat has no keyboard");

  auto other = std::make_unique<RemoteDesktopClient>(d.mutter->busAddress());
  ASSERT_TRUE(other->started() && other->stroke(XKB_KEY_Shift_L));
  auto keymap = (*seat)->waitForKeymap(soon());
  ASSERT_TRUE(keymap) << keymap.error().text();
  EXPECT_TRUE((*seat)->keyboardIsNew());
  EXPECT_TRUE((*seat)->confirmKeymapUnchanged(soon()));
  // A client that connects now finds the keyboard there.
  auto later = SeatKeyboard::connect(soon());
  ASSERT_TRUE(later) << later.error().text();
  EXPECT_TRUE((*later)->hadKeyboardAtConnect());
  EXPECT_FALSE((*later)->keyboardIsNew());

  ASSERT_TRUE(other->stop());
  // mutter removes the session's keyboard after it has answered the stop, later on a busy
  // machine: round trips until the client hears of it.
  Status gone = {};
  const TimePoint giveUp = soon();
  while (gone && now().before(giveUp)) {
    gone = (*seat)->confirmKeymapUnchanged(soon());
    if (gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "wayland keymap: the keyboard went away");

  // The keyboard of another session replaces it: new to the client that connected while
  // the first was there.
  other = std::make_unique<RemoteDesktopClient>(d.mutter->busAddress());
  ASSERT_TRUE(other->started() && other->stroke(XKB_KEY_Shift_L));
  // mutter adds the keyboard after answering the key; a client that connects and finds it
  // shows that the news has gone out to every client.
  bool back = false;
  for (int i = 0; i < 200 && !back; ++i) {
    auto probe = SeatKeyboard::connect(soon());
    ASSERT_TRUE(probe) << probe.error().text();
    back = (*probe)->hadKeyboardAtConnect();
  }
  ASSERT_TRUE(back);
  auto again = (*later)->waitForKeymap(soon());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE((*later)->hadKeyboardAtConnect());
  EXPECT_TRUE((*later)->keyboardIsNew());
}

TEST(WaylandKeymap, ConnectionErrors) {
  TempDir dir;
  {
    ScopedEnv unset("WAYLAND_DISPLAY", std::nullopt);
    auto r = readWaylandKeymap(soon());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "wayland keymap: WAYLAND_DISPLAY is not set");
  }
  {
    ScopedEnv missing("WAYLAND_DISPLAY", dir.file("no-compositor"));
    auto r = readWaylandKeymap(soon());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "wayland keymap: cannot connect to the display: no such file or directory");
  }
  GnomeDesktop d("", /*recorder=*/false);
  START_GNOME(d);
  auto seat = SeatKeyboard::connect(soon());
  ASSERT_TRUE(seat) << seat.error().text();
  d.mutter->killCompositor();
  auto r = (*seat)->waitForKeymap(soon());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("wayland keymap: connection lost: ", 0), 0u) << r.error().text();
  auto changed = (*seat)->checkKeymapUnchanged();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text().rfind("wayland keymap: connection lost: ", 0), 0u)
      << changed.error().text();
}

}  // namespace
}  // namespace korvane::wayland
