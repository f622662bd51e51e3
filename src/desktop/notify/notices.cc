#include "desktop/notify/notices.h"

#include <fmt/format.h>

#include "util/quote.h"
#include "util/text.h"

namespace korvane {

namespace {

// Printable text as it is; anything else quoted and escaped.
std::string shown(std::string_view s) {
  bool plain = isValidUtf8(s);
  for (std::size_t i = 0; plain && i < s.size();) {
    char32_t cp = 0;
    i += decodeUtf8(s, i, cp);
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) plain = false;
  }
  return plain ? std::string(s) : quote(s);
}

// The reply's message without the "reason=...; " that the phone's reply line carries.
std::string_view plainMessage(const ServerReply& r) {
  std::string_view m = r.msg;
  if (m.starts_with("reason=")) {
    if (const auto semi = m.find("; "); semi != std::string_view::npos) m.remove_prefix(semi + 2);
  }
  return m;
}

}  // namespace

std::string deviceLabel(std::string_view id, std::string_view name) {
  return shown(name.empty() ? id : name);
}

std::string describeWindow(const FocusedTarget* t) {
  if (t == nullptr) return "the focused window";
  std::string app = !t->procName.empty() ? t->procName : t->appId;
  if (app.empty() && t->title.empty()) return "the focused window";
  if (t->title.empty()) return shown(app);
  if (app.empty()) return fmt::format("“{}”", shown(t->title));
  return fmt::format("{} — “{}”", shown(app), shown(t->title));
}

DesktopNotice secretNotice(const ServerReply& r, std::string_view device, std::string_view window) {
  switch (r.status) {
    case kStatusDone:
      return {"Secret typed", fmt::format("From {} into {}", device, window)};
    case kStatusClipboard: {
      std::string stays;
      if (const auto ms = clearAfterMsOf(r.msg)) {
        stays = *ms > 0 ? "; it leaves the clipboard in " + clearAfterText(*ms)
                        : "; it stays there until something else is copied";
      }
      return {"Secret put on the clipboard",
              fmt::format("From {}, meant for {}: paste it where it belongs{}", device, window,
                          stays)};
    }
    case kStatusInjectFailed:
      return {"Secret not typed", fmt::format("From {}, meant for {}: typing failed ({})", device,
                                              window, plainMessage(r))};
    default:
      return {"Secret refused",
              fmt::format("From {}, meant for {}: {}", device, window, plainMessage(r))};
  }
}

DesktopNotice confirmNotice(std::string_view device, std::string_view window) {
  return {"Type a secret?", fmt::format("{} wants to type a secret into {}", device, window)};
}

DesktopNotice armRefusedNotice(std::string_view device) {
  return {"Arm refused",
          fmt::format("{} asked to arm typing; only this desktop arms it (korvane arm)", device)};
}

DesktopNotice pairedNotice(std::string_view device, std::string_view id) {
  return {"Phone paired", fmt::format("{} ({}) can now send secrets", device, shown(id))};
}

DesktopNotice revokedNotice(std::string_view device, std::string_view id) {
  return {"Phone revoked", fmt::format("{} ({}) can no longer send secrets", device, shown(id))};
}

}  // namespace korvane
