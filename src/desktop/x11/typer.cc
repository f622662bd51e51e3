#include "desktop/x11/typer.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include "desktop/keys/typing_plan.h"
#include "desktop/x11/focus.h"

// Xlib last, and kept there: its macros (Status, None, Bool, ...) clash with names in
// our headers and in the test framework's.
// clang-format off
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#undef Status
// clang-format on

namespace korvane::x11 {

namespace {

constexpr char kPrefix[] = "x11 typing";

template <typename T>
void wipeVector(std::vector<T>& v) {
  if (!v.empty()) sodium_memzero(v.data(), v.size() * sizeof(T));
}

// What typing changes in the server's keyboard state, undone in reverse order by
// restore() or, on any other way out, by the destructor.
class KeyboardChanges {
 public:
  KeyboardChanges(DisplayConnection& display, int width) : display_(display), width_(width) {}
  ~KeyboardChanges() { (void)restore(); }
  KeyboardChanges(const KeyboardChanges&) = delete;
  KeyboardChanges& operator=(const KeyboardChanges&) = delete;

  // Releases every modifier key that is down (the user's Shift still held from a
  // shortcut would otherwise turn "a" into "A") and unlocks Caps Lock.
  void clearModifiers(const KeymapSnapshot& map, const XkbStateRec& state) {
    ::Display* dpy = display_.get();
    char down[32] = {};
    XQueryKeymap(dpy, down);
    for (const auto& keys : map.modifierKeycodes) {
      for (Keycode kc : keys) {
        const bool isDown = (down[kc / 8] >> (kc % 8)) & 1;
        if (!isDown || std::find(released_.begin(), released_.end(), kc) != released_.end()) {
          continue;
        }
        released_.push_back(kc);
        XTestFakeKeyEvent(dpy, kc, False, CurrentTime);
      }
    }
    if ((state.locked_mods & LockMask) != 0) {
      relockCaps_ = true;
      XkbLockModifiers(dpy, XkbUseCoreKbd, LockMask, 0);
    }
  }

  // Gives each spare keycode its keysym on every level, so no modifier state can turn it
  // into another character.
  Status bind(const std::vector<KeyBinding>& bindings) {
    std::vector<KeySym> row(static_cast<std::size_t>(width_));
    for (const auto& b : bindings) {
      bound_.push_back(b.keycode);  // before the request: a failed one is undone too
      std::fill(row.begin(), row.end(), static_cast<KeySym>(b.keysym));
      XChangeKeyboardMapping(display_.get(), b.keycode, width_, row.data(), 1);
    }
    wipeVector(row);
    return display_.check();
  }

  // Records that a key was sent, so that a bound one is held before it goes.
  void sent(Keycode kc) {
    if (std::find(bound_.begin(), bound_.end(), kc) != bound_.end()) boundKeySent_ = true;
  }

  // Gives the bound keycodes back the mapping they had: no keysym at all.
  //
  // A client translates a key event into a keysym when it reads the event, using the
  // server's mapping at that moment: Xlib marks its copy of the keymap stale when a
  // mapping change is announced and fetches it anew at the next lookup. Were a binding
  // removed while a key event that needs it still waited in the client's queue, the fetch
  // would find the spare keycode empty and the character would be lost without a trace.
  // The X protocol offers no way to learn when another client has read and handled its
  // events, so a binding that a sent key used is kept for a hold after XSync, which
  // returns once the server has handled every key request and so has written the key
  // events to the client's connection. The client's work before its lookups grows with
  // the number of mapping changes it is told of (one notification per bound keycode).
  // On a 2-core machine under full load, xterm lost characters with a 2 ms hold after
  // three bindings and with 100 ms after nineteen, and none with 500 ms in hundreds of
  // runs; the hold is kBindingHold plus kBindingHoldPerKey for each bound keycode
  // (1.45 s for nineteen), several times the longest that lost characters. A client that
  // stops reading its connection for longer than that (hung, or stopped in a debugger)
  // can still miss a bound character; characters on the layout's own keys need no
  // binding and are never affected. Failures hold too, so that the characters reported
  // as typed before one did arrive.
  Status unbind() {
    if (boundKeySent_ && !display_.connectionLost()) {
      XSync(display_.get(), False);
      std::this_thread::sleep_for(kBindingHold +
                                  kBindingHoldPerKey * static_cast<int>(bound_.size()));
    }
    boundKeySent_ = false;
    std::vector<KeySym> row(static_cast<std::size_t>(width_), NoSymbol);
    for (Keycode kc : bound_) XChangeKeyboardMapping(display_.get(), kc, width_, row.data(), 1);
    bound_.clear();
    return display_.check();
  }

