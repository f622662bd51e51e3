// The connections the daemon holds at once, counted overall and per remote address, and
// the caps on them. Without caps a host that opens connections and never sends a preface
// takes one descriptor and one task each until the process runs out of descriptors, and
// from then on no phone gets through. At a cap the oldest connection still waiting for its
// route preface makes room: a phone sends its preface at once, so it is never the one that
// waits longest, and an idle connection is the one that goes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvane {

struct ConnLimits {
  std::size_t maxConnections = 256;  // all connections held at once
  std::size_t maxPerAddr = 64;       // connections held at once from one remote address
};

class ConnRegistry {
 public:
  using Id = std::uint64_t;

  struct Admission {
    std::optional<Id> id;                   // absent: refused, close the new connection now
    std::optional<std::string> closedHost;  // the address of a waiting connection closed
                                            // to make room, if one was
  };

  explicit ConnRegistry(ConnLimits limits) : limits_(limits) {}
  ConnRegistry(const ConnRegistry&) = delete;
  ConnRegistry& operator=(const ConnRegistry&) = delete;

  // Counts a new connection from `host` whose socket is `fd`. When the address is at its
  // cap, its oldest connection still waiting for a preface is shut down to make room; when
  // the daemon is at its overall cap, the oldest waiting connection of any address is.
  // With nothing waiting where room is needed, the new connection is refused.
  Admission admit(const std::string& host, int fd);

  // The connection's preface is complete: from now on it is never closed to make room.
  // False when it was closed to make room first; its owner then drops it.
  bool prefaceDone(Id id);

  // The owner is done with the connection. Until this call the registry may shut the
  // socket down, so the owner closes the socket only afterwards (or once prefaceDone
  // returned true). False, and nothing happens, for a connection closed to make room.
  bool release(Id id);

  // Whether `id` is still counted: false once it was closed to make room or released.
  bool holds(Id id) const;

  std::size_t held() const;
  std::size_t heldFrom(std::string_view host) const;
  std::size_t waiting() const;  // held and still without a preface
  const ConnLimits& limits() const { return limits_; }

 private:
  struct Entry {
    std::string host;
    int fd;
    bool prefaced = false;
  };
  struct AddrState {
    std::size_t held = 0;
    std::set<Id> waiting;  // ids grow with each admission: the first is the oldest
  };

  void closeToMakeRoomLocked(Id id);
  void forgetLocked(std::unordered_map<Id, Entry>::iterator it);

  const ConnLimits limits_;
  mutable std::mutex mu_;  // guards everything below; shutdown(2) runs under it
  Id nextId_ = 1;
  std::unordered_map<Id, Entry> entries_;
  std::set<Id> waiting_;
  std::map<std::string, AddrState, std::less<>> byAddr_;
};

// A connection's place in the registry, held by the connection's own task. Giving it up
// (destruction) releases the place. A default one is counted nowhere.
class ConnTicket {
 public:
  ConnTicket() = default;
  ConnTicket(ConnRegistry& registry, ConnRegistry::Id id) : registry_(&registry), id_(id) {}
  ~ConnTicket() { release(); }
  ConnTicket(ConnTicket&& o) noexcept : registry_(o.registry_), id_(o.id_) {
    o.registry_ = nullptr;
  }
  ConnTicket& operator=(ConnTicket&& o) noexcept;
  ConnTicket(const ConnTicket&) = delete;
  ConnTicket& operator=(const ConnTicket&) = delete;

  // See ConnRegistry::prefaceDone; true for a ticket counted nowhere.
  bool prefaceDone() { return registry_ == nullptr || registry_->prefaceDone(id_); }
  // Whether the connection was closed to make room (not yet released).
  bool closedToMakeRoom() const { return registry_ != nullptr && !registry_->holds(id_); }
  // Gives the place back; false when the connection had been closed to make room (see
  // ConnRegistry::release). Later calls do nothing and return true.
  bool release();

 private:
  ConnRegistry* registry_ = nullptr;
  ConnRegistry::Id id_ = 0;
};

// Connections closed at a cap, gathered into one log line per burst instead of one per
// connection: a burst ends once no closing came for `quiet`, or `maxSpan` after its first
// closing while closings go on. Times come from the caller (the accept loop).
class CapClosingLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kQuiet{1};
  static constexpr std::chrono::seconds kMaxSpan{60};
  // Addresses tallied per burst; a flood from more addresses still counts in the totals.
  static constexpr std::size_t kMaxHosts = 64;

  // A waiting connection from `host` closed to make room.
  void closedWaiting(std::string_view host, Clock::time_point now);
  // A new connection from `host` closed at once: every held one had its preface.
  void refused(std::string_view host, Clock::time_point now);

  // When the pending line is due, if one is pending.
  std::optional<Clock::time_point> dueAt() const;
  // The line of the burst, once it is due at `now`; the tally starts afresh.
  std::optional<std::string> takeLine(Clock::time_point now);

 private:
  void note(std::string_view host, Clock::time_point now);
  std::size_t closed_ = 0, refused_ = 0;
  std::optional<Clock::time_point> first_, last_;
  std::map<std::string, std::size_t, std::less<>> byHost_;
};

}  // namespace korvane
