// The activated toplevel window, from the list of every client's toplevels that wlroots
// compositors publish (zwlr_foreign_toplevel_manager_v1): its app id and title, and a number
// of ours that tells it apart from every other toplevel the watcher has seen.
//
// The compositor marks the toplevel that has the seat's keyboard focus "activated". Like
// sway's tree, the list does not show a layer-shell surface (a launcher, an on-screen menu)
// or a lock screen that takes the keyboard: the window under it stays activated.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/clock.h"
#include "util/error.h"

namespace korvane::wayland {

struct Toplevel {
  // Numbered by the watcher in the order the compositor announced them, from 1; never
  // reused, so equal serials from one watcher mean the same window.
  std::uint64_t serial = 0;
  std::string appId;
  std::string title;
  bool activated = false;
};

class ToplevelWatcher {
 public:
  // Connects to the compositor $WAYLAND_DISPLAY names, binds its toplevel list and reads
  // it. Errors: Connection::open's, "wayland: the compositor offers no
  // zwlr_foreign_toplevel_manager_v1", and roundtrip()'s.
  static Result<ToplevelWatcher> open(const TimePoint& deadline);

  ToplevelWatcher(ToplevelWatcher&&) noexcept;
  ToplevelWatcher& operator=(ToplevelWatcher&&) noexcept;
  ~ToplevelWatcher();

  // Brings the list up to date: every change the compositor made before this call is seen.
  // Errors: the connection's ("wayland: ..."), and "wayland toplevels: the compositor ended
  // the list" once it has.
  Status update(const TimePoint& deadline);
  // The toplevels as of the last update, in announcement order.
  std::vector<Toplevel> toplevels() const;

  // Updates, then returns the activated toplevel. Errors: update()'s, and
  //   "wayland toplevels: no toplevel is activated"
  //   "wayland toplevels: N toplevels are activated" (several seats with a focus each)
  Result<Toplevel> activated(const TimePoint& deadline);
  // Whether `expected` is still the activated toplevel, as typing asks before and after each
  // key: false when another one, or none, is. Errors: update()'s and the several-activated one.
  Result<bool> stillActivated(const Toplevel& expected, const TimePoint& deadline);

 private:
  struct State;
  explicit ToplevelWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The activated toplevel, on a connection of its own. ToplevelWatcher::open's and
// activated()'s errors.
Result<Toplevel> readActivatedToplevel(const TimePoint& deadline);

}  // namespace korvane::wayland
