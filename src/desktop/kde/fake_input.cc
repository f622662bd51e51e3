#include "desktop/kde/fake_input.h"

#include <wayland-client.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "desktop/kde/key_plan.h"
#include "desktop/wayland/client.h"
#include "desktop/wayland/keymap.h"
#include "kde-fake-input-client-protocol.h"
#include "kde-keystate-client-protocol.h"

namespace korvane::wayland {

namespace {

constexpr char kPrefix[] = "kde typing";
constexpr std::uint32_t kKeyboardKeySince = 4;
// What KWin shows the user, if it ever asks, about who sends the keys.
constexpr char kApplication[] = "Korvane";
constexpr char kReason[] = "types a secret sent from a paired phone into the focused window";

// The lock keys as KWin reports them: one event per key on fetchStates, then one per change.
struct Locks {
  bool known[3] = {false, false, false};
  std::uint32_t state[3] = {0, 0, 0};
  bool allKnown() const { return known[0] && known[1] && known[2]; }
};

void onLockState(void* data, ::org_kde_kwin_keystate*, std::uint32_t key, std::uint32_t state) {
  auto* locks = static_cast<Locks*>(data);
  if (key > 2) return;
  locks->known[key] = true;
  locks->state[key] = state;
}

const ::org_kde_kwin_keystate_listener kKeystateListener = {onLockState};

void destroyKeystate(::org_kde_kwin_keystate* k) {
  wl_proxy_destroy(reinterpret_cast<wl_proxy*>(k));
}
void destroyFakeInput(::org_kde_kwin_fake_input* f) {
  wl_proxy_destroy(reinterpret_cast<wl_proxy*>(f));
}

void key(::org_kde_kwin_fake_input* input, std::uint32_t code, bool down) {
  org_kde_kwin_fake_input_keyboard_key(
      input, code, down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
}

}  // namespace

Status typeWithKdeFakeInput(std::string_view text, const TimePoint& deadline,
                            const FocusCheck& focusStillOnTarget,
                            const FakeInputTypingOptions& options) {
  // libwayland prints every request, key codes included, to standard error when this is set.
  if (const char* debug = std::getenv("WAYLAND_DEBUG"); debug != nullptr && *debug != '\0') {
    return fail(errorf("{}: WAYLAND_DEBUG is set: libwayland would print every key", kPrefix));
  }
  if (auto st = checkTypableText(text); !st) return fail(wrapf(st.error(), kPrefix));
  std::size_t total = 0;
  for (unsigned char c : text) total += (c & 0xC0) != 0x80;
  const TypingProgress progress(kPrefix, total, focusStillOnTarget);

  if (deadlinePassed(deadline)) return progress.stopped("typing deadline passed", 0);
  if (auto st = progress.stillOurs(0); !st) return st;

  auto conn = Connection::open(deadline);
  if (!conn) return fail(wrapf(conn.error(), kPrefix));
  auto inputProxy =
      conn->bind<::org_kde_kwin_fake_input>(org_kde_kwin_fake_input_interface, kKeyboardKeySince);
  if (!inputProxy) return fail(wrapf(inputProxy.error(), kPrefix));
  ProxyPtr<::org_kde_kwin_fake_input, destroyFakeInput> input(*inputProxy);
  if (const std::uint32_t v = wl_proxy_get_version(reinterpret_cast<wl_proxy*>(input.get()));
      v < kKeyboardKeySince) {
    return fail(errorf("{}: {} is version {}; typing keys needs {}", kPrefix, kFakeInputInterface,
                       v, kKeyboardKeySince));
  }
  // Caps Lock turns the letters of a layout's keys: typing must know it.
  auto keystateProxy = conn->bind<::org_kde_kwin_keystate>(org_kde_kwin_keystate_interface, 1);
  if (!keystateProxy) {
    return fail(wrapf(keystateProxy.error(), "{}: cannot tell whether Caps Lock is on", kPrefix));
  }
  ProxyPtr<::org_kde_kwin_keystate, destroyKeystate> keystate(*keystateProxy);
  Locks locks;
  org_kde_kwin_keystate_add_listener(keystate.get(), &kKeystateListener, &locks);
  org_kde_kwin_keystate_fetchStates(keystate.get());
  if (auto st = conn->dispatchUntil([&] { return locks.allKnown(); }, "lock key states", deadline);
      !st) {
    return fail(wrapf(st.error(), "{}: cannot tell whether Caps Lock is on", kPrefix));
  }
  for (std::uint32_t s : locks.state) {
    if (s == ORG_KDE_KWIN_KEYSTATE_STATE_LATCHED) {
      return fail(errorf("{}: a lock key is latched", kPrefix));
    }
  }
  const LockState lockState{locks.state[ORG_KDE_KWIN_KEYSTATE_KEY_CAPSLOCK] != 0,
                            locks.state[ORG_KDE_KWIN_KEYSTATE_KEY_NUMLOCK] != 0};
  const Locks planned = locks;

  auto keyboard = SeatKeyboard::connect(deadline);
  if (!keyboard) return fail(wrapf(keyboard.error(), kPrefix));
  auto keymap = (*keyboard)->waitForKeymap(deadline);
  if (!keymap) return fail(wrapf(keymap.error(), kPrefix));
  auto plan = planLayoutKeys(*keymap, lockState, text);
  if (!plan) return fail(wrapf(plan.error(), kPrefix));

  org_kde_kwin_fake_input_authenticate(input.get(), kApplication, kReason);
  std::size_t sent = 0;
  for (const KeyStroke& s : plan->strokes) {
    if (deadlinePassed(deadline)) return progress.stopped("typing deadline passed", sent);
    // The modifiers go down before the key and up after it, in the reverse order; all of a
    // character's keys go out together, so none is held long enough to repeat.
    if (s.shift) key(input.get(), plan->shiftKey, true);
    if (s.level3) key(input.get(), plan->level3Key, true);
    key(input.get(), s.key, true);
    key(input.get(), s.key, false);
    if (s.level3) key(input.get(), plan->level3Key, false);
    if (s.shift) key(input.get(), plan->shiftKey, false);
    if (auto st = conn->roundtrip(deadline); !st) return fail(wrapf(st.error(), kPrefix));
    if (!std::equal(std::begin(locks.state), std::end(locks.state), std::begin(planned.state))) {
      return progress.stopped("lock keys changed", sent);
    }
    if (auto st = (*keyboard)->checkKeymapUnchanged(); !st) {
      return progress.stopped("keymap changed", sent);
    }
    if (options.afterCharacter) options.afterCharacter(sent + 1);
    if (auto st = progress.stillOurs(sent); !st) return st;
    ++sent;
  }
  if (auto st = (*keyboard)->confirmKeymapUnchanged(deadline); !st) {
    return progress.stopped("keymap changed", sent);
  }
  return {};
}

}  // namespace korvane::wayland
