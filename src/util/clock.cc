#include "util/clock.h"

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <set>

#include "util/wake_fd.h"

namespace korvane {

namespace {

std::mutex clockMu;
std::optional<TimePoint> frozen;  // guarded by clockMu
std::chrono::nanoseconds offset{0};  // guarded by clockMu; added while running

template <typename TP>
TP saturatingAdd(TP t, std::chrono::nanoseconds d) {
  using Rep = typename TP::duration::rep;
  const auto cur = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  Rep out;
  if (__builtin_add_overflow(cur.count(), d.count(), &out)) {
    out = d.count() > 0 ? std::numeric_limits<Rep>::max() : std::numeric_limits<Rep>::min();
  }
  return TP(std::chrono::duration_cast<typename TP::duration>(std::chrono::nanoseconds(out)));
}

std::chrono::nanoseconds saturatingScale(std::int64_t v, std::int64_t unitNs) {
  std::int64_t out;
  if (__builtin_mul_overflow(v, unitNs, &out)) {
    out = v > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return std::chrono::nanoseconds(out);
}

// The descriptors of the ClockWatches alive; a moved clock writes to each.
std::mutex watchMu;
std::set<int>& watches() {
  static auto* s = new std::set<int>();  // never destroyed: watches may outlive statics
  return *s;
}

void notifyWatches() {
  std::lock_guard lock(watchMu);
  for (int fd : watches()) signalEventFd(fd);
}

std::string zoneSuffix(std::time_t secs) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  const long off = tm.tm_gmtoff;
  if (off == 0) return "Z";
  const long a = off < 0 ? -off : off;
  return fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
}

}  // namespace

bool TimePoint::after(const TimePoint& o) const {
  if (isZero || o.isZero) return !isZero && o.isZero;
  return mono > o.mono;
}

bool TimePoint::before(const TimePoint& o) const { return o.after(*this); }

TimePoint TimePoint::addMillis(std::int64_t ms) const {
  TimePoint t = *this;
  const auto d = saturatingScale(ms, 1'000'000);
  t.wall = saturatingAdd(wall, d);
  t.mono = saturatingAdd(mono, d);
  return t;
}

TimePoint TimePoint::addSeconds(std::int64_t s) const {
  TimePoint t = *this;
  const auto d = saturatingScale(s, 1'000'000'000);
  t.wall = saturatingAdd(wall, d);
  t.mono = saturatingAdd(mono, d);
  return t;
}

std::int64_t TimePoint::unixSeconds() const {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
  // Floor division so times before the epoch round down, as whole-second clocks do.
  return ns >= 0 ? ns / 1'000'000'000 : -((-ns + 999'999'999) / 1'000'000'000);
}

std::string TimePoint::rfc3339() const {
  const std::time_t secs = static_cast<std::time_t>(unixSeconds());
  return formatLocal(WallClock::from_time_t(secs), "%Y-%m-%dT%H:%M:%S") + zoneSuffix(secs);
}

std::string TimePoint::rfc3339Nano() const {
  const std::time_t secs = static_cast<std::time_t>(unixSeconds());
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count() -
      static_cast<std::int64_t>(secs) * 1'000'000'000;
  std::string frac;
  if (ns > 0) {
    frac = fmt::format(".{:09}", ns);
    while (frac.back() == '0') frac.pop_back();
  }
  return formatLocal(WallClock::from_time_t(secs), "%Y-%m-%dT%H:%M:%S") + frac +
         zoneSuffix(secs);
}

bool deadlinePassed(const TimePoint& deadline) { return !deadline.isZero && now().after(deadline); }

TimePoint now() {
  std::lock_guard lock(clockMu);
  if (frozen) return *frozen;
  TimePoint t{WallClock::now(), MonoClock::now(), false};
  if (offset.count() != 0) {
    t.wall = saturatingAdd(t.wall, offset);
    t.mono = saturatingAdd(t.mono, offset);
  }
  return t;
}

std::int64_t unixNow() { return now().unixSeconds(); }

ClockWatch::ClockWatch() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) return;
  std::lock_guard lock(watchMu);
  watches().insert(fd_);
}

ClockWatch::~ClockWatch() {
  if (fd_ < 0) return;
  {
    std::lock_guard lock(watchMu);
    watches().erase(fd_);
  }
  ::close(fd_);
}

void ClockWatch::drain() { drainEventFd(fd_); }

int pollMillisUntil(const TimePoint& deadline) {
  if (deadline.isZero) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.mono - now().mono);
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<std::int64_t>(left.count(), 24LL * 3600 * 1000));
}

namespace testclock {

void freeze() {
  const TimePoint t = now();
  std::lock_guard lock(clockMu);
  frozen = t;
}

void advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(clockMu);
  if (frozen) {
    frozen->wall = saturatingAdd(frozen->wall, d);
    frozen->mono = saturatingAdd(frozen->mono, d);
  }
  offset += d;
  notifyWatches();
}

void unfreeze() {
  std::lock_guard lock(clockMu);
  frozen.reset();
  offset = std::chrono::nanoseconds{0};
  notifyWatches();
}

}  // namespace testclock

std::string formatLocal(WallClock::time_point t, const char* fmt) {
  const std::time_t secs = WallClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[128];
  const std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

}  // namespace korvane
