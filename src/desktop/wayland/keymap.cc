#include "desktop/wayland/keymap.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

namespace korvane::wayland {

namespace {

constexpr char kPrefix[] = "wayland keymap";
constexpr std::uint32_t kMaxKeymapSize = 16u << 20;
// wl_seat 5 has every request used here (release among them), and every event up to it
// has a handler below.
constexpr std::uint32_t kSeatVersion = 5;

TimePoint effectiveDeadline(const TimePoint& deadline) {
  if (!deadline.isZero) return deadline;
  return now().addMillis(
      std::chrono::duration_cast<std::chrono::milliseconds>(SeatKeyboard::kDefaultWait).count());
}

// Milliseconds left before `deadline`, at least 0 and at most an int.
int millisLeft(const TimePoint& deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline.mono - now().mono).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 1 << 30));
}

// The connection and what the compositor has said on it. Event handlers reach it through
// their data pointer.
struct KeyboardWatch {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  wl_keyboard* keyboard = nullptr;
  std::uint32_t capabilities = 0;
  bool capabilitiesKnown = false;
  bool hadKeyboardAtConnect = false;
  int keyboardsBound = 0;  // keyboards asked for since connecting, the one at connect included
  std::optional<std::string> keymap;
  std::optional<Error> keymapError;  // the keymap event could not be taken
  int keymapsSeen = 0;
  int keymapsReturned = 0;
  bool keyboardLost = false;  // the keyboard went away after a keymap came

  ~KeyboardWatch() {
    if (keyboard != nullptr) {
      if (wl_keyboard_get_version(keyboard) >= WL_KEYBOARD_RELEASE_SINCE_VERSION) {
        wl_keyboard_release(keyboard);
      } else {
        wl_keyboard_destroy(keyboard);
      }
    }
    if (seat != nullptr) {
      if (wl_seat_get_version(seat) >= WL_SEAT_RELEASE_SINCE_VERSION) {
        wl_seat_release(seat);
      } else {
        wl_seat_destroy(seat);
      }
    }
    if (registry != nullptr) wl_registry_destroy(registry);
    if (display != nullptr) {
      wl_display_flush(display);
      wl_display_disconnect(display);
    }
  }

  // The connection's failure once met: a failed write (the compositor gone) ends the
  // connection for us without libwayland recording it as the display's error.
  std::optional<Error> failure;

  // The connection's failure, if it has one.
  std::optional<Error> connectionError() const {
    const int err = wl_display_get_error(display);
    if (err == 0) return failure;
    if (err == EPROTO) {
      const wl_interface* iface = nullptr;
      std::uint32_t id = 0;
      const std::uint32_t code = wl_display_get_protocol_error(display, &iface, &id);
      return errorf("{}: protocol error {} on {}", kPrefix, code,
                    iface != nullptr ? iface->name : "an unknown object");
    }
    return errorf("{}: connection lost: {}", kPrefix, errnoText(err));
  }

  Error lost() {
    const int e = errno;
    if (auto known = connectionError()) return *known;
    failure = errorf("{}: connection lost: {}", kPrefix, errnoText(e));
    return *failure;
  }

