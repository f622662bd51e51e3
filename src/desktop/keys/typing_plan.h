// Turning a text into key presses for a given keyboard mapping, without talking to X:
// UTF-8 text -> characters -> keysyms -> one key stroke per character. A keysym that the
// keyboard layout has on a key in the active group is typed on that key (with Shift and/or
// the third-level modifier held as its level needs); one that it lacks is bound to a spare
// keycode (one that carries no keysym at all) for the duration of a batch. When the text
// needs more distinct missing keysyms than there are spare keycodes, it is split into
// batches, each with its own bindings.
//
// Everything derived from the text (the strokes and the bindings) is wiped when the plan
// is destroyed. Error texts name positions (in characters, from 1), never a character.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace korvane::x11 {

using Keysym = std::uint32_t;  // 0 is NoSymbol
using Keycode = std::uint8_t;  // X keycodes are 8..255

// The keyboard mapping as the X server reports it: the core map (rows of keysyms per
// keycode, in X's core column order: group 1 levels 1-2, group 2 levels 1-2, group 1
// levels 3-4, ...), the modifier map and the keyboard group in effect. Filled from the
// server by readKeymapSnapshot (x11_display.h); built by hand in tests.
struct KeymapSnapshot {
  int minKeycode = 8;
  int maxKeycode = 8;
  int keysymsPerKeycode = 0;
  // keysymsPerKeycode entries for each keycode from minKeycode to maxKeycode.
  std::vector<Keysym> keysyms;
  // The keycodes carrying each of the eight modifiers: Shift, Lock, Control, Mod1..Mod5.
  std::array<std::vector<Keycode>, 8> modifierKeycodes;
  // The effective keyboard group (0..3).
  int activeGroup = 0;

  // The keysym in `column` of `keycode`'s row; NoSymbol outside the map.
  Keysym keysymAt(int keycode, int column) const;
};

// One character: its keysym, the key that types it and the modifier keys held around it.
struct KeyStroke {
  Keysym keysym = 0;
  Keycode keycode = 0;
  bool shift = false;
  bool levelThree = false;
};

// A spare keycode given a keysym (on every level) while a batch is typed.
struct KeyBinding {
  Keycode keycode = 0;
  Keysym keysym = 0;
};

// A run of characters typed with one set of bindings in place: strokes [begin, end).
struct TypingBatch {
  std::vector<KeyBinding> bindings;
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct TypingPlan {
  TypingPlan() = default;
  TypingPlan(TypingPlan&&) = default;
  TypingPlan& operator=(TypingPlan&&) = default;
  TypingPlan(const TypingPlan&) = delete;
  TypingPlan& operator=(const TypingPlan&) = delete;
  ~TypingPlan();  // wipes the strokes and bindings

  std::vector<KeyStroke> strokes;  // one per character, in order
  std::vector<TypingBatch> batches;
  // The keys pressed for a stroke's Shift and third level, and the modifier bits they set
  // (0 when the layout has no such key: strokes then never ask for it).
  Keycode shiftKeycode = 0;
  unsigned shiftMask = 0;
  Keycode levelThreeKeycode = 0;
  unsigned levelThreeMask = 0;
};

// The keysym that types `c`: Tab, Linefeed and Return for tab, line feed and carriage
// return (what a terminal turns into "\t", "\n" and "\r"), a printable Latin-1 character's
// own value, else xkbcommon's keysym for it, else 0x1000000 + c. NoSymbol for characters
// no key press reproduces: NUL, the other C0 and C1 control characters and DEL.
Keysym keysymForCharacter(char32_t c);

struct PlanOptions {
  // Keysyms to bind to a spare keycode even when the layout has a key for them (the typer
  // passes those whose key the server's own lookup does not confirm).
  std::vector<Keysym> bindAnyway;
};

// The characters of `text`, refusing "text is not valid UTF-8" and "text contains a NUL
// character". `out` is reserved once, so no reallocation leaves an unwiped copy; the caller
// wipes it.
Status decodeTextCharacters(std::string_view text, std::vector<char32_t>& out);

// The plan for typing `text` with `map`. Errors:
//   "text is not valid UTF-8"
//   "text contains a NUL character"
//   "character cannot be typed (position N)"     (another control character)
//   "no spare keycode for a character without a key (position N)"
Result<TypingPlan> planTyping(std::string_view text, const KeymapSnapshot& map,
                              const PlanOptions& options = {});

// Whether each character of `text` has a key somewhere in `map`: any group, any level.
// The same text errors as planTyping, and
//   "character has no key in the current keyboard layout (position N)"
// for the first character without one.
Status checkEveryCharacterHasKey(std::string_view text, const KeymapSnapshot& map);

}  // namespace korvane::x11
