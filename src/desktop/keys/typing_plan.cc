#include "desktop/keys/typing_plan.h"

#include <sodium.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <unordered_map>

#include "util/text.h"

namespace korvane::x11 {

namespace {

constexpr Keysym kTab = 0xff09, kLinefeed = 0xff0a, kReturn = 0xff0d;
constexpr Keysym kShiftL = 0xffe1, kShiftR = 0xffe2, kLevelThreeShift = 0xfe03;

template <typename T>
void wipeVector(std::vector<T>& v) {
  if (!v.empty()) sodium_memzero(v.data(), v.size() * sizeof(T));
}

// The core-map column holding `level` (0..3) of `group`, or -1 when the core map has no
// fixed place for it. The first four columns are levels 1-2 of groups 1 and 2; levels 3-4
// of group 1 follow; where the higher levels of the other groups land depends on each
// key's width, so those are only typed through a spare keycode.
int columnOf(int group, int level) {
  if (group == 0) {
    static constexpr int kColumns[] = {0, 1, 4, 5};
    return kColumns[level];
  }
  if (group == 1 && level < 2) return 2 + level;
  return -1;
}

bool isModifierKey(const KeymapSnapshot& map, int keycode) {
  for (const auto& keys : map.modifierKeycodes) {
    if (std::find(keys.begin(), keys.end(), keycode) != keys.end()) return true;
  }
  return false;
}

// The keys of the active group a stroke may use, by keysym, and the modifier keys.
struct Reach {
  std::unordered_map<Keysym, KeyStroke> byKeysym;
  std::vector<Keycode> spare;
  Keycode shiftKeycode = 0, levelThreeKeycode = 0;
  unsigned shiftMask = 0, levelThreeMask = 0;
};

Reach reachOf(const KeymapSnapshot& map) {
  Reach r;
  // A modifier key is used only when its first keysym says what it does: a Shift key
  // in the Shift row, the third-level key in whichever row carries it.
  for (int mod = 0; mod < 8; ++mod) {
    for (Keycode kc : map.modifierKeycodes[mod]) {
      const Keysym ks = map.keysymAt(kc, 0);
      if (mod == 0 && r.shiftKeycode == 0 && (ks == kShiftL || ks == kShiftR)) {
        r.shiftKeycode = kc;
        r.shiftMask = 1u << mod;
      }
      if (r.levelThreeKeycode == 0 && ks == kLevelThreeShift) {
        r.levelThreeKeycode = kc;
        r.levelThreeMask = 1u << mod;
      }
    }
  }
  for (int kc = map.minKeycode; kc <= map.maxKeycode; ++kc) {
    if (isModifierKey(map, kc)) continue;
    bool empty = true;
    for (int col = 0; col < map.keysymsPerKeycode; ++col)
      empty = empty && map.keysymAt(kc, col) == 0;
    if (empty) r.spare.push_back(static_cast<Keycode>(kc));
  }
  // Fewest modifiers first, then the lowest keycode.
  for (int level = 0; level < 4; ++level) {
    const bool shift = (level & 1) != 0, third = (level & 2) != 0;
    if ((shift && r.shiftKeycode == 0) || (third && r.levelThreeKeycode == 0)) continue;
    const int col = columnOf(map.activeGroup, level);
    if (col < 0 || col >= map.keysymsPerKeycode) continue;
    for (int kc = map.minKeycode; kc <= map.maxKeycode; ++kc) {
      const Keysym ks = map.keysymAt(kc, col);
      if (ks == 0 || isModifierKey(map, kc)) continue;
      r.byKeysym.try_emplace(ks, KeyStroke{ks, static_cast<Keycode>(kc), shift, third});
    }
  }
  return r;
}

}  // namespace

Status decodeTextCharacters(std::string_view text, std::vector<char32_t>& out) {
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = decodeUtf8(text, i, cp);
    if (n == 0) return fail(Error("text is not valid UTF-8"));
    if (cp == 0) return fail(Error("text contains a NUL character"));
    out.push_back(cp);
    i += n;
  }
  return {};
}

