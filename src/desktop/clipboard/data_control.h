// The secret as a Wayland seat's clipboard, set through the compositor's data control
// protocol (wlroots compositors such as sway, and KWin), which lets a client without a window
// own the selection: offered as text (text/plain;charset=utf-8, text/plain, UTF8_STRING,
// TEXT, STRING) and with the password-manager hint, written to each program that pastes,
// and withdrawn when the time is up or after the last paste allowed. Withdrawing destroys
// the data source: the compositor then empties the selection only if that source is still
// it, so a later copy by another program is left alone.
#pragma once

#include <memory>
#include <string_view>

#include "desktop/clipboard/holder.h"
#include "util/error.h"

namespace korvane::clipboard {

// Sets `text` as the selection of the first seat of the compositor $WAYLAND_DISPLAY names.
// Errors, behind "wayland data control: ": the connection's (wayland/client.h), "the
// compositor offers no zwlr_data_control_manager_v1", "the compositor offers no wl_seat",
// "the compositor did not take the selection".
Result<std::unique_ptr<ClipboardHolder>> holdWithDataControl(std::string_view text,
                                                             const HoldOptions& o);

}  // namespace korvane::clipboard
