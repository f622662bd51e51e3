#include "desktop/typing.h"

#include <cstdlib>

#include "desktop/gnome/remote_desktop.h"
#include "desktop/kde/fake_input.h"
#include "desktop/keys/typing_plan.h"
#include "desktop/wayland/compositor.h"
#include "desktop/wayland/virtual_keyboard.h"
#include "desktop/x11/display.h"
#include "desktop/x11/typer.h"
#include "logging/logging.h"
#include "util/clock.h"
#include "util/bytes.h"
#include "util/process.h"
#include "util/text.h"

namespace korvane {

const Error errInjectUnavailableOnWayland = Error::sentinel("inject unavailable on wayland");

namespace {

constexpr std::chrono::seconds kTypingTimeoutBase{10};
constexpr std::chrono::milliseconds kTypingTimeoutPerCharacter{20};

std::size_t characterCount(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// xdotool tells on its output when it typed a character only in part or not at all
// ("... skipping", "I don't what key produces ..."); it still exits 0.
bool saysCharactersWereSkipped(std::string_view out) {
  const std::string lower = toLowerText(out);
  return lower.find("skipping") != std::string::npos ||
         lower.find("what key produces") != std::string::npos;
}

// The layout check: every character must be on a key of the current keymap (any group, any
// shift level), read from the X server the daemon's DISPLAY names.
Status everyCharacterHasAKey(std::string_view text) {
  auto display = x11::DisplayConnection::open();
  if (!display) return fail(wrapf(display.error(), "x11 keymap"));
  auto keymap = x11::readKeymapSnapshot(*display);
  if (!keymap) return fail(keymap.error());
  return x11::checkEveryCharacterHasKey(text, *keymap);
}

Status typeOnX11(std::string_view text, const TypingRequest& req) {
  if (!req.checkedWindow) {
    return fail(wrapf(req.checkedWindow.error(), "no focused window was checked"));
  }
  const x11::WindowId checked = req.checkedWindow->x11;
  // The focus may have moved since the checks (a second message waited for the inject lock,
  // a window popped up): the secret goes only to the window that was judged.
  auto before = focusedWindow(req.backend);
  if (!before) return fail(wrapf(before.error(), "focus unknown before typing"));
  if (before->x11 != checked) return fail(Error("focus changed before typing"));

  if (req.backend == TypingBackend::kBuiltin) {
    const TimePoint deadline = now().addMillis(typingTimeout(characterCount(text)).count());
    return x11::typeIntoWindow(text, checked, deadline);
  }
  if (auto st = injectViaXdotoolType(text); !st) return st;
  // xdotool types into whatever has the focus; if it moved, some keys went elsewhere.
  auto after = focusedWindow(req.backend);
  if (!after || after->x11 != checked) return fail(Error("focus changed while typing"));
  return {};
}

// The built-in backend in a Wayland session: the compositor's virtual keyboard, else
// GNOME's remote-desktop interface, else KWin's fake input; the window the checks judged must still have the focus
// before the first key (and, where the compositor tells it, before every key).
Status typeOnWayland(std::string_view text, const TypingRequest& req) {
  const TimePoint deadline = now().addMillis(typingTimeout(characterCount(text)).count());
  const WaylandDesktop desktop = detectWaylandDesktop(deadline);
  if (desktop.typing == WaylandTypingMethod::kNone) {
    return fail(wrapf(errInjectUnavailableOnWayland, "{}", desktop.whyNoTyping));
  }

  // Where the compositor tells no focused window, nothing can be checked (the target policy
  // refuses there; with the policy off the user chose to type into whatever has the focus).
  std::shared_ptr<const WaylandWindow> checked;
  if (req.checkedWindow) {
    checked = req.checkedWindow->wayland;
    if (!checked) return fail(Error("no focused window was checked: not a wayland window"));
  } else if (!is(req.checkedWindow.error(), errNoWaylandFocusSource)) {
    return fail(wrapf(req.checkedWindow.error(), "no focused window was checked"));
  } else {
    logf("[linux] typing without a focus check: the compositor tells no focused window");
  }
  const auto stillOnTarget = [&]() -> Result<bool> {
    if (!checked) return true;
    return checked->stillFocused(deadline);
  };
  auto before = stillOnTarget();
  if (!before) return fail(wrapf(before.error(), "focus unknown before typing"));
  if (!*before) return fail(Error("focus changed before typing"));

  switch (desktop.typing) {
    case WaylandTypingMethod::kVirtualKeyboard: {
      wayland::VirtualTypingOptions opts;
      if (checked && checked->source == WaylandFocusSource::kSway) {
        opts.target =
            checked->xwayland ? wayland::TargetKind::kXwayland : wayland::TargetKind::kWayland;
      }
      return wayland::typeWithVirtualKeyboard(text, deadline, stillOnTarget, opts);
    }
    case WaylandTypingMethod::kGnomeRemoteDesktop: {
      if (auto st = gnome::typeWithGnomeRemoteDesktop(text, deadline); !st) return st;
      auto after = stillOnTarget();
      if (!after || !*after) return fail(Error("focus changed while typing"));
      return {};
    }
    case WaylandTypingMethod::kKdeFakeInput:
      return wayland::typeWithKdeFakeInput(text, deadline, stillOnTarget);
    case WaylandTypingMethod::kNone:
      break;
  }
  return fail(errInjectUnavailableOnWayland);
}

}  // namespace

std::chrono::milliseconds typingTimeout(std::size_t characters) {
  return kTypingTimeoutBase +
         kTypingTimeoutPerCharacter * static_cast<std::int64_t>(std::min<std::size_t>(
                                          characters, 1'000'000));
}

Status injectViaXdotoolType(std::string_view text) {
  // xdotool stops typing at a NUL byte and still reports success, and it stops at a byte
  // that is not UTF-8 after typing what came before. Either way the window would receive
  // part of the secret (a truncated password typed into a "new password" form is worse
  // than none), so such text is refused before anything is typed.
  if (text.find('\0') != std::string_view::npos) {
    return fail(Error("xdotool type failed: text contains a NUL byte"));
  }
  if (!isValidUtf8(text)) return fail(Error("xdotool type failed: text is not valid UTF-8"));
  if (auto st = everyCharacterHasAKey(text); !st) {
    return fail(wrapf(st.error(), "xdotool type failed"));
  }

  // "--file -" makes xdotool read the text from standard input, so the secret never
  // shows among the arguments (visible to every user in the process list).
  RunOptions opts;
  opts.feedInput = true;
  opts.input = text;
  opts.stdoutMode = ChildOutput::kCapture;
  opts.stderrMode = ChildOutput::kToStdout;
  opts.timeout = typingTimeout(characterCount(text));
  RunResult r =
      runProcess({"xdotool", "type", "--clearmodifiers", "--delay", "1", "--file", "-"}, opts);
  const bool skipped = saysCharactersWereSkipped(r.out);
  // The output can quote the characters it could not type: only its size is logged.
  if (!r.out.empty()) logf("[linux] xdotool type output: {} bytes", r.out.size());
  wipeString(r.out);
  if (!r.status) return fail(wrapf(r.status.error(), "xdotool type failed"));
  if (skipped) return fail(Error("xdotool type failed: xdotool skipped characters"));
  return {};
}

Result<InjectMethod> injectPasswordToFocusedControl(std::string_view text,
                                                    const TypingRequest& request) {
  const std::string_view display = envOrEmpty("DISPLAY");
  const std::string sessionType = toLowerText(trimSpace(envOrEmpty("XDG_SESSION_TYPE")));
  logf("[linux] InjectPasswordToFocusedControl called; len={} DISPLAY={} XDG_SESSION_TYPE={}",
       text.size(), display, sessionType);

  // Synthetic X key events reach only X clients; a Wayland compositor would not deliver
  // them to native windows, so xdotool does not pretend to type there.
  const bool wayland = isWaylandSession();
  if (wayland && request.backend == TypingBackend::kXdotool) {
    logf("[linux] Wayland session detected; keystroke injection not supported");
    return fail(errInjectUnavailableOnWayland);
  }
  const Status st = wayland ? typeOnWayland(text, request) : typeOnX11(text, request);
  if (!st) {
    return fail(wrapf(st.error(), "{} typing failed",
                      request.backend == TypingBackend::kBuiltin ? "builtin" : "xdotool"));
  }
  return InjectMethod(injectMethodTyping);
}

}  // namespace korvane
