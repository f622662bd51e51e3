// The window that has the keyboard focus under sway, read from sway's IPC socket: the
// focused node of the layout tree (GET_TREE), with sway's id for it, the application's id,
// its process id and its title.
//
// The IPC speaks in messages of the magic "i3-ipc", a 32-bit payload length and a 32-bit
// message type (both in the machine's byte order, little-endian here), then a JSON payload.
// Every wait on the socket is bounded by the caller's deadline.
//
// What the tree cannot show: a layer-shell surface that takes the keyboard (a launcher, an
// on-screen menu) or a lock screen receives the keys while the tree still reports the
// window focused before it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/error.h"

namespace korvane::sway {

// IPC message types used here.
inline constexpr std::uint32_t kGetTree = 4;
inline constexpr std::uint32_t kGetVersion = 7;

// "no window has the keyboard focus": an empty workspace, or a container of several windows,
// is focused. Recognised with is(), also through wrapping.
extern const Error errNoWindowFocused;

// Replies larger than this are refused (the tree of a desktop with hundreds of windows is
// a few hundred kilobytes).
inline constexpr std::uint32_t kMaxReply = 64u << 20;

struct FocusedWindow {
  // sway's id of the window's container: unique for the life of the compositor (ids are
  // never reused), so with the pid it tells one window from any other.
  std::int64_t id = 0;
  // The Wayland app_id; for an X11 window (shell "xwayland") the class of its WM_CLASS.
  std::string appId;
  // "xdg_shell" or "xwayland".
  std::string shell;
  std::optional<std::int64_t> pid;
  std::string title;  // "name" in the tree; UTF-8, empty when the window has none

  bool sameWindow(const FocusedWindow& o) const { return id == o.id && pid == o.pid; }
};

// The IPC socket: $SWAYSOCK when set, else the newest sway-ipc.<uid>.<pid>.sock in
// $XDG_RUNTIME_DIR whose sway still listens. Errors:
//   "sway ipc: SWAYSOCK is not set and XDG_RUNTIME_DIR is not set"
//   "sway ipc: SWAYSOCK is not set and no sway listens in XDG_RUNTIME_DIR"
Result<std::string> ipcSocketPath(const TimePoint& deadline);

// Sends one message on a new connection and returns the reply's payload. Errors:
//   "sway ipc: " + the path errors above
//   "sway ipc: cannot connect to \"PATH\": <reason>"
//   "sway ipc: no reply before the deadline"
//   "sway ipc: connection closed before the reply was complete"
//   "sway ipc: the reply does not start with the i3-ipc magic"
//   "sway ipc: reply of type N to a message of type M"
//   "sway ipc: reply of N bytes is too large"
Result<std::string> ipcRequest(std::uint32_t type, std::string_view payload,
                               const TimePoint& deadline);

// The focused window in a GET_TREE reply. Errors:
//   "sway focused window: tree: " + the JSON parser's text
//   "sway focused window: no window has the keyboard focus" (a workspace or nothing is
//     focused), errNoWindowFocused
//   "sway focused window: the focused container holds several windows" (a parent
//     container is focused: sway gives the keyboard to none of them), errNoWindowFocused
//   "sway focused window: the focused window has no id"
Result<FocusedWindow> focusedWindowFromTree(std::string_view treeJson);

// Asks sway for its tree and returns the focused window. Errors: ipcRequest's behind
// "sway focused window: ", and focusedWindowFromTree's.
Result<FocusedWindow> readFocusedWindow(const TimePoint& deadline);

// Whether `expected` still has the keyboard focus, as typing asks before and after each key:
// false when another window, or none, has it; readFocusedWindow's other errors otherwise.
Result<bool> stillFocused(const FocusedWindow& expected, const TimePoint& deadline);

}  // namespace korvane::sway
