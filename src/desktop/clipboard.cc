#include "desktop/clipboard.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/clipboard/data_control.h"
#include "desktop/clipboard/holder.h"
#include "desktop/clipboard/wl_copy.h"
#include "desktop/clipboard/x11_selection.h"
#include "logging/logging.h"
#include "util/clock.h"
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
  if (!envOrEmpty("WAYLAND_DISPLAY").empty()) return true;
  const char* st = std::getenv("XDG_SESSION_TYPE");
  return st != nullptr && equalFoldAscii(st, "wayland");
}

std::string howLong(const clipboard::HoldOptions& o) {
  std::string s = o.clearAfterMs > 0 ? fmt::format("cleared after {} ms", o.clearAfterMs)
                                     : std::string("kept until replaced");
  if (o.maxPastes > 0) s += fmt::format(", at most {} paste(s)", o.maxPastes);
  return s;
}

struct Held {
  std::unique_ptr<clipboard::ClipboardHolder> holder;
  ClipboardPut put;
};

Result<Held> holdOnWayland(std::string_view text, const clipboard::HoldOptions& o) {
  std::vector<std::string> failures;
  {
    auto h = clipboard::holdWithDataControl(text, o);
    if (h) {
      logf("[clipboard] set through wayland data control (marked as a secret; {})", howLong(o));
      return Held{std::move(*h), {"wayland data control", true, o.clearAfterMs}};
    }
    logf("[clipboard] {} (will try wl-copy next)", h.error());
    failures.push_back(h.error().text());
  }
  {
    // wl-copy offers one type: the secret is not marked, and it serves one paste at most.
    clipboard::HoldOptions wl = o;
    if (wl.maxPastes > 1) wl.maxPastes = 1;
    auto h = clipboard::holdWithWlCopy(text, wl);
    if (h) {
      logf("[clipboard] set via wl-copy (wayland; not marked as a secret; {})", howLong(wl));
      return Held{std::move(*h), {"wl-copy", false, o.clearAfterMs}};
    }
    logf("[clipboard] {} (will try x11 next)", h.error());
    failures.push_back(h.error().text());
  }
  if (!envOrEmpty("DISPLAY").empty()) {
    auto h = clipboard::holdOnX11(text, o);
    if (h) {
      logf("[clipboard] set on the X11 clipboard (marked as a secret; {})", howLong(o));
      return Held{std::move(*h), {"x11", true, o.clearAfterMs}};
    }
    failures.push_back(h.error().text());
  }
  std::string why;
  for (const auto& f : failures) why += (why.empty() ? "" : "; ") + f;
  return fail(errorf("no clipboard available: {}", why));
}

}  // namespace

Clipboard::Clipboard(ClipboardSettings settings) : settings_(settings) {}

Clipboard::~Clipboard() {
  std::lock_guard lock(mu_);
  current_.reset();
}

Result<ClipboardPut> Clipboard::put(std::string_view text) {
  clipboard::HoldOptions o;
  o.clearAfterMs = settings_.clearAfterMs;
  o.maxPastes = settings_.maxPastes;
  if (o.clearAfterMs > 0) o.clearAt = now().addMillis(o.clearAfterMs);

  std::lock_guard lock(mu_);
  if (current_) current_->setReplacing(true);
  Result<Held> held = fail(Error("not tried"));
  if (waylandSession()) {
    held = holdOnWayland(text, o);
  } else if (auto h = clipboard::holdOnX11(text, o)) {
    logf("[clipboard] set on the X11 clipboard (marked as a secret; {})", howLong(o));
    held = Held{std::move(*h), {"x11", true, o.clearAfterMs}};
  } else {
    held = fail(h.error());
  }
  if (!held) {
    if (current_) current_->setReplacing(false);
    return fail(held.error());
  }
  // The secret held before has lost the clipboard to this one; its holding ends.
  std::unique_ptr<clipboard::ClipboardHolder> before = std::move(current_);
  current_ = std::move(held->holder);
  before.reset();
  return held->put;
}

bool Clipboard::waitReleased(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mu_);
  return current_ == nullptr || current_->waitEnded(timeout);
}

}  // namespace korvane
