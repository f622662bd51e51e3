// The window that has the keyboard focus, read from the X server over the daemon's own
// connection (no helper program). The focus may rest on a window inside an application
// (a toolkit's child window) or, under some window managers, on the frame around it; the
// window reported is the application's client window:
//  - the nearest window from the focus up that carries WM_STATE (set by the window manager
//    on each client window it manages);
//  - without a window manager, the nearest one that carries WM_CLASS (set by every client
//    on its top-level window);
//  - else the first window below the focus that carries WM_STATE (focus on a frame);
//  - else the focus window itself.
// For a client that takes the focus on its top-level window (xterm, most toolkits) this
// is the window `xdotool getwindowfocus` prints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "desktop/x11/display.h"
#include "util/error.h"

namespace korvane::x11 {

struct FocusedWindow {
  WindowId window = 0;
  std::optional<std::int64_t> pid;  // _NET_WM_PID, when the client sets it
  std::string title;                // UTF-8; empty when the window has none
};

// The focused client window's id alone (the typer asks before every key). Errors:
//   "x11 focused window: no window has the keyboard focus"   (None or PointerRoot)
//   "x11 focused window: " + the display's failure  (the window went away, lost connection)
Result<WindowId> focusedClientWindow(DisplayConnection& display);

// The focused client window with its process id and title: _NET_WM_NAME when it is
// UTF8_STRING, else WM_NAME converted to UTF-8 (Latin-1 STRING or compound text).
// Errors: those of focusedClientWindow, and "x11 focused window: " + the failure to open
// the display for the variant that opens its own connection.
Result<FocusedWindow> readFocusedWindow(DisplayConnection& display);
Result<FocusedWindow> readFocusedWindow();

}  // namespace korvane::x11
