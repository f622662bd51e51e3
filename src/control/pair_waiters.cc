#include "control/pair_waiters.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace korvane {

namespace {
constexpr std::size_t kRecentKept = 8;
}

int PairWaiters::join() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return -1;
  std::lock_guard lock(mu_);
  fds_.push_back(fd);
  return fd;
}

void PairWaiters::leave(int fd) {
  if (fd < 0) return;
  {
    std::lock_guard lock(mu_);
    std::erase(fds_, fd);
  }
  ::close(fd);
}

void PairWaiters::paired(const PairedEvent& e) {
  std::lock_guard lock(mu_);
  recent_.push_back(e);
  if (recent_.size() > kRecentKept) recent_.pop_front();
  const std::uint64_t one = 1;
  for (int fd : fds_) (void)!::write(fd, &one, sizeof one);
}

std::optional<PairedEvent> PairWaiters::find(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  for (const PairedEvent& e : recent_) {
    if (e.tokenGeneration == generation) return e;
  }
  return std::nullopt;
}

}  // namespace korvane
