#include "desktop/clipboard/holder.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace korvane::clipboard {

namespace {

void signalFd(int fd) {
  const std::uint64_t one = 1;
  if (fd >= 0) (void)!::write(fd, &one, sizeof one);
}

void drainFd(int fd) {
  std::uint64_t n = 0;
  if (fd >= 0) (void)!::read(fd, &n, sizeof n);
}

}  // namespace

ClipboardHolder::ClipboardHolder()
    : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      endedFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ClipboardHolder::~ClipboardHolder() {
  finish();
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (endedFd_ >= 0) ::close(endedFd_);
}

void ClipboardHolder::start() {
  thread_ = std::thread([this] {
    // A paster that closed its end of the pipe gives EPIPE, not a signal that ends the
    // process (the signal stays pending on this thread and goes with it).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    serve();
    ended_ = true;
    signalFd(endedFd_);
  });
}

void ClipboardHolder::finish() {
  stop_ = true;
  signalFd(wakeFd_);
  if (thread_.joinable()) thread_.join();
}

void ClipboardHolder::stop() { finish(); }

bool ClipboardHolder::waitEnded(std::chrono::milliseconds timeout) const {
  if (ended_) return true;
  pollfd pfd{endedFd_, POLLIN, 0};
  (void)::poll(&pfd, 1, static_cast<int>(timeout.count()));
  return ended_;
}

ClipboardHolder::Woke ClipboardHolder::wait(int fd, short events, const TimePoint& deadline) {
  for (;;) {
    if (stop_) return Woke::kStop;
    if (deadlinePassed(deadline)) return Woke::kTime;
    int ms = pollMillisUntil(deadline);
    if (ms == 0) ms = 1;  // at the deadline's own instant: just past it
    pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {clock_.fd(), POLLIN, 0}, {fd, events, 0}};
    const int n = ::poll(fds, fd >= 0 ? 3 : 2, ms);
    if (n < 0 && errno != EINTR) return Woke::kStop;  // cannot wait: end rather than spin
    if (n <= 0) continue;
    if (fds[0].revents != 0) drainFd(wakeFd_);
    if (fds[1].revents != 0) clock_.drain();
    if (fd >= 0 && fds[2].revents != 0) return Woke::kReady;
  }
}

bool writeAndClose(int fd, ByteView data, std::chrono::milliseconds timeout) {
  // A paster that never reads must not hold the holder's thread: the pipe is written
  // without blocking, against a deadline.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::size_t done = 0;
  bool ok = true;
  while (done < data.size()) {
    const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN) {
      ok = false;
      break;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ok = false;
      break;
    }
    pollfd pfd{fd, POLLOUT, 0};
    (void)::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
  }
  ::close(fd);
  return ok;
}

}  // namespace korvane::clipboard
