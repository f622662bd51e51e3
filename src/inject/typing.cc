#include "inject/typing.h"

#include <cstdlib>

#include "logging/logging.h"
#include "util/process.h"
#include "util/text.h"

namespace korvane {

const Error errInjectUnavailableOnWayland = Error::sentinel("inject unavailable on wayland");

namespace {

std::string_view envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string_view(v) : std::string_view();
}

}  // namespace

Status injectViaXdotoolType(std::string_view text) {
  // xdotool stops typing at a NUL byte and still reports success, and it stops at a byte
  // that is not UTF-8 after typing what came before. Either way the window would receive
  // part of the secret (a truncated password typed into a "new password" form is worse
  // than none), so such text is refused before anything is typed.
  if (text.find('\0') != std::string_view::npos) {
    return fail(Error("xdotool type failed: text contains a NUL byte"));
  }
  if (!isValidUtf8(text)) return fail(Error("xdotool type failed: text is not valid UTF-8"));

  // "--file -" makes xdotool read the text from standard input, so the secret never
  // shows among the arguments (visible to every user in the process list).
  RunOptions opts;
  opts.feedInput = true;
  opts.input = text;
  opts.stdoutMode = ChildOutput::kCapture;
  opts.stderrMode = ChildOutput::kToStdout;
  RunResult r =
      runProcess({"xdotool", "type", "--clearmodifiers", "--delay", "1", "--file", "-"}, opts);
  if (!r.out.empty()) logf("[linux] xdotool type output: {}", r.out);
  if (!r.status) return fail(wrapf(r.status.error(), "xdotool type failed"));
  return {};
}

bool isWaylandSession() {
  return toLowerText(trimSpace(envOrEmpty("XDG_SESSION_TYPE"))) == "wayland" ||
         !envOrEmpty("WAYLAND_DISPLAY").empty();
}

Result<InjectMethod> injectPasswordToFocusedControl(std::string_view text) {
  const std::string_view display = envOrEmpty("DISPLAY");
  const std::string sessionType = toLowerText(trimSpace(envOrEmpty("XDG_SESSION_TYPE")));
  logf("[linux] injectPasswordToFocusedControl called; len={} DISPLAY={} XDG_SESSION_TYPE={}",
       text.size(), display, sessionType);

  // xdotool's synthetic key events reach only X clients; a Wayland compositor would not
  // deliver them to native windows, so we do not pretend to type.
  if (isWaylandSession()) {
    logf("[linux] Wayland session detected; keystroke injection not supported");
    return fail(errInjectUnavailableOnWayland);
  }
  if (auto st = injectViaXdotoolType(text); !st) {
    return fail(wrapf(st.error(), "xdotool typing failed"));
  }
  return InjectMethod(injectMethodTyping);
}

}  // namespace korvane
