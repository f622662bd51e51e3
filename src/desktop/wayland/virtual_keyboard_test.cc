#include "desktop/wayland/virtual_keyboard.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "harness/sway_session.h"
#include "desktop/sway/focus.h"
#include "desktop/wayland/client.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace korvane::wayland {
namespace {

using korvane::testing::ScopedEnv;
using korvane::testing::SwaySession;
using korvane::testing::SwaySessionOptions;

// Typing races show in some runs only: the plain build repeats each case 20 times; the
// sanitizer builds, several times slower, fewer.
constexpr int kRepeats = std::string_view(KORVANE_SANITIZERS).empty() ? 20 : 4;

TimePoint farDeadline() { return now().addSeconds(600); }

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

// A headless sway in `layout` with the focused recorder, found by the code under test
// through the environment, and the focus check that typing into the recorder uses.
struct Desktop {
  explicit Desktop(const std::string& layout = "us")
      : sway(SwaySessionOptions{.keyboardLayout = layout}) {}
  SwaySession sway;
  std::vector<std::unique_ptr<ScopedEnv>> env;
  sway::FocusedWindow recorder;

  // Whether the recorder still has the focus.
  FocusCheck onRecorder() const {
    return [w = recorder] { return sway::stillFocused(w, now().addSeconds(10)); };
  }
};
#define START_DESKTOP(d)                                               \
  if (!(d).sway.compositorStarted()) GTEST_SKIP() << (d).sway.error(); \
  ASSERT_TRUE((d).sway.ready()) << (d).sway.error();                   \
  (d).env = (d).sway.scopedEnv();                                      \
  {                                                                    \
    auto focused = sway::readFocusedWindow(now().addSeconds(10));      \
    ASSERT_TRUE(focused) << focused.error().text();                    \
    ASSERT_EQ(focused->appId, SwaySession::kRecorder);                 \
    (d).recorder = *focused;                                           \
  }

const VirtualTypingOptions kNative{.target = TargetKind::kWayland};

// What a desktop has and the headless compositor lacks: a keyboard on the seat before typing
// starts (with sway's us layout), so that every client already holds its wl_keyboard.
class StandInKeyboard {
 public:
  Status start() {
    auto conn = Connection::open(now().addSeconds(10));
    if (!conn) return fail(conn.error());
    conn_.emplace(std::move(*conn));
    auto seat = conn_->bind<::wl_seat>(wl_seat_interface, 5);
    if (!seat) return fail(seat.error());
    seat_.reset(*seat);
    auto manager = conn_->bind<::zwp_virtual_keyboard_manager_v1>(
        zwp_virtual_keyboard_manager_v1_interface, 1);
    if (!manager) return fail(manager.error());
    manager_.reset(*manager);
    keyboard_.reset(
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager_.get(), seat_.get()));
    xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    const xkb_rule_names names{.layout = "us"};
    xkb_keymap* map = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    char* text =
        map != nullptr ? xkb_keymap_get_as_string(map, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
    if (text == nullptr) return fail(Error("cannot compile the us keymap"));
    const int fd = ::memfd_create("stand-in-keymap", MFD_CLOEXEC);
    const std::size_t size = std::strlen(text) + 1;
    const bool written = ::write(fd, text, size) == static_cast<ssize_t>(size);
    std::free(text);
    xkb_keymap_unref(map);
    xkb_context_unref(ctx);
    if (!written) return fail(Error("cannot write the keymap"));
    zwp_virtual_keyboard_v1_keymap(keyboard_.get(), WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<std::uint32_t>(size));
    ::close(fd);
    auto st = conn_->roundtrip(now().addSeconds(10));
    // Clients react to the seat's new keyboard in their own time; the stand-in is there
    // long before typing, as a desktop's keyboard is.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return st;
  }

