// The daemon's configuration: one YAML or JSON file in the working directory, read once
// at start into the process-wide record `cfg`, never reloaded or written back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace korvane {

using OptBool = std::optional<bool>;

struct ServerConfig {
  std::string ListenAddr;                  // listen_addr
  std::int64_t MaxPayloadLen = 0;          // max_payload_len
  std::int64_t MaxRequestsPerMin = 0;      // max_requests_per_min
  std::string DevicesFile;                 // devices_file
  std::string ServerKeysFile;              // server_keys_file
  bool RequireSealedDeviceStore = false;   // require_sealed_device_store
  bool RotateKyberKeys = false;            // rotate_kyber_keys
  bool RotateDevicePSKOnRepair = false;    // rotate_device_psk_on_repair
  std::int64_t PairHelloMaxPerMin = 0;     // pair_hello_max_per_min
  std::string LogFile;                     // log_file
  std::string LogDir;                      // log_dir
  std::int64_t LogRotateMB = 0;            // log_rotate_mb
  std::int64_t LogKeep = 0;                // log_keep
  OptBool LogStderr;                       // log_stderr
  OptBool LogRedact;                       // log_redact
  std::int64_t ArmDurationMs = 0;          // arm_duration_ms
  OptBool ArmConsumeOnInject;              // arm_consume_on_inject
  OptBool AllowClipboardWhenDisarmed;      // allow_clipboard_when_disarmed
  OptBool AllowClipboardOnInjectFailure;   // allow_clipboard_on_inject_failure
  OptBool AllowTypingFallback;             // allow_typing_fallback (no effect here)
  OptBool MacOSPreferClipboard;            // macos_prefer_clipboard (no effect here)
  bool AllowNewlines = false;              // allow_newlines
  std::int64_t MaxInjectLen = 0;           // max_inject_len
  OptBool TwoManEnabled;                   // two_man_enabled
  std::int64_t ApproveWindowMs = 0;        // approve_window_ms
  OptBool ApproveConsumeOnInject;          // approve_consume_on_inject
  bool TargetPolicyEnabled = false;        // target_policy_enabled
  bool UseBuiltInAllowlist = false;        // use_built_in_allowlist
  std::vector<std::string> AllowedProcessNames;  // allowed_process_names
  std::vector<std::string> AllowedWindowTitles;  // allowed_window_titles
  std::vector<std::string> DeniedProcessNames;   // denied_process_names
  std::vector<std::string> DeniedWindowTitles;   // denied_window_titles
};

// The one configuration record. Written only by loadConfig, before any other task of the
// daemon exists; read without a lock afterwards.
extern ServerConfig cfg;

// Picks the file, reads and parses it into `cfg` and fills in the defaults.
// Errors: "reading %s: %w", "parsing %s: %w".
Status loadConfig();

// "server_config.yaml" if it exists, else "server_config.yml" if it exists, else
// "server_config.json" (not checked).
std::string pickConfigPath();

// Parses configuration text into a fresh record (no defaults applied); `yaml` chooses
// the parser. Exposed for tests.
Result<ServerConfig> parseConfig(const std::string& text, bool yaml);

// Fills in the defaults in `c`; each rule replaces only the exact "unset" value.
void applyDefaults(ServerConfig& c);
void applyDefaults();

// The value of an optional boolean, or `def` when it is absent.
bool boolDeref(const OptBool& v, bool def);

}  // namespace korvane
