// The clipboard fallback: when a secret may not or cannot be typed and the configuration
// allows it, the /msg handler puts it on the desktop clipboard for the user to paste. The
// daemon holds it there itself (desktop/clipboard/): for clipboard_clear_after_ms, then
// takes it off, but only while the clipboard still holds it (a later copy by another program
// is left alone); it is marked with the password-manager hint, which clipboard managers
// honour by keeping it out of their history; with clipboard_max_pastes it goes after that
// many pastes. How, by the session:
//   X11: the CLIPBOARD selection, owned over the daemon's own connection (marked).
//   Wayland: the compositor's data control protocol (sway and other wlroots compositors,
//     KWin; marked); else wl-copy, kept running as the daemon's child while it serves
//     (GNOME; not marked, one paste at most when pastes are limited); else, with DISPLAY
//     set, the X11 clipboard of Xwayland (marked on the X11 side).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/error.h"

namespace korvane {

namespace clipboard {
class ClipboardHolder;
}

// The configuration's clipboard keys.
struct ClipboardSettings {
  std::int64_t clearAfterMs = 30'000;  // clipboard_clear_after_ms; 0: kept until replaced
  std::int64_t maxPastes = 0;          // clipboard_max_pastes; 0: no limit
};

// How a secret went on the clipboard.
struct ClipboardPut {
  std::string via;                // "x11", "wayland data control", "wl-copy"
  bool marked = false;            // offered with the password-manager hint
  std::int64_t clearAfterMs = 0;  // when it is taken off; 0: kept until replaced
};

class Clipboard {
 public:
  explicit Clipboard(ClipboardSettings settings);
  ~Clipboard();  // takes the secret held now off the clipboard, if it is still there
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  // Puts `text` on the clipboard (unchanged, no line break added) and holds it there,
  // replacing the secret held before; logs "[clipboard] set ..." with how, and the attempts
  // that failed on the way. Wayland: WAYLAND_DISPLAY non-empty, or XDG_SESSION_TYPE equal to
  // "wayland" in any letter case (not trimmed). Errors:
  //   X11: "x11 clipboard: ..." (no display, a display that does not answer, ...)
  //   Wayland: "no clipboard available: " and each way's failure, "; " between them
  Result<ClipboardPut> put(std::string_view text);

  // Whether the secret put last is no longer held (cleared, replaced, pasted out), waiting
  // for that at most `timeout`. For tests.
  bool waitReleased(std::chrono::milliseconds timeout);

 private:
  const ClipboardSettings settings_;
  std::mutex mu_;  // taken alone; guards current_
  std::unique_ptr<clipboard::ClipboardHolder> current_;
};

}  // namespace korvane