  // Reads and handles the compositor's events until `done` holds or the deadline passes
  // (then "timeout"); with a past deadline it handles what is already there and returns.
  Status dispatchUntil(const std::function<bool()>& done, const TimePoint& deadline,
                       std::string_view timeout) {
    for (;;) {
      if (done()) return {};
      while (wl_display_prepare_read(display) != 0) {
        if (wl_display_dispatch_pending(display) < 0) return fail(lost());
      }
      if (done()) {
        wl_display_cancel_read(display);
        return {};
      }
      // Requests queued by the handlers (a keyboard asked for) go out before waiting.
      if (wl_display_flush(display) < 0 && errno != EAGAIN) {
        const int e = errno;
        wl_display_cancel_read(display);
        errno = e;
        return fail(lost());
      }
      pollfd pfd{wl_display_get_fd(display), POLLIN, 0};
      const int n = ::poll(&pfd, 1, millisLeft(deadline));
      if (n < 0 && errno != EINTR) {
        const int e = errno;
        wl_display_cancel_read(display);
        return fail(errorf("{}: poll: {}", kPrefix, errnoText(e)));
      }
      if (n > 0) {
        if (wl_display_read_events(display) < 0) return fail(lost());
      } else {
        wl_display_cancel_read(display);
      }
      if (wl_display_dispatch_pending(display) < 0) return fail(lost());
      if (done()) return {};
      if (n == 0 && millisLeft(deadline) == 0) {
        return fail(errorf("{}: {}", kPrefix, timeout));
      }
    }
  }

  // Waits until the compositor has handled every request sent so far.
  Status roundtrip(const TimePoint& deadline) {
    bool done = false;
    static const wl_callback_listener listener = {
        [](void* data, wl_callback* cb, std::uint32_t) {
          *static_cast<bool*>(data) = true;
          wl_callback_destroy(cb);
        },
    };
    wl_callback* cb = wl_display_sync(display);
    wl_callback_add_listener(cb, &listener, &done);
    auto st = dispatchUntil([&] { return done; }, deadline,
                            "no answer from the compositor before the deadline");
    // A callback whose event has not come is destroyed here: its event, should it come
    // later, is then discarded instead of written to `done`.
    if (!done) wl_callback_destroy(cb);
    return st;
  }

  void takeKeymap(std::uint32_t format, int fd, std::uint32_t size) {
    ++keymapsSeen;
    keymap.reset();
    keymapError.reset();
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
      keymapError = errorf("{}: the keymap is not in the XKB text format", kPrefix);
    } else if (size == 0) {
      keymapError = errorf("{}: the keymap is empty", kPrefix);
    } else if (size > kMaxKeymapSize) {
      keymapError = errorf("{}: the keymap is larger than 16 MiB", kPrefix);
    } else {
      void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        keymapError = errorf("{}: cannot map the keymap: {}", kPrefix, errnoText(errno));
      } else {
        const char* text = static_cast<const char*>(p);
        keymap = std::string(text, strnlen(text, size));
        ::munmap(p, size);
      }
    }
    ::close(fd);
  }

  void setCapabilities(std::uint32_t caps);
};

void onKeymap(void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
  static_cast<KeyboardWatch*>(data)->takeKeymap(format, fd, size);
}
void onEnter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void onLeave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void onKey(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void onModifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                 std::uint32_t) {}
void onRepeatInfo(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
const wl_keyboard_listener kKeyboardListener = {onKeymap, onEnter,     onLeave,
                                                onKey,    onModifiers, onRepeatInfo};

void onCapabilities(void* data, wl_seat*, std::uint32_t caps) {
  static_cast<KeyboardWatch*>(data)->setCapabilities(caps);
}
void onSeatName(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener = {onCapabilities, onSeatName};

void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
              std::uint32_t version) {
  auto* s = static_cast<KeyboardWatch*>(data);
  if (s->seat != nullptr || std::strcmp(interface, wl_seat_interface.name) != 0) return;
  s->seat = static_cast<wl_seat*>(
      wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, kSeatVersion)));
  wl_seat_add_listener(s->seat, &kSeatListener, s);
}
void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

void KeyboardWatch::setCapabilities(std::uint32_t caps) {
  capabilities = caps;
  capabilitiesKnown = true;
  const bool hasKeyboard = (caps & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
  if (hasKeyboard && keyboard == nullptr) {
    keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(keyboard, &kKeyboardListener, this);
    ++keyboardsBound;
  } else if (!hasKeyboard && keyboard != nullptr) {
    if (wl_keyboard_get_version(keyboard) >= WL_KEYBOARD_RELEASE_SINCE_VERSION) {
      wl_keyboard_release(keyboard);
    } else {
      wl_keyboard_destroy(keyboard);
    }
    keyboard = nullptr;
    if (keymapsReturned > 0) keyboardLost = true;
    keymap.reset();
    keymapError.reset();
  }
}

}  // namespace

