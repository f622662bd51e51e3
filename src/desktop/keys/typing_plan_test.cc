#include "desktop/keys/typing_plan.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace korvane::x11 {
namespace {

constexpr Keysym kShiftL = 0xffe1, kLevel3 = 0xfe03, kCapsLock = 0xffe5;
constexpr Keysym kTab = 0xff09, kLinefeed = 0xff0a, kReturn = 0xff0d;
constexpr Keysym kEuro = 0x20ac, kCent = 0xa2, kEfLower = 0x6c6, kEfUpper = 0x6e6;
constexpr Keysym kEAcute = 0xe9, kUUml = 0xfc, kSharpS = 0xdf, kOUml = 0xf6;

// A small keyboard in the core map's column order (group 1 levels 1-2, group 2 levels
// 1-2, group 1 levels 3-4): keycodes 8..20, with three spare ones (8, 18, 19) and one
// without keysyms that carries a modifier (20), which is not spare.
KeymapSnapshot smallKeymap() {
  const std::map<int, std::vector<Keysym>> rows = {
      {9, {'a', 'A', kEfLower, kEfUpper, 0xe6, 0xc6}},
      {10, {'e', 'E', 'e', 'E', kEuro, kCent}},
      {11, {'1', '!', '1', '!'}},
      {12, {kShiftL}},
      {13, {kLevel3}},
      {14, {kTab}},
      {15, {kReturn}},
      {16, {kLinefeed}},
      {17, {' '}},
      {21, {kCapsLock}},  // out of range: ignored
  };
  KeymapSnapshot m;
  m.minKeycode = 8;
  m.maxKeycode = 20;
  m.keysymsPerKeycode = 6;
  m.keysyms.assign(13 * 6, 0);
  for (const auto& [kc, syms] : rows) {
    if (kc > m.maxKeycode) continue;
    for (std::size_t c = 0; c < syms.size(); ++c) m.keysyms[(kc - 8) * 6 + c] = syms[c];
  }
  m.modifierKeycodes[0] = {12};  // Shift
  m.modifierKeycodes[1] = {20};  // Lock, on a key with no keysym
  m.modifierKeycodes[7] = {13};  // Mod5: the third level
  return m;
}

struct Stroke {
  int keycode;
  bool shift;
  bool level3;
  bool operator==(const Stroke&) const = default;
};

std::vector<Stroke> strokesOf(const TypingPlan& p) {
  std::vector<Stroke> out;
  for (const auto& s : p.strokes) out.push_back({s.keycode, s.shift, s.levelThree});
  return out;
}

struct Batch {
  std::vector<std::pair<int, Keysym>> bindings;
  std::size_t begin, end;
  bool operator==(const Batch&) const = default;
};

std::vector<Batch> batchesOf(const TypingPlan& p) {
  std::vector<Batch> out;
  for (const auto& b : p.batches) {
    Batch o{{}, b.begin, b.end};
    for (const auto& kb : b.bindings) o.bindings.emplace_back(kb.keycode, kb.keysym);
    out.push_back(o);
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, const Stroke& s) {
  return os << "{" << s.keycode << (s.shift ? " shift" : "") << (s.level3 ? " level3" : "") << "}";
}
std::ostream& operator<<(std::ostream& os, const Batch& b) {
  os << "{[";
  for (const auto& [kc, ks] : b.bindings) os << kc << "=" << std::hex << ks << std::dec << " ";
  return os << "] " << b.begin << ".." << b.end << "}";
}

TEST(TypingPlan, KeysymsOfCharacters) {
  const std::pair<char32_t, Keysym> cases[] = {
      {U'a', 'a'},
      {U'~', '~'},
      {U' ', ' '},
      {U'\u00a0', 0xa0},
      {U'\u00e9', kEAcute},
      {U'\u00ff', 0xff},
      {U'\t', kTab},
      {U'\n', kLinefeed},
      {U'\r', kReturn},
      {U'\u20ac', kEuro},
      {U'\u0444', kEfLower},  // legacy keysyms where X has them
      {U'\u65e5', 0x10065e5},
      {U'\U0001F600', 0x101f600},
      {U'\u0301', 0x1000301},  // a combining mark: its own keysym, never a dead key
      {U'\x01', 0},
      {U'\x1b', 0},
      {U'\x7f', 0},  // controls: no key reproduces them
      {U'\u0085', 0},
  };
  for (const auto& [c, ks] : cases) {
    EXPECT_EQ(keysymForCharacter(c), ks) << "U+" << std::hex << static_cast<unsigned>(c);
  }
}

TEST(TypingPlan, LayoutKeysWithTheirLevels) {
  const KeymapSnapshot map = smallKeymap();
  const struct {
    std::string text;
    std::vector<Stroke> strokes;
  } cases[] = {
      {"a", {{9, false, false}}},
      {"A", {{9, true, false}}},
      {"\xe2\x82\xac", {{10, false, true}}},  // € on the third level
      {"\xc2\xa2", {{10, true, true}}},       // ¢ on the fourth
      {"\xc3\xa6", {{9, false, true}}},
      {"e1!", {{10, false, false}, {11, false, false}, {11, true, false}}},
      {"\t\r\n ", {{14, false, false}, {15, false, false}, {16, false, false}, {17, false, false}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto plan = planTyping(c.text, map);
    ASSERT_TRUE(plan) << c.text << ": " << plan.error().text();
    EXPECT_EQ(strokesOf(*plan), c.strokes) << c.text;
    ASSERT_EQ(plan->batches.size(), 1u) << c.text;
    EXPECT_TRUE(plan->batches[0].bindings.empty()) << c.text;
    EXPECT_EQ(plan->batches[0].end, c.strokes.size());
    EXPECT_EQ(plan->shiftKeycode, 12);
    EXPECT_EQ(plan->shiftMask, 1u);
    EXPECT_EQ(plan->levelThreeKeycode, 13);
    EXPECT_EQ(plan->levelThreeMask, 1u << 7);
  }
}

// Missing keysyms go to spare keycodes (8, 18, 19 here; 20 carries a modifier), each
// distinct keysym once per batch; a new batch starts when the spare keycodes run out.
TEST(TypingPlan, MissingKeysymsAreBoundToSpareKeycodesInBatches) {
  const KeymapSnapshot map = smallKeymap();
  const std::string e = "\xc3\xa9", u = "\xc3\xbc", ss = "\xc3\x9f", o = "\xc3\xb6";
  const struct {
    std::string text;
    std::vector<Batch> batches;
    std::vector<int> keycodes;
  } cases[] = {
      {"a" + e + "a" + e, {{{{8, kEAcute}}, 0, 4}}, {9, 8, 9, 8}},
      {e + u + ss + e + u,
       {{{{8, kEAcute}, {18, kUUml}, {19, kSharpS}}, 0, 5}},
       {8, 18, 19, 8, 18}},
      // A fourth distinct keysym: a second batch, which binds é again as it needs it.
      {e + u + ss + "a" + o + e,
       {{{{8, kEAcute}, {18, kUUml}, {19, kSharpS}}, 0, 4}, {{{8, kOUml}, {18, kEAcute}}, 4, 6}},
       {8, 18, 19, 9, 8, 18}},
      {"\xe6\x97\xa5\xe6\x97\xa5", {{{{8, 0x10065e5}}, 0, 2}}, {8, 8}},
  };
  for (const auto& c : cases) {
    auto plan = planTyping(c.text, map);
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(batchesOf(*plan), c.batches) << c.text;
    std::vector<int> keycodes;
    for (const auto& s : plan->strokes) {
      keycodes.push_back(s.keycode);
      if (s.keycode == 8 || s.keycode >= 18) {
        EXPECT_FALSE(s.shift || s.levelThree);
      }
    }
    EXPECT_EQ(keycodes, c.keycodes) << c.text;
  }
}

TEST(TypingPlan, KeysTheLayoutCannotReachAreBound) {
  const struct {
    std::string name;
    void (*change)(KeymapSnapshot&);
    std::string text;
    std::vector<Batch> batches;
    std::vector<Stroke> strokes;
  } cases[] = {
      // Group 2 is active: its first two levels are typed, group 1's letters are bound.
      {"second group",
       [](KeymapSnapshot& m) { m.activeGroup = 1; },
       "\xd1\x84\xd0\xa4"
       "a",
       {{{{8, 'a'}}, 0, 3}},
       {{9, false, false}, {9, true, false}, {8, false, false}}},
      // The core map has no fixed place for the third level of group 2.
      {"third level of group 2",
       [](KeymapSnapshot& m) { m.activeGroup = 1; },
       "\xe2\x82\xac",
       {{{{8, kEuro}}, 0, 1}},
       {{8, false, false}}},
      {"groups 3 and 4",
       [](KeymapSnapshot& m) { m.activeGroup = 2; },
       "e",
       {{{{8, 'e'}}, 0, 1}},
       {{8, false, false}}},
      {"no Shift key",
       [](KeymapSnapshot& m) { m.modifierKeycodes[0].clear(); },
       "aA",
       {{{{8, 'A'}}, 0, 2}},
       {{9, false, false}, {8, false, false}}},
      {"no third-level key",
       [](KeymapSnapshot& m) { m.modifierKeycodes[7].clear(); },
       "\xe2\x82\xac"
       "e",
       {{{{8, kEuro}}, 0, 2}},
       {{8, false, false}, {10, false, false}}},
  };
  for (const auto& c : cases) {
    KeymapSnapshot map = smallKeymap();
    c.change(map);
    auto plan = planTyping(c.text, map);
    ASSERT_TRUE(plan) << c.name << ": " << plan.error().text();
    EXPECT_EQ(batchesOf(*plan), c.batches) << c.name;
    EXPECT_EQ(strokesOf(*plan), c.strokes) << c.name;
  }
}

TEST(TypingPlan, KeysymsToBindAnywaySkipTheirLayoutKey) {
  auto plan = planTyping("aAe", smallKeymap(), {.bindAnyway = {'A'}});
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(batchesOf(*plan), (std::vector<Batch>{{{{8, 'A'}}, 0, 3}}));
  EXPECT_EQ(strokesOf(*plan),
            (std::vector<Stroke>{{9, false, false}, {8, false, false}, {10, false, false}}));
}

TEST(TypingPlan, RefusedTextsNameAPositionButNoCharacter) {
  KeymapSnapshot noSpare = smallKeymap();
  for (int kc : {8, 18, 19}) noSpare.keysyms[(kc - 8) * 6] = 'z' + kc;
  const struct {
    std::string text;
    const KeymapSnapshot* map;
    std::string error;
  } cases[] = {
      {"ab\xc3", nullptr, "text is not valid UTF-8"},
      {"\xc3\x28", nullptr, "text is not valid UTF-8"},
      {"\xed\xa0\x80", nullptr, "text is not valid UTF-8"},  // a surrogate
      {"\xc0\xaf", nullptr, "text is not valid UTF-8"},      // overlong
      {std::string("ab\0c", 4), nullptr, "text contains a NUL character"},
      {"aa\x1b", nullptr, "character cannot be typed (position 3)"},
      {"\xc3\xa6\x7f", nullptr, "character cannot be typed (position 2)"},
      {"a\xc3\xa9", &noSpare, "no spare keycode for a character without a key (position 2)"},
  };
  const KeymapSnapshot map = smallKeymap();
  for (const auto& c : cases) {
    const KeymapSnapshot& m = c.map != nullptr ? *c.map : map;
    auto plan = planTyping(c.text, m);
    ASSERT_FALSE(plan) << c.error;
    EXPECT_EQ(plan.error().text(), c.error);
    if (c.map == nullptr) {  // the layout plays no part in these
      auto st = checkEveryCharacterHasKey(c.text, m);
      ASSERT_FALSE(st) << c.error;
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

TEST(TypingPlan, EveryCharacterHasAKeyAnywhereInTheKeymap) {
  const KeymapSnapshot map = smallKeymap();
  const struct {
    std::string text;
    std::string error;  // empty: every character has a key
  } cases[] = {
      {"aA1!e E\t\r\n", ""},
      {"\xe2\x82\xac\xc2\xa2\xc3\xa6", ""},  // third and fourth levels
      {"\xd1\x84\xd0\xa4", ""},              // the second group
      {"", ""},
      {"a\xc3\xa9"
       "b",
       "character has no key in the current keyboard layout (position 2)"},
      {"\xe6\x97\xa5", "character has no key in the current keyboard layout (position 1)"},
      {"aaa\xf0\x9f\x98\x80", "character has no key in the current keyboard layout (position 4)"},
  };
  for (const auto& c : cases) {
    auto st = checkEveryCharacterHasKey(c.text, map);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.text << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.text;
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace korvane::x11
