// The keyboard mapping a Wayland compositor gives its clients, read as a client: connect to
// the display, bind the seat, ask for its keyboard and take the XKB keymap it sends. A
// client that is not focused learns the keymap but not the keyboard's state (the active
// group, the modifiers): those go to the focused client only.
//
// A seat may have no keyboard at all (a headless compositor before its first virtual key);
// the keymap then arrives once one appears. Every wait ends at the caller's deadline.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "util/clock.h"
#include "util/error.h"

namespace korvane::wayland {

// A connection to the compositor watching its first seat's keyboard. Used on one thread.
class SeatKeyboard {
 public:
  // Connects to the display named by WAYLAND_DISPLAY (a name in XDG_RUNTIME_DIR or an
  // absolute path) and learns the first seat's capabilities. A zero deadline waits at most
  // kDefaultWait. Errors, behind "wayland keymap: ":
  //   "WAYLAND_DISPLAY is not set"
  //   "cannot connect to the display: %s" (the reason from the system)
  //   "the compositor offers no seat"
  //   "no answer from the compositor before the deadline"
  //   "connection lost: %s", "protocol error %d on %s" (interface name)
  static Result<std::unique_ptr<SeatKeyboard>> connect(const TimePoint& deadline);
  ~SeatKeyboard();
  SeatKeyboard(const SeatKeyboard&) = delete;
  SeatKeyboard& operator=(const SeatKeyboard&) = delete;

  // Whether the seat had a keyboard when connect returned.
  bool hadKeyboardAtConnect() const;
  // Whether the keyboard seen last is not the one the seat had at connect: there was none,
  // or it went away and another came (a session's keyboard leaves a moment after the
  // session has ended). Other clients may then not have bound it yet.
  bool keyboardIsNew() const;

  // The keymap's text (XKB text format, without the trailing NUL), waiting until the seat
  // has a keyboard and its keymap has come. What the compositor sent before the call is
  // read first, so a keyboard replaced since connect is not answered with the keymap of the
  // one that went away. Errors, behind "wayland keymap: ":
  //   "the seat has no keyboard" (none appeared before the deadline)
  //   "no keymap came before the deadline"
  //   "the keymap is not in the XKB text format", "the keymap is empty",
  //   "the keymap is larger than 16 MiB", "cannot map the keymap: %s"
  //   the connection errors of connect
  Result<std::string> waitForKeymap(const TimePoint& deadline);

  // Reads what the compositor sent since waitForKeymap without waiting, and fails when the
  // keyboard mapping is no longer the one returned: "wayland keymap: the keymap changed",
  // "wayland keymap: the keyboard went away", or a connection error.
  Status checkKeymapUnchanged();
  // checkKeymapUnchanged after a round trip, so that everything the compositor sent before
  // it handled the round trip has been read. The errors of both.
  Status confirmKeymapUnchanged(const TimePoint& deadline);

  static constexpr std::chrono::seconds kDefaultWait{10};

 private:
  struct State;
  explicit SeatKeyboard(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// connect and waitForKeymap in one.
Result<std::string> readWaylandKeymap(const TimePoint& deadline);

}  // namespace korvane::wayland
