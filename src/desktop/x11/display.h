// A connection to the X display, for the daemon's own X requests (the focused window, the
// keymap, typed keys). Xlib's defaults would end the whole process on a protocol error or
// a lost connection; here both become error values of the call that met them:
//  - a protocol error (BadWindow for a window that went away, BadValue, ...) is recorded
//    for its connection and handed out by takeError()/check();
//  - a lost connection (the X server ended or dropped us) is recorded too. Xlib then
//    treats the connection as dead: every later request on it returns at once without
//    talking to anyone (replies read as zero), so callers check() after each step that
//    needs a reply. The connection is closed with the object as usual.
// The Xlib handlers are process-wide and installed once; they only record, never print,
// exit or log, and leave connections they do not know (none in this daemon) unrecorded.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "desktop/keys/typing_plan.h"
#include "util/error.h"

struct _XDisplay;

namespace korvane::x11 {

using WindowId = unsigned long;  // an X window id (XID)

class DisplayConnection {
 public:
  // Opens the display named by $DISPLAY as it is at the call. Errors:
  //   "x11 display: DISPLAY is not set"
  //   "x11 display: cannot open display \"NAME\""
  static Result<DisplayConnection> open();

  DisplayConnection(DisplayConnection&&) noexcept;
  DisplayConnection& operator=(DisplayConnection&&) noexcept;
  ~DisplayConnection();  // closes the connection

  ::_XDisplay* get() const { return dpy_; }
  bool connectionLost() const;

  // The first failure recorded since the last call, then forgets it:
  //   "x11 display: connection to the X server lost"
  //   "x11 display: X error <code name> (request <major>.<minor>)"
  std::optional<Error> takeError();
  // Waits until the server has handled every request sent so far (XSync) and returns the
  // first failure recorded, as takeError() does.
  Status check();

 private:
  explicit DisplayConnection(::_XDisplay* dpy);
  void close();
  ::_XDisplay* dpy_ = nullptr;
};

// The server's keyboard mapping: the core map, the modifier map and the effective group.
// Errors: "x11 keymap: ..." with the display's failure.
Result<KeymapSnapshot> readKeymapSnapshot(DisplayConnection& display);

}  // namespace korvane::x11