  Status restore() {
    if (display_.connectionLost()) return display_.check();
    ::Display* dpy = display_.get();
    (void)display_.takeError();  // an earlier failure is the caller's; report the undoing's
    if (!bound_.empty()) (void)unbind();
    for (Keycode kc : released_) XTestFakeKeyEvent(dpy, kc, True, CurrentTime);
    released_.clear();
    if (relockCaps_) XkbLockModifiers(dpy, XkbUseCoreKbd, LockMask, LockMask);
    relockCaps_ = false;
    return display_.check();
  }

 private:
  DisplayConnection& display_;
  int width_;
  std::vector<Keycode> bound_;
  bool boundKeySent_ = false;
  std::vector<Keycode> released_;
  bool relockCaps_ = false;
};

unsigned strokeMods(const TypingPlan& plan, const KeyStroke& s) {
  return (s.shift ? plan.shiftMask : 0) | (s.levelThree ? plan.levelThreeMask : 0);
}

// The keysyms whose planned key the server's own lookup (the one the receiving client
// makes) does not confirm in the current state: a key type where Shift is not the second
// level, a group the core map cannot place, a locked modifier that changes the level.
std::vector<Keysym> unconfirmedKeysyms(::Display* dpy, const TypingPlan& plan, unsigned baseMods,
                                       int group) {
  std::vector<Keysym> out;
  out.reserve(plan.strokes.size());  // no reallocation: no unwiped copies left behind
  std::vector<bool> bound(256, false);
  for (const auto& batch : plan.batches) {
    for (const auto& b : batch.bindings) bound[b.keycode] = true;
  }
  for (const auto& s : plan.strokes) {
    if (bound[s.keycode]) continue;
    const unsigned state = XkbBuildCoreState(baseMods | strokeMods(plan, s), group);
    unsigned consumed = 0;
    KeySym got = NoSymbol;
    if (!XkbLookupKeySym(dpy, s.keycode, state, &consumed, &got) || got != s.keysym) {
      if (std::find(out.begin(), out.end(), s.keysym) == out.end()) out.push_back(s.keysym);
    }
  }
  return out;
}

void sendStroke(::Display* dpy, const TypingPlan& plan, const KeyStroke& s) {
  if (s.shift) XTestFakeKeyEvent(dpy, plan.shiftKeycode, True, CurrentTime);
  if (s.levelThree) XTestFakeKeyEvent(dpy, plan.levelThreeKeycode, True, CurrentTime);
  XTestFakeKeyEvent(dpy, s.keycode, True, CurrentTime);
  XTestFakeKeyEvent(dpy, s.keycode, False, CurrentTime);
  if (s.levelThree) XTestFakeKeyEvent(dpy, plan.levelThreeKeycode, False, CurrentTime);
  if (s.shift) XTestFakeKeyEvent(dpy, plan.shiftKeycode, False, CurrentTime);
}

// How long after the typing deadline the connection may still be used: the keys already
// sent must arrive before their bindings go, and the keymap and modifiers must be restored
// (a binding left in place would show a character of the secret in the keymap).
std::chrono::milliseconds cleanupAllowance(const TypingPlan& plan) {
  std::size_t most = 0;
  for (const auto& b : plan.batches) most = std::max(most, b.bindings.size());
  const auto hold = most == 0 ? std::chrono::milliseconds(0)
                              : kBindingHold + kBindingHoldPerKey * static_cast<int>(most);
  return hold + std::chrono::seconds(1);
}

}  // namespace

Status typeIntoWindow(std::string_view text, WindowId expected, const TimePoint& deadline,
                      const TyperOptions& options) {
  // Every call on the connection, the opening included, ends by the typing deadline (and
  // the clean-up's allowance after it, once the plan is known). Without a deadline, or with
  // one that has passed already (reported as such once the plan has counted the
  // characters), the connection has the default one until then.
  auto display = DisplayConnection::open(deadlinePassed(deadline) ? TimePoint{} : deadline);
  if (!display) return fail(wrapf(display.error(), kPrefix));
  ::Display* dpy = display->get();
  int evBase = 0, errBase = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &evBase, &errBase, &major, &minor)) {
    if (auto st = display->check(); !st) return fail(wrapf(st.error(), kPrefix));
    return fail(errorf("{}: the X server has no XTEST extension", kPrefix));
  }
  auto map = readKeymapSnapshot(*display);
  if (!map) return fail(wrapf(map.error(), kPrefix));
  auto plan = planTyping(text, *map);
  if (!plan) return fail(wrapf(plan.error(), kPrefix));
  const std::size_t total = plan->strokes.size();
  auto stopped = [total](std::string_view why, std::size_t sent) {
    return fail(errorf("{}: {} after {} of {} characters", kPrefix, why, sent, total));
  };
  // Checks that the keyboard still goes where the caller looked, in the state the plan
  // was made for.
  XkbStateRec base{};
  auto stillOurs = [&](std::size_t sent) -> Status {
    auto focus = focusedClientWindow(*display);
    if (!focus) {
      if (display->connectionLost()) return fail(wrapf(focus.error(), kPrefix));
      return fail(
          wrapf(focus.error(), "{}: stopped after {} of {} characters", kPrefix, sent, total));
    }
    if (*focus != expected) return stopped("focus moved", sent);
    XkbStateRec current{};
    XkbGetState(dpy, XkbUseCoreKbd, &current);
    if (auto st = display->check(); !st) return fail(wrapf(st.error(), kPrefix));
    if (current.mods != base.mods || current.group != base.group) {
      return stopped("keyboard state changed", sent);
    }
    return {};
  };

  if (deadlinePassed(deadline)) return stopped("typing deadline passed", 0);
  display->setDeadline(deadline.isZero ? TimePoint{}
                                       : deadline.addMillis(cleanupAllowance(*plan).count()));
  // Before anything changes: typing into another window must not even begin.
  {
    auto focus = focusedClientWindow(*display);
    if (!focus) {
      return fail(wrapf(focus.error(), "{}: stopped after 0 of {} characters", kPrefix, total));
    }
    if (*focus != expected) return stopped("focus moved", 0);
  }

  XkbStateRec initial{};
  XkbGetState(dpy, XkbUseCoreKbd, &initial);
  if (auto st = display->check(); !st) return fail(wrapf(st.error(), kPrefix));
  KeyboardChanges changes(*display, map->keysymsPerKeycode);
  changes.clearModifiers(*map, initial);
  XkbGetState(dpy, XkbUseCoreKbd, &base);
  if (auto st = display->check(); !st) return fail(wrapf(st.error(), kPrefix));
  // What is left must be locks (Num Lock, say), which the lookup below takes into account;
  // a modifier still held (on another keyboard, where our release does not reach) would
  // change what every key types.
  if ((base.mods & ~base.locked_mods) != 0) {
    return fail(errorf("{}: modifier keys are still held after releasing them", kPrefix));
  }
  std::vector<Keysym> unconfirmed = unconfirmedKeysyms(dpy, *plan, base.mods, base.group);
  if (!unconfirmed.empty()) {
    PlanOptions opts{.bindAnyway = std::move(unconfirmed)};
    plan = planTyping(text, *map, opts);
    wipeVector(opts.bindAnyway);
    if (!plan) return fail(wrapf(plan.error(), kPrefix));
  }

  std::size_t sent = 0;
  for (const auto& batch : plan->batches) {
    if (auto st = changes.bind(batch.bindings); !st) return fail(wrapf(st.error(), kPrefix));
    for (std::size_t i = batch.begin; i < batch.end; ++i) {
      if (deadlinePassed(deadline)) return stopped("typing deadline passed", sent);
      // The server handles no other client between the check and the key events, so a
      // focus change cannot slip in between them.
      XGrabServer(dpy);
      if (auto st = stillOurs(sent); !st) {
        XUngrabServer(dpy);
        return st;
      }
      sendStroke(dpy, *plan, plan->strokes[i]);
      changes.sent(plan->strokes[i].keycode);
      XUngrabServer(dpy);
      if (auto st = display->check(); !st) return fail(wrapf(st.error(), kPrefix));
      ++sent;
      if (options.afterCharacter) options.afterCharacter(sent);
    }
    if (auto st = changes.unbind(); !st) return fail(wrapf(st.error(), kPrefix));
  }
  if (auto st = changes.restore(); !st) {
    return fail(wrapf(st.error(), "{}: keymap could not be restored", kPrefix));
  }
  return {};
}

}  // namespace korvane::x11
