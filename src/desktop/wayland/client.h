// A connection to the Wayland compositor of the session, for the daemon's own requests
// (which protocols it offers, the seat's keymap, a virtual keyboard, the list of windows).
// libwayland's own calls block without end when the compositor stops answering; every wait
// here polls the connection's descriptor against a deadline instead, and every failure (no
// compositor, a lost connection, a protocol error the compositor raised) is an error value
// of the call that met it.
//
// One thread uses a connection at a time; events go to the display's default queue and are
// dispatched only inside roundtrip() and dispatchUntil().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/error.h"

struct wl_display;
struct wl_interface;
struct wl_proxy;

namespace korvane::wayland {

// A zero deadline (TimePoint{}) stands for "none given"; each wait then ends after this
// long all the same, so that a compositor that stopped answering never hangs the caller.
inline constexpr std::chrono::seconds kLongestWait{10};

// A global object the compositor announced in its registry.
struct Global {
  std::uint32_t name = 0;
  std::string interface;
  std::uint32_t version = 0;
};

class Connection {
 public:
  // Connects to the compositor that $WAYLAND_DISPLAY names, as it is at the call: a socket
  // name in $XDG_RUNTIME_DIR, or an absolute path; then reads the registry's globals. Errors:
  //   "wayland: WAYLAND_DISPLAY is not set"
  //   "wayland: XDG_RUNTIME_DIR is not set" (for a name that is not an absolute path)
  //   "wayland: cannot connect to \"NAME\": <reason>" (no such socket, permission denied)
  //   the errors of roundtrip() (the compositor does not answer, closes the connection)
  static Result<Connection> open(const TimePoint& deadline);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();  // disconnects; proxies made on the connection must be destroyed first

  ::wl_display* display() const;

  // The globals announced so far (at open, and in later dispatches), in announcement order.
  const std::vector<Global>& globals() const;
  // The first global of that interface, or nullptr.
  const Global* find(std::string_view interface) const;

  // Binds the first global of `iface` at the highest version both sides know (the
  // compositor's, at most `maxVersion`). Errors:
  //   "wayland: the compositor offers no INTERFACE"
  Result<::wl_proxy*> bind(const ::wl_interface& iface, std::uint32_t maxVersion);
  template <typename T>
  Result<T*> bind(const ::wl_interface& iface, std::uint32_t maxVersion) {
    auto p = bind(iface, maxVersion);
    if (!p) return fail(p.error());
    return reinterpret_cast<T*>(*p);
  }

  // Sends the requests made so far, waiting for room while the socket is full.
  // Errors: those of roundtrip().
  Status flush(const TimePoint& deadline);
  // Sends the requests made so far and waits until the compositor has handled all of them
  // (wl_display.sync), dispatching the events that arrive meanwhile. Errors:
  //   "wayland: no answer from the compositor before the deadline"
  //   "wayland: connection lost: <reason>"
  //   "wayland: protocol error on INTERFACE (code N)"
  Status roundtrip(const TimePoint& deadline);
  // Dispatches events until `done` returns true, sending pending requests first. The same
  // errors, the first as "wayland: no WHAT before the deadline".
  Status dispatchUntil(const std::function<bool()>& done, std::string_view what,
                       const TimePoint& deadline);
  // The failure that ended the connection, if it has ended (the texts above).
  Status check() const;

 private:
  struct State;
  explicit Connection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Destroys a proxy through its interface's own destroy function (releasing, where the
// interface has a destructor request, the object on the compositor's side too).
template <typename T, void (*Destroy)(T*)>
struct ProxyDeleter {
  void operator()(T* p) const {
    if (p != nullptr) Destroy(p);
  }
};
template <typename T, void (*Destroy)(T*)>
using ProxyPtr = std::unique_ptr<T, ProxyDeleter<T, Destroy>>;

// The keymap of the seat's keyboard, as the compositor hands it to every client (xkb text
// format, the text alone without the terminating NUL): what the keys a client receives
// mean. Uses the first seat. Errors:
//   "wayland seat keymap: " + the connection's errors
//   "wayland seat keymap: the compositor offers no wl_seat"
//   "wayland seat keymap: the seat has no keyboard"
//   "wayland seat keymap: no keymap before the deadline"
//   "wayland seat keymap: format N is not xkb text"
//   "wayland seat keymap: cannot map it: <reason>"
Result<std::string> readSeatKeymap(Connection& connection, const TimePoint& deadline);

}  // namespace korvane::wayland
