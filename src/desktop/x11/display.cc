#include "desktop/x11/display.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

// Xlib last, and kept there: its macros (Status, None, Bool, ...) clash with names in
// our headers and in the test framework's.
// clang-format off
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#undef Status
// clang-format on

namespace korvane::x11 {

namespace {

// What went wrong on one connection; the first failure wins until it is taken.
struct Failure {
  bool lost = false;
  std::optional<Error> first;
};

// Xlib's handlers are process-wide and get only the Display*; they are called on the
// thread making the failing call, so a mutex-guarded table keyed by connection is enough.
std::mutex gMu;
std::map<::Display*, Failure>& failures() {
  static auto* m = new std::map<::Display*, Failure>();  // never destroyed: handlers may run late
  return *m;
}

int onProtocolError(::Display* dpy, XErrorEvent* ev) {
  char name[128] = {};
  XGetErrorText(dpy, ev->error_code, name, sizeof name - 1);
  std::lock_guard lock(gMu);
  auto it = failures().find(dpy);
  if (it != failures().end() && !it->second.first) {
    it->second.first =
        errorf("x11 display: X error {} (request {}.{})", name, ev->request_code, ev->minor_code);
  }
  return 0;
}

// Called first on a lost connection; returning lets the per-connection handler below run
// instead of Xlib's default, which prints and ends the process.
int onConnectionLostGlobal(::Display*) { return 0; }

void onConnectionLost(::Display* dpy, void*) {
  std::lock_guard lock(gMu);
  auto it = failures().find(dpy);
  if (it == failures().end()) return;
  it->second.lost = true;
  if (!it->second.first) it->second.first = Error("x11 display: connection to the X server lost");
}

void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(onProtocolError);
    XSetIOErrorHandler(onConnectionLostGlobal);
  });
}

}  // namespace

DisplayConnection::DisplayConnection(::_XDisplay* dpy) : dpy_(dpy) {}

DisplayConnection::DisplayConnection(DisplayConnection&& o) noexcept
    : dpy_(std::exchange(o.dpy_, nullptr)) {}

DisplayConnection& DisplayConnection::operator=(DisplayConnection&& o) noexcept {
  if (this != &o) {
    close();
    dpy_ = std::exchange(o.dpy_, nullptr);
  }
  return *this;
}

DisplayConnection::~DisplayConnection() { close(); }

void DisplayConnection::close() {
  if (dpy_ == nullptr) return;
  XCloseDisplay(dpy_);  // returns at once on a lost connection
  std::lock_guard lock(gMu);
  failures().erase(dpy_);
  dpy_ = nullptr;
}

Result<DisplayConnection> DisplayConnection::open() {
  installHandlers();
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return fail(Error("x11 display: DISPLAY is not set"));
  ::Display* dpy = XOpenDisplay(name);
  if (dpy == nullptr) return fail(errorf("x11 display: cannot open display \"{}\"", name));
  {
    std::lock_guard lock(gMu);
    failures()[dpy] = Failure{};
  }
  XSetIOErrorExitHandler(dpy, onConnectionLost, nullptr);
  return DisplayConnection(dpy);
}

bool DisplayConnection::connectionLost() const {
  std::lock_guard lock(gMu);
  auto it = failures().find(dpy_);
  return it != failures().end() && it->second.lost;
}

std::optional<Error> DisplayConnection::takeError() {
  std::lock_guard lock(gMu);
  auto it = failures().find(dpy_);
  if (it == failures().end()) return std::nullopt;
  auto err = std::move(it->second.first);
  it->second.first.reset();
  // A lost connection stays lost: every later question gets the same answer.
  if (it->second.lost) return Error("x11 display: connection to the X server lost");
  return err;
}

Status DisplayConnection::check() {
  if (!connectionLost()) XSync(dpy_, False);
  if (auto err = takeError()) return fail(std::move(*err));
  return {};
}

Result<KeymapSnapshot> readKeymapSnapshot(DisplayConnection& display) {
  ::Display* dpy = display.get();
  KeymapSnapshot map;
  XDisplayKeycodes(dpy, &map.minKeycode, &map.maxKeycode);
  const int count = map.maxKeycode - map.minKeycode + 1;
  if (count <= 0) return fail(Error("x11 keymap: the display reports no keycodes"));
  int perKeycode = 0;
  KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(map.minKeycode), count, &perKeycode);
  if (syms != nullptr) {
    map.keysymsPerKeycode = perKeycode;
    map.keysyms.assign(syms, syms + static_cast<std::size_t>(count) * perKeycode);
    XFree(syms);
  }
  if (XModifierKeymap* mods = XGetModifierMapping(dpy)) {
    for (int m = 0; m < 8; ++m) {
      for (int k = 0; k < mods->max_keypermod; ++k) {
        const KeyCode kc = mods->modifiermap[m * mods->max_keypermod + k];
        if (kc != 0) map.modifierKeycodes[m].push_back(kc);
      }
    }
    XFreeModifiermap(mods);
  }
  XkbStateRec state{};
  const bool haveState = XkbGetState(dpy, XkbUseCoreKbd, &state) == Success;
  if (auto st = display.check(); !st) return fail(wrapf(st.error(), "x11 keymap"));
  if (syms == nullptr || perKeycode <= 0) {
    return fail(Error("x11 keymap: the display sent no keyboard mapping"));
  }
  // Without the keyboard extension there is one group only.
  map.activeGroup = haveState ? state.group : 0;
  return map;
}

}  // namespace korvane::x11
