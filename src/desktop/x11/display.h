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
//
// Xlib waits for the server's answers without end, and a server that another client holds
// grabbed (XGrabServer) answers nobody else until it lets go: every connection has a
// deadline instead. A thread of the connection's own waits for it; once it passes, the
// thread shuts the socket down, Xlib's wait ends as for a lost connection, and that call
// and every later one fail with "no answer from the X server within N ms". Opening is
// bounded the same way (connection setup also waits while the server is grabbed): a
// connection the server has not taken in by the deadline is given up, and the thread that
// still waits for it closes it whenever the server answers. While such an attempt is still
// waiting, a new one fails at once instead of waiting too.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "desktop/keys/typing_plan.h"
#include "util/clock.h"
#include "util/error.h"

struct _XDisplay;

namespace korvane::x11 {

using WindowId = unsigned long;  // an X window id (XID)

// The deadline of a connection opened without one: as long as a helper program that only
// answers a question may take.
inline constexpr std::chrono::seconds kX11AnswerTimeout{5};

struct ConnectionWatch;

class DisplayConnection {
 public:
  // Opens the display named by $DISPLAY as it is at the call, with a deadline for opening
  // and for every call made on the connection afterwards (a zero TimePoint: kX11AnswerTimeout
  // from now). Errors:
  //   "x11 display: DISPLAY is not set"
  //   "x11 display: cannot open display \"NAME\""
  //   "x11 display: no answer from the X server within N ms (another client may hold it
  //     grabbed)"
  //   "x11 display: the X server has not answered an earlier connection yet (another client
  //     may hold it grabbed)"
  static Result<DisplayConnection> open(const TimePoint& deadline = {});

  // Moves the connection's deadline (a zero TimePoint: none at all, for a connection that
  // only waits for events and is cut by whoever ends it).
  void setDeadline(const TimePoint& deadline);
  // Shuts the connection down now, from any thread: a call waiting on the server and every
  // later call fail as on a lost connection. The connection is still closed with the object.
  void cut();

  DisplayConnection(DisplayConnection&&) noexcept;
  DisplayConnection& operator=(DisplayConnection&&) noexcept;
  ~DisplayConnection();  // closes the connection

  ::_XDisplay* get() const { return dpy_; }
  bool connectionLost() const;

  // The first failure recorded since the last call, then forgets it:
  //   "x11 display: connection to the X server lost" (or the deadline's error, above)
  //   "x11 display: X error <code name> (request <major>.<minor>)"
  std::optional<Error> takeError();
  // Waits until the server has handled every request sent so far (XSync) and returns the
  // first failure recorded, as takeError() does.
  Status check();

 private:
  DisplayConnection(::_XDisplay* dpy, std::shared_ptr<ConnectionWatch> watch);
  void close();
  ::_XDisplay* dpy_ = nullptr;
  std::shared_ptr<ConnectionWatch> watch_;  // the deadline's thread and what it shares
};

// The server's keyboard mapping: the core map, the modifier map and the effective group.
// Errors: "x11 keymap: ..." with the display's failure.
Result<KeymapSnapshot> readKeymapSnapshot(DisplayConnection& display);

}  // namespace korvane::x11
