// The daemon's entry point: the store migration command, or the start sequence. Only
// start-up ends the process on error.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "control/commands.h"
#include "control/control_protocol.h"
#include "daemon/daemon.h"
#include "daemon/service_ready.h"
#include "desktop/focused_target.h"
#include "desktop/wayland/compositor.h"
#include "listener/listener.h"
#include "logging/logging.h"
#include "store/folder_lock.h"
#include "store/migrate_devices.h"
#include "util/dumpable.h"
#include "util/files.h"
#include "util/process.h"

namespace korvane {
namespace {

constexpr std::string_view kMigrateDevicesStoreCommand = "migrate-devices-store";

// The migration command: reads the configuration, seals the devices file and reports like
// the command line expects: "migrate-devices-store: OK\n" on standard output and 0, or
// "migrate-devices-store: %v\n" on standard error and 1.
int runMigrateDevicesStoreMain() {
  auto cfg = loadConfig();
  // The migration rewrites the devices file: never beside a running daemon.
  Result<FolderLock> lock = cfg ? FolderLock::acquire(dirName(cfg->devicesFile), false)
                                : Result<FolderLock>(fail(cfg.error()));
  Status st = lock ? runMigrateDevicesStore(cfg->devicesFile) : fail(lock.error());
  if (!st) {
    (void)writeAll(STDERR_FILENO, fmt::format("{}: {}\n", kMigrateDevicesStoreCommand, st.error()));
    return 1;
  }
  (void)writeAll(STDOUT_FILENO, fmt::format("{}: OK\n", kMigrateDevicesStoreCommand));
  return 0;
}

// How this start types and where it learns the focus, for `korvane status`. With the built-in
// backend in a Wayland session it is also logged once, so that a user learns at start, not
// at the first inject, that this desktop offers neither. Each inject asks the compositor
// again.
std::pair<std::string, std::string> describeTyping(TypingBackend backend) {
  const auto unprefixed = [](std::string s, std::string_view prefix) {
    if (s.starts_with(prefix)) s.erase(0, prefix.size());
    return s;
  };
  if (isWaylandSession()) {
    if (backend != TypingBackend::kBuiltin) {
      return {"none: xdotool cannot type in a Wayland session (typing_backend: builtin can)",
              "none"};
    }
    const WaylandDesktop desktop = detectWaylandDesktop(now().addSeconds(5));
    const std::string typing = describeWaylandTyping(desktop);
    const std::string focus = describeWaylandFocus(desktop);
    logf("{}", typing);
    logf("{}", focus);
    return {unprefixed(typing, "typing: "), unprefixed(focus, "focused window: ")};
  }
  const std::string display(envOrEmpty("DISPLAY"));
  if (display.empty()) return {"none: neither DISPLAY nor WAYLAND_DISPLAY is set", "none"};
  if (backend == TypingBackend::kBuiltin) {
    return {"built-in (XTest) on X11 display " + display, "the X server's input focus"};
  }
  return {"xdotool on X11 display " + display, "xdotool getwindowfocus"};
}

// The command words: the configuration read as the daemon reads it, then the word.
int runControlWordMain(const std::vector<std::string>& args) {
  auto cfg = loadConfig();
  if (!cfg) {
    (void)writeAll(STDERR_FILENO, fmt::format("korvane: {}\n", cfg.error()));
    return kExitFailed;
  }
  const CommandSettings s{
      .controlSocket = resolveControlSocket(cfg->controlSocket),
      .devicesFile = cfg->devicesFile,
      .requireSealedDeviceStore = cfg->requireSealedDeviceStore,
  };
  return runControlWord(args, s);
}

[[noreturn]] void runDaemon() {
  auto cfg = loadConfig();
  if (!cfg) logFatalf("loadConfig failed: {}", cfg.error());
  // Before anything in the folder is read or written (the log file included): a second
  // daemon there stops here and changes nothing.
  auto folderLock = FolderLock::acquire(dirName(cfg->devicesFile));
  if (!folderLock) logFatalf("[fatal] {}", folderLock.error());
  // Lives until the process is killed: this function never returns.
  Daemon daemon(*cfg);
  initLogging(daemon.settings().log);
  for (const std::string& w : cfg->warnings) logf("[warn] {}", w);
  daemon.startNotifications();
  if (auto st = daemon.initCrypto(); !st) logFatalf("initCrypto failed: {}", st.error());
  if (auto st = daemon.openReplayJournal(); !st) {
    logFatalf("openReplayJournal failed: {}", st.error());
  }
  auto [typing, focus] = describeTyping(daemon.settings().msg.typingBackend);
  if (auto st = daemon.startControl(std::move(typing), std::move(focus)); !st) {
    logFatalf("startControl failed: {}", st.error());
  }
  daemon.preparePairingQR();
  const std::string& addr = daemon.settings().listener.listenAddr;
  auto bound =
      startUnifiedListener(daemon.settings().listener, daemon.buildRoutes(), daemon.conns());
  if (!bound) logFatalf("startUnifiedListener failed: {}", bound.error());
  // Only now: a code shown before the bind would be left behind by a start that fails there.
  daemon.maybeStartPairingQR(*bound);
  logf("Korvane (Linux) started (listener={})", addr);
  notifyServiceReady(addr);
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
  // Before any key is read: a core file would hold the keys and the secrets being typed.
  if (auto st = korvane::disableCoreDumps(); !st) {
    korvane::logFatalf("disableCoreDumps failed: {}", st.error());
  }
  // The command words, looked for before anything of the daemon starts. Any other word, or
  // none, starts the daemon.
  if (argc > 1) {
    const std::string_view word = argv[1];
    if (word == korvane::kMigrateDevicesStoreCommand) return korvane::runMigrateDevicesStoreMain();
    if (word == "--help" || word == "-h" || word == "help") {
      (void)korvane::writeAll(STDOUT_FILENO, korvane::commandHelp());
      return 0;
    }
    if (word == "--version") {
      (void)korvane::writeAll(STDOUT_FILENO, "korvane " KORVANE_VERSION "\n");
      return 0;
    }
    if (korvane::isControlWord(word)) {
      return korvane::runControlWordMain(std::vector<std::string>(argv + 1, argv + argc));
    }
  }
  korvane::runDaemon();
}
