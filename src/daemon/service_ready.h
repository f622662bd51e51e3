// Readiness for the service manager: the user unit is Type=notify, so systemd counts the
// daemon as started only once it says so, and a configuration or a port that stops it
// makes `systemctl --user start` fail instead of reporting a start that ends a moment later.
#pragma once

#include <string_view>

namespace korvane {

// Says READY=1 (with the listener's address as the status line) on the socket the service
// manager named in NOTIFY_SOCKET, once the listener is up and the pairing code shown.
// Without a service manager it does nothing; a failure to say it is logged as a warning,
// as the daemon serves all the same.
void notifyServiceReady(std::string_view listenAddr);

}  // namespace korvane
