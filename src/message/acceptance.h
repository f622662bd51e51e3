// Acceptance of an opened message: its timestamp must be fresh, its device within its rate
// and its nonce never seen before. The replay cache and the rate windows live here; the
// daemon object owns the one ReplayGuard. The rate windows start empty at every start; the
// replay cache is seeded from the replay journal, which remembers every accepted nonce on
// disk before its message acts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "message/replay_journal.h"
#include "util/bytes.h"
#include "util/error.h"
#include "util/rate_window.h"

namespace korvane {

// Acceptance bounds: a message may be at most 300 s old and 120 s in the future; a seen
// nonce is remembered for 600 s, longer than the 420 s in which one timestamp is accepted,
// so a replay is always stopped by the cache or by the age check.
inline constexpr std::int64_t kMaxMessageAgeSeconds = 300;
inline constexpr std::int64_t kMaxMessageFutureSeconds = 120;
inline constexpr std::int64_t kNonceMemorySeconds = 600;
inline constexpr std::int64_t kDefaultRequestsPerMin = 60;

// How far a message's timestamp may lie behind and ahead of the daemon's clock, in whole
// seconds like the timestamps themselves.
struct FreshnessWindow {
  std::int64_t backSeconds = kMaxMessageAgeSeconds;
  std::int64_t aheadSeconds = kMaxMessageFutureSeconds;
  bool operator==(const FreshnessWindow&) const = default;
};
inline constexpr FreshnessWindow kVersion3Freshness{};

// The widest window, each way, that the replay cache covers: a nonce is remembered for
// 600 s, which must span every time at which one timestamp can be accepted.
inline constexpr std::int64_t kMaxFreshnessSeconds = kNonceMemorySeconds / 2;
static_assert(kMaxMessageAgeSeconds + kMaxMessageFutureSeconds <= kNonceMemorySeconds);

// Version 4 frames: max_message_age_ms each way (a held-back frame is worth little once the
// person has moved on), in whole seconds like the timestamps and rounded up (a timestamp
// already lags its message by up to a second); at least 1 s, at most kMaxFreshnessSeconds.
FreshnessWindow freshnessWindowV4(std::int64_t maxMessageAgeMs);

// The identity of every error that comes from writing the replay journal: the message was
// fine, but it cannot be remembered, so it must not act.
extern const Error errReplayJournal;

class ReplayGuard {
 public:
  // `maxRequestsPerMin` is max_requests_per_min; below one: 60.
  explicit ReplayGuard(std::int64_t maxRequestsPerMin);
  ReplayGuard(const ReplayGuard&) = delete;
  ReplayGuard& operator=(const ReplayGuard&) = delete;

  // Checks the timestamp against `window`, then (under replayMu) the device's rate window
  // and the replay cache; on success records the nonce and counts the message. Time comes
  // from the clock seam. Errors: "message timestamp is in the future (ts=%d, now=%d)",
  // "message too old (ts=%d, now=%d)" (with any other window than version 3's these go on
  // in words: ": made 45 s before the daemon's clock, at most 30 s are accepted"), "rate
  // limit exceeded for device %q: %d requests in window (limit=%d)", "replay detected for
  // device %q (nonce seen at ts=%d)".
  // With a journal, an accepted nonce is also appended to it and flushed before success is
  // returned; the flush runs after the lock is let go, and meanwhile the nonce counts as
  // seen. When the record cannot be written the message is refused with an error that
  // `is(err, errReplayJournal)` and nothing is recorded or counted; when only its flush
  // fails the message is refused the same way, but its nonce stays seen and counted (it
  // may have reached the disk, and the file is rewritten from memory with it).
  Status validateFreshnessAndRate(const std::string& deviceId, ByteView nonce, std::int64_t ts,
                                  const FreshnessWindow& window = kVersion3Freshness);

  // Takes the journal opened at start: its fresh entries join the replay cache (with the
  // time they were first accepted), and from now on every accepted nonce is written to it.
  void useJournal(std::unique_ptr<ReplayJournal> journal);

 private:
  // One device's seen nonces: hex → first acceptance (Unix seconds), and the same entries
  // ordered by that time, so forgetting old nonces looks only at the oldest ones instead of
  // walking the whole set on every message.
  struct NonceSet {
    std::unordered_map<std::string, std::int64_t> byNonce;
    std::multimap<std::int64_t, std::string> byTime;

    void forgetOlderThan(std::int64_t cutoff);
    void add(std::string nonce, std::int64_t at);
  };

  const std::int64_t limit_;
  std::mutex replayMu_;
  std::unordered_map<std::string, NonceSet> seenNonces_;     // guarded by replayMu_
  std::unordered_map<std::string, RateWindow> rateWindows_;  // guarded by replayMu_
  std::shared_ptr<ReplayJournal> journal_;                   // guarded by replayMu_
};

}  // namespace korvane
