// The texts of the desktop's notifications, in one place: which phone (its name, else its
// id), what happened, and into which application and window where that is known. Built from
// names, ids and window titles only; no secret reaches them.
#pragma once

#include <string>
#include <string_view>

#include "desktop/focused_target.h"
#include "desktop/notify/notifier.h"
#include "wire/reply.h"

namespace korvane {

// How a phone is named to the person: its name, else its id; characters that are not
// printable (a phone chooses its own id) are shown escaped.
std::string deviceLabel(std::string_view id, std::string_view name);

// "Firefox — “Bank login”", "Firefox", or "the focused window" when nothing is known.
std::string describeWindow(const FocusedTarget* target);

// What a secret's reply means for the person at the screen: typed, put on the clipboard,
// refused (the reply's message says by what), or not typed.
DesktopNotice secretNotice(const ServerReply& reply, std::string_view device,
                           std::string_view window);

// The question confirm_on_desktop asks before typing.
DesktopNotice confirmNotice(std::string_view device, std::string_view window);

// A phone's arm message refused because only the desktop arms.
DesktopNotice armRefusedNotice(std::string_view device);

DesktopNotice pairedNotice(std::string_view device, std::string_view id);
DesktopNotice revokedNotice(std::string_view device, std::string_view id);

}  // namespace korvane
