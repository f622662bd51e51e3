// Compiling a keymap that a compositor handed us, and asking it what a key gives in a given
// keyboard state: shared by the checks and plans of the typing methods that go through the
// user's own layout, and by the one that writes its own keymap.
#pragma once

#include <xkbcommon/xkbcommon.h>

#include <memory>
#include <string_view>

namespace korvane::xkb {

struct KeymapDeleter {
  void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};
struct StateDeleter {
  void operator()(xkb_state* s) const { xkb_state_unref(s); }
};
using KeymapPtr = std::unique_ptr<xkb_keymap, KeymapDeleter>;
using StatePtr = std::unique_ptr<xkb_state, StateDeleter>;

// XKB keycodes are Linux key codes plus 8.
inline constexpr xkb_keycode_t kEvdevOffset = 8;

// Compiles a keymap in the XKB text format, complete in itself: no include path, no defaults
// from the environment, and no log output (a compile problem could quote the keymap, which
// for our own keymaps holds the characters of a text). Trailing NULs are ignored. nullptr
// when it does not compile.
KeymapPtr compileKeymap(std::string_view text);

// A keyboard state of `keymap` with `group` locked, the modifiers `locked` locked and `held`
// held down.
StatePtr stateWith(xkb_keymap* keymap, xkb_layout_index_t group, xkb_mod_mask_t locked,
                   xkb_mod_mask_t held);

// The one keysym `key` gives in `state` as a client reads it (with Caps Lock's
// capitalisation), or NoSymbol when it gives none or several.
xkb_keysym_t keysymIn(xkb_state* state, xkb_keycode_t key);

// The mask of the modifiers that Caps Lock and Num Lock lock in `keymap` (Num Lock is a
// virtual modifier, mapped to Mod2 by keymaps that do not name it).
xkb_mod_mask_t lockMask(xkb_keymap* keymap, bool capsLock, bool numLock);

}  // namespace korvane::xkb
