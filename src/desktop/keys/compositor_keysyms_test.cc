#include "desktop/keys/compositor_keysyms.h"
#include "desktop/testing/xkb_test_keymaps.h"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <string>
#include <vector>

namespace korvane::wayland {
namespace {

// The position chooseKeysyms names, 0 when every character has a keysym.
std::size_t refusedAt(const std::string& keymap, const LockState& locks, const std::string& text) {
  auto typable = keysymsTypedExactly(keymap, locks);
  EXPECT_TRUE(typable) << typable.error().text();
  if (!typable) return 0;
  auto chosen = chooseKeysyms(text, *typable);
  if (chosen) {
    std::size_t characters = 0;
    for (unsigned char b : text) characters += (b & 0xc0) != 0x80;
    EXPECT_EQ(chosen->keysyms.size(), characters);
    return 0;
  }
  const std::string& e = chosen.error().text();
  const std::string prefix = "character has no key in the current keyboard layout (position ";
  EXPECT_EQ(e.rfind(prefix, 0), 0u) << e;
  return std::stoul(e.substr(prefix.size()));
}

const std::string kAscii =
    " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`"
    "abcdefghijklmnopqrstuvwxyz{|}~\t\n\r";

// `text` without the characters in `drop`.
std::string without(std::string text, std::string_view drop) {
  std::erase_if(text, [drop](char c) { return drop.find(c) != std::string_view::npos; });
  return text;
}

struct Case {
  std::string name;
  std::string symbols;  // an xkb_symbols body
  LockState locks;
  std::string text;
  std::size_t refusedAt;  // the position reported, 0: every character is typed exactly
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class GnomeKeysymsTable : public ::testing::TestWithParam<Case> {};

TEST_P(GnomeKeysymsTable, OnlyWhatArrivesExactlyIsChosen) {
  const Case& c = GetParam();
  EXPECT_EQ(refusedAt(keymapText(c.symbols), c.locks, c.text), c.refusedAt) << c.name;
}

// Places the compositor cannot type from: the fourth level and above (typed as the first),
// a second level that needs Control instead of Shift, keys past the key codes its virtual
// keyboard accepts, the keymap's highest keycode, a level with two keysyms.
const Case kCases[] = {
    {"us_ascii", layouts("us"), {}, kAscii, 0},
    {"us_euro_on_its_own_key", layouts("us"), {}, "5\xe2\x82\xac", 0},
    {"us_lacks_e_acute", layouts("us"), {}, "ab\xc3\xa9", 3},
    {"us_lacks_cjk", layouts("us"), {}, "\xe6\x97\xa5", 1},
    // The German, French and British layouts carry some ASCII characters first on a fourth
    // level (mutter 43 typed "<" as "z" under gb) or on dead keys only (^ and ` under de).
    {"de_ascii", layouts("de"), {}, without(kAscii, "^`"), 0},
    {"de_dead_circumflex", layouts("de"), {}, "a^", 2},
    {"de_umlauts_and_level3", layouts("de"), {}, "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f\xc3\x84@{", 0},
    {"de_fourth_level", layouts("de"), {}, "q\xce\xa9", 2},  // Ω: AltGr+Shift+q
    {"de_euro_third_before_fourth", layouts("de"), {}, "\xe2\x82\xac\xc2\xa7", 0},  // € §
    {"de_degree_first_on_fourth", layouts("de"), {}, "\xc2\xb0", 1},  // °: AltGr+Shift+0 first
    {"de_fifth_level", layouts("de"), {}, "\xe1\xba\x9e", 1},         // ẞ: with Caps Lock
    {"fr_ascii", layouts("fr"), {}, without(kAscii, "$<>"), 0},
    {"fr_dollar_first_on_fourth", layouts("fr"), {}, "a$", 2},
    {"gb_less_first_on_fourth", layouts("gb"), {}, "<", 1},
    {"fr_accents", layouts("fr"), {}, "\xc3\xa9\xc3\xa8\xc3\xa0\xc3\xa7\xc3\xb9", 0},
    {"us_de_groups_share_ascii", layouts("us", {"de"}), {}, without(kAscii, "^`"), 0},
    {"us_de_groups_circumflex_only_in_one", layouts("us", {"de"}), {}, "^", 1},
    {"us_de_groups_umlaut_only_in_one", layouts("us", {"de"}), {}, "a\xc3\xa4", 2},
    {"us_ru_groups_latin_only_in_one", layouts("us", {"ru"}), {}, "12a", 3},
    {"caps_lock_turns_letters", layouts("us"), {.capsLock = true}, "1a", 2},
    {"caps_lock_turns_capitals", layouts("us"), {.capsLock = true}, "1A", 2},
    {"caps_lock_leaves_symbols", layouts("us"), {.capsLock = true}, "1!@#", 0},
    {"control_level2",
     layouts("us") + " key <AB01> { type = \"PC_CONTROL_LEVEL2\", [ z, ssharp ] };",
     {},
     "z\xc3\x9f",
     2},
    {"past_accepted_key_codes",
     layouts("us") + " key <I700> { [ U2603 ] };",
     {},
     "\xe2\x98\x83",
     1},
    {"accepted_high_key_code", layouts("us") + " key <I600> { [ U2603 ] };", {}, "\xe2\x98\x83", 0},
    {"highest_keycode", layouts("us") + " key <I708> { [ U2603 ] };", {}, "\xe2\x98\x83", 1},
    {"two_keysyms_on_a_level",
     layouts("us") + " key <I600> { [ { U2603, U2604 } ] };",
     {},
     "\xe2\x98\x83",
     1},
    {"lowest_level_place_unpressable",
     layouts("us") + " key <AB01> { [ z, U2603 ] }; key <I700> { [ U2603 ] };",
     {},
     "\xe2\x98\x83",
     1},
    {"duplicate_on_fourth_level",
     layouts("us") + " key <AC01> { type = \"FOUR_LEVEL\", [ a, A, b, x ] };",
     {},
     "abx",
     3},
};

INSTANTIATE_TEST_SUITE_P(GnomeKeysyms, GnomeKeysymsTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

TEST(GnomeKeysyms, NumLockChangesTheKeypad) {
  const std::string keymap = keymapText(layouts("us"));
  const auto off = keysymsTypedExactly(keymap, {});
  const auto on = keysymsTypedExactly(keymap, {.numLock = true});
  ASSERT_TRUE(off && on);
  // The keypad's key type gives its second level for Num Lock, not for Shift: KP_7 is never
  // typed exactly (Shift alone gives KP_Home, and Shift with Num Lock too), KP_Home only
  // without Num Lock.
  EXPECT_TRUE(off->contains(XKB_KEY_KP_Home));
  EXPECT_FALSE(on->contains(XKB_KEY_KP_Home));
  EXPECT_FALSE(off->contains(XKB_KEY_KP_7));
  EXPECT_FALSE(on->contains(XKB_KEY_KP_7));
  EXPECT_TRUE(on->contains(XKB_KEY_a));
}

TEST(GnomeKeysyms, ChoosesTheKeysymTheLayoutCarries) {
  // The same character under its named keysym and under its Unicode keysym, on the only key
  // that carries it (the evdev keymap's own euro key gets another keysym).
  const std::string otherEuroKey = " key <I443> { [ XF86Launch5 ] };";
  const struct {
    std::string key;
    Keysym expected;
  } cases[] = {
      {" key <AB01> { [ z, EuroSign ] };", XKB_KEY_EuroSign},
      {" key <AB01> { [ z, U20AC ] };", 0x10020ac},
  };
  for (const auto& c : cases) {
    auto typable = keysymsTypedExactly(keymapText(layouts("us") + otherEuroKey + c.key), {});
    ASSERT_TRUE(typable) << typable.error().text();
    auto chosen = chooseKeysyms("z\xe2\x82\xac\t\n\r", *typable);
    ASSERT_TRUE(chosen) << chosen.error().text();
    EXPECT_EQ(chosen->keysyms, (std::vector<Keysym>{XKB_KEY_z, c.expected, XKB_KEY_Tab,
                                                    XKB_KEY_Linefeed, XKB_KEY_Return}));
  }
}

TEST(GnomeKeysyms, TextRefusalsComeBeforeTheLayout) {
  const KeysymSet none;
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"ab\xff", "text is not valid UTF-8"},
      {std::string("ab\0c", 4), "text contains a NUL character"},
      {"ab\x1b", "character cannot be typed (position 3)"},
      {"a\xc2\x85", "character cannot be typed (position 2)"},  // NEL, a C1 control
      {"a\x7f", "character cannot be typed (position 2)"},
  };
  for (const auto& c : cases) {
    auto st = checkTypableText(c.text);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    auto chosen = chooseKeysyms(c.text, none);
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error().text(), c.error);
  }
  EXPECT_TRUE(checkTypableText("P@ss\tw\xc3\xb6rd\r\n\xe6\x97\xa5"));
}

TEST(GnomeKeysyms, KeymapErrors) {
  auto garbage = keysymsTypedExactly("xkb_keymap { this is not a keymap", {});
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().text(), "keymap could not be compiled");
  EXPECT_FALSE(keysymsTypedExactly("", {}));
}

}  // namespace
}  // namespace korvane::wayland
