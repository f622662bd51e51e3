#include "desktop/clipboard.h"

#include <cstdlib>
#include <string>

#include "logging/logging.h"
#include "util/process.h"

namespace korvane {

namespace {

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool waylandSession() {
  const char* wd = std::getenv("WAYLAND_DISPLAY");
  if (wd != nullptr && *wd != '\0') return true;
  const char* st = std::getenv("XDG_SESSION_TYPE");
  return st != nullptr && equalFoldAscii(st, "wayland");
}

// Runs a clipboard tool with the text on standard input. Its output goes to /dev/null:
// xclip leaves a background process holding the selection, and that process must not
// keep a pipe of ours open (we would wait for it until another client takes the
// clipboard).
Status runClipboardTool(const std::vector<std::string>& argv, std::string_view text) {
  RunOptions opts;
  opts.feedInput = true;
  opts.input = text;
  opts.stdoutMode = ChildOutput::kDiscard;
  opts.stderrMode = ChildOutput::kDiscard;
  opts.timeout = kClipboardToolTimeout;
  return runProcess(argv, opts).status;
}

}  // namespace

Status trySetClipboard(std::string_view text) {
  const bool wayland = waylandSession();
  if (wayland) {
    if (auto wlCopy = lookPath("wl-copy"); !wlCopy) {
      logf("[clipboard] wl-copy not found in PATH (will try xclip next)");
    } else if (auto st = runClipboardTool({*wlCopy}, text); !st) {
      logf("[clipboard] wl-copy failed: {} (will try xclip next)", st.error());
    } else {
      logf("[clipboard] set via wl-copy (wayland)");
      return {};
    }
  }

  auto xclip = lookPath("xclip");
  if (!xclip) {
    if (wayland) {
      return fail(
          Error("no clipboard helper available: wl-copy missing/failed and xclip not found"));
    }
    return fail(wrapf(xclip.error(), "xclip not found in PATH"));
  }
  if (auto st = runClipboardTool({*xclip, "-selection", "clipboard"}, text); !st) {
    return fail(wrapf(st.error(), "xclip failed"));
  }
  logf("[clipboard] set via xclip");
  return {};
}

}  // namespace korvane
