#include "daemon/service_ready.h"

#include <systemd/sd-daemon.h>

#include <cerrno>
#include <string>

#include "logging/logging.h"

namespace korvane {

void notifyServiceReady(std::string_view listenAddr) {
  // One datagram to the manager's socket. It runs on the entry task, which does nothing
  // else afterwards: the listener serves on its own task even if the send were to wait.
  const std::string state = "READY=1\nSTATUS=listening on " + std::string(listenAddr);
  const int rc = ::sd_notify(0, state.c_str());
  if (rc < 0) {
    logf("[warn] telling the service manager that the daemon is ready failed: {}", errnoText(-rc));
  }
}

}  // namespace korvane
