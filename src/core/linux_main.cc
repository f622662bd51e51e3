// The daemon's entry point: program initialisation, the store migration command, then
// the start sequence. Only start-up ends the process on error.
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "core/config.h"
#include "core/router.h"
#include "logging/logging.h"
#include "message/msg_handler.h"
#include "pairing/pair_qr_start.h"
#include "pairing/pairing_proto.h"
#include "store/crypto.h"
#include "store/migrate_devices_store_unix.h"

namespace korvane {
namespace {

RouteTable buildRoutes() {
  RouteTable routes;
  // Every other route word is refused.
  routes["/msg"] = Route{handleMsgConn, "[msg]"};
  routes["/pair"] = Route{handlePairConn, "[pair]"};
  return routes;
}

[[noreturn]] void runDaemon() {
  if (auto st = loadConfig(); !st) logFatalf("loadConfig failed: {}", st.error());
  initLoggingFromConfig();
  if (auto st = initCrypto(); !st) logFatalf("initCrypto failed: {}", st.error());
  maybeStartPairingQR();
  if (auto st = startUnifiedListener(cfg.listenAddr, buildRoutes()); !st) {
    logFatalf("startUnifiedListener failed: {}", st.error());
  }
  logf("Korvane (Linux) started (listener={})", cfg.listenAddr);
  for (;;) ::pause();  // all service happens on the listener's and the connections' tasks
}

}  // namespace
}  // namespace korvane

int main(int argc, char** argv) {
  // A peer that goes away mid-reply must not end the daemon; sockets also write with
  // MSG_NOSIGNAL, and children get the default disposition back.
  ::signal(SIGPIPE, SIG_IGN);
  // The one command word, looked for before anything of the daemon starts.
  if (argc > 1 && korvane::migrateDevicesStoreCommand == argv[1]) {
    return korvane::runMigrateDevicesStoreMain();
  }
  korvane::runDaemon();
}
