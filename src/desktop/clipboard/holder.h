// One secret on the clipboard, held by a thread of its own until the holding ends: its time
// is up (it is then taken off the clipboard, if the clipboard still holds it), another
// program copied something (it is left alone), it was pasted as often as allowed, or it is
// stopped. The thread waits on events (its connection to the desktop, a stop, a test moving
// the clock seam) and a deadline, never on a polling loop, and ends with the holding.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "util/bytes.h"
#include "util/clock.h"
#include "util/dontdump.h"
#include "util/error.h"
#include "util/wake_fd.h"

namespace korvane::clipboard {

// The password-manager hint: offered beside the text, it asks clipboard managers to keep
// the secret out of their history.
inline constexpr std::string_view kSecretHintType = "x-kde-passwordManagerHint";
inline constexpr std::string_view kSecretHintValue = "secret";

// What a holder is given besides the text.
struct HoldOptions {
  TimePoint clearAt;              // the zero time: kept until something else is copied
  std::int64_t clearAfterMs = 0;  // the same as a duration, for log lines
  std::int64_t maxPastes = 0;     // 0: no limit
};

class ClipboardHolder {
 public:
  virtual ~ClipboardHolder();
  ClipboardHolder(const ClipboardHolder&) = delete;
  ClipboardHolder& operator=(const ClipboardHolder&) = delete;

  // Ends the holding now, taking the secret off the clipboard if it is still there; returns
  // once the thread has ended.
  void stop();
  bool ended() const { return ended_.load(); }
  // Says that a newer secret of the daemon's is about to take the clipboard (or, with
  // false, that it did not after all): losing the clipboard to it is no news for the log.
  void setReplacing(bool r) { replacing_ = r; }
  // Waits until the holding has ended, at most `timeout` (for tests).
  bool waitEnded(std::chrono::milliseconds timeout) const;

 protected:
  ClipboardHolder();
  // Starts the thread, which runs serve(); once, after the secret is on the clipboard.
  void start();
  // The thread's body; returns when the holding ends.
  virtual void serve() = 0;
  // Derived destructors call this first: their members must outlive the thread.
  void finish();

  // For serve(): waits until `fd` (if not -1) has `events`, a stop is asked, or `deadline`
  // (the zero time: none) has passed; a moved clock is looked at again.
  enum class Woke { kReady, kStop, kTime };
  Woke wait(int fd, short events, const TimePoint& deadline);
  bool stopAsked() const { return stop_.load(); }
  bool replacing() const { return replacing_.load(); }

  // How a holding ended: its time was up, another program (or a newer secret of ours) took
  // the clipboard, it was pasted as often as allowed, it was stopped, or the connection to
  // the desktop went.
  enum class End { kTime, kElsewhere, kPastedOut, kStopped, kConnectionLost };
  // Whether the secret is to be taken off the clipboard at that end: when its time is up,
  // after its last paste, and when stopped unless a newer secret of ours has taken over.
  bool takesOff(End end) const {
    return end == End::kTime || end == End::kPastedOut || (end == End::kStopped && !replacing());
  }
  // The one log line of an end; `where` names the clipboard ("X11", "wayland").
  void logEnd(End end, std::string_view where, const HoldOptions& o) const;

 private:
  std::thread thread_;
  WakeFd stopWake_;   // a stop was asked
  WakeFd endedWake_;  // the thread has ended
  ClockWatch clock_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> replacing_{false};
};

// Writes all of `data` to `fd` (a pipe a pasting program reads), giving up after `timeout`;
// the descriptor is closed either way. False when not all of it went.
bool writeAndClose(int fd, ByteView data, std::chrono::milliseconds timeout);

}  // namespace korvane::clipboard
