#include "desktop/gnome/remote_desktop.h"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness/temp_dir.h"
#include "desktop/testing/gnome_testing.h"

namespace korvane::gnome {
namespace {

using gnometest::GnomeDesktop;
using gnometest::kRepeats;
using gnometest::RemoteDesktopClient;
using testing::PrivateBus;
using testing::ScopedEnv;

TimePoint farDeadline() { return now().addSeconds(600); }

// What arrived in the recorder since the last call; the marker is typed by the code under
// test, so a typer that loses or adds characters fails here too.
std::optional<std::string> takeTyped(GnomeDesktop& d) {
  auto typed = d.mutter->takeTyped([](std::string_view marker) {
    auto st = typeWithGnomeRemoteDesktop(marker, farDeadline());
    EXPECT_TRUE(st) << st.error().text();
    return st.has_value();
  });
  if (!typed) {
    ADD_FAILURE() << "the marker did not arrive; the record: "
                  << ::testing::PrintToString(d.mutter->received());
  }
  return typed;
}

std::string noKeyAt(std::size_t position) {
  return "gnome typing: character has no key in the current keyboard layout (position " +
         std::to_string(position) + ")";
}

struct LayoutTexts {
  std::string layout;  // mutter's layout; empty: its default (us)
  std::vector<std::string> typed;
  std::vector<std::pair<std::string, std::size_t>> refused;  // and the position named
};

// Named by layout: gtest's fallback would dump the object's bytes, unused string buffers
// among them.
void PrintTo(const LayoutTexts& c, std::ostream* os) {
  *os << (c.layout.empty() ? "us (default)" : c.layout);
}

class GnomeTypingLayouts : public ::testing::TestWithParam<LayoutTexts> {};

// Each text arrives exactly, first characters included, every time; each text with a
// character the layout would not type exactly is refused and nothing of it arrives.
TEST_P(GnomeTypingLayouts, TextsArriveExactlyOrNotAtAll) {
  GnomeDesktop d(GetParam().layout);
  START_GNOME(d);
  ASSERT_EQ(takeTyped(d), "") << d.mutter->compositorLog();
  for (const auto& text : GetParam().typed) {
    for (int i = 0; i < kRepeats; ++i) {
      auto st = typeWithGnomeRemoteDesktop(text, farDeadline());
      ASSERT_TRUE(st) << text << ": " << st.error().text();
      ASSERT_EQ(takeTyped(d), text) << "run " << i;
    }
  }
  for (const auto& [text, position] : GetParam().refused) {
    auto st = typeWithGnomeRemoteDesktop(text, farDeadline());
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().text(), noKeyAt(position)) << text;
    EXPECT_EQ(takeTyped(d), "") << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    GnomeTyping, GnomeTypingLayouts,
    ::testing::Values(
        LayoutTexts{"",
                    {"P@ss w0rd!\"#$%&'()*+,-./:;<=>?[\\]^_`{|}~", "tab\there",
                     "one\ntwo\rthree\r\n", "5\xe2\x82\xac"},   // € has a key of its own
                    {{"ab\xe6\x97\xa5", 3}, {"\xc3\xa9", 1}}},  // 日, é
        LayoutTexts{"de",
                    {"\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f \xc3\x84\xc3\x96\xc3\x9c",  // äöüß ÄÖÜ
                     "@\xe2\x82\xac{[]}\\~|\xc2\xb5 Zy",  // AltGr: @€{[]}\~|µ
                     "P@ss w0rd!\"#$%&'()*+,-./:;<=>?_{|}~\t\r\n"},
                    // °: first found on the fourth level of the 0 key; Ω: fourth level;
                    // ^: a dead key only.
                    {{"x\xc2\xb0", 2}, {"\xce\xa9", 1}, {"a^", 2}}},
        LayoutTexts{"fr",
                    {"\xc3\xa9\xc3\xa8\xc3\xa0\xc3\xa7\xc3\xb9 azerty AZERTY",  // éèàçù
                     "~#{[|`\\^@]}!&\"'()-_=+*%:;,.?/"},
                    // $ < >: first found on a fourth level.
                    {{"1$", 2}, {"<", 1}}}),
    [](const auto& info) { return info.param.layout.empty() ? "us" : info.param.layout; });

TEST(GnomeTyping, CapsLockIsLiftedForTypingAndLockedAgain) {
  GnomeDesktop d;
  START_GNOME(d);
  RemoteDesktopClient user(d.mutter->busAddress());
  ASSERT_TRUE(user.started());
  ASSERT_NO_FATAL_FAILURE(gnometest::recorderTakesKeys(d, user));
  ASSERT_TRUE(user.stroke(XKB_KEY_Caps_Lock));
  ASSERT_TRUE(user.waitForLock("CapsLockState", true));
  for (int i = 0; i < kRepeats; ++i) {
    auto st = typeWithGnomeRemoteDesktop("aB1 xY", farDeadline());
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_EQ(user.lock("CapsLockState"), true);
    // The marker's letters would be inverted by Caps Lock, were it not lifted for them too.
    ASSERT_EQ(takeTyped(d), "aB1 xY") << "run " << i;
  }
}

TEST(GnomeTyping, KeyboardAlreadyOnTheSeat) {
  GnomeDesktop d;
  START_GNOME(d);
  // Another session's keyboard stays on the seat: the focused window has its keyboard
  // already, as on a desktop with a physical one, and no time is given for it.
  RemoteDesktopClient other(d.mutter->busAddress());
  ASSERT_TRUE(other.started());
  ASSERT_NO_FATAL_FAILURE(gnometest::recorderTakesKeys(d, other));
  for (int i = 0; i < kRepeats; ++i) {
    auto st = typeWithGnomeRemoteDesktop("Hello, W0rld!\t", farDeadline());
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_EQ(takeTyped(d), "Hello, W0rld!\t") << "run " << i;
  }
}

TEST(GnomeTyping, DeadlineStopsTyping) {
  GnomeDesktop d;
  START_GNOME(d);
  auto past = typeWithGnomeRemoteDesktop("abc", now().addMillis(-1));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().text(), "gnome typing: typing deadline passed after 0 of 3 characters");
  EXPECT_EQ(takeTyped(d), "");

