// The active window of a KDE Plasma desktop, from the list of every window KWin publishes
// to the clients it trusts (org_kde_plasma_window_management): its app id, title and
// process id, and a number of ours that tells it apart from every other window the watcher
// has seen.
//
// KWin marks the window that has the keyboard focus active. The list holds native Wayland
// windows and X11 windows under Xwayland alike; an X11 window's app id is its desktop file
// name when KWin knows one, else its WM_CLASS class in lower case. KWin offers the list
// only to a program whose executable is the Exec= of an application entry naming the
// interface in X-KDE-Wayland-Interfaces; any other client finds no such global.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.h"
#include "util/error.h"

namespace korvane::wayland {

struct PlasmaWindow {
  // Numbered by the watcher in the order KWin announced them, from 1; never reused, so
  // equal serials from one watcher mean the same window.
  std::uint64_t serial = 0;
  // KWin's own number for the window, the one it announces to every client alike: unlike
  // the serial it names the same window on every connection.
  std::uint32_t internalId = 0;
  std::string appId;
  std::string title;
  // The process that shows the window (for an X11 window, the X client's), when KWin
  // knows it.
  std::optional<pid_t> pid;
  // The window's state bits as KWin sent them last; active is bit 0.
  std::uint32_t states = 0;
  bool isActive() const { return (states & 1u) != 0; }
};

class PlasmaWindowWatcher {
 public:
  // Connects to the compositor $WAYLAND_DISPLAY names, binds its window list and reads
  // every window's details. Errors: Connection::open's,
  //   "wayland: the compositor offers no org_kde_plasma_window_management" (not trusted)
  //   "plasma windows: the compositor offers version N of the window list, 4 is needed"
  // and update()'s.
  static Result<PlasmaWindowWatcher> open(const TimePoint& deadline);

  PlasmaWindowWatcher(PlasmaWindowWatcher&&) noexcept;
  PlasmaWindowWatcher& operator=(PlasmaWindowWatcher&&) noexcept;
  ~PlasmaWindowWatcher();

  // Brings the list up to date: every change KWin made before this call is seen, windows
  // mapped since have their details read and unmapped ones are gone. Errors: the
  // connection's ("wayland: ...").
  Status update(const TimePoint& deadline);
  // The windows as of the last update, in announcement order.
  std::vector<PlasmaWindow> windows() const;

  // Updates, then returns the active window. Errors: update()'s, and
  //   "plasma windows: no window is active"
  //   "plasma windows: N windows are active"
  Result<PlasmaWindow> active(const TimePoint& deadline);
  // Whether `expected` is still the active window, as typing asks before and after each
  // key: false when another one, or none, is. Errors: update()'s and the several-active one.
  Result<bool> stillActive(const PlasmaWindow& expected, const TimePoint& deadline);

 private:
  struct State;
  explicit PlasmaWindowWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The active window, on a connection of its own. PlasmaWindowWatcher::open's and
// active()'s errors.
Result<PlasmaWindow> readActivePlasmaWindow(const TimePoint& deadline);

}  // namespace korvane::wayland
