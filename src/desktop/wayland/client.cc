#include "desktop/wayland/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "logging/logging.h"
#include "util/dumpable.h"
#include "util/process.h"

namespace korvane::wayland {

namespace {

constexpr std::uint32_t kKeymapFormatXkbV1 = WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1;

// libwayland reports some failures (a protocol error the compositor raised, a broken
// connection) through a process-wide printf-style hook that prints to standard error by
// default. Its texts name objects and error codes only, never request arguments, so they
// go to the daemon's log.
void logFromLibwayland(const char* format, va_list args) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, format, args);
  std::string_view line(buf);
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  logf("[wayland] libwayland: {}", line);
}

void installLogHandler() {
  static std::once_flag once;
  std::call_once(once, [] { wl_log_set_handler_client(logFromLibwayland); });
}

// The deadline a wait goes by: the caller's, or kLongestWait from now when none was given.
TimePoint effectiveDeadline(const TimePoint& deadline) {
  if (!deadline.isZero) return deadline;
  return now().addMillis(std::chrono::milliseconds(kLongestWait).count());
}

// Milliseconds left until `deadline` for poll(); 0 when it has passed.
int millisLeft(const TimePoint& deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline.mono - now().mono).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 60'000));
}

// The failure that ended the connection, by libwayland's account.
Error connectionError(::wl_display* display) {
  const int err = wl_display_get_error(display);
  if (err == EPROTO) {
    const ::wl_interface* iface = nullptr;
    std::uint32_t id = 0;
    const std::uint32_t code = wl_display_get_protocol_error(display, &iface, &id);
    return errorf("wayland: protocol error on {} (code {})",
                  iface != nullptr ? iface->name : "an unknown object", code);
  }
  return errorf("wayland: connection lost: {}", errnoText(err != 0 ? err : EPIPE));
}

// Connects a stream socket to `path` without blocking past the deadline; the descriptor
// stays non-blocking (libwayland reads and writes it with MSG_DONTWAIT anyway).
Result<int> connectSocket(const std::string& path, const TimePoint& deadline) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail(Error("socket path too long"));
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(Error(errnoText(errno)));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (errno != EAGAIN && errno != EINPROGRESS) {
    const int err = errno;
    ::close(fd);
    return fail(Error(errnoText(err)));
  }
  // The compositor's listen queue is full: wait for it to take us.
  for (;;) {
    pollfd pfd{fd, POLLOUT, 0};
    const int ms = millisLeft(deadline);
    const int r = ms > 0 ? ::poll(&pfd, 1, ms) : 0;
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ::close(fd);
      return fail(Error("no answer before the deadline"));
    }
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) {
      ::close(fd);
      return fail(Error(errnoText(soErr)));
    }
    return fd;
  }
}

enum class FlushResult { kSent, kTimedOut, kFailed };

// Sends the buffered requests, waiting for room while the socket is full (the compositor
// has not read what we sent yet).
FlushResult flushBefore(::wl_display* d, const TimePoint& until) {
  for (;;) {
    if (wl_display_flush(d) >= 0) return FlushResult::kSent;
    if (errno != EAGAIN) return FlushResult::kFailed;
    pollfd pfd{wl_display_get_fd(d), POLLOUT, 0};
    const int ms = millisLeft(until);
    const int r = ms > 0 ? ::poll(&pfd, 1, ms) : 0;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return FlushResult::kFailed;
    if (r == 0) return FlushResult::kTimedOut;
  }
}

}  // namespace

struct Connection::State {
  ::wl_display* display = nullptr;
  ::wl_registry* registry = nullptr;
  std::vector<Global> globals;

  ~State() {
    if (registry != nullptr) wl_registry_destroy(registry);
    if (display != nullptr) wl_display_disconnect(display);
  }

  static void onGlobal(void* data, ::wl_registry*, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
    static_cast<State*>(data)->globals.push_back({name, interface, version});
  }
  static void onGlobalRemove(void* data, ::wl_registry*, std::uint32_t name) {
    auto& g = static_cast<State*>(data)->globals;
    std::erase_if(g, [name](const Global& x) { return x.name == name; });
  }
  static constexpr ::wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};
};

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

::wl_display* Connection::display() const { return state_->display; }
const std::vector<Global>& Connection::globals() const { return state_->globals; }

const Global* Connection::find(std::string_view interface) const {
  for (const auto& g : state_->globals) {
    if (g.interface == interface) return &g;
  }
  return nullptr;
}