  // The clock jumps past the deadline after the third character.
  GnomeTypingOptions opts{.afterCharacter = [](std::size_t sent) {
    if (sent == 3) {
      testclock::freeze();
      testclock::advance(std::chrono::hours(1));
    }
  }};
  auto partWay = typeWithGnomeRemoteDesktop("abcdefghij", now().addSeconds(60), opts);
  testclock::unfreeze();
  ASSERT_FALSE(partWay);
  EXPECT_EQ(partWay.error().text(),
            "gnome typing: typing deadline passed after 3 of 10 characters");
  EXPECT_EQ(takeTyped(d), "abc");
}

TEST(GnomeTyping, CompositorGonePartWayIsAFailure) {
  GnomeDesktop d;
  START_GNOME(d);
  const std::string text(200, 'k');
  GnomeTypingOptions opts{.afterCharacter = [&d](std::size_t sent) {
    if (sent == 5) d.mutter->killCompositor();
  }};
  auto st = typeWithGnomeRemoteDesktop(text, farDeadline(), opts);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("gnome typing: stopped after 5 of 200 characters: ", 0), 0u)
      << st.error().text();
  EXPECT_FALSE(gnomeRemoteDesktopAvailable());
}

// Without the bus, without the interface on it, without the display: an error, and the
// interface is reported missing.
TEST(GnomeTyping, MissingPiecesAreErrors) {
  GnomeDesktop d("", /*recorder=*/false);
  START_GNOME(d);
  EXPECT_TRUE(gnomeRemoteDesktopAvailable());
  PrivateBus plain;
  ASSERT_FALSE(plain.address().empty()) << plain.error();
  testing::TempDir dir;
  const struct {
    std::string name;
    std::optional<std::string> bus;
    std::optional<std::string> display;
    std::string error;  // the start of the error's text
  } cases[] = {
      {"no bus", std::nullopt, d.mutter->waylandDisplay(),
       "gnome typing: no session bus: DBUS_SESSION_BUS_ADDRESS is not set"},
      {"bus socket missing", "unix:path=" + dir.file("no-bus"), d.mutter->waylandDisplay(),
       "gnome typing: connect session bus: "},
      {"bus without the interface", plain.address(), d.mutter->waylandDisplay(),
       "gnome typing: create a remote-desktop session: "},
      {"no display", d.mutter->busAddress(), std::nullopt,
       "gnome typing: wayland keymap: WAYLAND_DISPLAY is not set"},
  };
  for (const auto& c : cases) {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", c.bus);
    ScopedEnv display("WAYLAND_DISPLAY", c.display);
    auto st = typeWithGnomeRemoteDesktop("abc", farDeadline());
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text().rfind(c.error, 0), 0u) << c.name << ": " << st.error().text();
    if (c.display) {
      EXPECT_FALSE(gnomeRemoteDesktopAvailable()) << c.name;
    }
  }
}

}  // namespace
}  // namespace korvane::gnome
