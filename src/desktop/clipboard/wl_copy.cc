#include "desktop/clipboard/wl_copy.h"

#include <poll.h>

#include <string>
#include <vector>

#include "logging/logging.h"
#include "util/process.h"

namespace korvane::clipboard {

namespace {

constexpr std::chrono::milliseconds kInputTimeout{2000};
constexpr std::chrono::milliseconds kEndGrace{1000};

class WlCopyHolder final : public ClipboardHolder {
 public:
  WlCopyHolder(RunningChild child, const HoldOptions& o) : child_(child), opts_(o) {}
  ~WlCopyHolder() override {
    finish();
    (void)endChild(child_, true, kEndGrace);
  }
  void begin() { start(); }

 private:
  void serve() override {
    const Woke w = wait(child_.pidfd, POLLIN, opts_.clearAt);
    if (w == Woke::kReady) {
      // It ended by itself: another program copied something, or its one paste was served.
      (void)endChild(child_, false, kEndGrace);
      if (!replacing()) {
        logf("[clipboard] wl-copy ended: the wayland clipboard was replaced or pasted from");
      }
      return;
    }
    (void)endChild(child_, true, kEndGrace);
    if (w == Woke::kTime) {
      logf("[clipboard] cleared the wayland clipboard (wl-copy) after {} ms", opts_.clearAfterMs);
    }
  }

  RunningChild child_;
  const HoldOptions opts_;
};

// A holder for a wl-copy that took the text and ended at once (nothing left to serve).
class EndedHolder final : public ClipboardHolder {
 public:
  EndedHolder() { start(); }
  ~EndedHolder() override { finish(); }

 private:
  void serve() override {}
};

}  // namespace

Result<std::unique_ptr<ClipboardHolder>> holdWithWlCopy(std::string_view text,
                                                        const HoldOptions& o) {
  auto program = lookPath("wl-copy");
  if (!program) return fail(Error("wl-copy not found in PATH"));
  std::vector<std::string> argv = {*program, "--foreground"};
  if (o.maxPastes > 0) argv.emplace_back("--paste-once");
  auto child = startWithInput(argv, text, kInputTimeout);
  if (!child) return fail(wrapf(child.error(), "wl-copy failed"));
  pollfd pfd{child->pidfd, POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(kWlCopySettle.count())) > 0) {
    auto ended = endChild(*child, false, kEndGrace);
    if (ended && !*ended) return fail(wrapf(ended->error(), "wl-copy failed"));
    return std::unique_ptr<ClipboardHolder>(std::make_unique<EndedHolder>());
  }
  auto holder = std::make_unique<WlCopyHolder>(*child, o);
  holder->begin();
  return std::unique_ptr<ClipboardHolder>(std::move(holder));
}

}  // namespace korvane::clipboard
