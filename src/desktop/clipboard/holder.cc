#include "desktop/clipboard/holder.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "logging/logging.h"

namespace korvane::clipboard {

ClipboardHolder::ClipboardHolder() = default;

ClipboardHolder::~ClipboardHolder() { finish(); }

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
    endedWake_.signal();
  });
}

void ClipboardHolder::finish() {
  stop_ = true;
  stopWake_.signal();
  if (thread_.joinable()) thread_.join();
}

void ClipboardHolder::stop() { finish(); }

bool ClipboardHolder::waitEnded(std::chrono::milliseconds timeout) const {
  if (ended_) return true;
  pollfd pfd{endedWake_.fd(), POLLIN, 0};
  (void)::poll(&pfd, 1, static_cast<int>(timeout.count()));
  return ended_;
}

ClipboardHolder::Woke ClipboardHolder::wait(int fd, short events, const TimePoint& deadline) {
  for (;;) {
    if (stop_) return Woke::kStop;
    if (deadlinePassed(deadline)) return Woke::kTime;
    int ms = pollMillisUntil(deadline);
    if (ms == 0) ms = 1;  // at the deadline's own instant: just past it
    pollfd fds[3] = {{stopWake_.fd(), POLLIN, 0}, {clock_.fd(), POLLIN, 0}, {fd, events, 0}};
    const int n = ::poll(fds, fd >= 0 ? 3 : 2, ms);
    if (n < 0 && errno != EINTR) return Woke::kStop;  // cannot wait: end rather than spin
    if (n <= 0) continue;
    if (fds[0].revents != 0) stopWake_.drain();
    if (fds[1].revents != 0) clock_.drain();
    if (fd >= 0 && fds[2].revents != 0) return Woke::kReady;
  }
}

void ClipboardHolder::logEnd(End end, std::string_view where, const HoldOptions& o) const {
  switch (end) {
    case End::kTime:
      logf("[clipboard] cleared the {} clipboard after {} ms", where, o.clearAfterMs);
      break;
    case End::kPastedOut:
      logf("[clipboard] cleared the {} clipboard after {} paste(s)", where, o.maxPastes);
      break;
    case End::kElsewhere:
      if (!replacing())
        logf("[clipboard] the {} clipboard holds something else now; left alone", where);
      break;
    case End::kConnectionLost:
      logf("[clipboard] lost the {} clipboard with its connection", where);
      break;
    case End::kStopped:
      break;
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
