#include "desktop/kde/key_plan.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon.h>

#include <ostream>
#include <string>
#include <vector>

#include "desktop/testing/xkb_test_keymaps.h"

namespace korvane::wayland {
namespace {

// What a client reads from the strokes of `plan` in `group`: each character's modifier keys
// pressed, then its key, as the compositor passes them on, decoded as UTF-8.
std::string typedBy(const std::string& keymapText, const LockState& locks, const KeyPlan& plan,
                    xkb_layout_index_t group) {
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  xkb_keymap* keymap = xkb_keymap_new_from_string(ctx, keymapText.c_str(),
                                                  XKB_KEYMAP_FORMAT_TEXT_V1,
                                                  XKB_KEYMAP_COMPILE_NO_FLAGS);
  std::string out;
  for (const KeyStroke& s : plan.strokes) {
    xkb_state* state = xkb_state_new(keymap);
    xkb_mod_mask_t locked = 0;
    if (locks.capsLock) locked |= 1u << xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CAPS);
    xkb_state_update_mask(state, 0, 0, locked, 0, 0, group);
    if (s.shift) xkb_state_update_key(state, plan.shiftKey + 8, XKB_KEY_DOWN);
    if (s.level3) xkb_state_update_key(state, plan.level3Key + 8, XKB_KEY_DOWN);
    char buf[16] = {};
    xkb_state_key_get_utf8(state, s.key + 8, buf, sizeof buf);
    out += buf;
    xkb_state_unref(state);
  }
  xkb_keymap_unref(keymap);
  xkb_context_unref(ctx);
  return out;
}

struct RoundTrip {
  std::string name;
  std::string layout;
  std::vector<std::string> moreLayouts;
  LockState locks;
  std::string text;
};
void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

class LayoutKeysRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Every character of a typable text comes back out of its keys, in every group.
TEST_P(LayoutKeysRoundTrip, ClientsReadTheTextBack) {
  const RoundTrip& c = GetParam();
  const std::string keymap = keymapText(layouts(c.layout, c.moreLayouts));
  auto plan = planLayoutKeys(keymap, c.locks, c.text);
  ASSERT_TRUE(plan) << plan.error().text();
  for (xkb_layout_index_t g = 0; g <= c.moreLayouts.size(); ++g) {
    EXPECT_EQ(typedBy(keymap, c.locks, *plan, g), c.text) << "group " << g;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutKeysRoundTrip,
    ::testing::Values(
        RoundTrip{"us_ascii", "us", {}, {}, "Hello World! ~`@#$%^&*()_+{}|:\"<>?-=[]\\;',./\t"},
        RoundTrip{"us_caps_lock", "us", {}, {true, false}, "Hello World! aZ"},
        RoundTrip{"de_umlauts_and_altgr", "de", {}, {}, "yzYZ ß ö Ä € @ { } \\ | ~ µ"},
        RoundTrip{"de_caps_lock", "de", {}, {true, false}, "Strasse Öl € Ü ö"},
        RoundTrip{"fr_azerty", "fr", {}, {}, "aqwzAQWZ 1234 é è à ç €"},
        RoundTrip{"ru_cyrillic", "ru", {}, {}, "Пароль 2024"},
        RoundTrip{"us_and_de_shared_keys", "us", {"de"}, {}, "abc 1 xX"}),
    [](const auto& info) { return info.param.name; });

struct Expected {
  std::uint32_t key;
  bool shift;
  bool level3;
};

// The keys themselves where the layout decides them.
TEST(LayoutKeys, KeysFollowTheLayout) {
  struct Case {
    std::string layout;
    std::string text;
    std::vector<Expected> keys;
  };
  const Case cases[] = {
      {"us", "aA1!", {{KEY_A, false, false}, {KEY_A, true, false}, {KEY_1, false, false},
                      {KEY_1, true, false}}},
      {"de", "yzß", {{KEY_Z, false, false}, {KEY_Y, false, false}, {KEY_MINUS, false, false}}},
      {"de", "€@", {{KEY_E, false, true}, {KEY_Q, false, true}}},
  };
  for (const Case& c : cases) {
    auto plan = planLayoutKeys(keymapText(layouts(c.layout)), {}, c.text);
    ASSERT_TRUE(plan) << c.layout << ": " << plan.error().text();
    ASSERT_EQ(plan->strokes.size(), c.keys.size()) << c.layout;
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      EXPECT_EQ(plan->strokes[i].key, c.keys[i].key) << c.layout << " #" << i;
      EXPECT_EQ(plan->strokes[i].shift, c.keys[i].shift) << c.layout << " #" << i;
      EXPECT_EQ(plan->strokes[i].level3, c.keys[i].level3) << c.layout << " #" << i;
    }
    EXPECT_EQ(plan->shiftKey, static_cast<std::uint32_t>(KEY_LEFTSHIFT));
  }
}

// With Caps Lock on, a lower-case letter needs Shift and a capital does not.
TEST(LayoutKeys, CapsLockTurnsTheShift) {
  auto plan = planLayoutKeys(keymapText(layouts("us")), {true, false}, "aA");
  ASSERT_TRUE(plan) << plan.error().text();
  ASSERT_EQ(plan->strokes.size(), 2u);
  EXPECT_TRUE(plan->strokes[0].shift);
  EXPECT_FALSE(plan->strokes[1].shift);
}

TEST(LayoutKeys, RefusesWhatTheLayoutCannotType) {
  struct Case {
    std::string layout;
    std::vector<std::string> more;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"us", {}, "ab\xE6\x97\xA5", "character has no key in the current keyboard layout (position 3)"},
      {"us", {}, "\xC3\x9F", "character has no key in the current keyboard layout (position 1)"},
      // y and z sit on different keys in the two groups: no key types them in both.
      {"us", {"de"}, "xy", "character has no key in the current keyboard layout (position 2)"},
      {"us", {}, std::string("a\0b", 3), "text contains a NUL character"},
      {"us", {}, "a\xFF", "text is not valid UTF-8"},
      {"us", {}, "a\x07", "character cannot be typed (position 2)"},
  };
  for (const Case& c : cases) {
    auto plan = planLayoutKeys(keymapText(layouts(c.layout, c.more)), {}, c.text);
    ASSERT_FALSE(plan) << c.error;
    EXPECT_EQ(plan.error().text(), c.error);
  }
}

TEST(LayoutKeys, RefusesAKeymapThatDoesNotCompile) {
  auto plan = planLayoutKeys("xkb_keymap { nonsense", {}, "a");
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().text(), "keymap could not be compiled");
}

}  // namespace
}  // namespace korvane::wayland
