// Typing a secret into the window that has the keyboard focus, through xdotool. Works
// only under X11: a Wayland session is refused with its own error so that the /msg
// handler can answer accordingly and, where allowed, use the clipboard instead.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace korvane {

// How a secret reached the focused control; the /msg handler maps it to its reply.
using InjectMethod = std::string;
inline constexpr std::string_view injectMethodTyping = "typing";

// "inject unavailable on wayland": recognised with is(), also through wrapping.
extern const Error errInjectUnavailableOnWayland;

// Types `text` into the focused window. Returns "typing" on success. Reads DISPLAY,
// XDG_SESSION_TYPE and WAYLAND_DISPLAY at each call; logs the text's length, never the
// text. Errors: errInjectUnavailableOnWayland (nothing typed) when XDG_SESSION_TYPE,
// trimmed and lower-cased, is "wayland" or WAYLAND_DISPLAY is non-empty; otherwise
// "xdotool typing failed: %w" wrapping injectViaXdotoolType's error.
Result<InjectMethod> injectPasswordToFocusedControl(std::string_view text);

// Whether the session is Wayland as typing sees it: XDG_SESSION_TYPE, trimmed and
// lower-cased, is "wayland", or WAYLAND_DISPLAY is set to a non-empty value.
bool isWaylandSession();

// Runs `xdotool type --clearmodifiers --delay 1 --file -` with the text, unchanged, on
// its standard input (never among its arguments); its output and error are collected
// together and logged when not empty. Error: "xdotool type failed: %w" wrapping the start
// failure or the exit status. No time limit: blocks until xdotool exits.
// Text that xdotool would type only in part is refused before it runs:
// "xdotool type failed: text contains a NUL byte" (it would stop there and report
// success) and "xdotool type failed: text is not valid UTF-8" (it would fail there).
Status injectViaXdotoolType(std::string_view text);

}  // namespace korvane
