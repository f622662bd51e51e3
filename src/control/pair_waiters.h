// `korvane pair` waiting for its phone: the pairing route tells this table of every pairing
// that went through, and the control requests that wait on one sleep until then (each on an
// eventfd of its own, beside its connection), so that nothing wakes while nobody pairs.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "pairing/pair_exchange.h"

namespace korvane {

class PairWaiters {
 public:
  PairWaiters() = default;
  PairWaiters(const PairWaiters&) = delete;
  PairWaiters& operator=(const PairWaiters&) = delete;

  // An eventfd that becomes readable at the next pairing; give it back with leave().
  // Returns -1 when none can be made (the waiter then checks at its deadlines only).
  int join();
  void leave(int fd);

  // A pairing went through: recorded, and every waiter woken.
  void paired(const PairedEvent& e);

  // The pairing made with the token of `generation`, if any.
  std::optional<PairedEvent> find(std::uint64_t generation);

 private:
  std::mutex mu_;
  std::vector<int> fds_;
  std::deque<PairedEvent> recent_;  // the last few, newest last
};

}  // namespace korvane
