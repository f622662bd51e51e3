// Which characters a compositor that types by keysym delivers exactly, and the keysym to ask
// for each character of a text.
//
// GNOME's remote-desktop keyboard takes a keysym, not a key: mutter looks for the first key
// of its keymap's current layout group that carries the keysym on some level, holds Shift
// for the second level or the third-level key (AltGr) for the third, and presses the key.
// A keysym on no key of the current group is dropped without an error; one found on the
// fourth level or above is pressed without the modifiers its level needs, and so is typed as
// the key's first-level character; so are keys whose type does not give their second or
// third level for Shift or the third-level key alone. The key can only be one that its
// virtual keyboard accepts. None of this is reported to the sender, so the keysyms are
// checked against the keymap before anything is typed.
//
// Which place the compositor picks for a keysym that several keys or levels carry is not
// part of any interface. mutter 43 takes the first in keycode order (it typed the degree
// sign of the German layout, found first on the fourth level of the 0 key, as "0"); a
// search that preferred the lowest level would pick another. A keysym counts as typed
// exactly in a group when both of those places give it. As a client other than the
// focused one cannot learn which group is active, a keysym counts only when it is typed
// exactly in every group of the keymap.
//
// Error texts name positions (in characters, from 1), never a character.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "desktop/keys/typing_plan.h"
#include "util/error.h"

namespace korvane::wayland {

using Keysym = x11::Keysym;

// The lock modifiers in effect while typing, as the compositor reports them.
struct LockState {
  bool capsLock = false;
  bool numLock = false;
};

// Keysyms in ascending order, each once.
class KeysymSet {
 public:
  KeysymSet() = default;
  explicit KeysymSet(std::vector<Keysym> keysyms);
  bool contains(Keysym keysym) const;
  std::size_t size() const { return keysyms_.size(); }
  const std::vector<Keysym>& keysyms() const { return keysyms_; }

 private:
  std::vector<Keysym> keysyms_;
};

// The keysyms that a keysym-typing compositor with this keymap (XKB text format, as a
// Wayland keyboard receives it) types exactly under `locks`: see the file comment. Errors:
//   "keymap could not be compiled"
//   "keymap has no layout"
Result<KeysymSet> keysymsTypedExactly(std::string_view keymapText, const LockState& locks);

// The keysyms of a text, one per character, wiped when destroyed.
struct KeysymSequence {
  KeysymSequence() = default;
  KeysymSequence(KeysymSequence&&) = default;
  KeysymSequence& operator=(KeysymSequence&&) = default;
  KeysymSequence(const KeysymSequence&) = delete;
  KeysymSequence& operator=(const KeysymSequence&) = delete;
  ~KeysymSequence();

  std::vector<Keysym> keysyms;
};

// The characters of a text, wiped when destroyed.
struct WipedCharacters {
  WipedCharacters() = default;
  WipedCharacters(const WipedCharacters&) = delete;
  WipedCharacters& operator=(const WipedCharacters&) = delete;
  ~WipedCharacters();

  std::vector<char32_t> chars;
};

// The characters of `text`, each one a key press can give: the errors of checkTypableText.
Status decodeTypableText(std::string_view text, WipedCharacters& out);

// The keysyms that may name character `c` in a layout, in the order they are tried: the one
// x11::keysymForCharacter gives, the named keysym xkbcommon knows for it, and its Unicode
// keysym 0x1000000 + code point (0 where there is none). Layouts carry a character under
// one of them only.
std::array<Keysym, 3> keysymsNaming(char32_t c);

// Whether every character of `text` is one a key press can give. Errors:
//   "text is not valid UTF-8"
//   "text contains a NUL character"
//   "character cannot be typed (position N)"  (another control character)
Status checkTypableText(std::string_view text);

// The keysym to send for each character of `text`: of the keysyms naming the character (the
// one x11::keysymForCharacter gives, the named keysym xkbcommon knows for it, and its
// Unicode keysym 0x1000000 + code point) the first that `typable` holds and that turns back
// into the same character; layouts carry a character under one of them only, and a keysym
// the layout does not carry is dropped. The errors of checkTypableText, then
//   "character has no key in the current keyboard layout (position N)"
// for the first character with none.
Result<KeysymSequence> chooseKeysyms(std::string_view text, const KeysymSet& typable);

}  // namespace korvane::wayland
