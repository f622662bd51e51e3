#include "secret_input.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace korvane::phonecli {

namespace {

// The terminal whose echo is off, and how to put it back, for the signal handler: a
// Ctrl-C at the prompt must not leave the user's terminal without echo.
volatile sig_atomic_t echoOffFd = -1;
struct termios savedTermios {};

// Ctrl-Z is left alone: a handler would have to turn echo off again on resume.
constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restoreAndReraise(int sig) {
  if (echoOffFd >= 0) ::tcsetattr(echoOffFd, TCSAFLUSH, &savedTermios);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads into all of `buf[0..size)` until the end of the input (or, with `oneLine`, the
// first line feed); returns the count. A full buffer means there may be more.
Result<std::size_t> readInto(int fd, std::uint8_t* buf, std::size_t size, bool oneLine) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errorf("reading the secret: {}", errnoText(errno)));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (oneLine && buf[got - 1] == '\n') break;
  }
  return got;
}

Result<SecretBytes> readFromTerminal(std::size_t maxLen, std::string_view prompt) {
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  const bool ownFd = fd >= 0;
  if (!ownFd) fd = STDIN_FILENO;
  const int promptFd = ownFd ? fd : STDERR_FILENO;

  struct termios t {};
  if (::tcgetattr(fd, &t) != 0) {
    const int err = errno;
    if (ownFd) ::close(fd);
    return fail(errorf("reading the terminal settings: {}", errnoText(err)));
  }
  savedTermios = t;
  struct sigaction sa {
  }, old[std::size(kRestoreSignals)]{};
  sa.sa_handler = restoreAndReraise;
  sigemptyset(&sa.sa_mask);
  for (std::size_t i = 0; i < std::size(kRestoreSignals); ++i) {
    ::sigaction(kRestoreSignals[i], &sa, &old[i]);
  }
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
  t.c_lflag |= ECHONL | ICANON;  // the Enter key still moves the cursor on
  echoOffFd = fd;
  Status st;
  if (::tcsetattr(fd, TCSAFLUSH, &t) != 0) {
    st = fail(errorf("turning the terminal's echo off: {}", errnoText(errno)));
  }

  // The secret, its line end, and one byte more to tell a line that is too long.
  SecretBytes buf(maxLen + 3);
  Result<std::size_t> n = std::size_t{0};
  if (st) {
    writeAll(promptFd, prompt);
    n = readInto(fd, buf.data(), buf.size(), true);
  }
  ::tcsetattr(fd, TCSAFLUSH, &savedTermios);
  echoOffFd = -1;
  for (std::size_t i = 0; i < std::size(kRestoreSignals); ++i) {
    ::sigaction(kRestoreSignals[i], &old[i], nullptr);
  }
  if (ownFd) ::close(fd);
  if (!st) return fail(st.error());
  if (!n) return fail(n.error());
  if (*n == buf.size()) return fail(errorf("the secret is longer than {} bytes", maxLen));
  if (*n == 0 || buf.data()[*n - 1] != '\n') {
    return fail(Error("no secret entered (the input ended before a line)"));
  }
  const std::size_t len = stripOneLineEnd(buf.data(), *n);
  if (len > maxLen) return fail(errorf("the secret is longer than {} bytes", maxLen));
  return SecretBytes(ByteView(buf.data(), len));
}

}  // namespace

std::size_t stripOneLineEnd(const std::uint8_t* buf, std::size_t n) {
  if (n >= 1 && buf[n - 1] == '\n') {
    --n;
    if (n >= 1 && buf[n - 1] == '\r') --n;
  }
  return n;
}

Result<SecretBytes> readSecret(std::size_t maxLen, std::string_view prompt) {
  if (::isatty(STDIN_FILENO)) return readFromTerminal(maxLen, prompt);
  // The secret, the line end that is stripped, and one byte more to see that there is more.
  SecretBytes buf(maxLen + 3);
  auto n = readInto(STDIN_FILENO, buf.data(), buf.size(), false);
  if (!n) return fail(n.error());
  if (*n == buf.size()) return fail(errorf("the secret is longer than {} bytes", maxLen));
  const std::size_t len = stripOneLineEnd(buf.data(), *n);
  if (len > maxLen) return fail(errorf("the secret is longer than {} bytes", maxLen));
  return SecretBytes(ByteView(buf.data(), len));
}

}  // namespace korvane::phonecli
