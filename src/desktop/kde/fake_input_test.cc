#include "desktop/kde/fake_input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "harness/kwin_session.h"

namespace korvane::wayland {
namespace {

using korvane::testing::KwinSession;
using korvane::testing::KwinSessionOptions;

// Typing races show in some runs only, so each text is typed several times. Each call opens
// its own connections to KWin, and this headless KWin takes over a second to accept a
// connection from the test process: the texts are long rather than the rounds many.
constexpr int kRepeats = std::string_view(KORVANE_SANITIZERS).empty() ? 4 : 2;

TimePoint deadline() { return now().addSeconds(60); }

std::string selfExe() {
  char buf[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

FocusCheck always(bool onTarget) {
  return [onTarget]() -> Result<bool> { return onTarget; };
}

#define START_KWIN(k)                                                    \
  if (!(k).compositorStarted()) GTEST_SKIP() << (k).error();             \
  ASSERT_TRUE((k).ready()) << (k).error() << "\n" << (k).compositorLog(); \
  auto kwinEnv = (k).scopedEnv()

struct Texts {
  std::string layout;
  std::vector<std::string> texts;
};

class KdeFakeInputTexts : public ::testing::TestWithParam<Texts> {};
void PrintTo(const Texts& t, std::ostream* os) { *os << t.layout; }

// Each text arrives exactly, again and again, through the user's own layout.
TEST_P(KdeFakeInputTexts, ArriveExactly) {
  KwinSession kwin(KwinSessionOptions{.keyboardLayout = GetParam().layout,
                                      .grantedPrograms = {selfExe()}});
  START_KWIN(kwin);
  for (int round = 0; round < kRepeats; ++round) {
    for (const std::string& text : GetParam().texts) {
      ASSERT_TRUE(typeWithKdeFakeInput(text, deadline(), always(true)))
          << GetParam().layout << " round " << round;
      EXPECT_EQ(kwin.takeTyped(text.size()), text) << GetParam().layout << " round " << round;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, KdeFakeInputTexts,
    ::testing::Values(
        Texts{"us", {"Hello World! pa55:W0rd~{}|\"<>? a\tb ZZzz@#$%^&*()_+-=[];',./`"}},
        Texts{"de", {"Straße ö€@ yzYZ Grüße! 100€ ~\\| ÄÖÜäöü µ{[]}"}}),
    [](const auto& info) { return info.param.layout; });

// What the layout cannot type, and a focus that is not on the target, type nothing at all.
TEST(KdeFakeInput, RefusesBeforeTheFirstKey) {
  KwinSession kwin(KwinSessionOptions{.grantedPrograms = {selfExe()}});
  START_KWIN(kwin);
  auto offLayout = typeWithKdeFakeInput("ab\xE6\x97\xA5", deadline(), always(true));
  ASSERT_FALSE(offLayout);
  EXPECT_EQ(offLayout.error().text(),
            "kde typing: character has no key in the current keyboard layout (position 3)");
  auto elsewhere = typeWithKdeFakeInput("abc", deadline(), always(false));
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().text(), "kde typing: focus moved after 0 of 3 characters");
  // The focus moving part-way stops typing at the next check.
  int checks = 0;
  auto partWay = typeWithKdeFakeInput(
      "abcd", deadline(), [&checks]() -> Result<bool> { return ++checks <= 2; });
  ASSERT_FALSE(partWay);
  EXPECT_EQ(partWay.error().text(), "kde typing: focus moved after 1 of 4 characters");
  ASSERT_TRUE(typeWithKdeFakeInput("z", deadline(), always(true)));
  // Only what was typed before the move arrived (the character after the move may have
  // reached one of the two windows; here the focus never really moved).
  EXPECT_EQ(kwin.takeTyped(3), "abz");
}

// Without the desktop file's grant KWin does not announce the interface at all.
TEST(KdeFakeInput, WithoutTheGrantSaysSo) {
  KwinSession kwin;
  START_KWIN(kwin);
  auto st = typeWithKdeFakeInput("abc", deadline(), always(true));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "kde typing: wayland: the compositor offers no org_kde_kwin_fake_input");
  EXPECT_EQ(kwin.takeTyped(1, KwinSession::kRecorder, std::chrono::milliseconds(500)), "");
}

}  // namespace
}  // namespace korvane::wayland
