// Typing a secret into the focused window of a GNOME Wayland session through mutter's
// remote-desktop interface (org.gnome.Mutter.RemoteDesktop on the session bus): a session of
// our own, a key press and release per character, asked for by keysym.
//
// mutter reports nothing about a keysym it cannot type: it drops it, or types another
// character (compositor_keysyms.h). So the keyboard mapping is read from the compositor as
// a Wayland client (wayland_keymap.h), every character is given a keysym that the mapping
// types exactly, and a text with a character that has none is refused before its first
// character is typed. The focused window is not known here (without gnome-shell nothing
// tells it): the caller checks it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "util/clock.h"
#include "util/error.h"

namespace korvane::gnome {

// How long the first character waits when the seat's keyboard is new to this call: the seat
// had none (a compositor without a physical keyboard gets one with our first key), or the
// one it had went away meanwhile (a session that has just ended takes its keyboard with it a
// moment later). The focused client has to learn of the new keyboard and ask for it, or the
// keys go nowhere; nothing it does is visible to us, so this is a wait, not a check.
inline constexpr std::chrono::milliseconds kNewKeyboardGrace{250};

// Whether org.gnome.Mutter.RemoteDesktop has an owner on the session bus named by
// DBUS_SESSION_BUS_ADDRESS (read at each call). False on any failure.
bool gnomeRemoteDesktopAvailable();

struct GnomeTypingOptions {
  // Called after each character's key press and release have been accepted by mutter, with
  // the number of characters sent so far. For tests that end the session part-way.
  std::function<void(std::size_t)> afterCharacter;
};

// Types `text` into the window that has the keyboard focus. Reads DBUS_SESSION_BUS_ADDRESS
// and WAYLAND_DISPLAY at the call; uses a private bus connection and a remote-desktop
// session of its own, both ended on every way out. A locked Caps Lock is unlocked for the
// typing and locked again after it; the call returns once mutter reports it locked. No key
// is sent once `deadline` has passed (a zero TimePoint: none; every call to mutter still
// has a time limit). Succeeds only when every character was sent with a keysym the current
// layout types exactly and nothing that would change the characters (the layout, Caps
// Lock, Num Lock) changed while typing.
//
// Errors, behind "gnome typing: ", with counts but never the text:
//   the text errors of checkTypableText and chooseKeysyms (compositor_keysyms.h), among them
//     "character has no key in the current keyboard layout (position N)"; nothing is typed
//   "no session bus: DBUS_SESSION_BUS_ADDRESS is not set", "connect session bus: %s"
//   "create a remote-desktop session: %s" (no such interface on the bus, say),
//   "start the remote-desktop session: %s", "read the keyboard locks: %s"
//   the errors of SeatKeyboard (wayland_keymap.h), "wayland keymap: ..."
//   "the layout has no key for Caps Lock, which is on", "Caps Lock stayed on"
//   "stopped after K of N characters: %s" (a failed key, the keymap changed)
//   "typing deadline passed after K of N characters"
//   "keyboard locks changed while typing", "the session ended after typing: %s"
//   "Caps Lock could not be locked again: %s" (after the text was typed; "Caps Lock stayed
//     off" when mutter did not report it on again in time)
Status typeWithGnomeRemoteDesktop(std::string_view text, const TimePoint& deadline,
                                  const GnomeTypingOptions& options = {});

}  // namespace korvane::gnome
