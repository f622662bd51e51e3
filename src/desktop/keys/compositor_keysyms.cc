#include "desktop/keys/compositor_keysyms.h"

#include <sodium.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "desktop/keys/xkb_keymap.h"
#include "util/text.h"

namespace korvane::wayland {

namespace {

using xkb::kEvdevOffset;
using xkb::keysymIn;
using xkb::StatePtr;
using xkb::stateWith;

// The Linux key codes the remote-desktop keyboard accepts: key codes proper. Button codes
// (mouse, joystick, game-pad and direction-pad buttons) and codes past the last key code it
// knows are dropped with a warning. Measured on mutter 43 with every key of the evdev
// keymap: codes up to 247, 352-542 and 560-613 were taken, 614 and above were not.
bool acceptedKeyCode(unsigned code) {
  return (code >= 1 && code <= 0xf8) || (code >= 0x160 && code <= 0x21e) ||
         (code >= 0x230 && code <= 0x265);
}

// Whether the compositor can press `key`: it searches the keycodes below the keymap's
// highest one (that one was never found in measurements) and sends accepted key codes only.
bool pressable(xkb_keycode_t key, xkb_keycode_t maxKeycode) {
  return key > kEvdevOffset && key < maxKeycode && acceptedKeyCode(key - kEvdevOffset);
}

// The modifiers that pressing the compositor's key for `modifierKeysym` holds in `group`,
// found by pressing each key that carries it: nullopt when no pressable key carries it,
// when one carries it above the first level (the compositor does not hold modifiers for a
// modifier key) or when two keys would hold different modifiers.
std::optional<xkb_mod_mask_t> heldByModifierKey(xkb_keymap* keymap, xkb_layout_index_t group,
                                                xkb_mod_mask_t locked,
                                                xkb_keysym_t modifierKeysym) {
  std::optional<xkb_mod_mask_t> held;
  bool consistent = true;
  const xkb_keycode_t maxKeycode = xkb_keymap_max_keycode(keymap);
  for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key <= maxKeycode; ++key) {
    const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, key, group);
    for (xkb_level_index_t level = 0; level < levels; ++level) {
      const xkb_keysym_t* syms = nullptr;
      const int n = xkb_keymap_key_get_syms_by_level(keymap, key, group, level, &syms);
      if (std::find(syms, syms + n, modifierKeysym) == syms + n) continue;
      StatePtr state = stateWith(keymap, group, locked, 0);
      if (!state || level != 0 || n != 1 || !pressable(key, maxKeycode) ||
          keysymIn(state.get(), key) != modifierKeysym) {
        consistent = false;
        continue;
      }
      xkb_state_update_key(state.get(), key, XKB_KEY_DOWN);
      const xkb_mod_mask_t mods = xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_DEPRESSED);
      if (mods == 0 || (held && *held != mods)) consistent = false;
      held = mods;
    }
  }
  if (!consistent) return std::nullopt;
  return held;
}

// The keysyms typed exactly in `group`: see the header.
std::vector<Keysym> typedExactlyInGroup(xkb_keymap* keymap, xkb_layout_index_t group,
                                        xkb_mod_mask_t locked) {
  // The modifiers the compositor holds for the second and third level; the first needs none.
  const std::array<std::optional<xkb_mod_mask_t>, 3> heldForLevel = {
      xkb_mod_mask_t{0},
      heldByModifierKey(keymap, group, locked, XKB_KEY_Shift_L),
      heldByModifierKey(keymap, group, locked, XKB_KEY_ISO_Level3_Shift),
  };
  std::array<StatePtr, 3> stateForLevel;
  for (std::size_t level = 0; level < heldForLevel.size(); ++level) {
    if (heldForLevel[level]) {
      stateForLevel[level] = stateWith(keymap, group, locked, *heldForLevel[level]);
    }
  }
  // For each keysym, whether the place the compositor finds it at gives it exactly: the
  // first in keycode order (levels in order within a key), as mutter searches, and the first
  // on the lowest level, as a search that prefers fewer modifiers would find it. Both must.
  struct Places {
    bool firstExact = false;
    xkb_level_index_t lowestLevel = 0;
    bool lowestExact = false;
  };
  std::map<Keysym, Places> places;
  const xkb_keycode_t maxKeycode = xkb_keymap_max_keycode(keymap);
  for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key <= maxKeycode; ++key) {
    const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, key, group);
    for (xkb_level_index_t level = 0; level < levels; ++level) {
      const xkb_keysym_t* syms = nullptr;
      const int n = xkb_keymap_key_get_syms_by_level(keymap, key, group, level, &syms);
      for (int i = 0; i < n; ++i) {
        const bool exact = n == 1 && level < stateForLevel.size() && stateForLevel[level] &&
                           pressable(key, maxKeycode) &&
                           keysymIn(stateForLevel[level].get(), key) == syms[i];
        auto [it, first] = places.try_emplace(syms[i], Places{exact, level, exact});
        if (!first && level < it->second.lowestLevel) {
          it->second.lowestLevel = level;
          it->second.lowestExact = exact;
        }
      }
    }
  }
  std::vector<Keysym> out;
  for (const auto& [keysym, p] : places) {
    if (p.firstExact && p.lowestExact && keysym != XKB_KEY_NoSymbol) out.push_back(keysym);
  }
  return out;
}

}  // namespace

