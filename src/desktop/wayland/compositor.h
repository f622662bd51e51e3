// What a Wayland desktop lets the built-in backend do: how a secret can be typed there, and
// where the focused window can be learnt for the target policy and the focus guard.
//
// Typing, in this order of preference:
//  - a virtual keyboard of our own (zwp_virtual_keyboard_v1: sway and the other wlroots
//    compositors), whose keymap is written for the text, so every character is exact;
//  - GNOME's remote-desktop interface on the session bus (mutter), which types keysyms the
//    current layout produces and refuses any other character before the first key;
//  - KWin's fake input (KDE Plasma), granted by a desktop file, which presses the keys the
//    user's layout has for each character and refuses any other before the first key;
//  - none: typing fails with errInjectUnavailableOnWayland, as with the xdotool backend.
// The focused window, in this order:
//  - sway's IPC (the focused window with its pid, app id or X11 class, and title);
//  - the compositor's list of toplevels (zwlr_foreign_toplevel_manager_v1: app id and title,
//    no pid);
//  - KWin's window list (org_kde_plasma_window_management, granted like its fake input: app
//    id, title and pid);
//  - none (GNOME without the shell's help): the target policy refuses, and with the policy
//    off typing has no focus guard, as nothing would tell it that the focus moved.
// Everything is asked at the call, nothing cached: a compositor restarted under the daemon
// is found again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/kde/plasma_window_focus.h"
#include "desktop/sway/focus.h"
#include "desktop/wayland/toplevel_focus.h"
#include "util/clock.h"
#include "util/error.h"

namespace korvane {

enum class WaylandTypingMethod { kNone, kVirtualKeyboard, kGnomeRemoteDesktop, kKdeFakeInput };
enum class WaylandFocusSource { kNone, kSway, kToplevelList, kPlasmaWindows };

// "wayland session: focused app detection not implemented": the compositor tells no focused
// window. Recognised with is(), also through wrapping.
extern const Error errNoWaylandFocusSource;

struct WaylandDesktop {
  WaylandTypingMethod typing = WaylandTypingMethod::kNone;
  WaylandFocusSource focus = WaylandFocusSource::kNone;
  // Why typing is kNone (the failures met on the way), else empty.
  std::string whyNoTyping;
};

// Asks the compositor that WAYLAND_DISPLAY names (and the session bus) what it offers.
// Never fails: what cannot be reached is not offered.
WaylandDesktop detectWaylandDesktop(const TimePoint& deadline);

// The line the daemon logs once at start with the built-in backend in a Wayland session:
// "typing: wayland virtual keyboard", "typing: gnome remote desktop", "typing: kde fake
// input", or
// "typing: none on this wayland desktop (WHY); ...".
std::string describeWaylandTyping(const WaylandDesktop& desktop);
// "focused window: sway ipc", "focused window: wayland toplevel list", "focused window: kde
// window list", or
// "focused window: not told by this compositor; ...".
std::string describeWaylandFocus(const WaylandDesktop& desktop);

// The window that had the keyboard focus, as the compositor told it.
struct WaylandWindow {
  WaylandFocusSource source = WaylandFocusSource::kNone;
  std::string appId;  // the Wayland app id, or the X11 class of a window under Xwayland
  std::string title;
  std::optional<std::int64_t> pid;  // sway and KWin only
  bool xwayland = false;            // an X11 window under Xwayland (sway tells; else unknown)

  // sway: the window as its tree showed it.
  sway::FocusedWindow swayWindow;
  // The list of toplevels the window was read from (its serials only mean something
  // within that list) and the toplevel itself.
  std::shared_ptr<wayland::ToplevelWatcher> toplevels;
  wayland::Toplevel toplevel;
  // KWin: the window list the window was read from, and the window itself.
  std::shared_ptr<wayland::PlasmaWindowWatcher> plasmaWindows;
  wayland::PlasmaWindow plasmaWindow;

  // Whether this window still has the keyboard focus: false when another one, or none, has
  // it; an error when it cannot be told.
  Result<bool> stillFocused(const TimePoint& deadline) const;
};

// Reads the focused window from the first source `desktop` offers. Errors:
//   errNoWaylandFocusSource when it offers none
//   sway::readFocusedWindow's ("sway focused window: ...")
//   ToplevelWatcher's ("wayland toplevels: ...", "wayland: ...")
//   PlasmaWindowWatcher's ("plasma windows: ...", "wayland: ...")
Result<WaylandWindow> readWaylandFocus(const WaylandDesktop& desktop, const TimePoint& deadline);

}  // namespace korvane
