// The command words of `korvane`, for the person at the desktop: status, pair, devices,
// rename, revoke, arm, disarm (and the help). Each finds the running daemon through the
// control socket that the configuration in the working folder names, as the daemon itself
// does; rename and revoke also work with the daemon stopped, editing the devices file under
// the folder lock. Output is for people, one fact a line, stable enough to grep.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;      // the daemon refused, or something failed
inline constexpr int kExitNotRunning = 3;  // the word needs the daemon and it does not run
inline constexpr int kExitUsage = 64;

// What the words read of the configuration (the entry point fills it).
struct CommandSettings {
  std::string controlSocket;  // resolved (resolveControlSocket)
  std::string devicesFile;
  bool requireSealedDeviceStore = false;
};

// Whether `word` is one of the words this file runs (not the migration, not the help).
bool isControlWord(std::string_view word);

// Runs `args` (the word and what follows it); returns the exit status.
int runControlWord(const std::vector<std::string>& args, const CommandSettings& settings);

// The text of --help.
std::string commandHelp();

}  // namespace korvane
