// The focused target: which application has the keyboard focus on the X display, asked
// of the X server through xdotool and of the kernel (or ps) for the process name. The
// target policy decides on it before every injection.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace korvane {

// The focused window's process name and title as the system reports them (before any
// normalisation). The title may be empty; a title the window stores as ISO-8859-1 or as
// compound text with UTF-8 runs is given in UTF-8.
struct FocusedTarget {
  std::string procName;
  std::string title;
};

// Asks for the focused window, its title and its process's name. Nothing is cached.
// Errors (each blocks the injection):
//   "wayland session: focused app detection not implemented" when XDG_SESSION_TYPE is
//     exactly "wayland" (as set: case and spaces count; WAYLAND_DISPLAY is not looked at)
//   "xdotool getwindowfocus: %w", "xdotool getwindowpid: %w", "ps comm: %w"
// A window without a title is not an error.
Result<FocusedTarget> getFocusedTarget();

// Runs `program` (found on the search path) with `args` and the daemon's environment,
// standard output and standard error collected apart. Returns standard output, untrimmed.
// On a start failure or a non-zero exit the error's text is standard error trimmed, or
// when that is empty the failure's own text ("exit status 1"); only the text is carried.
Result<std::string> cmdOut(const std::string& program, const std::vector<std::string>& args = {});

}  // namespace korvane
