#include "desktop/x11/display.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "util/wake_fd.h"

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
  std::optional<Error> cutBecause;  // set before the deadline's thread shuts the socket down
};

Error lostError(const Failure& f) {
  return f.cutBecause ? *f.cutBecause : Error("x11 display: connection to the X server lost");
}

Error noAnswerError(std::chrono::milliseconds allowed) {
  return errorf(
      "x11 display: no answer from the X server within {} ms (another client may hold it "
      "grabbed)",
      allowed.count());
}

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
  if (!it->second.first) it->second.first = lostError(it->second);
}

void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(onProtocolError);
    XSetIOErrorHandler(onConnectionLostGlobal);
  });
}

// Openings given up on while the server had not answered them; their threads still wait.
std::atomic<int> gUnansweredOpens{0};

int millisUntil(std::chrono::steady_clock::time_point t) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(t - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<std::int64_t>(left.count(), 24LL * 3600 * 1000));
}

}  // namespace

// What a connection shares with the thread that opens it and then keeps its deadline.
struct ConnectionWatch {
  const WakeFd wake;  // the thread looks at the state again
  const WakeFd done;  // the opening has ended, one way or the other
  std::thread thread;

  std::mutex mu;  // guards what follows
  bool openDone = false;
  bool abandoned = false;  // the opener gave up; the thread closes what it gets
  bool closing = false;    // the connection is being closed: the socket is no longer ours
  ::Display* dpy = nullptr;
  std::optional<std::chrono::steady_clock::time_point> cutAt;
  std::chrono::milliseconds allowed{0};  // what the deadline allowed, for the message

  void setDeadlineLocked(const TimePoint& deadline) {
    if (deadline.isZero) {
      cutAt.reset();
      return;
    }
    const auto left =
        std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline.mono - now().mono),
                 std::chrono::milliseconds(0));
    allowed = left;
    cutAt = std::chrono::steady_clock::now() + left;
  }

  // Shuts the socket down, saying why; the calls waiting on it then fail.
  void cutLocked(const Error& why) {
    if (closing || dpy == nullptr) return;
    {
      std::lock_guard lock(gMu);
      auto it = failures().find(dpy);
      if (it != failures().end() && !it->second.cutBecause) it->second.cutBecause = why;
    }
    ::shutdown(ConnectionNumber(dpy), SHUT_RDWR);
    cutAt.reset();
  }

  // The thread: opens the display, then waits for the deadline or the close.
  static void run(const std::shared_ptr<ConnectionWatch>& w, std::string name) {
    ::Display* dpy = XOpenDisplay(name.c_str());
    if (dpy != nullptr) {
      {
        std::lock_guard lock(gMu);
        failures()[dpy] = Failure{};
      }
      XSetIOErrorExitHandler(dpy, onConnectionLost, nullptr);
    }
    {
      std::unique_lock lock(w->mu);
      if (w->abandoned) {
        lock.unlock();
        if (dpy != nullptr) {
          XCloseDisplay(dpy);
          std::lock_guard g(gMu);
          failures().erase(dpy);
        }
        --gUnansweredOpens;
        return;
      }
      w->dpy = dpy;
      w->openDone = true;
    }
    w->done.signal();
    if (dpy == nullptr) return;
    for (;;) {
      int ms = -1;
      {
        std::lock_guard lock(w->mu);
        if (w->closing) return;
        if (w->cutAt) {
          ms = millisUntil(*w->cutAt);
          if (ms == 0) {
            w->cutLocked(noAnswerError(w->allowed));
            continue;
          }
        }
      }
      pollfd pfd{w->wake.fd(), POLLIN, 0};
      if (::poll(&pfd, 1, ms) > 0) w->wake.drain();
    }
  }
};

DisplayConnection::DisplayConnection(::_XDisplay* dpy, std::shared_ptr<ConnectionWatch> watch)
    : dpy_(dpy), watch_(std::move(watch)) {}

DisplayConnection::DisplayConnection(DisplayConnection&& o) noexcept
    : dpy_(std::exchange(o.dpy_, nullptr)), watch_(std::move(o.watch_)) {}

DisplayConnection& DisplayConnection::operator=(DisplayConnection&& o) noexcept {
  if (this != &o) {
    close();
    dpy_ = std::exchange(o.dpy_, nullptr);
    watch_ = std::move(o.watch_);
  }
  return *this;
}

DisplayConnection::~DisplayConnection() { close(); }

void DisplayConnection::close() {
  if (dpy_ == nullptr) return;
  // The deadline's thread ends before the socket closes: it must never shut down a
  // descriptor number that has come to mean something else.
  if (watch_) {
    {
      std::lock_guard lock(watch_->mu);
      watch_->closing = true;
    }
    watch_->wake.signal();
    if (watch_->thread.joinable()) watch_->thread.join();
    watch_.reset();
  }
  XCloseDisplay(dpy_);  // returns at once on a lost connection
  std::lock_guard lock(gMu);
  failures().erase(dpy_);
  dpy_ = nullptr;
}

void DisplayConnection::setDeadline(const TimePoint& deadline) {
  if (!watch_) return;
  {
    std::lock_guard lock(watch_->mu);
    watch_->setDeadlineLocked(deadline);
  }
  watch_->wake.signal();
}

void DisplayConnection::cut() {
  if (!watch_) return;
  std::lock_guard lock(watch_->mu);
  watch_->cutLocked(Error("x11 display: connection to the X server lost"));
}

Result<DisplayConnection> DisplayConnection::open(const TimePoint& deadline) {
  installHandlers();
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return fail(Error("x11 display: DISPLAY is not set"));
  // An earlier opening still waits for the server: this one would wait behind it.
  if (gUnansweredOpens.load() > 0) {
    return fail(
        Error("x11 display: the X server has not answered an earlier connection yet (another "
              "client may hold it grabbed)"));
  }
  auto watch = std::make_shared<ConnectionWatch>();
  if (watch->wake.fd() < 0 || watch->done.fd() < 0) {
    return fail(errorf("x11 display: eventfd: {}", errnoText(errno)));
  }
  {
    std::lock_guard lock(watch->mu);
    watch->setDeadlineLocked(
        deadline.isZero ? now().addMillis(std::chrono::milliseconds(kX11AnswerTimeout).count())
                        : deadline);
  }
  const auto openUntil = *watch->cutAt;
  watch->thread = std::thread(ConnectionWatch::run, watch, std::string(name));
  for (;;) {
    pollfd pfd{watch->done.fd(), POLLIN, 0};
    const int r = ::poll(&pfd, 1, millisUntil(openUntil));
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  {
    std::lock_guard lock(watch->mu);
    if (!watch->openDone) {
      watch->abandoned = true;
      ++gUnansweredOpens;
      watch->thread.detach();  // it closes the connection itself if the server ever answers
      return fail(noAnswerError(watch->allowed));
    }
  }
  if (watch->dpy == nullptr) {
    watch->thread.join();
    return fail(errorf("x11 display: cannot open display \"{}\"", name));
  }
  ::Display* dpy = watch->dpy;
  return DisplayConnection(dpy, std::move(watch));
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
  if (it->second.lost) return lostError(it->second);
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