Result<Connection> Connection::open(const TimePoint& deadline) {
  installLogHandler();
  const std::string name(envOrEmpty("WAYLAND_DISPLAY"));
  if (name.empty()) return fail(Error("wayland: WAYLAND_DISPLAY is not set"));
  std::string path = name;
  if (name.front() != '/') {
    const std::string_view runtime = envOrEmpty("XDG_RUNTIME_DIR");
    if (runtime.empty()) return fail(Error("wayland: XDG_RUNTIME_DIR is not set"));
    path = std::string(runtime) + "/" + name;
  }
  const TimePoint until = effectiveDeadline(deadline);
  // KWin reads /proc/PID/exe when a client connects, to decide which of its restricted
  // protocols the client may see; the daemon is dumpable until the first roundtrip shows
  // that the compositor has taken the connection in.
  const DumpableWindow seenByTheCompositor;
  auto fd = connectSocket(path, until);
  if (!fd) return fail(wrapf(fd.error(), "wayland: cannot connect to \"{}\"", name));

  auto state = std::make_unique<State>();
  state->display = wl_display_connect_to_fd(*fd);  // owns the descriptor from here
  if (state->display == nullptr) {
    const int err = errno;
    ::close(*fd);
    return fail(errorf("wayland: cannot connect to \"{}\": {}", name, errnoText(err)));
  }
  state->registry = wl_display_get_registry(state->display);
  if (state->registry == nullptr) return fail(connectionError(state->display));
  wl_registry_add_listener(state->registry, &State::kRegistryListener, state.get());
  Connection conn(std::move(state));
  if (auto st = conn.roundtrip(until); !st) return fail(st.error());
  return conn;
}

Result<::wl_proxy*> Connection::bind(const ::wl_interface& iface, std::uint32_t maxVersion) {
  const Global* g = find(iface.name);
  if (g == nullptr) return fail(errorf("wayland: the compositor offers no {}", iface.name));
  const std::uint32_t version =
      std::min({g->version, maxVersion, static_cast<std::uint32_t>(iface.version)});
  void* p = wl_registry_bind(state_->registry, g->name, &iface, version);
  if (p == nullptr) return fail(connectionError(state_->display));
  return static_cast<::wl_proxy*>(p);
}

Status Connection::check() const {
  if (wl_display_get_error(state_->display) != 0) return fail(connectionError(state_->display));
  return {};
}

Status Connection::flush(const TimePoint& deadline) {
  switch (flushBefore(state_->display, effectiveDeadline(deadline))) {
    case FlushResult::kSent:
      return {};
    case FlushResult::kTimedOut:
      return fail(Error("wayland: no answer from the compositor before the deadline"));
    case FlushResult::kFailed:
      break;
  }
  return fail(connectionError(state_->display));
}

Status Connection::dispatchUntil(const std::function<bool()>& done, std::string_view what,
                                 const TimePoint& deadline) {
  ::wl_display* d = state_->display;
  const TimePoint until = effectiveDeadline(deadline);
  auto timedOut = [&] { return fail(errorf("wayland: no {} before the deadline", what)); };
  for (;;) {
    if (wl_display_dispatch_pending(d) < 0) return fail(connectionError(d));
    if (done()) return {};
    // Reading follows libwayland's protocol for waiting on the descriptor ourselves:
    // prepare (dispatching whatever got queued meanwhile), flush, poll, then read or cancel.
    while (wl_display_prepare_read(d) != 0) {
      if (wl_display_dispatch_pending(d) < 0) return fail(connectionError(d));
    }
    if (done()) {
      wl_display_cancel_read(d);
      return {};
    }
    if (const FlushResult sent = flushBefore(d, until); sent != FlushResult::kSent) {
      wl_display_cancel_read(d);
      if (sent == FlushResult::kTimedOut) return timedOut();
      return fail(connectionError(d));
    }
    pollfd pfd{wl_display_get_fd(d), POLLIN, 0};
    const int ms = millisLeft(until);
    const int r = ms > 0 ? ::poll(&pfd, 1, ms) : 0;
    if (r <= 0) {
      const int err = errno;
      wl_display_cancel_read(d);
      if (r < 0 && err == EINTR) continue;
      if (r < 0) return fail(errorf("wayland: connection lost: {}", errnoText(err)));
      return timedOut();
    }
    if (wl_display_read_events(d) < 0) return fail(connectionError(d));
  }
}

