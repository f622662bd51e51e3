#include "desktop/x11/typer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/x11/display.h"
#include "harness/temp_dir.h"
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

// Typing races show in some runs only: the plain build repeats each case 20 times; the
// sanitizer builds, several times slower, fewer.
constexpr int kRepeats = std::string_view(KORVANE_SANITIZERS).empty() ? 20 : 4;

WindowId idOf(const std::string& decimal) { return std::stoul(decimal); }

TimePoint farDeadline() { return now().addSeconds(600); }

// The server's keymap as xmodmap prints it, to compare before and after typing.
std::string keymapText(const X11Session& x11) {
  const auto r = x11.run({"xmodmap", "-pke"});
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output;
}

// The core keyboard's state: modifiers in effect and locked.
XkbStateRec keyboardState() {
  XkbStateRec state{};
  auto display = DisplayConnection::open();
  EXPECT_TRUE(display) << display.error().text();
  if (display) XkbGetState(display->get(), XkbUseCoreKbd, &state);
  return state;
}

// A session with a focused recorder in `layout` and DISPLAY set for the test process.
struct Desktop {
  explicit Desktop(const std::string& layout = "")
      : x11(X11SessionOptions{.keyboardLayout = layout}) {}
  X11Session x11;
  std::optional<ScopedEnv> display;
};
#define START_DESKTOP(d)                                         \
  if (!(d).x11.serverStarted()) GTEST_SKIP() << (d).x11.error(); \
  ASSERT_TRUE((d).x11.ready()) << (d).x11.error();               \
  (d).display.emplace("DISPLAY", (d).x11.display())

// A client that grabs the server part-way through the typing: no further key can be sent,
// and the typing fails once its deadline (and the clean-up's allowance) has passed instead
// of waiting for the grab to end.
TEST(X11Typer, AServerGrabbedWhileTypingFailsTheTypingAtItsDeadline) {
  using namespace std::chrono_literals;
  Desktop d;
  START_DESKTOP(d);
  ::Display* grabber = XOpenDisplay(d.x11.display().c_str());
  ASSERT_NE(grabber, nullptr);
  TyperOptions opts;
  opts.afterCharacter = [&](std::size_t sent) {
    if (sent != 2) return;
    XGrabServer(grabber);
    XSync(grabber, False);
  };
  const auto start = std::chrono::steady_clock::now();
  const Status st = typeIntoWindow("abcdef", idOf(d.x11.windowId()), now().addMillis(300), opts);
  const auto took = std::chrono::steady_clock::now() - start;
  XUngrabServer(grabber);
  XCloseDisplay(grabber);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("x11 typing: ")) << st.error().text();
  EXPECT_NE(st.error().text().find("x11 display: no answer from the X server within "),
            std::string::npos)
      << st.error().text();
  EXPECT_LT(took, 10s) << "bounded by the deadline, not by the grab";
  EXPECT_EQ(d.x11.takeTyped(), "ab") << "the characters before the grab arrived";
}

const std::string kAsciiSymbols = "P@ss w0rd!\"#$%&'()*+,-./:;<=>?[\\]^_`{|}~";

// Each text typed kRepeats times arrives exactly each time, and the keymap is as before.
class X11TyperLayouts : public ::testing::TestWithParam<std::string> {};

