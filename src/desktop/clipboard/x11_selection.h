// The secret as the X11 clipboard (the CLIPBOARD selection), owned by the daemon itself over a
// connection of its own: offered as text (UTF8_STRING, text/plain;charset=utf-8, text/plain,
// TEXT, and STRING where the text is Latin-1) and with the password-manager hint, served to
// each program that pastes, and given up when the time is up, after the last paste allowed,
// or when another program copies something.
#pragma once

#include <memory>
#include <string_view>

#include "desktop/clipboard/holder.h"
#include "util/error.h"

namespace korvane::clipboard {

// Takes the clipboard of the display $DISPLAY names and holds `text` there. Errors, behind
// "x11 clipboard: ": the display's (x11/display.h), "another program kept the clipboard".
Result<std::unique_ptr<ClipboardHolder>> holdOnX11(std::string_view text, const HoldOptions& o);

}  // namespace korvane::clipboard
