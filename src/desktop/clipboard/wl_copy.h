// The secret on a Wayland clipboard through the wl-copy program, where the compositor offers
// no data control protocol (GNOME): wl-copy offers text only, so the secret is not marked for
// clipboard managers. It runs in the foreground as the daemon's child and serves the
// clipboard for as long as it runs; it ends by itself when another program copies something,
// and is ended when the secret's time is up (with clipboard_max_pastes, it serves one paste:
// wl-copy can count no more than that). Its source goes with it, and the compositor empties
// the selection only if that source is still it.
#pragma once

#include <memory>
#include <string_view>

#include "desktop/clipboard/holder.h"
#include "util/error.h"

namespace korvane::clipboard {

// How long wl-copy has to give up (it does at once, when there is no compositor or no seat
// to set the selection on) before it counts as serving the clipboard.
inline constexpr std::chrono::milliseconds kWlCopySettle{300};

// Errors: "wl-copy not found in PATH", "wl-copy failed: %w" (the start failure or its exit
// status).
Result<std::unique_ptr<ClipboardHolder>> holdWithWlCopy(std::string_view text,
                                                        const HoldOptions& o);

}  // namespace korvane::clipboard