TEST_P(X11TyperLayouts, TextsArriveExactly) {
  const std::vector<std::string> texts = {
      kAsciiSymbols,
      "\xc3\xa9 \xc3\x9f \xc3\xbc",  // é ß ü
      "\xe2\x82\xac",                // €
      "\xe6\x97\xa5\xe6\x9c\xac",    // 日本
      "a\xf0\x9f\x98\x80z",          // an emoji
      "e\xcc\x81",                   // e + combining acute
      "tab\there",
      "one\ntwo\rthree\r\n",
  };
  Desktop d(GetParam());
  START_DESKTOP(d);
  const WindowId target = idOf(d.x11.windowId());
  const std::string before = keymapText(d.x11);
  for (const auto& text : texts) {
    for (int i = 0; i < kRepeats; ++i) {
      auto st = typeIntoWindow(text, target, farDeadline());
      ASSERT_TRUE(st) << text << ": " << st.error().text();
      ASSERT_EQ(d.x11.takeTyped(), text) << "run " << i;
    }
    ASSERT_EQ(keymapText(d.x11), before) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(X11Typer, X11TyperLayouts, ::testing::Values("us", "de", "fr"),
                         [](const auto& info) { return info.param; });

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
  return out;
}

// More distinct characters without a key than the server has spare keycodes (19 under
// us): the text is typed in batches, each with its own bindings.
TEST(X11Typer, TextNeedingMoreBindingsThanSpareKeycodesArrivesInBatches) {
  Desktop d("us");
  START_DESKTOP(d);
  std::string text = "x";
  for (char32_t c = 0x4e00; c < 0x4e00 + 45; ++c) text += utf8(c) + (c % 7 == 0 ? "-" : "");
  text += utf8(0x4e00) + "y";  // the first one again, after its binding has gone
  const std::string before = keymapText(d.x11);
  for (int i = 0; i < 5; ++i) {
    auto st = typeIntoWindow(text, idOf(d.x11.windowId()), farDeadline());
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_EQ(d.x11.takeTyped(), text) << "run " << i;
  }
  EXPECT_EQ(keymapText(d.x11), before);
}

// Typing stops before the first key that would go elsewhere, late or changed by a
// modifier; what was typed up to there arrived, and the keymap is as before.
TEST(X11Typer, StopsBeforeAKeyThatWouldGoElsewhereLateOrChanged) {
  Desktop d("us");
  START_DESKTOP(d);
  const std::string other = d.x11.openWindow("another window");
  ASSERT_FALSE(other.empty()) << d.x11.error();
  const std::vector<std::string> chars = {"a", "B", "\xe2\x82\xac", "d", "\xe6\x97\xa5", "f"};
  std::string text;
  for (const auto& c : chars) text += c;
  const WindowId target = idOf(d.x11.windowId());
  const std::string before = keymapText(d.x11);

  enum Interruption { kFocus, kDeadline, kShiftPressed };
  const struct {
    Interruption what;
    std::size_t after;  // characters sent first
  } cases[] = {{kFocus, 0},    {kFocus, 1},    {kFocus, 3},    {kFocus, 5},
               {kDeadline, 0}, {kDeadline, 2}, {kDeadline, 4}, {kShiftPressed, 2}};
  for (const auto& c : cases) {
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(d.x11.focusRecorder());
      auto interrupt = [&] {
        if (c.what == kFocus) {
          ASSERT_TRUE(d.x11.focusWindow(other));
        } else if (c.what == kShiftPressed) {  // the user's hand on the keyboard
          ASSERT_EQ(d.x11.run({"xdotool", "keydown", "Shift_L"}).status, 0);
        } else {
          testclock::freeze();
          testclock::advance(std::chrono::hours(1));
        }
      };
      const TimePoint deadline = now().addSeconds(600);
      if (c.after == 0) interrupt();
      TyperOptions opts{.afterCharacter = [&](std::size_t sent) {
        if (sent == c.after) interrupt();
      }};
      auto st = typeIntoWindow(text, target, deadline, opts);
      testclock::unfreeze();
      if (c.what == kShiftPressed) {
        EXPECT_NE(keyboardState().mods & ShiftMask, 0u) << "the user's Shift is left alone";
        ASSERT_EQ(d.x11.run({"xdotool", "keyup", "Shift_L"}).status, 0);
      }
      ASSERT_FALSE(st);
      const char* why = c.what == kFocus      ? "focus moved"
                        : c.what == kDeadline ? "typing deadline passed"
                                              : "keyboard state changed";
      EXPECT_EQ(st.error().text(),
                fmt::format("x11 typing: {} after {} of 6 characters", why, c.after));
      std::string typed;
      for (std::size_t k = 0; k < c.after; ++k) typed += chars[k];
      ASSERT_TRUE(d.x11.focusRecorder());
      ASSERT_EQ(d.x11.takeTyped(), typed) << "after " << c.after << ", run " << i;
      ASSERT_EQ(keymapText(d.x11), before) << "after " << c.after;
    }
  }
}

