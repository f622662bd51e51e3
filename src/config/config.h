// The daemon's configuration: one YAML or JSON file in the working directory, read once at
// start into the record that the daemon object keeps, never reloaded or written back. Only
// the entry point reads this record; every layer below it receives the few settings it
// uses (see daemon/settings.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace korvane {

using OptBool = std::optional<bool>;
// An integer whose every value means something, so that absence cannot be told by a zero.
using OptInt = std::optional<std::int64_t>;

struct ServerConfig {
  std::string listenAddr;                        // listen_addr
  std::int64_t maxPayloadLen = 0;                // max_payload_len
  std::int64_t maxRequestsPerMin = 0;            // max_requests_per_min
  std::string devicesFile;                       // devices_file
  std::string serverKeysFile;                    // server_keys_file
  bool requireSealedDeviceStore = false;         // require_sealed_device_store
  bool rotateKyberKeys = false;                  // rotate_kyber_keys
  bool rotateDevicePskOnRepair = false;          // rotate_device_psk_on_repair
  std::int64_t pairHelloMaxPerMin = 0;           // pair_hello_max_per_min
  std::string logFile;                           // log_file
  std::string logDir;                            // log_dir
  std::int64_t logRotateMb = 0;                  // log_rotate_mb
  std::int64_t logKeep = 0;                      // log_keep
  OptBool logStderr;                             // log_stderr
  OptBool logRedact;                             // log_redact
  std::int64_t armDurationMs = 0;                // arm_duration_ms
  OptBool armConsumeOnInject;                    // arm_consume_on_inject
  OptInt armMaxDurationMs;                       // arm_max_duration_ms
  OptBool allowClipboardWhenDisarmed;            // allow_clipboard_when_disarmed
  OptBool allowClipboardOnInjectFailure;         // allow_clipboard_on_inject_failure
  OptInt clipboardClearAfterMs;                  // clipboard_clear_after_ms
  std::int64_t clipboardMaxPastes = 0;           // clipboard_max_pastes
  OptBool allowTypingFallback;                   // allow_typing_fallback (no effect here)
  OptBool macosPreferClipboard;                  // macos_prefer_clipboard (no effect here)
  bool allowNewlines = false;                    // allow_newlines
  std::int64_t maxInjectLen = 0;                 // max_inject_len
  OptBool twoManEnabled;                         // two_man_enabled
  std::int64_t approveWindowMs = 0;              // approve_window_ms
  OptBool approveConsumeOnInject;                // approve_consume_on_inject
  bool targetPolicyEnabled = false;              // target_policy_enabled
  bool useBuiltInAllowlist = false;              // use_built_in_allowlist
  std::vector<std::string> allowedProcessNames;  // allowed_process_names
  std::vector<std::string> allowedWindowTitles;  // allowed_window_titles
  std::vector<std::string> deniedProcessNames;   // denied_process_names
  std::vector<std::string> deniedWindowTitles;   // denied_window_titles
  std::string typingBackend;                     // typing_backend: "xdotool" or "builtin"
  OptInt maxConnections;                         // max_connections
  OptInt maxConnectionsPerAddr;                  // max_connections_per_addr
  std::string controlSocket;  // control_socket; empty: $XDG_RUNTIME_DIR/korvane/control.sock
  std::string armFrom;        // arm_from: "phone" (default), "desktop" or "either"
  OptBool confirmOnDesktop;   // confirm_on_desktop (default false)
  OptBool notify;             // notify (default true)
  OptInt maxMessageAgeMs;                        // max_message_age_ms (version 4 frames)
  OptBool allowTargetPreview;                    // allow_target_preview

  // Not a key: one line per key of the file that is no setting, in the file's order
  // ("two_man_enabeld: not a setting; did you mean two_man_enabled?"). Such keys are
  // ignored; the start logs each line as a warning.
  std::vector<std::string> warnings;
};

inline constexpr std::string_view kArmFromPhone = "phone";
inline constexpr std::string_view kArmFromDesktop = "desktop";
inline constexpr std::string_view kArmFromEither = "either";

inline constexpr std::string_view kTypingBackendXdotool = "xdotool";
inline constexpr std::string_view kTypingBackendBuiltin = "builtin";

// Connections held at once, overall and from one remote address: the defaults, and the
// largest value accepted (each connection has a task of its own).
inline constexpr std::int64_t kDefaultMaxConnections = 256;
inline constexpr std::int64_t kDefaultMaxConnectionsPerAddr = 64;
inline constexpr std::int64_t kMaxConnectionsLimit = 65536;

// How far a version 4 frame's timestamp may lie behind or ahead of the daemon's clock: the
// default, and the bounds accepted (the replay cache remembers a nonce for 600 s, which must
// cover the whole span in which one timestamp can be accepted: at most 300 s each way).
inline constexpr std::int64_t kDefaultMaxMessageAgeMs = 30000;
inline constexpr std::int64_t kMaxMessageAgeMsMin = 1000;
inline constexpr std::int64_t kMaxMessageAgeMsMax = 300000;
// The longest arm window a phone can open, and the default of arm_max_duration_ms, which may
// only lower it: an arm message names any duration it likes.
inline constexpr std::int64_t kArmMaxDurationLimitMs = 3'600'000;
// How long a secret put on the clipboard stays there by default.
inline constexpr std::int64_t kDefaultClipboardClearAfterMs = 30'000;

// Picks the file, reads and parses it and fills in the defaults.
// Errors: "reading %s: %w", "parsing %s: %w".
Result<ServerConfig> loadConfig();

// "server_config.yaml" if it exists, else "server_config.yml" if it exists, else
// "server_config.json" (not checked).
std::string pickConfigPath();

// Parses configuration text into a fresh record (no defaults applied); `yaml` chooses
// the parser. A value outside a key's set of choices is an error too:
// "typing_backend must be \"xdotool\" or \"builtin\", got %q", for max_connections
// and max_connections_per_addr "%s must be between 1 and 65536, got %d",
// "arm_from must be \"phone\", \"desktop\" or \"either\", got %q",
// "max_message_age_ms must be between 1000 and 300000, got %d", for arm_max_duration_ms
// "arm_max_duration_ms must be between 1 and 3600000, got %d", "%s must not be negative,
// got %d" for clipboard_clear_after_ms and clipboard_max_pastes, and for the port of
// listen_addr "listen_addr %q: the port must be between 1 and 65535, got %s". Keys that
// are no setting land in `warnings`. Exposed for tests.
Result<ServerConfig> parseConfig(const std::string& text, bool yaml);

// Fills in the defaults in `c`; each rule replaces only the exact "unset" value.
void applyDefaults(ServerConfig& c);

// The value of an optional boolean, or `def` when it is absent.
bool boolDeref(const OptBool& v, bool def);

}  // namespace korvane