struct SeatKeyboard::State : KeyboardWatch {};

SeatKeyboard::SeatKeyboard(std::unique_ptr<State> s) : s_(std::move(s)) {}
SeatKeyboard::~SeatKeyboard() = default;

Result<std::unique_ptr<SeatKeyboard>> SeatKeyboard::connect(const TimePoint& deadline) {
  const TimePoint until = effectiveDeadline(deadline);
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (name == nullptr || *name == '\0') {
    return fail(errorf("{}: WAYLAND_DISPLAY is not set", kPrefix));
  }
  auto s = std::make_unique<State>();
  s->display = wl_display_connect(name);
  if (s->display == nullptr) {
    return fail(errorf("{}: cannot connect to the display: {}", kPrefix, errnoText(errno)));
  }
  s->registry = wl_display_get_registry(s->display);
  wl_registry_add_listener(s->registry, &kRegistryListener, s.get());
  // The first round trip brings the globals (and binds the seat), the second the seat's
  // capabilities.
  if (auto st = s->roundtrip(until); !st) return fail(st.error());
  if (s->seat == nullptr) return fail(errorf("{}: the compositor offers no seat", kPrefix));
  if (auto st = s->roundtrip(until); !st) return fail(st.error());
  s->hadKeyboardAtConnect = (s->capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
  return std::unique_ptr<SeatKeyboard>(new SeatKeyboard(std::move(s)));
}

bool SeatKeyboard::hadKeyboardAtConnect() const { return s_->hadKeyboardAtConnect; }

bool SeatKeyboard::keyboardIsNew() const {
  return !s_->hadKeyboardAtConnect || s_->keyboardsBound > 1;
}

Result<std::string> SeatKeyboard::waitForKeymap(const TimePoint& deadline) {
  const TimePoint until = effectiveDeadline(deadline);
  // Everything the compositor sent before this call first, so that a keyboard replaced
  // since connect is not answered with the keymap of the one that went away.
  auto st = s_->roundtrip(until);
  if (st) {
    st = s_->dispatchUntil([this] { return s_->keymap.has_value() || s_->keymapError.has_value(); },
                           until, "no keymap came before the deadline");
  }
  if (!st) {
    if (s_->keyboard == nullptr && s_->connectionError() == std::nullopt) {
      return fail(errorf("{}: the seat has no keyboard", kPrefix));
    }
    return fail(st.error());
  }
  if (s_->keymapError) return fail(*s_->keymapError);
  s_->keymapsReturned = s_->keymapsSeen;
  s_->keyboardLost = false;
  return *s_->keymap;
}

Status SeatKeyboard::checkKeymapUnchanged() {
  auto st = s_->dispatchUntil([] { return false; }, now(), "");
  if (!st && s_->connectionError()) return fail(*s_->connectionError());
  if (s_->keyboardLost || s_->keyboard == nullptr) {
    return fail(errorf("{}: the keyboard went away", kPrefix));
  }
  if (s_->keymapsSeen != s_->keymapsReturned) {
    return fail(errorf("{}: the keymap changed", kPrefix));
  }
  return {};
}

Status SeatKeyboard::confirmKeymapUnchanged(const TimePoint& deadline) {
  if (auto st = s_->roundtrip(effectiveDeadline(deadline)); !st) return st;
  return checkKeymapUnchanged();
}

Result<std::string> readWaylandKeymap(const TimePoint& deadline) {
  auto keyboard = SeatKeyboard::connect(deadline);
  if (!keyboard) return fail(keyboard.error());
  return (*keyboard)->waitForKeymap(deadline);
}

}  // namespace korvane::wayland
