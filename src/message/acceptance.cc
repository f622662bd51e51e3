#include "message/acceptance.h"

#include <algorithm>

#include "util/clock.h"
#include "util/encoding.h"
#include "util/quote.h"

namespace korvane {

const Error errReplayJournal = Error::sentinel("replay journal");

void ReplayGuard::NonceSet::forgetOlderThan(std::int64_t cutoff) {
  auto it = byTime.begin();
  for (; it != byTime.end() && it->first < cutoff; ++it) byNonce.erase(it->second);
  byTime.erase(byTime.begin(), it);
}

void ReplayGuard::NonceSet::add(std::string nonce, std::int64_t at) {
  byNonce.emplace(nonce, at);
  byTime.emplace(at, std::move(nonce));
}

FreshnessWindow freshnessWindowV4(std::int64_t maxMessageAgeMs) {
  const std::int64_t ms = std::clamp<std::int64_t>(maxMessageAgeMs, 1, kMaxFreshnessSeconds * 1000);
  const std::int64_t seconds = (ms + 999) / 1000;
  return FreshnessWindow{seconds, seconds};
}

ReplayGuard::ReplayGuard(std::int64_t maxRequestsPerMin)
    : limit_(maxRequestsPerMin < 1 ? kDefaultRequestsPerMin : maxRequestsPerMin) {}

Status ReplayGuard::validateFreshnessAndRate(const std::string& deviceId, ByteView nonce,
                                             std::int64_t ts, const FreshnessWindow& window) {
  const std::int64_t nowSec = unixNow();
  // Version 3's texts stay as they always were; any other window says it in words, as the
  // phone that sent it is told why.
  const bool inWords = window != kVersion3Freshness;
  // 128-bit differences: a hostile timestamp near the 64-bit limits must not wrap around.
  const __int128 ahead = static_cast<__int128>(ts) - nowSec;
  if (ahead > window.aheadSeconds) {
    return fail(errorf(
        "message timestamp is in the future (ts={}, now={}){}", ts, nowSec,
        inWords ? fmt::format(": {} s ahead of the daemon's clock, at most {} s "
                              "are accepted",
                              static_cast<std::int64_t>(std::min<__int128>(ahead, INT64_MAX)),
                              window.aheadSeconds)
                : ""));
  }
  if (-ahead > window.backSeconds) {
    return fail(errorf(
        "message too old (ts={}, now={}){}", ts, nowSec,
        inWords ? fmt::format(": made {} s before the daemon's clock, at most {} s "
                              "are accepted",
                              static_cast<std::int64_t>(std::min<__int128>(-ahead, INT64_MAX)),
                              window.backSeconds)
                : ""));
  }
  const std::string key = hexEncode(nonce);

  std::shared_ptr<ReplayJournal> journal;
  ReplayJournal::Ticket ticket = 0;
  {
    std::lock_guard lock(replayMu_);
    auto& seen = seenNonces_[deviceId];
    seen.forgetOlderThan(nowSec - kNonceMemorySeconds);
    const RateWindow win = rateWindows_[deviceId].current(nowSec);
    if (win.count + 1 > limit_) {
      return fail(errorf("rate limit exceeded for device {}: {} requests in window (limit={})",
                         quote(deviceId), win.count + 1, limit_));
    }
    if (const auto it = seen.byNonce.find(key); it != seen.byNonce.end()) {
      return fail(errorf("replay detected for device {} (nonce seen at ts={})", quote(deviceId),
                         it->second));
    }
    if (journal_) {
      JournalEntry e{.deviceId = deviceId, .ts = ts, .acceptedAt = nowSec};
      if (nonce.size() != e.nonce.size()) {
        return fail(errorw(errReplayJournal, "replay journal: nonce of {} bytes", nonce.size()));
      }
      std::copy(nonce.begin(), nonce.end(), e.nonce.begin());
      auto written = journal_->write(e, nowSec);
      if (!written) return fail(errorw(errReplayJournal, "{}", written.error().text()));
      journal = journal_;
      ticket = *written;
    }
    // Seen from now on, while its record may still be on its way to the disk: a copy of the
    // frame that arrives meanwhile is a replay.
    seen.add(key, nowSec);
    rateWindows_[deviceId] = RateWindow{win.windowStart, win.count + 1};
  }
  // The flush runs outside the lock, so messages that arrive during one flush share the
  // next instead of waiting for a flush each. The message acts only once its nonce is on
  // disk: a restart must still know it.
  if (journal) {
    if (auto st = journal->waitDurable(ticket); !st) {
      return fail(errorw(errReplayJournal, "{}", st.error().text()));
    }
  }
  return {};
}

void ReplayGuard::useJournal(std::unique_ptr<ReplayJournal> journal) {
  std::lock_guard lock(replayMu_);
  journal_ = std::move(journal);
  if (!journal_) return;
  for (const auto& e : journal_->entries()) {
    auto& seen = seenNonces_[e.deviceId];
    std::string key = hexEncode(e.nonce);
    if (!seen.byNonce.contains(key)) seen.add(std::move(key), e.acceptedAt);
  }
}

}  // namespace korvane
