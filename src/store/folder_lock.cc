#include "store/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "util/files.h"
#include "util/text.h"

namespace korvane {

const Error errFolderLocked = Error::sentinel("folder is in use by another korvane process");

FolderLock& FolderLock::operator=(FolderLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

pid_t folderLockHolder(const std::string& dir) {
  auto text = readFile(joinPath(dir, kFolderLockFileName));
  if (!text) return 0;
  const std::string_view t = trimSpace(*text);
  long pid = 0;
  const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), pid);
  if (ec != std::errc() || p != t.data() + t.size() || pid <= 0) return 0;
  return static_cast<pid_t>(pid);
}

Result<FolderLock> FolderLock::acquire(const std::string& dir) {
  if (auto st = mkdirAll(dir, 0700); !st) return fail(wrapf(st.error(), "mkdir {}", dir));
  const std::string path = joinPath(dir, kFolderLockFileName);
  // Opened without truncating: a second process must not wipe the holder's pid.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errorf("lock {}: open: {}", path, errnoText(errno)));
  FolderLock lock(fd);
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) return fail(errorf("lock {}: {}", path, errnoText(err)));
    const pid_t holder = folderLockHolder(dir);
    const std::string folder = absPath(dir);
    if (holder > 0) {
      return fail(errorw(errFolderLocked, "folder {} is in use by another korvane process (pid {})",
                         folder, holder));
    }
    return fail(errorw(errFolderLocked, "folder {} is in use by another korvane process", folder));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)::pwrite(fd, pid.data(), pid.size(), 0);
  return lock;
}

}  // namespace korvane