 private:
  std::optional<Connection> conn_;
  ProxyPtr<::wl_seat, wl_seat_destroy> seat_;
  ProxyPtr<::zwp_virtual_keyboard_manager_v1, zwp_virtual_keyboard_manager_v1_destroy> manager_;
  ProxyPtr<::zwp_virtual_keyboard_v1, zwp_virtual_keyboard_v1_destroy> keyboard_;
};

struct NamedText {
  const char* name;
  std::string text;
};

// Test names print the case's name; gtest's fallback would dump the string object's bytes,
// unused inline buffer included, which valgrind's run of this binary reports as uninitialised.
void PrintTo(const NamedText& t, std::ostream* os) { *os << t.name; }

const NamedText kTexts[] = {
    {"AsciiSymbols", "P@ss w0rd!\"#$%&'()*+,-./:;<=>?[\\]^_`{|}~"},
    {"LatinLetters", "\xc3\xa9 \xc3\x9f \xc3\xbc"},  // é ß ü
    {"Euro", "\xe2\x82\xac"},                        // €
    {"Cjk", "\xe6\x97\xa5\xe6\x9c\xac"},             // 日本
    {"Emoji", "a\xf0\x9f\x98\x80z"},                 // a😀z
    {"CombiningMark", "e\xcc\x81"},                  // e + combining acute
    {"Tab", "tab\there"},                            //
    {"LineBreaks", "one\ntwo\rthree\r\n"},           //
};

// Each text typed kRepeats times arrives exactly each time, first characters included, under
// each layout sway gives its own keyboards, on a seat without a keyboard (ours is its first:
// clients only then ask for theirs) and on one with a keyboard already.
class WaylandVirtualKeyboardTexts
    : public ::testing::TestWithParam<std::tuple<std::string, bool, NamedText>> {};

TEST_P(WaylandVirtualKeyboardTexts, ArriveExactly) {
  const auto& [layout, seatHasKeyboard, named] = GetParam();
  Desktop d(layout);
  START_DESKTOP(d);
  StandInKeyboard standIn;
  if (seatHasKeyboard) {
    auto st = standIn.start();
    ASSERT_TRUE(st) << st.error().text();
  }
  for (int i = 0; i < kRepeats; ++i) {
    auto st = typeWithVirtualKeyboard(named.text, farDeadline(), d.onRecorder(), kNative);
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_EQ(d.sway.takeTyped(named.text.size()), named.text) << "run " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(WaylandLayouts, WaylandVirtualKeyboardTexts,
                         ::testing::Combine(::testing::Values("us", "de"), ::testing::Bool(),
                                            ::testing::ValuesIn(kTexts)),
                         [](const auto& info) {
                           return std::get<0>(info.param) +
                                  (std::get<1>(info.param) ? "_SeatWithKeyboard_" : "_BareSeat_") +
                                  std::get<2>(info.param).name;
                         });

// More distinct characters than one keymap holds: typed in batches, each keymap replacing
// the one before; the first character comes back once its keymap is gone.
TEST(WaylandVirtualKeyboard, TextWithMoreCharactersThanOneKeymapHoldsArrivesInBatches) {
  Desktop d;
  START_DESKTOP(d);
  std::string text = "x";
  for (char32_t c = 0x4e00; c < 0x4e00 + 2 * kExtraKeysPerKeymap + 20; ++c) {
    text += utf8(c) + (c % 7 == 0 ? "-" : "");
  }
  text += utf8(0x4e00) + "y";
  for (int i = 0; i < std::max(2, kRepeats / 4); ++i) {
    auto st = typeWithVirtualKeyboard(text, farDeadline(), d.onRecorder(), kNative);
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_EQ(d.sway.takeTyped(text.size()), text) << "run " << i;
  }
}

// Typing stops at the first check that finds the focus elsewhere or the deadline passed;
// what was typed up to there arrived in the recorder, and nothing in the other window.
TEST(WaylandVirtualKeyboard, StopsWhenTheFocusMovesOrTheDeadlinePasses) {
  Desktop d;
  START_DESKTOP(d);
  ASSERT_TRUE(d.sway.openWindow("other", "other window")) << d.sway.error();
  const std::vector<std::string> chars = {"a", "B", "\xe2\x82\xac", "d", "\xe6\x97\xa5", "f"};
  std::string text;
  for (const auto& c : chars) text += c;
  auto prefix = [&](std::size_t k) {
    std::string out;
    for (std::size_t i = 0; i < k; ++i) out += chars[i];
    return out;
  };

  enum Interruption { kFocus, kDeadline };
  const struct {
    Interruption what;
    std::size_t after;  // characters handled first
  } cases[] = {{kFocus, 0},    {kFocus, 1},    {kFocus, 3},   {kFocus, 6},
               {kDeadline, 0}, {kDeadline, 2}, {kDeadline, 5}};
  for (const auto& c : cases) {
    for (int i = 0; i < std::max(2, kRepeats / 4); ++i) {
      ASSERT_TRUE(d.sway.focus(SwaySession::kRecorder));
      auto interrupt = [&] {
        if (c.what == kFocus) {
          ASSERT_TRUE(d.sway.focus("other"));
        } else {
          testclock::freeze();
          testclock::advance(std::chrono::hours(1));
        }
      };
      const TimePoint deadline = now().addSeconds(600);
      if (c.after == 0) interrupt();
      VirtualTypingOptions opts = kNative;
      opts.afterCharacter = [&](std::size_t handled) {
        if (handled == c.after) interrupt();
      };
      auto st = typeWithVirtualKeyboard(text, deadline, d.onRecorder(), opts);
      testclock::unfreeze();
      ASSERT_FALSE(st);
      // A focus change after character K is seen by the check after it, which cannot tell
      // whether the compositor handled that key before the change: only K - 1 are counted.
      const std::size_t counted = c.what == kFocus && c.after > 0 ? c.after - 1 : c.after;
      const char* why = c.what == kFocus ? "focus moved" : "typing deadline passed";
      EXPECT_EQ(st.error().text(),
                fmt::format("wayland typing: {} after {} of 6 characters", why, counted));
      const std::string want = prefix(c.after);
      ASSERT_EQ(d.sway.takeTyped(want.size()), want) << "after " << c.after << ", run " << i;
      ASSERT_EQ(d.sway.takeTyped(0, "other"), "") << "after " << c.after << ", run " << i;
    }
  }
}

// Another program moves the focus while typing goes on: typing stops, the recorder holds
// the characters counted (or one more), and the other window at most the one after them.
// Typing that outran the move (it is long enough not to) must have put everything in the
// recorder.
TEST(WaylandVirtualKeyboard, FocusMovedByAnotherProgramStopsTyping) {
  Desktop d;
  START_DESKTOP(d);
  ASSERT_TRUE(d.sway.openWindow("other", "other window")) << d.sway.error();
  std::string text;
  for (int i = 0; i < 1000; ++i) text += static_cast<char>('a' + i % 26);
  for (int run = 0; run < std::max(2, kRepeats / 2); ++run) {
    ASSERT_TRUE(d.sway.focus(SwaySession::kRecorder));
    const std::size_t before = d.sway.received().size();
    std::atomic<bool> done{false};
    std::thread mover([&] {
      while (!done && d.sway.received().size() < before + 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (!done) d.sway.focus("other");
    });
    auto st = typeWithVirtualKeyboard(text, farDeadline(), d.onRecorder(), kNative);
    done = true;
    mover.join();
    std::size_t counted = text.size();
    if (!st) {
      ASSERT_EQ(std::sscanf(st.error().text().c_str(),
                            "wayland typing: focus moved after %zu of 1000 characters", &counted),
                1)
          << st.error().text();
    }
    const std::string inRecorder = d.sway.takeTyped(counted);
    const std::string inOther = d.sway.takeTyped(0, "other");
    EXPECT_TRUE(inRecorder == text.substr(0, counted) ||
                (!st && inRecorder == text.substr(0, counted + 1)))
        << inRecorder.size() << " bytes in the recorder with " << counted << " counted";
    EXPECT_TRUE(inOther.empty() ||
                (!st && inRecorder.size() == counted && inOther == text.substr(counted, 1)))
        << "other window received " << inOther;
  }
}

// While our keyboard is the seat's, every client is sent its keymap: the seat keymap read
// from another connection is ours, holding the text's characters on keys of their own.
TEST(WaylandVirtualKeyboard, SeatKeymapIsOursWhileTyping) {
  Desktop d;
  START_DESKTOP(d);
  std::optional<Result<std::string>> seen;
  VirtualTypingOptions opts = kNative;
  opts.afterCharacter = [&](std::size_t handled) {
    if (handled != 1) return;
    auto conn = Connection::open(now().addSeconds(10));
    ASSERT_TRUE(conn) << conn.error().text();
    seen = readSeatKeymap(*conn, now().addSeconds(10));
  };
  const std::string text = "\xe6\x97\xa5x";  // 日x
  auto st = typeWithVirtualKeyboard(text, farDeadline(), d.onRecorder(), opts);
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_EQ(d.sway.takeTyped(text.size()), text);
  ASSERT_TRUE(seen.has_value());
  ASSERT_TRUE(*seen) << seen->error().text();
  EXPECT_NE((*seen)->find("U65E5"), std::string::npos);
}

TEST(WaylandVirtualKeyboard, RefusalsAndFailuresTypeNothing) {
  Desktop d;
  START_DESKTOP(d);
  const FocusCheck broken = [] { return Result<bool>(fail(Error("focus unreadable"))); };
  const struct {
    std::string text;
    std::optional<std::string> display, debug;
    FocusCheck check;  // empty: the recorder's
    std::string error;
  } cases[] = {
      {"a\xff", "wayland-1", std::nullopt, {}, "wayland typing: text is not valid UTF-8"},
      {std::string("a\0b", 3),
       "wayland-1",
       std::nullopt,
       {},
       "wayland typing: text contains a NUL character"},
      {"ab\x1b",
       "wayland-1",
       std::nullopt,
       {},
       "wayland typing: character cannot be typed (position 3)"},
      {"abc",
       "wayland-1",
       "1",
       {},
       "wayland typing: WAYLAND_DEBUG is set: libwayland would print every key"},
      {"abc",
       std::nullopt,
       std::nullopt,
       {},
       "wayland typing: wayland: WAYLAND_DISPLAY is not set"},
      {"abc", "wayland-1", std::nullopt, broken,
       "wayland typing: stopped after 0 of 3 characters: focus unreadable"},
  };
  for (const auto& c : cases) {
    ScopedEnv display("WAYLAND_DISPLAY", c.display);
    ScopedEnv debug("WAYLAND_DEBUG", c.debug);
    auto st = typeWithVirtualKeyboard(c.text, farDeadline(), c.check ? c.check : d.onRecorder());
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().text(), c.error);
  }
  // Nothing arrived: a known text typed now is all there is.
  ASSERT_TRUE(typeWithVirtualKeyboard("ok", farDeadline(), d.onRecorder(), kNative));
  EXPECT_EQ(d.sway.takeTyped(2), "ok");
}

}  // namespace
}  // namespace korvane::wayland
