// The daemon's entry point: the store migration command, or the start sequence. Only
// start-up ends the process on error.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <string_view>

#include "config/config.h"
#include "listener/listener.h"
#include "daemon/daemon.h"
#include "desktop/focused_target.h"
#include "desktop/wayland/compositor.h"
#include "logging/logging.h"
#include "store/migrate_devices.h"
#include "util/files.h"

namespace korvane {
namespace {

constexpr std::string_view kMigrateDevicesStoreCommand = "migrate-devices-store";

// The migration command: reads the configuration, seals the devices file and reports like
// the command line expects: "migrate-devices-store: OK\n" on standard output and 0, or
// "migrate-devices-store: %v\n" on standard error and 1.
int runMigrateDevicesStoreMain() {
  auto cfg = loadConfig();
  Status st = cfg ? runMigrateDevicesStore(cfg->devicesFile) : fail(cfg.error());
  if (!st) {
    (void)writeAll(STDERR_FILENO, fmt::format("{}: {}\n", kMigrateDevicesStoreCommand, st.error()));
    return 1;
  }
  (void)writeAll(STDOUT_FILENO, fmt::format("{}: OK\n", kMigrateDevicesStoreCommand));
  return 0;
}

// With the built-in backend in a Wayland session, says once how secrets will be typed and
// where the focused window comes from, so that a user learns at start, not at the first
// inject, that this desktop offers neither. Each inject asks the compositor again.
void logWaylandTyping(TypingBackend backend) {
  if (backend != TypingBackend::kBuiltin || !isWaylandSession()) return;
  const WaylandDesktop desktop = detectWaylandDesktop(now().addSeconds(5));
  logf("{}", describeWaylandTyping(desktop));
  logf("{}", describeWaylandFocus(desktop));
}

[[noreturn]] void runDaemon() {
  auto cfg = loadConfig();
  if (!cfg) logFatalf("loadConfig failed: {}", cfg.error());
  // Lives until the process is killed: this function never returns.
  Daemon daemon(*cfg);
  initLogging(daemon.settings().log);
  if (auto st = daemon.initCrypto(); !st) logFatalf("initCrypto failed: {}", st.error());
  if (auto st = daemon.openReplayJournal(); !st) {
    logFatalf("openReplayJournal failed: {}", st.error());
  }
  daemon.maybeStartPairingQR();
  const std::string& addr = daemon.settings().listener.listenAddr;
  if (auto st = startUnifiedListener(daemon.settings().listener, daemon.buildRoutes(),
                                     daemon.conns());
      !st) {
    logFatalf("startUnifiedListener failed: {}", st.error());
  }
  logf("Korvane (Linux) started (listener={})", addr);
  logWaylandTyping(daemon.settings().msg.typingBackend);
  for (;;) ::pause();  // all service happens on the listener's and the connections' tasks
}

}  // namespace
}  // namespace korvane

int main(int argc, char** argv) {
  // The allocator gives threads that allocate at the same time heaps of their own, up to
  // eight per core, and after a burst of connections each extra heap keeps about half a MiB
  // even once trimmed. Two heaps serve the few connections that run at a time as fast
  // (measured with the message load benchmark), and a burst leaves behind what two keep.
  ::mallopt(M_ARENA_MAX, 2);
  // A peer that goes away mid-reply must not end the daemon; sockets also write with
  // MSG_NOSIGNAL, and children get the default disposition back.
  ::signal(SIGPIPE, SIG_IGN);
  // The one command word, looked for before anything of the daemon starts.
  if (argc > 1 && korvane::kMigrateDevicesStoreCommand == argv[1]) {
    return korvane::runMigrateDevicesStoreMain();
  }
  korvane::runDaemon();
}
