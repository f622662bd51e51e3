// The clipboard fallback: when a secret may not or cannot be typed and the configuration
// allows it, the /msg handler puts it on the desktop clipboard for the user to paste,
// with wl-copy under Wayland and xclip otherwise (xclip also when wl-copy is missing or
// fails). Nothing here clears the clipboard later or reads it back.
#pragma once

#include <chrono>
#include <string_view>

#include "util/error.h"

namespace korvane {

inline constexpr std::chrono::seconds kClipboardToolTimeout{5};

// None when a tool accepted the text, which goes unchanged (no line break added) to the
// tool's standard input, never among its arguments; the tools' output is discarded.
// Wayland: WAYLAND_DISPLAY non-empty, or XDG_SESSION_TYPE equal to "wayland" in any
// letter case (not trimmed). Errors:
//   "no clipboard helper available: wl-copy missing/failed and xclip not found" (Wayland)
//   "xclip not found in PATH: %w"   (not Wayland; wraps the lookup failure)
//   "xclip failed: %w"              (wraps the start failure or the exit status)
// Waits until the tool's foreground process exits, at most kClipboardToolTimeout; a tool
// still running then is killed ("xclip failed: killed after the 5000 ms deadline").
Status trySetClipboard(std::string_view text);

}  // namespace korvane