Keysym KeymapSnapshot::keysymAt(int keycode, int column) const {
  if (keycode < minKeycode || keycode > maxKeycode || column < 0 || column >= keysymsPerKeycode) {
    return 0;
  }
  const std::size_t at =
      static_cast<std::size_t>(keycode - minKeycode) * static_cast<std::size_t>(keysymsPerKeycode) +
      static_cast<std::size_t>(column);
  return at < keysyms.size() ? keysyms[at] : 0;
}

TypingPlan::~TypingPlan() {
  wipeVector(strokes);
  for (auto& b : batches) wipeVector(b.bindings);
}

Keysym keysymForCharacter(char32_t c) {
  switch (c) {
    case U'\t':
      return kTab;
    case U'\n':
      return kLinefeed;
    case U'\r':
      return kReturn;
  }
  if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c > 0x10ffff) return 0;
  if (c < 0x100) return c;  // Latin-1 keysyms have the character's own value
  const xkb_keysym_t ks = xkb_utf32_to_keysym(c);
  return ks != XKB_KEY_NoSymbol ? ks : 0x1000000 + c;
}

Result<TypingPlan> planTyping(std::string_view text, const KeymapSnapshot& map,
                              const PlanOptions& options) {
  std::vector<char32_t> chars;
  struct Wipe {
    std::vector<char32_t>& v;
    ~Wipe() { wipeVector(v); }
  } wipe{chars};
  if (auto st = decodeTextCharacters(text, chars); !st) return fail(st.error());

  const Reach reach = reachOf(map);
  TypingPlan plan;
  plan.strokes.reserve(chars.size());  // no reallocation: no unwiped copies left behind
  plan.shiftKeycode = reach.shiftKeycode;
  plan.shiftMask = reach.shiftMask;
  plan.levelThreeKeycode = reach.levelThreeKeycode;
  plan.levelThreeMask = reach.levelThreeMask;
  plan.batches.emplace_back().bindings.reserve(reach.spare.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const Keysym ks = keysymForCharacter(chars[i]);
    if (ks == 0) return fail(errorf("character cannot be typed (position {})", i + 1));
    const bool distrusted = std::find(options.bindAnyway.begin(), options.bindAnyway.end(), ks) !=
                            options.bindAnyway.end();
    if (auto it = reach.byKeysym.find(ks); it != reach.byKeysym.end() && !distrusted) {
      plan.strokes.push_back(it->second);
      plan.batches.back().end = plan.strokes.size();
      continue;
    }
    if (reach.spare.empty()) {
      return fail(errorf("no spare keycode for a character without a key (position {})", i + 1));
    }
    TypingBatch* batch = &plan.batches.back();
    auto bound = std::find_if(batch->bindings.begin(), batch->bindings.end(),
                              [ks](const KeyBinding& b) { return b.keysym == ks; });
    if (bound == batch->bindings.end()) {
      if (batch->bindings.size() == reach.spare.size()) {
        batch = &plan.batches.emplace_back();
        batch->begin = batch->end = plan.strokes.size();
        batch->bindings.reserve(reach.spare.size());
      }
      batch->bindings.push_back({reach.spare[batch->bindings.size()], ks});
      bound = batch->bindings.end() - 1;
    }
    plan.strokes.push_back({ks, bound->keycode, false, false});
    batch->end = plan.strokes.size();
  }
  return plan;
}

Status checkEveryCharacterHasKey(std::string_view text, const KeymapSnapshot& map) {
  std::vector<char32_t> chars;
  struct Wipe {
    std::vector<char32_t>& v;
    ~Wipe() { wipeVector(v); }
  } wipe{chars};
  if (auto st = decodeTextCharacters(text, chars); !st) return st;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const Keysym ks = keysymForCharacter(chars[i]);
    if (ks == 0) return fail(errorf("character cannot be typed (position {})", i + 1));
    if (std::find(map.keysyms.begin(), map.keysyms.end(), ks) == map.keysyms.end()) {
      return fail(
          errorf("character has no key in the current keyboard layout (position {})", i + 1));
    }
  }
  return {};
}

}  // namespace korvane::x11
