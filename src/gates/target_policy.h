// The target policy: which focused application may receive a typed secret. When
// target_policy_enabled is set, the focused window's process name and title are checked
// against the configured deny and allow lists and, where no allow list is configured,
// against a built-in list of well-known browsers, password managers and text editors.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/focused_target.h"
#include "util/error.h"

namespace korvane {

// The built-in allowlist, in its order; normalised with normalizeProcName before use.
inline constexpr std::array<std::string_view, 20> builtInAllowlist = {
    "msedge",     "chrome",    "chromium",  "brave",    "firefox",  "opera",  "vivaldi",
    "safari",     "1password", "bitwarden", "lastpass", "dashlane", "keeper", "nordpass",
    "protonpass", "roboform",  "notepad",   "textedit", "gedit",    "kate"};

// The configuration's target-policy keys.
struct TargetPolicySettings {
  bool enabled = false;                          // target_policy_enabled
  bool useBuiltInAllowlist = false;              // use_built_in_allowlist
  std::vector<std::string> allowedProcessNames;  // allowed_process_names
  std::vector<std::string> allowedWindowTitles;  // allowed_window_titles
  std::vector<std::string> deniedProcessNames;   // denied_process_names
  std::vector<std::string> deniedWindowTitles;   // denied_window_titles
};

// The window the policy judged when the focused application may receive the text (nullopt
// when the policy is disabled: it allows without asking anything). The focus is read the
// way `backend` reads it. On Wayland the app id (or the X11 class under Xwayland) is
// matched as a process name too, beside the process name when the compositor tells a pid.
// Otherwise the errors of getFocusedTarget unchanged, or, with the names as they were
// reported (before normalisation; " app_id=%q" only where the compositor told one):
//   "focused target denied (proc=%q title=%q)"       a deny list matched
//   "focused target not allowed (proc=%q title=%q)"  no allow list (or built-in) entry
// Deny lists always win; a configured allow list replaces the built-in one. When the policy
// read the focus and `seen` is given, it receives the target judged (allowed or not).
Result<std::optional<JudgedWindow>> enforceTargetPolicy(
    const TargetPolicySettings& settings, TypingBackend backend = TypingBackend::kXdotool,
    FocusedTarget* seen = nullptr);

// Lower-cased, trimmed, the part after the last slash or backslash, then without one
// ".app" and then one ".exe" suffix: " C:\\Apps\\Firefox.EXE " -> "firefox". May be empty.
std::string normalizeProcName(std::string_view name);

// Every entry normalised; empty results and repeats dropped (first occurrence kept).
std::vector<std::string> normalizeProcList(const std::vector<std::string>& names);

// Every entry trimmed and lower-cased; empty results and repeats dropped.
std::vector<std::string> normalizeTitleList(const std::vector<std::string>& titles);

// True when some non-empty entry occurs in `title` as a plain substring. Both sides are
// expected to be lower-cased already.
bool titleMatchesAny(std::string_view title, const std::vector<std::string>& list);

// True when `s` equals an entry of `list` exactly.
bool stringInSlice(std::string_view s, const std::vector<std::string>& list);

}  // namespace korvane
