// Which keys to press, through the user's own keyboard layout, for each character of a text:
// the plan of typing on KWin, whose input-faking interface takes Linux key codes and reads
// them through the active layout and the current lock state, exactly as keys of a real
// keyboard. It can send neither a keymap nor a keysym, so a character is typed only where the
// layout has a key for it, on a level that Shift, the third-level key (AltGr) or both reach.
//
// Each choice is checked by playing it on a model of the compositor's keyboard (the keymap
// it hands its clients, with Caps Lock and Num Lock as it reports them): the modifier keys
// pressed in turn, then the key, must give the character's keysym. A client other than the
// focused one cannot learn which group of a multi-layout keymap is active, so a choice counts
// only when it gives the same character in every group.
//
// Keys past XKB keycode 255 are never used: X11 windows under Xwayland cannot receive them.
// Error texts name positions (in characters, from 1), never a character.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "desktop/keys/compositor_keysyms.h"
#include "util/error.h"

namespace korvane::wayland {

struct KeyStroke {
  std::uint32_t key = 0;  // Linux key code
  bool shift = false;     // hold the plan's shift key around it
  bool level3 = false;    // hold the plan's third-level key around it
};

// The strokes of a text, one per character, wiped when destroyed.
struct KeyPlan {
  KeyPlan() = default;
  KeyPlan(KeyPlan&&) = default;
  KeyPlan& operator=(KeyPlan&&) = default;
  KeyPlan(const KeyPlan&) = delete;
  KeyPlan& operator=(const KeyPlan&) = delete;
  ~KeyPlan();

  std::vector<KeyStroke> strokes;
  std::uint32_t shiftKey = 0;   // Linux key code of the key that gives Shift, 0 if none
  std::uint32_t level3Key = 0;  // Linux key code of the key that gives the third level, 0 if none
};

// The plan for `text` under `keymapText` (XKB text format, as a Wayland keyboard receives it)
// and `locks`. Errors:
//   "keymap could not be compiled", "keymap has no layout"
//   the errors of checkTypableText ("text is not valid UTF-8", "text contains a NUL
//     character", "character cannot be typed (position N)")
//   "character has no key in the current keyboard layout (position N)"
Result<KeyPlan> planLayoutKeys(std::string_view keymapText, const LockState& locks,
                               std::string_view text);

}  // namespace korvane::wayland
