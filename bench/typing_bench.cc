// korvane-typing-bench [SECRETS] [LAYOUT]: a 32-character secret with two characters the
// keyboard layout lacks (default layout us: é and €), sent SECRETS times (default 20)
// through the real daemon into a recording window under Xvfb, once with each typing
// backend; then the built-in backend on the Wayland desktops the tests start (headless
// sway: the virtual keyboard; headless mutter: GNOME's remote desktop; headless KWin: its
// fake input), each with a 32-character secret its layout has keys for (GNOME and KWin
// refuse a character without a key; the virtual keyboard types both). Prints, per backend,
// the milliseconds from message to reply, characters per second, and the share of secrets
// that arrived exactly (the xdotool path refuses such a secret before typing anything).
// Asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness/kwin_session.h"
#include "harness/mutter_session.h"
#include "harness/paired_daemon.h"
#include "harness/sway_session.h"
#include "harness/x11_session.h"
#include "phone/msg_client.h"
#include "wire/protocol.h"

using namespace korvane;
using namespace korvane::testing;
using Clock = std::chrono::steady_clock;

namespace {

// 30 ASCII characters and two the us layout has no key for, 32 characters in all; and 32
// characters every layout has, for the speed of plain typing.
const std::string kPlainSecret = "Tr0ub4dor&3-correct-horse-batter";
const std::string kSecret =
    "Tr0ub4dor&3-correct-horse-"
    "\xc3\xa9"
    "bat"
    "\xe2\x82\xac"
    "ery";
constexpr std::size_t kCharacters = 32;

const std::string kOpenGates =
    "two_man_enabled: false\narm_consume_on_inject: false\narm_duration_ms: 3600000\n"
    "max_requests_per_min: 100000\ntyping_backend: ";

struct Figures {
  std::vector<double> ms;
  int exact = 0, typedReplies = 0;
};

Figures run(const char* backend, const std::string& layout, int secrets,
            const std::string& secret) {
  Figures f;
  X11Session x11(X11SessionOptions{.keyboardLayout = layout == "us" ? "" : layout});
  if (!x11.ready()) {
    std::fprintf(stderr, "no X session: %s\n", x11.error().c_str());
    return f;
  }
  PairedDaemon d({.extraConfig = kOpenGates + backend,
                  .env = {{"DISPLAY", x11.display()}, {"LC_ALL", "C.UTF-8"}}});
  if (!d.started()) {
    std::fprintf(stderr, "daemon did not start:\n%s\n", d.daemon().log().c_str());
    return f;
  }
  (void)phone::sendMessage(d.creds("dev-a"), kMsgArm, {});
  for (int i = 0; i < secrets; ++i) {
    const auto t0 = Clock::now();
    auto r = phone::sendMessage(d.creds("dev-a"), kMsgInject, asBytes(secret));
    f.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (r && r->status == 0) ++f.typedReplies;
    if (x11.takeTyped() == secret) ++f.exact;
  }
  return f;
}

Result<phone::Reply> inject(const PairedDaemon& d, const std::string& text) {
  return phone::sendMessage(d.creds("dev-a"), kMsgInject, asBytes(text));
}

// Sends `secret` SECRETS times into a Wayland session's recorder; `taken` returns what the
// recorder received since the last call.
Figures runWayland(const std::map<std::string, std::string>& sessionEnv, int secrets,
                   const std::string& secret, const std::function<bool(const PairedDaemon&)>& warmUp,
                   const std::function<std::optional<std::string>(const PairedDaemon&)>& taken) {
  Figures f;
  PairedDaemonOptions o{.extraConfig = kOpenGates + "builtin"};
  for (const auto& [name, value] : sessionEnv) o.env[name] = value;
  o.env["XDG_SESSION_TYPE"] = "wayland";
  o.unsetEnv = {"DISPLAY"};
  PairedDaemon d(o);
  if (!d.started()) {
    std::fprintf(stderr, "daemon did not start:\n%s\n", d.daemon().log().c_str());
    return f;
  }
  (void)phone::sendMessage(d.creds("dev-a"), kMsgArm, {});
  if (warmUp && !warmUp(d)) {
    std::fprintf(stderr, "the recorder never took keys:\n%s\n", d.daemon().log().c_str());
    return f;
  }
  for (int i = 0; i < secrets; ++i) {
    const auto t0 = Clock::now();
    auto r = inject(d, secret);
    f.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (r && r->status == 0) ++f.typedReplies;
    if (taken(d) == secret) ++f.exact;
  }
  return f;
}

Figures onSway(int secrets, const std::string& secret) {
  SwaySession sway;
  if (!sway.ready()) {
    std::fprintf(stderr, "no sway session: %s\n", sway.error().c_str());
    return {};
  }
  return runWayland(sway.env(), secrets, secret, nullptr, [&](const PairedDaemon&) {
    return std::optional<std::string>(sway.takeTyped(secret.size()));
  });
}

Figures onMutter(int secrets, const std::string& secret) {
  MutterSession mutter;
  if (!mutter.ready()) {
    std::fprintf(stderr, "no mutter session: %s\n", mutter.error().c_str());
    return {};
  }
  // The recorder takes the focus a moment after it appears, and mutter tells no one when:
  // a word is typed until one arrives. Each secret is followed by a marker typed the same
  // way, so everything before it has arrived when the marker has (not timed).
  const auto marker = [](const PairedDaemon& d) {
    return [&d](std::string_view m) {
      auto r = inject(d, std::string(m));
      return r && r->status == 0;
    };
  };
  const auto warmUp = [&](const PairedDaemon& d) {
    for (int i = 0; i < 40; ++i) {
      auto r = inject(d, "w");
      if (!r || r->status != 0) return false;
      if (!mutter.waitForBytes(1, std::chrono::milliseconds(500)).empty()) {
        return mutter.takeTyped(marker(d)).has_value();
      }
    }
    return false;
  };
  return runWayland({{"DBUS_SESSION_BUS_ADDRESS", mutter.busAddress()},
                     {"WAYLAND_DISPLAY", mutter.waylandDisplay()}},
                    secrets, secret, warmUp,
                    [&](const PairedDaemon& d) { return mutter.takeTyped(marker(d)); });
}

Figures onKwin(int secrets, const std::string& secret) {
  KwinSession kwin(KwinSessionOptions{.grantedPrograms = {KORVANE_BIN}});
  if (!kwin.ready()) {
    std::fprintf(stderr, "no kwin session: %s\n", kwin.error().c_str());
    return {};
  }
  return runWayland(kwin.env(), secrets, secret, nullptr, [&](const PairedDaemon&) {
    return std::optional<std::string>(kwin.takeTyped(secret.size()));
  });
}

void print(const char* what, const char* backend, const Figures& f, int secrets) {
  if (f.ms.empty()) return;
  std::vector<double> s = f.ms;
  std::sort(s.begin(), s.end());
  double sum = 0;
  for (double v : s) sum += v;
  const double mean = sum / static_cast<double>(s.size());
  std::printf(
      "%-9s %-8s %4d secrets: mean %7.1f ms, median %7.1f ms, max %7.1f ms per secret; "
      "%6.1f characters/s; replied typed %d/%d; arrived exactly %d/%d\n",
      what, backend, secrets, mean, s[s.size() / 2], s.back(),
      static_cast<double>(kCharacters) * 1000.0 / mean, f.typedReplies, secrets, f.exact, secrets);
}

}  // namespace

int main(int argc, char** argv) {
  const int secrets = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::string layout = argc > 2 ? argv[2] : "us";
  std::printf("secret: 32 characters, 2 without a key under %s; message to reply\n",
              layout.c_str());
  for (const char* backend : {"xdotool", "builtin"}) {
    print("2 missing", backend, run(backend, layout, secrets, kSecret), secrets);
    print("all keys", backend, run(backend, layout, secrets, kPlainSecret), secrets);
  }
  std::printf("built-in backend on Wayland desktops (layout us)\n");
  print("2 missing", "sway vk", onSway(secrets, kSecret), secrets);
  print("all keys", "sway vk", onSway(secrets, kPlainSecret), secrets);
  print("all keys", "gnome", onMutter(secrets, kPlainSecret), secrets);
  print("all keys", "kde", onKwin(secrets, kPlainSecret), secrets);
  return 0;
}
