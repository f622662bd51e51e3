// Typing a secret into the window that has the keyboard focus: through xdotool, or with the
// built-in typer (XTest over the daemon's own X connection; in a Wayland session the
// compositor's virtual keyboard or GNOME's remote-desktop interface, wayland_desktop.h).
// Where no way to type exists (xdotool in a Wayland session, a compositor that offers
// neither) the call is refused with its own error so that the /msg handler can answer
// accordingly and, where allowed, use the clipboard instead.
//
// A secret is typed only into the window that was checked: the focused window is read again
// right before typing and must be the one the target policy judged (or, with the policy off,
// the one focused when the message was accepted). Typing that cannot be carried out exactly
// is refused before the first key, and typing that did not land where it should is a
// failure, never "typed".
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "desktop/focused_target.h"
#include "util/error.h"

namespace korvane {

// How a secret reached the focused control; the /msg handler maps it to its reply.
using InjectMethod = std::string;
inline constexpr std::string_view injectMethodTyping = "typing";

// "inject unavailable on wayland": recognised with is(), also through wrapping.
extern const Error errInjectUnavailableOnWayland;

// How long typing `characters` characters may take before the typer is stopped (xdotool is
// killed; the built-in typer sends no further key): ten seconds and 20 ms a character.
std::chrono::milliseconds typingTimeout(std::size_t characters);

struct TypingRequest {
  TypingBackend backend = TypingBackend::kXdotool;
  // The window the checks judged, as focusedWindow(backend) reads it, or why it could not
  // be read (then nothing is typed; except errNoWaylandFocusSource: where the compositor
  // tells no focus, typing goes to whatever has it, unchecked).
  Result<JudgedWindow> checkedWindow = fail(Error("no window was checked"));
};

// Types `text` into the focused window. Returns "typing" on success. Reads DISPLAY,
// XDG_SESSION_TYPE and WAYLAND_DISPLAY at each call; logs the text's length, never the
// text. Errors:
//   errInjectUnavailableOnWayland (nothing typed) in a Wayland session (isWaylandSession)
//     with xdotool, or with the built-in backend on a compositor that offers no way to type
//     (then wrapped in why: "the compositor offers no ...: inject unavailable on wayland");
//   otherwise, behind "xdotool typing failed: " or "builtin typing failed: ":
//     "no focused window was checked: %w"  (the check could not read the focus)
//     "focus unknown before typing: %w", "focus changed before typing"  (nothing typed)
//     with xdotool: injectViaXdotoolType's errors, and "focus changed while typing"
//     built-in: x11::typeIntoWindow's ("x11 typing: focus moved after 3 of 12 characters");
//     on Wayland wayland::typeWithVirtualKeyboard's ("wayland typing: ...") or
//     gnome::typeWithGnomeRemoteDesktop's ("gnome typing: ...") and "focus changed while
//     typing" after it, or wayland::typeWithKdeFakeInput's ("kde typing: ...")
Result<InjectMethod> injectPasswordToFocusedControl(std::string_view text,
                                                    const TypingRequest& request);

// Runs `xdotool type --clearmodifiers --delay 1 --file -` with the text, unchanged, on its
// standard input (never among its arguments), killed after typingTimeout. Refused before it
// runs, each behind "xdotool type failed: ":
//   "text contains a NUL byte" (xdotool would stop there and report success)
//   "text is not valid UTF-8" (it would fail there, after typing what came before)
//   "character has no key in the current keyboard layout (position N)" (xdotool would bind
//     it to a spare key for an instant, and the window often reads the key after the
//     binding is gone: the character is lost while xdotool reports success), with the
//     layout read from the X server; or the failure to read it ("x11 keymap: ...")
// Its output is never logged as it comes (it can quote the text): only its length. Output
// saying a character was skipped makes the call fail: "xdotool skipped characters".
// Otherwise "%w" wrapping the start failure, the exit status or the deadline.
Status injectViaXdotoolType(std::string_view text);

}  // namespace korvane
