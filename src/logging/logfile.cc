#include "logging/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "util/files.h"
#include "util/text.h"

namespace korvane {

namespace {

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kDefaultRotateMB = 10;
constexpr int kDefaultKeep = 10;

struct Cand {
  std::string path;
  struct timespec mod;
};

}  // namespace

RotatingFileWriter::RotatingFileWriter(std::string path, std::int64_t maxBytes, int keepFiles)
    : path_(std::move(path)), maxBytes_(maxBytes), keepFiles_(keepFiles) {}

RotatingFileWriter::~RotatingFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Status RotatingFileWriter::openIfNeeded() {
  if (fd_ >= 0) return {};
  (void)mkdirAll(dirName(path_), 0755);
  // Owner-only whatever the umask: the log names devices, peers and refusals. A log file
  // made by an older version with wider bits is tightened too, but only a regular file: a
  // configured device or pipe is left as it is.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errorf("open {}: {}", path_, errnoText(errno)));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 &&
      st.st_uid == ::geteuid()) {
    (void)::fchmod(fd, st.st_mode & 0700);
  }
  fd_ = fd;
  return {};
}

Status RotatingFileWriter::write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (auto st = openIfNeeded(); !st) return st;
  if (maxBytes_ > 0) {
    struct stat st{};
    if (::fstat(fd_, &st) == 0 &&
        st.st_size + static_cast<std::int64_t>(data.size()) > maxBytes_) {
      (void)rotateLocked();
      if (fd_ < 0) return fail(errorf("open {}: reopen after rotation failed", path_));
    }
  }
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(errorf("write {}: {}", path_, n < 0 ? errnoText(errno) : "short write"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status RotatingFileWriter::rotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  struct stat st{};
  if (::stat(path_.c_str(), &st) != 0 || st.st_size == 0) return openIfNeeded();
  const std::string stamp = path_ + "." + formatLocal(now().wall, "%Y%m%d-%H%M%S");
  // Two rotations within one second would share a name; the later one takes a "-N"
  // suffix so the earlier rotated file is kept (and still counted by the clean-up).
  std::string target = stamp;
  for (int n = 1; fileExists(target); ++n) target = stamp + "-" + std::to_string(n);
  (void)::rename(path_.c_str(), target.c_str());
  if (auto s = openIfNeeded(); !s) return s;
  cleanupOldLocked();
  return {};
}

void RotatingFileWriter::cleanupOldLocked() {
  const std::string dir = dirName(path_);
  const std::string base = baseName(path_);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<Cand> cands;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == base || name.rfind(base + ".", 0) != 0) continue;
    const std::string full = joinPath(dir, name);
    struct stat st{};
    if (::stat(full.c_str(), &st) != 0) continue;
    cands.push_back({full, st.st_mtim});
  }
  ::closedir(d);
  std::sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
    if (a.mod.tv_sec != b.mod.tv_sec) return a.mod.tv_sec > b.mod.tv_sec;
    return a.mod.tv_nsec > b.mod.tv_nsec;
  });
  for (std::size_t i = static_cast<std::size_t>(std::max(keepFiles_, 0)); i < cands.size(); ++i) {
    (void)::unlink(cands[i].path.c_str());
  }
}

std::pair<std::unique_ptr<RotatingFileWriter>, bool> selectLogOutputs(const LogSettings& s) {
  const bool toStderr = s.logStderr.value_or(true);
  std::string path(trimSpace(s.logFile));
  if (path.empty()) {
    const std::string dir(trimSpace(s.logDir));
    if (!dir.empty()) path = joinPath(dir, "korvane.log");
  }
  if (path.empty()) return {nullptr, toStderr};
  (void)mkdirAll(dirName(path), 0755);
  const std::int64_t mb = s.logRotateMb > 0 ? s.logRotateMb : kDefaultRotateMB;
  std::int64_t maxBytes;
  if (__builtin_mul_overflow(mb, kMiB, &maxBytes)) maxBytes = std::numeric_limits<std::int64_t>::max();
  const int keep = s.logKeep > 0
                       ? static_cast<int>(std::min<std::int64_t>(s.logKeep, 1 << 30))
                       : kDefaultKeep;
  auto w = std::make_unique<RotatingFileWriter>(path, maxBytes, keep);
  (void)w->openIfNeeded();  // a failure here is retried by every write
  return {std::move(w), toStderr};
}

}  // namespace korvane
