// Typing a text into the focused window with synthetic key events (XTest), without a
// helper program: the text never leaves the daemon except as key events.
//
// Characters the keyboard layout has are typed on their keys, with Shift and the third-
// level key held as needed. Characters it lacks are bound to spare keycodes (keycodes
// with no keysym) for the time it takes to type them and the receiving client to read
// them (see kBindingHold). Before every key the focused window is compared with the one
// the caller checked; typing stops at the first difference. Modifier keys held when
// typing starts are released for it and pressed again after it, a locked Caps Lock is
// unlocked and locked again, and the spare keycodes are given back their (empty) mapping,
// on every way out.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "desktop/x11/display.h"
#include "util/clock.h"
#include "util/error.h"

namespace korvane::x11 {

// How long bindings stay after the last key that uses them has been delivered to the
// receiving client: kBindingHold, and kBindingHoldPerKey more for each bound keycode
// (the reasons are in x11_typer.cc).
inline constexpr std::chrono::milliseconds kBindingHold{500};
inline constexpr std::chrono::milliseconds kBindingHoldPerKey{50};

struct TyperOptions {
  // Called after each character's key events have been handled by the server, with the
  // number of characters sent so far. For tests that change the focus or the clock
  // part-way; nothing else needs it.
  std::function<void(std::size_t)> afterCharacter;
};

// Types `text` into `expected`, which must have the keyboard focus (as focusedClientWindow
// reports it) before each key. No key is sent once `deadline` has passed (a zero
// TimePoint: no deadline); the clean-up after the last key may take the binding hold
// longer. The X connection itself ends at the deadline plus that clean-up's allowance, so
// a server that stops answering (grabbed by another client) fails the typing, never hangs
// it. Errors, whose texts hold counts but never the text or a part of it:
//   "x11 typing: " + the display's failure (cannot open it, lost connection, X error, no
//     answer before the deadline)
//   "x11 typing: the X server has no XTEST extension"
//   "x11 typing: " + the text errors of planTyping (typing_plan.h)
//   "x11 typing: modifier keys are still held after releasing them"
//   "x11 typing: focus moved after K of N characters"
//   "x11 typing: stopped after K of N characters: x11 focused window: ..." (no focus, say)
//   "x11 typing: keyboard state changed after K of N characters" (a modifier pressed or
//     the group switched while typing)
//   "x11 typing: typing deadline passed after K of N characters"
//   "x11 typing: keymap could not be restored: ..." (after the typing itself succeeded)
Status typeIntoWindow(std::string_view text, WindowId expected, const TimePoint& deadline,
                      const TyperOptions& options = {});

}  // namespace korvane::x11