Status Connection::roundtrip(const TimePoint& deadline) {
  bool answered = false;
  static constexpr ::wl_callback_listener kListener = {
      [](void* data, ::wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
  ProxyPtr<::wl_callback, wl_callback_destroy> cb(wl_display_sync(state_->display));
  if (!cb) return fail(connectionError(state_->display));
  wl_callback_add_listener(cb.get(), &kListener, &answered);
  auto st = dispatchUntil([&] { return answered; }, "answer from the compositor", deadline);
  return st;
}

namespace {

struct SeatState {
  std::uint32_t capabilities = 0;
  bool capabilitiesKnown = false;
};

struct KeymapState {
  bool received = false;
  std::uint32_t format = 0;
  int fd = -1;
  std::uint32_t size = 0;
  ~KeymapState() {
    if (fd >= 0) ::close(fd);
  }
};

const ::wl_seat_listener kSeatListener = {
    .capabilities =
        [](void* data, ::wl_seat*, std::uint32_t caps) {
          auto* s = static_cast<SeatState*>(data);
          s->capabilities = caps;
          s->capabilitiesKnown = true;
        },
    .name = [](void*, ::wl_seat*, const char*) {},
};

const ::wl_keyboard_listener kKeyboardListener = {
    .keymap =
        [](void* data, ::wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
          auto* k = static_cast<KeymapState*>(data);
          if (k->fd >= 0) ::close(k->fd);  // a newer keymap replaces an unread one
          k->received = true;
          k->format = format;
          k->fd = fd;
          k->size = size;
        },
    .enter = [](void*, ::wl_keyboard*, std::uint32_t, ::wl_surface*, ::wl_array*) {},
    .leave = [](void*, ::wl_keyboard*, std::uint32_t, ::wl_surface*) {},
    .key = [](void*, ::wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
    .modifiers = [](void*, ::wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t,
                    std::uint32_t, std::uint32_t) {},
    .repeat_info = [](void*, ::wl_keyboard*, std::int32_t, std::int32_t) {},
};

constexpr char kPrefix[] = "wayland seat keymap";

void releaseKeyboard(::wl_keyboard* k) {
  // wl_keyboard.release exists from version 3; before it the object can only be forgotten.
  if (wl_keyboard_get_version(k) >= WL_KEYBOARD_RELEASE_SINCE_VERSION) {
    wl_keyboard_release(k);
  } else {
    wl_keyboard_destroy(k);
  }
}

}  // namespace

Result<std::string> readSeatKeymap(Connection& connection, const TimePoint& deadline) {
  const TimePoint until = effectiveDeadline(deadline);
  auto seatProxy = connection.bind<::wl_seat>(wl_seat_interface, 5);
  if (!seatProxy) return fail(wrapf(seatProxy.error(), kPrefix));
  ProxyPtr<::wl_seat, wl_seat_destroy> seat(*seatProxy);
  SeatState seatState;
  wl_seat_add_listener(seat.get(), &kSeatListener, &seatState);
  if (auto st = connection.dispatchUntil([&] { return seatState.capabilitiesKnown; },
                                         "seat capabilities", until);
      !st) {
    return fail(wrapf(st.error(), kPrefix));
  }
  if ((seatState.capabilities & WL_SEAT_CAPABILITY_KEYBOARD) == 0) {
    return fail(errorf("{}: the seat has no keyboard", kPrefix));
  }
  KeymapState keymap;
  ProxyPtr<::wl_keyboard, releaseKeyboard> keyboard(wl_seat_get_keyboard(seat.get()));
  if (!keyboard) return fail(wrapf(connectionError(connection.display()), kPrefix));
  wl_keyboard_add_listener(keyboard.get(), &kKeyboardListener, &keymap);
  if (auto st = connection.dispatchUntil([&] { return keymap.received; }, "keymap", until); !st) {
    return fail(wrapf(st.error(), kPrefix));
  }
  if (keymap.format != kKeymapFormatXkbV1) {
    return fail(errorf("{}: format {} is not xkb text", kPrefix, keymap.format));
  }
  if (keymap.size == 0) return std::string();
  // From wl_seat version 7 the descriptor must be mapped private; that suits every version.
  void* p = ::mmap(nullptr, keymap.size, PROT_READ, MAP_PRIVATE, keymap.fd, 0);
  if (p == MAP_FAILED) return fail(errorf("{}: cannot map it: {}", kPrefix, errnoText(errno)));
  std::string text(static_cast<const char*>(p), keymap.size);
  ::munmap(p, keymap.size);
  // The size counts the terminating NUL.
  if (const auto end = text.find('\0'); end != std::string::npos) text.resize(end);
  return text;
}

}  // namespace korvane::wayland