// Modifier keys the user holds (or a locked Caps Lock) change nothing that arrives, and
// are held (locked) again afterwards.
TEST(X11Typer, HeldModifiersAreReleasedForTypingAndPressedAgain) {
  const struct {
    std::string layout;
    std::vector<std::string> press, undo;  // xdotool arguments
    unsigned heldMask;                     // in the state's modifiers
    unsigned lockedMask;                   // in its locked modifiers
    std::string text;
  } cases[] = {
      {"us", {"keydown", "Shift_L"}, {"keyup", "Shift_L"}, ShiftMask, 0, "aB1!\xe2\x82\xac"},
      {"de",
       {"keydown", "ISO_Level3_Shift"},
       {"keyup", "ISO_Level3_Shift"},
       Mod5Mask,
       0,
       "q@Q\xe2\x82\xac"},
      {"us", {"key", "Caps_Lock"}, {"key", "Caps_Lock"}, LockMask, LockMask, "aB\xc3\xa9z"},
  };
  for (const auto& c : cases) {
    Desktop d(c.layout);
    START_DESKTOP(d);
    const std::string before = keymapText(d.x11);
    for (int i = 0; i < 5; ++i) {
      std::vector<std::string> press = {"xdotool"}, undo = {"xdotool"};
      press.insert(press.end(), c.press.begin(), c.press.end());
      undo.insert(undo.end(), c.undo.begin(), c.undo.end());
      ASSERT_EQ(d.x11.run(press).status, 0);
      ASSERT_EQ(keyboardState().mods & c.heldMask, c.heldMask);
      auto st = typeIntoWindow(c.text, idOf(d.x11.windowId()), farDeadline());
      ASSERT_TRUE(st) << st.error().text();
      const XkbStateRec after = keyboardState();
      EXPECT_EQ(after.mods & c.heldMask, c.heldMask) << c.press[1];
      EXPECT_EQ(after.locked_mods & c.lockedMask, c.lockedMask) << c.press[1];
      ASSERT_EQ(d.x11.run(undo).status, 0);
      ASSERT_EQ(keyboardState().mods & c.heldMask, 0u);
      ASSERT_EQ(d.x11.takeTyped(), c.text) << c.press[1] << ", run " << i;
    }
    EXPECT_EQ(keymapText(d.x11), before);
  }
}

// With two layouts, the second active: its keys are used where the core map places them
// and the rest is bound.
TEST(X11Typer, TypesInTheActiveGroup) {
  Desktop d("us,de");
  START_DESKTOP(d);
  {
    auto display = DisplayConnection::open();
    ASSERT_TRUE(display) << display.error().text();
    XkbLockGroup(display->get(), XkbUseCoreKbd, 1);
    ASSERT_TRUE(display->check());
  }
  ASSERT_EQ(keyboardState().group, 1);
  const std::string text =
      "zyZY\xc3\xbc\xc3\x9f@\xe2\x82\xac"
      "a";  // ü ß on de keys, @ € bound
  for (int i = 0; i < kRepeats; ++i) {
    auto st = typeIntoWindow(text, idOf(d.x11.windowId()), farDeadline());
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_EQ(d.x11.takeTyped(), text) << "run " << i;
  }
}

// The core map cannot tell how a key's levels are reached. Here a key whose second level
// needs Control (not Shift) holds é there, the layout's only é: typed with Shift it would
// give "a". The server's own lookup sees that, and é goes to a spare keycode instead.
TEST(X11Typer, KeysTheServerLooksUpDifferentlyAreBound) {
  Desktop d("us");
  START_DESKTOP(d);
  korvane::testing::TempDir dir;
  ASSERT_EQ(d.x11.run({"xkbcomp", "-w0", d.x11.display(), dir.file("keymap.xkb")}).status, 0);
  std::string keymap = dir.read("keymap.xkb");
  const std::string from =
      "type= \"ALPHABETIC\",\n        symbols[Group1]= [               a,               A ]";
  const auto at = keymap.find(from);
  ASSERT_NE(at, std::string::npos);
  keymap.replace(at, from.size(), "type= \"PC_CONTROL_LEVEL2\", symbols[Group1]= [ a, eacute ]");
  dir.write("changed.xkb", keymap);
  const auto load = d.x11.run({"xkbcomp", "-w0", dir.file("changed.xkb"), d.x11.display()});
  ASSERT_EQ(load.status, 0) << load.output;
  ASSERT_NE(keymapText(d.x11).find("keycode  38 = a eacute a eacute"), std::string::npos);

  const std::string text =
      "a\xc3\xa9"
      "a";
  for (int i = 0; i < kRepeats; ++i) {
    auto st = typeIntoWindow(text, idOf(d.x11.windowId()), farDeadline());
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_EQ(d.x11.takeTyped(), text) << "run " << i;
  }
}

TEST(X11Typer, RefusesBeforeTypingAnything) {
  Desktop d("us");
  START_DESKTOP(d);
  const WindowId target = idOf(d.x11.windowId());
  const struct {
    std::string text;
    WindowId window;
    std::string error;
  } cases[] = {
      {"ab\xc3", target, "x11 typing: text is not valid UTF-8"},
      {std::string("a\0b", 3), target, "x11 typing: text contains a NUL character"},
      {"a\x1b", target, "x11 typing: character cannot be typed (position 2)"},
      {"abc", target + 1, "x11 typing: focus moved after 0 of 3 characters"},
  };
  for (const auto& c : cases) {
    auto st = typeIntoWindow(c.text, c.window, farDeadline());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
  }
  EXPECT_EQ(d.x11.takeTyped(), "");
  ScopedEnv none("DISPLAY", std::nullopt);
  auto st = typeIntoWindow("abc", target, farDeadline());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "x11 typing: x11 display: DISPLAY is not set");
}

}  // namespace
}  // namespace korvane::x11
