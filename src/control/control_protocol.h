// The control channel between the running daemon and the `korvane` command words: a Unix
// socket that only the daemon's own user can use, carrying one request per connection.
//
// A request is one JSON object on one line (at most kControlMaxRequest bytes, within
// kControlRequestTimeout of connecting): "cmd" names it ("status", "devices", "pair",
// "rename", "revoke", "arm", "disarm"), "folder" is the absolute folder of the devices file
// as the command found it (a daemon serving another folder refuses), and the command's own
// members follow ("id", "name", "seconds"). The answer is one or more JSON lines; every line
// but the last carries "event" ("pair" tells the code, then waits), the last carries "ok"
// (true, with the answer's members; or false with "error").
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.h"

namespace korvane {

inline constexpr std::size_t kControlMaxRequest = 4096;
inline constexpr std::size_t kControlMaxReplyLine = 64 * 1024;
inline constexpr std::chrono::seconds kControlRequestTimeout{5};
inline constexpr std::chrono::seconds kControlWriteTimeout{2};
// Connections served at once; more are refused with an error line.
inline constexpr int kControlMaxConnections = 16;
// The longest arm window the desktop may open, in seconds.
inline constexpr std::int64_t kDesktopArmMaxSeconds = 3600;

inline constexpr std::string_view kControlSocketDirName = "korvane";
inline constexpr std::string_view kControlSocketName = "control.sock";
inline constexpr std::string_view kControlSocketFallback = "korvane.sock";

// The control socket's path: control_socket as configured, else
// $XDG_RUNTIME_DIR/korvane/control.sock, else "korvane.sock" in the working folder.
std::string resolveControlSocket(std::string_view configured);

// The folder a daemon is known by: the absolute folder of its devices file.
std::string devicesFolder(const std::string& devicesFile);

}  // namespace korvane
