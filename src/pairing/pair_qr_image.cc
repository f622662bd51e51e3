#include "pairing/pair_qr_image.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "logging/logging.h"

namespace korvane {

PairQrImage::PairQrImage() = default;

PairQrImage::~PairQrImage() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.signal();
  if (waiter_.joinable()) waiter_.join();
}

void PairQrImage::track(const std::string& path, const TimePoint& expiry) {
  std::thread ended;
  {
    std::lock_guard lock(mu_);
    if (!path_.empty() && path_ != path) removeLocked("token replaced");
    path_ = path;
    expiry_ = expiry;
    if (!waiterRunning_) {
      ended = std::move(waiter_);  // a waiter that has ended; joined below, outside the lock
      waiterRunning_ = true;
      waiter_ = std::thread(&PairQrImage::waitForExpiry, this);
    }
  }
  wake_.signal();  // a running waiter looks at the new expiry
  if (ended.joinable()) ended.join();
}

void PairQrImage::remove(const char* reason) {
  {
    std::lock_guard lock(mu_);
    removeLocked(reason);
  }
  wake_.signal();
}

bool PairQrImage::tracking() {
  std::lock_guard lock(mu_);
  return !path_.empty();
}

void PairQrImage::removeLocked(const char* reason) {
  if (path_.empty()) return;
  if (::unlink(path_.c_str()) == 0 || errno == ENOENT) {
    logf("[pair] removed the pairing image {} ({})", path_, reason);
  } else {
    logf("[warn] pairing image {} could not be removed ({}): {}", path_, reason, errnoText(errno));
  }
  path_.clear();
}

void PairQrImage::waitForExpiry() {
  ClockWatch clock;
  for (;;) {
    int ms = 0;
    {
      std::lock_guard lock(mu_);
      if (stopping_ || path_.empty()) {
        waiterRunning_ = false;
        return;
      }
      if (deadlinePassed(expiry_)) {
        removeLocked("token expired");
        waiterRunning_ = false;
        return;
      }
      // The expiry instant itself still pairs: wait until just past it.
      ms = std::max(pollMillisUntil(expiry_), 1);
    }
    pollfd fds[2] = {{wake_.fd(), POLLIN, 0}, {clock.fd(), POLLIN, 0}};
    if (::poll(fds, 2, ms) > 0) {
      if (fds[0].revents != 0) wake_.drain();
      if (fds[1].revents != 0) clock.drain();
    }
  }
}

}  // namespace korvane
