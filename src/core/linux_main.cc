// The daemon's entry point: program initialisation, the store migration command, then
// the start sequence. Only start-up ends the process on error.
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "core/config.h"
#include "core/router.h"
#include "logging/logging.h"

namespace korvane {
namespace {

RouteTable buildRoutes() {
  RouteTable routes;
  // Route handlers are wired in here as their parts land; other words are refused.
  return routes;
}

[[noreturn]] void runDaemon() {
  if (auto st = loadConfig(); !st) logFatalf("loadConfig failed: {}", st.error());
  initLoggingFromConfig();
  if (auto st = startUnifiedListener(cfg.ListenAddr, buildRoutes()); !st) {
    logFatalf("startUnifiedListener failed: {}", st.error());
  }
  logf("Korvane (Linux) started (listener={})", cfg.ListenAddr);
  for (;;) ::pause();  // all service happens on the listener's and the connections' tasks
}

}  // namespace
}  // namespace korvane

int main(int /*argc*/, char** /*argv*/) {
  // A peer that goes away mid-reply must not end the daemon; sockets also write with
  // MSG_NOSIGNAL, and children get the default disposition back.
  ::signal(SIGPIPE, SIG_IGN);
  korvane::runDaemon();
}
