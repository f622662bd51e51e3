#include "desktop/kde/key_plan.h"

#include <sodium.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <optional>

#include "desktop/keys/xkb_keymap.h"

namespace korvane::wayland {

namespace {

// X11 windows under Xwayland receive keycodes up to 255 only.
constexpr xkb_keycode_t kHighestKeycode = 255;

struct Combination {
  bool shift;
  bool level3;
};
// Tried in this order: the fewest modifiers first.
constexpr Combination kCombinations[] = {
    {false, false}, {true, false}, {false, true}, {true, true}};

// The first key that gives `modifierKeysym` alone on its first level in every group, unless
// pressing it holds no modifier; nullopt when there is none.
std::optional<xkb_keycode_t> modifierKey(xkb_keymap* keymap, xkb_layout_index_t groups,
                                         xkb_mod_mask_t locked, xkb_keysym_t modifierKeysym) {
  const xkb_keycode_t last = std::min(xkb_keymap_max_keycode(keymap), kHighestKeycode);
  for (xkb_keycode_t key = std::max<xkb_keycode_t>(xkb_keymap_min_keycode(keymap),
                                                   xkb::kEvdevOffset + 1);
       key <= last; ++key) {
    bool everywhere = true;
    for (xkb_layout_index_t g = 0; g < groups && everywhere; ++g) {
      xkb::StatePtr state = xkb::stateWith(keymap, g, locked, 0);
      if (!state || xkb::keysymIn(state.get(), key) != modifierKeysym) {
        everywhere = false;
        break;
      }
      xkb_state_update_key(state.get(), key, XKB_KEY_DOWN);
      everywhere = xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_EFFECTIVE) !=
                   xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_LOCKED);
    }
    if (everywhere) return key;
  }
  return std::nullopt;
}

}  // namespace

KeyPlan::~KeyPlan() {
  if (!strokes.empty()) sodium_memzero(strokes.data(), strokes.size() * sizeof(KeyStroke));
}

Result<KeyPlan> planLayoutKeys(std::string_view keymapText, const LockState& locks,
                               std::string_view text) {
  xkb::KeymapPtr keymap = xkb::compileKeymap(keymapText);
  if (!keymap) return fail(Error("keymap could not be compiled"));
  const xkb_layout_index_t groups = xkb_keymap_num_layouts(keymap.get());
  if (groups == 0) return fail(Error("keymap has no layout"));
  WipedCharacters chars;
  if (auto st = decodeTypableText(text, chars); !st) return fail(st.error());

  const xkb_mod_mask_t locked = xkb::lockMask(keymap.get(), locks.capsLock, locks.numLock);
  KeyPlan plan;
  const auto shiftKey = modifierKey(keymap.get(), groups, locked, XKB_KEY_Shift_L);
  const auto level3Key = modifierKey(keymap.get(), groups, locked, XKB_KEY_ISO_Level3_Shift);
  plan.shiftKey = shiftKey ? *shiftKey - xkb::kEvdevOffset : 0;
  plan.level3Key = level3Key ? *level3Key - xkb::kEvdevOffset : 0;

  // One model state per group and combination, with the combination's modifier keys pressed
  // as the compositor will see them pressed.
  struct Model {
    Combination combination;
    std::vector<xkb::StatePtr> byGroup;
  };
  std::vector<Model> models;
  for (const Combination& c : kCombinations) {
    if ((c.shift && !shiftKey) || (c.level3 && !level3Key)) continue;
    Model m{c, {}};
    for (xkb_layout_index_t g = 0; g < groups; ++g) {
      xkb::StatePtr state = xkb::stateWith(keymap.get(), g, locked, 0);
      if (!state) return fail(Error("keymap could not be compiled"));
      if (c.shift) xkb_state_update_key(state.get(), *shiftKey, XKB_KEY_DOWN);
      if (c.level3) xkb_state_update_key(state.get(), *level3Key, XKB_KEY_DOWN);
      m.byGroup.push_back(std::move(state));
    }
    models.push_back(std::move(m));
  }

  const xkb_keycode_t first =
      std::max<xkb_keycode_t>(xkb_keymap_min_keycode(keymap.get()), xkb::kEvdevOffset + 1);
  const xkb_keycode_t last = std::min(xkb_keymap_max_keycode(keymap.get()), kHighestKeycode);
  plan.strokes.reserve(chars.chars.size());  // no reallocation: no unwiped copies left behind
  for (std::size_t i = 0; i < chars.chars.size(); ++i) {
    const char32_t c = chars.chars[i];
    const auto names = keysymsNaming(c);
    // Whether `keysym` reads back as this character in the receiving client.
    const auto namesC = [&](xkb_keysym_t keysym) {
      return keysym != XKB_KEY_NoSymbol &&
             std::find(names.begin(), names.end(), keysym) != names.end() &&
             xkb_keysym_to_utf32(keysym) == c;
    };
    std::optional<KeyStroke> chosen;
    for (const Model& m : models) {
      for (xkb_keycode_t key = first; key <= last && !chosen; ++key) {
        if ((shiftKey && key == *shiftKey) || (level3Key && key == *level3Key)) continue;
        const bool everyGroup = std::all_of(m.byGroup.begin(), m.byGroup.end(), [&](auto& s) {
          return namesC(xkb::keysymIn(s.get(), key));
        });
        if (everyGroup) {
          chosen = KeyStroke{key - xkb::kEvdevOffset, m.combination.shift, m.combination.level3};
        }
      }
      if (chosen) break;
    }
    if (!chosen) {
      return fail(
          errorf("character has no key in the current keyboard layout (position {})", i + 1));
    }
    plan.strokes.push_back(*chosen);
  }
  return plan;
}

}  // namespace korvane::wayland
