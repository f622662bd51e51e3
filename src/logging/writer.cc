#include "logging/writer.h"

#include <unistd.h>

#include <cerrno>

namespace korvane {

Status StderrWriter::write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(errorf("write /dev/stderr: {}", n < 0 ? errnoText(errno) : "short write"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status FanOutWriter::write(std::string_view data) {
  for (Writer* w : outs_) {
    if (auto st = w->write(data); !st) return st;
  }
  return {};
}

}  // namespace korvane