KeysymSet::KeysymSet(std::vector<Keysym> keysyms) : keysyms_(std::move(keysyms)) {
  std::sort(keysyms_.begin(), keysyms_.end());
  keysyms_.erase(std::unique(keysyms_.begin(), keysyms_.end()), keysyms_.end());
}

bool KeysymSet::contains(Keysym keysym) const {
  return std::binary_search(keysyms_.begin(), keysyms_.end(), keysym);
}

Result<KeysymSet> keysymsTypedExactly(std::string_view keymapText, const LockState& locks) {
  xkb::KeymapPtr keymap = xkb::compileKeymap(keymapText);
  if (!keymap) return fail(Error("keymap could not be compiled"));
  const xkb_layout_index_t groups = xkb_keymap_num_layouts(keymap.get());
  if (groups == 0) return fail(Error("keymap has no layout"));

  const xkb_mod_mask_t locked = xkb::lockMask(keymap.get(), locks.capsLock, locks.numLock);
  std::vector<Keysym> common = typedExactlyInGroup(keymap.get(), 0, locked);
  for (xkb_layout_index_t group = 1; group < groups; ++group) {
    const std::vector<Keysym> more = typedExactlyInGroup(keymap.get(), group, locked);
    std::vector<Keysym> both;
    std::set_intersection(common.begin(), common.end(), more.begin(), more.end(),
                          std::back_inserter(both));
    common = std::move(both);
  }
  return KeysymSet(std::move(common));
}

KeysymSequence::~KeysymSequence() {
  if (!keysyms.empty()) sodium_memzero(keysyms.data(), keysyms.size() * sizeof(Keysym));
}

WipedCharacters::~WipedCharacters() {
  if (!chars.empty()) sodium_memzero(chars.data(), chars.size() * sizeof(char32_t));
}

Status decodeTypableText(std::string_view text, WipedCharacters& out) {
  if (auto st = x11::decodeTextCharacters(text, out.chars); !st) return st;
  for (std::size_t i = 0; i < out.chars.size(); ++i) {
    if (x11::keysymForCharacter(out.chars[i]) == 0) {
      return fail(errorf("character cannot be typed (position {})", i + 1));
    }
  }
  return {};
}

std::array<Keysym, 3> keysymsNaming(char32_t c) {
  return {x11::keysymForCharacter(c), xkb_utf32_to_keysym(c), c >= 0x20 ? 0x1000000 + c : 0};
}

Status checkTypableText(std::string_view text) {
  WipedCharacters chars;
  return decodeTypableText(text, chars);
}

Result<KeysymSequence> chooseKeysyms(std::string_view text, const KeysymSet& typable) {
  WipedCharacters chars;
  if (auto st = decodeTypableText(text, chars); !st) return fail(st.error());
  KeysymSequence out;
  out.keysyms.reserve(chars.chars.size());  // no reallocation: no unwiped copies left behind
  for (std::size_t i = 0; i < chars.chars.size(); ++i) {
    const char32_t c = chars.chars[i];
    Keysym chosen = 0;
    for (const Keysym k : keysymsNaming(c)) {
      // The receiving client turns the keysym back into a character: it must be this one.
      if (k != 0 && typable.contains(k) && xkb_keysym_to_utf32(k) == c) {
        chosen = k;
        break;
      }
    }
    if (chosen == 0) {
      return fail(
          errorf("character has no key in the current keyboard layout (position {})", i + 1));
    }
    out.keysyms.push_back(chosen);
  }
  return out;
}

}  // namespace korvane::wayland
