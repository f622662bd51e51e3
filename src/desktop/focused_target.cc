#include "desktop/focused_target.h"

#include <charconv>
#include <cstdlib>

#include "crypto/sha256.h"
#include "desktop/x11/focus.h"
#include "util/encoding.h"
#include "util/files.h"
#include "util/process.h"
#include "util/quote.h"
#include "util/text.h"

namespace korvane {

namespace {

// xdotool prints the window's WM_NAME property as it is stored: ISO-8859-1 for the
// STRING type, or compound text, whose runs of UTF-8 are framed by ESC % G and ESC % @
// (terminals and toolkits use it for titles beyond Latin-1). Titles are matched against
// UTF-8 configuration entries and shown in messages, so both forms become UTF-8 here:
// otherwise a title holding "é" or "–" could never match an allowed or denied entry.
// Text that is already UTF-8 without escapes stays as it is (some toolkits store UTF-8
// there); compound text using other character sets is left raw, as it cannot be decoded
// reliably without a conversion library.
std::string titleToUtf8(std::string_view raw) {
  if (raw.find('\x1b') == std::string_view::npos && isValidUtf8(raw)) return std::string(raw);
  constexpr std::string_view kUtf8On = "\x1b%G", kUtf8Off = "\x1b%@";
  std::string out;
  out.reserve(raw.size() + raw.size() / 2);
  bool utf8 = false;
  for (std::size_t i = 0; i < raw.size();) {
    const std::string_view rest = raw.substr(i);
    if (rest.starts_with(kUtf8On) || rest.starts_with(kUtf8Off)) {
      utf8 = rest.starts_with(kUtf8On);
      i += kUtf8On.size();
      continue;
    }
    const auto b = static_cast<unsigned char>(raw[i++]);
    if (b == 0x1b) return std::string(raw);  // another character set: keep it raw
    if (utf8 || b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {  // ISO-8859-1: the byte is the code point
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

}  // namespace

Result<std::string> cmdOut(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions opts;  // stdin /dev/null, stdout and stderr captured apart
  opts.timeout = kQueryProgramTimeout;
  RunResult r = runProcess(argv, opts);
  if (!r.status) {
    const std::string_view msg = trimSpace(r.err);
    return fail(msg.empty() ? Error(r.status.error().text()) : Error(std::string(msg)));
  }
  return std::move(r.out);
}

std::optional<std::string> windowToken(const JudgedWindow& w) {
  std::string identity;
  const auto pidText = [](const auto& pid) { return pid ? std::to_string(*pid) : std::string(); };
  if (w.wayland) {
    switch (w.wayland->source) {
      case WaylandFocusSource::kSway:
        identity =
            fmt::format("sway:{}:{}", w.wayland->swayWindow.id, pidText(w.wayland->swayWindow.pid));
        break;
      case WaylandFocusSource::kPlasmaWindows:
        identity = fmt::format("kwin:{}:{}", w.wayland->plasmaWindow.internalId,
                               pidText(w.wayland->plasmaWindow.pid));
        break;
      default:  // toplevel serials mean something only within one watcher's list
        return std::nullopt;
    }
  } else if (w.x11 != 0) {
    identity = fmt::format("x11:{}", w.x11);
  } else {
    return std::nullopt;
  }
  // A digest, so that a phone treats the token as the name it is and never as a window id.
  const Sha256Digest d = sha256(asBytes("korvane window\n" + identity));
  return hexEncode(ByteView(d.data(), 16));
}

bool isWaylandSession() {
  return toLowerText(trimSpace(envOrEmpty("XDG_SESSION_TYPE"))) == "wayland" ||
         !envOrEmpty("WAYLAND_DISPLAY").empty();
}

Result<JudgedWindow> focusedWindow(TypingBackend backend) {
  if (backend == TypingBackend::kBuiltin) {
    if (isWaylandSession()) {
      const TimePoint deadline = now().addMillis(
          std::chrono::duration_cast<std::chrono::milliseconds>(kQueryProgramTimeout).count());
      auto w = readWaylandFocus(detectWaylandDesktop(deadline), deadline);
      if (!w) return fail(w.error());
      return JudgedWindow{.wayland = std::make_shared<const WaylandWindow>(std::move(*w))};
    }
    auto display = x11::DisplayConnection::open();
    if (!display) return fail(wrapf(display.error(), "x11 focused window"));
    auto wid = x11::focusedClientWindow(*display);
    if (!wid) return fail(wid.error());
    return JudgedWindow{.x11 = *wid};
  }
  auto focus = cmdOut("xdotool", {"getwindowfocus"});
  if (!focus) return fail(wrapf(focus.error(), "xdotool getwindowfocus"));
  const std::string_view text = trimSpace(*focus);
  x11::WindowId wid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), wid);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return fail(errorf("xdotool getwindowfocus: not a window id: {}", quote(text)));
  }
  return JudgedWindow{.x11 = wid};
}

Result<FocusedTarget> getFocusedTarget(TypingBackend backend) {
  FocusedTarget t;
  std::string pid;
  if (backend == TypingBackend::kBuiltin && isWaylandSession()) {
    auto w = focusedWindow(backend);
    if (!w) return fail(w.error());
    t.appId = w->wayland->appId;
    t.title = trimSpace(w->wayland->title);
    const std::optional<std::int64_t> wpid = w->wayland->pid;
    t.window = std::move(*w);
    // Without a pid (the toplevel list tells none) the app id alone names the application.
    if (!wpid) return t;
    pid = std::to_string(*wpid);
  } else if (backend == TypingBackend::kXdotool && envOrEmpty("XDG_SESSION_TYPE") == "wayland") {
    // Only the exact value counts here: xdotool cannot ask a Wayland compositor, but any
    // other spelling is left to the X client, whose failure then explains.
    return fail(errNoWaylandFocusSource);
  } else if (backend == TypingBackend::kBuiltin) {
    auto w = x11::readFocusedWindow();
    if (!w) return fail(w.error());
    t.window.x11 = w->window;
    t.title = trimSpace(w->title);
    if (!w->pid) {
      return fail(errorf("x11 focused window: window {} has no pid associated with it.",
                         w->window));
    }
    pid = std::to_string(*w->pid);
  } else {
    auto wid = focusedWindow(backend);
    if (!wid) return fail(wid.error());
    t.window = *wid;
    const std::string widText = std::to_string(wid->x11);
    // A window without a name is common (and harmless): the title stays empty.
    if (auto name = cmdOut("xdotool", {"getwindowname", widText})) {
      t.title = trimSpace(titleToUtf8(*name));
    }
    auto pidOut = cmdOut("xdotool", {"getwindowpid", widText});
    if (!pidOut) return fail(wrapf(pidOut.error(), "xdotool getwindowpid"));
    pid = std::string(trimSpace(*pidOut));
  }

  if (auto comm = readFile("/proc/" + pid + "/comm")) {
    t.procName = trimSpace(*comm);
    return t;
  }
  auto ps = cmdOut("ps", {"-p", pid, "-o", "comm="});
  if (!ps) return fail(wrapf(ps.error(), "ps comm"));
  t.procName = trimSpace(*ps);
  return t;
}

}  // namespace korvane
