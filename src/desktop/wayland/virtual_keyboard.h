// Typing a text into the focused window of a wlroots compositor (sway and its kin) through a
// virtual keyboard of our own (zwp_virtual_keyboard_v1), without a helper program.
//
// The keyboard brings its own keymap, written for the text: every printable ASCII character,
// tab, line feed and return on fixed keys, and each other character of the text on a key of
// its own, all on the first level with no modifier. Whatever layout the user has, each key
// types exactly its character. The compositor sends that keymap to every client on the seat,
// not only the focused one; with the ASCII keys always the same, it shows nothing of an ASCII
// text, and of any other text only which non-ASCII characters it holds (in keysym order),
// never their order or count.
//
// X11 windows under Xwayland only see keycodes up to 255: a keymap holds at most
// kExtraKeysPerKeymap characters besides the fixed ones, and a text with more is typed in
// batches, the keymap replaced between them.
//
// The caller's focus check runs before the first key and, after each key, once the
// compositor has finished handling it (a roundtrip), so each key is bracketed by two checks.
// The protocol has no way to tie a key to a window: when the focus moves between a check and
// the compositor handling the next key, that one key can reach the newly focused window.
// Typing then stops with an error at the next check; it never reports success.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "util/clock.h"
#include "util/error.h"

namespace korvane::wayland {

// Whether the keyboard focus is still on the window typing is meant for: true to go on,
// false when it moved, an error when it cannot be told (typing stops then too).
using FocusCheck = std::function<Result<bool>()>;

// How far a Wayland typer got, for the errors that stop it part-way: each reads
// "PREFIX: WHY after K of N characters".
class TypingProgress {
 public:
  TypingProgress(std::string_view prefix, std::size_t total, const FocusCheck& focusStillOnTarget)
      : prefix_(prefix), total_(total), focusStillOnTarget_(focusStillOnTarget) {}

  Status stopped(std::string_view why, std::size_t sent) const;
  // Asks whether the window is still the one typing is meant for: "focus moved after ...",
  // or "PREFIX: stopped after K of N characters: " + the check's own error.
  Status stillOurs(std::size_t sent) const;

 private:
  std::string_view prefix_;
  std::size_t total_;
  const FocusCheck& focusStillOnTarget_;
};

// Keys for the printable ASCII characters, tab, line feed and return: xkb keycodes 9..106.
inline constexpr std::size_t kFixedKeys = 98;
// Keys for the text's other characters in one keymap: xkb keycodes 107..255.
inline constexpr std::size_t kExtraKeysPerKeymap = 255 - 8 - kFixedKeys;

// Clients learn that a seat has a keyboard from the seat's capabilities event and only then
// ask for their wl_keyboard; keys sent before a client has one never reach it, and nothing in
// the protocols tells another client when it has. When the seat had no keyboard before ours,
// typing waits this long after our keyboard appeared (see wayland_virtual_keyboard.cc).
inline constexpr std::chrono::milliseconds kNewKeyboardSettle{300};

// After the last key of a keymap, how long the keymap stays for a window that may be an X11
// client under Xwayland, which looks keys up in its server's keymap when it reads them.
inline constexpr std::chrono::milliseconds kXwaylandKeymapHold{500};

enum class TargetKind {
  kUnknown,   // treated as kXwayland
  kWayland,   // a native Wayland window: reads its keymap in order with its keys
  kXwayland,  // an X11 window under Xwayland
};

struct VirtualTypingOptions {
  TargetKind target = TargetKind::kUnknown;
  // Called after each character has been handled by the compositor and the focus checked,
  // with the number of characters typed so far. For tests that change the focus part-way.
  std::function<void(std::size_t)> afterCharacter;
};

// Types `text` into the focused window through a new virtual keyboard on the first seat of
// the compositor that $WAYLAND_DISPLAY names. `focusStillOnTarget` is asked before the first
// key and after each key. No key is sent once `deadline` has passed (a zero TimePoint: no
// deadline, though each wait on the compositor still ends after kLongestWait). Errors, whose
// texts hold counts but never the text or a part of it, each behind "wayland typing: ":
//   "WAYLAND_DEBUG is set: libwayland would print every key" (nothing typed)
//   the text errors of x11::planTyping: "text is not valid UTF-8", "text contains a NUL
//     character", "character cannot be typed (position N)"
//   the connection's ("wayland: ..."), and "wayland: the compositor offers no
//     zwp_virtual_keyboard_manager_v1" (not a wlroots compositor)
//   "the compositor did not take our keymap: ..."
//   "focus moved after K of N characters": K characters reached the window; when the move
//     was seen after a key (not before the first), the one after them reached one of the
//     two windows
//   "stopped after K of N characters: " + the focus check's error
//   "typing deadline passed after K of N characters"
//   "keymap changed after K of N characters" (another keymap took over the seat: the last
//     character may have been read with it)
Status typeWithVirtualKeyboard(std::string_view text, const TimePoint& deadline,
                               const FocusCheck& focusStillOnTarget,
                               const VirtualTypingOptions& options = {});

}  // namespace korvane::wayland
