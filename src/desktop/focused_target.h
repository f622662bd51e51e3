// The focused target: which application has the keyboard focus, asked of the X server
// (through xdotool, or over the daemon's own connection with the built-in typer) or, with
// the built-in typer on Wayland, of the compositor; and of the kernel (or ps) for the
// process name. The target policy decides on it before every injection, and the window it
// judged is the one typing must find focused.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/wayland/compositor.h"
#include "desktop/x11/display.h"
#include "util/error.h"

namespace korvane {

// How the daemon reaches the X server to read the focus and to type: through the xdotool
// program, or with its own connection (libX11 and XTest) and no helper program.
enum class TypingBackend { kXdotool, kBuiltin };

// How long a helper program that only answers a question (xdotool's getwindow..., ps) may
// take before it is killed.
inline constexpr std::chrono::seconds kQueryProgramTimeout{5};

// Whether the session is Wayland as typing sees it: XDG_SESSION_TYPE, trimmed and
// lower-cased, is "wayland", or WAYLAND_DISPLAY is set to a non-empty value.
bool isWaylandSession();

// The window a check judged, so that typing can tell whether it still has the focus: an X
// window, or (the built-in backend in a Wayland session) the window the compositor told.
struct JudgedWindow {
  x11::WindowId x11 = 0;
  std::shared_ptr<const WaylandWindow> wayland;
};

// An opaque name for `w` that stays the same for as long as the window exists and is
// another for every other window: what a phone's "approve for a window" carries, compared
// with the token of the window judged before typing. 32 hex digits, a digest of the
// window's identity on its desktop (the X window; sway's container id and pid; KWin's
// window number and pid). nullopt where the desktop gives its windows no identity that
// lasts from one question to the next (the wlroots toplevel list) or none was read.
std::optional<std::string> windowToken(const JudgedWindow& w);

// The focused window's process name and title as the system reports them (before any
// normalisation). The title may be empty; a title the window stores as ISO-8859-1 or as
// compound text with UTF-8 runs is given in UTF-8.
struct FocusedTarget {
  std::string procName;  // empty on Wayland when the compositor tells no pid
  std::string appId;     // Wayland only: the app id, or the X11 class under Xwayland
  std::string title;
  JudgedWindow window;  // the window judged
};

// Asks for the focused window, its title and its process's name. Nothing is cached.
// Errors (each blocks the injection):
//   with xdotool: "wayland session: focused app detection not implemented" when
//     XDG_SESSION_TYPE is exactly "wayland" (as set: case and spaces count; WAYLAND_DISPLAY
//     is not looked at); "xdotool getwindowfocus: %w", "xdotool getwindowpid: %w"
//   built-in under X11: the errors of x11::readFocusedWindow ("x11 focused window: ..."),
//     and "x11 focused window: window %d has no pid associated with it."
//   built-in in a Wayland session (isWaylandSession): readWaylandFocus's, among them
//     errNoWaylandFocusSource (same text as above) where the compositor tells nothing
//   "ps comm: %w"
// A window without a title is not an error.
Result<FocusedTarget> getFocusedTarget(TypingBackend backend = TypingBackend::kXdotool);

// The focused window alone, read the way `backend` reads it (xdotool getwindowfocus, the
// client window over our own connection, or the compositor): what typing compares with
// the window that was judged. Errors: "xdotool getwindowfocus: %w",
// x11::focusedClientWindow's, or readWaylandFocus's.
Result<JudgedWindow> focusedWindow(TypingBackend backend);

// Runs `program` (found on the search path) with `args` and the daemon's environment,
// standard output and standard error collected apart. Returns standard output, untrimmed.
// On a start failure or a non-zero exit the error's text is standard error trimmed, or
// when that is empty the failure's own text ("exit status 1", "killed after the 5000 ms
// deadline"); only the text is carried. The program is killed after kQueryProgramTimeout.
Result<std::string> cmdOut(const std::string& program, const std::vector<std::string>& args = {});

}  // namespace korvane
