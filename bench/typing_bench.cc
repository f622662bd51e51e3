// korvane-typing-bench [SECRETS] [LAYOUT]: a 32-character secret with two characters the
// keyboard layout lacks (default layout us: é and €), sent SECRETS times (default 20)
// through the real daemon into a recording window under Xvfb, once with each typing
// backend. Prints, per backend, the milliseconds from message to reply, characters per
// second, and the share of secrets that arrived exactly (the xdotool path refuses such a
// secret before typing anything). Asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness/paired_daemon.h"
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
  PairedDaemon d({.extraConfig = std::string("two_man_enabled: false\narm_consume_on_inject: "
                                             "false\narm_duration_ms: 3600000\n"
                                             "max_requests_per_min: 100000\ntyping_backend: ") +
                                 backend,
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
  return 0;
}
