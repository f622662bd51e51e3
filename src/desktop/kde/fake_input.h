// Typing a text into the focused window on KDE Plasma through KWin's input-faking interface
// (org_kde_kwin_fake_input), without a helper program.
//
// KWin hands the interface, and the report of the lock keys (org_kde_kwin_keystate), only to
// a program that a desktop file grants them to (X-KDE-Wayland-Interfaces, matched on the
// executable's path); the packaged korvane.desktop does so for the installed daemon. Without
// the grant the interfaces are not announced at all.
//
// The interface takes Linux key codes, which KWin reads through the user's active layout:
// the keys for each character are planned from the keymap KWin gives its clients and the
// lock state it reports (see kde_key_plan.h), and a character the layout cannot produce is
// refused before the first key. The caller's focus check runs before the first key and after
// each character once KWin has handled it, as with the virtual keyboard; a layout or lock
// change part-way stops typing with an error.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "desktop/wayland/virtual_keyboard.h"
#include "util/clock.h"
#include "util/error.h"

namespace korvane::wayland {

inline constexpr char kFakeInputInterface[] = "org_kde_kwin_fake_input";
inline constexpr char kKeystateInterface[] = "org_kde_kwin_keystate";

struct FakeInputTypingOptions {
  // Called after each character has been handled by the compositor and the focus checked,
  // with the number of characters typed so far. For tests that change things part-way.
  std::function<void(std::size_t)> afterCharacter;
};

// Types `text` into the focused window through KWin's fake input. `focusStillOnTarget` is
// asked before the first key and after each character. Errors, whose texts hold counts but
// never the text or a part of it, each behind "kde typing: ":
//   "WAYLAND_DEBUG is set: libwayland would print every key" (nothing typed)
//   the connection's ("wayland: ..."), "wayland: the compositor offers no
//     org_kde_kwin_fake_input" (not KWin, or the program is not granted it)
//   "org_kde_kwin_fake_input is version N; typing keys needs 4"
//   "cannot tell whether Caps Lock is on: " + the connection's error (keystate not granted)
//   "a lock key is latched"
//   the keymap's ("wayland keymap: ...")
//   the errors of planLayoutKeys (nothing typed)
//   "focus moved after K of N characters", "stopped after K of N characters: " + the focus
//     check's error, "typing deadline passed after K of N characters"
//   "keymap changed after K of N characters", "lock keys changed after K of N characters"
Status typeWithKdeFakeInput(std::string_view text, const TimePoint& deadline,
                            const FocusCheck& focusStillOnTarget,
                            const FakeInputTypingOptions& options = {});

}  // namespace korvane::wayland
