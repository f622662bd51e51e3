#include "listener/conn_registry.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>

namespace korvane {

ConnRegistry::Admission ConnRegistry::admit(const std::string& host, int fd) {
  std::lock_guard lock(mu_);
  Admission out;
  const auto addr = byAddr_.find(host);
  // One closing at most: room made at the address is room made overall too, as long as
  // neither count was above its cap before.
  if (addr != byAddr_.end() && addr->second.held >= limits_.maxPerAddr) {
    if (addr->second.waiting.empty()) return out;
    out.closedHost = host;
    closeToMakeRoomLocked(*addr->second.waiting.begin());
  } else if (entries_.size() >= limits_.maxConnections) {
    if (waiting_.empty()) return out;
    const Id oldest = *waiting_.begin();
    out.closedHost = entries_.at(oldest).host;
    closeToMakeRoomLocked(oldest);
  }
  const Id id = nextId_++;
  entries_.emplace(id, Entry{host, fd});
  waiting_.insert(id);
  AddrState& st = byAddr_[host];
  ++st.held;
  st.waiting.insert(id);
  out.id = id;
  return out;
}

bool ConnRegistry::prefaceDone(Id id) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  it->second.prefaced = true;
  waiting_.erase(id);
  byAddr_.at(it->second.host).waiting.erase(id);
  return true;
}

bool ConnRegistry::release(Id id) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  forgetLocked(it);
  return true;
}

bool ConnRegistry::holds(Id id) const {
  std::lock_guard lock(mu_);
  return entries_.contains(id);
}

std::size_t ConnRegistry::held() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t ConnRegistry::heldFrom(std::string_view host) const {
  std::lock_guard lock(mu_);
  const auto it = byAddr_.find(host);
  return it == byAddr_.end() ? 0 : it->second.held;
}

std::size_t ConnRegistry::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void ConnRegistry::closeToMakeRoomLocked(Id id) {
  const auto it = entries_.find(id);
  // The owning task still has the socket open: it closes it only after release(), which
  // waits for this lock, so the descriptor cannot have been reused for another socket.
  // shutdown wakes the task from its read at once; the task then closes and frees it.
  ::shutdown(it->second.fd, SHUT_RDWR);
  forgetLocked(it);
}

void ConnRegistry::forgetLocked(std::unordered_map<Id, Entry>::iterator it) {
  const Id id = it->first;
  const auto addr = byAddr_.find(it->second.host);
  addr->second.waiting.erase(id);
  if (--addr->second.held == 0) byAddr_.erase(addr);
  waiting_.erase(id);
  entries_.erase(it);
}

ConnTicket& ConnTicket::operator=(ConnTicket&& o) noexcept {
  if (this != &o) {
    release();
    registry_ = o.registry_;
    id_ = o.id_;
    o.registry_ = nullptr;
  }
  return *this;
}

bool ConnTicket::release() {
  if (registry_ == nullptr) return true;
  const bool held = registry_->release(id_);
  registry_ = nullptr;
  return held;
}

void CapClosingLog::closedWaiting(std::string_view host, Clock::time_point now) {
  ++closed_;
  note(host, now);
}

void CapClosingLog::refused(std::string_view host, Clock::time_point now) {
  ++refused_;
  note(host, now);
}

void CapClosingLog::note(std::string_view host, Clock::time_point now) {
  if (!first_) first_ = now;
  last_ = now;
  if (const auto it = byHost_.find(host); it != byHost_.end()) {
    ++it->second;
  } else if (byHost_.size() < kMaxHosts) {
    byHost_.emplace(std::string(host), 1);
  }
}

std::optional<CapClosingLog::Clock::time_point> CapClosingLog::dueAt() const {
  if (!first_) return std::nullopt;
  return std::min(*last_ + kQuiet, *first_ + kMaxSpan);
}

std::optional<std::string> CapClosingLog::takeLine(Clock::time_point now) {
  const auto due = dueAt();
  if (!due || now < *due) return std::nullopt;
  const auto top =
      std::max_element(byHost_.begin(), byHost_.end(),
                       [](const auto& a, const auto& b) { return a.second < b.second; });
  std::string line = fmt::format(
      "[net] connection limit reached: closed {} waiting for a route preface and {} new; "
      "most from {} ({})",
      closed_, refused_, top->first, top->second);
  *this = CapClosingLog();
  return line;
}

}  // namespace korvane
