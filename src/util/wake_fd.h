// An eventfd through which one thread wakes another that waits for it in poll(): a stop, a
// finished opening, a moved clock.
#pragma once

namespace korvane {

// Adds one to the eventfd `fd` (-1: nothing), making it readable.
void signalEventFd(int fd);
// Takes what was added, so that it is not readable any more.
void drainEventFd(int fd);

class WakeFd {
 public:
  WakeFd();  // fd() is -1 when no eventfd could be made
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  int fd() const { return fd_; }
  void signal() const { signalEventFd(fd_); }
  void drain() const { drainEventFd(fd_); }

 private:
  int fd_ = -1;
};

}  // namespace korvane
