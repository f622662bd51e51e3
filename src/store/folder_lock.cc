#include "store/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>

#include "util/files.h"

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
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return 0;
  auto text = readFile("/proc/locks");
  if (!text) return 0;
  // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF": the holder and the locked inode.
  const std::string inode =
      fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string n, kind, advisory, mode, pid, where;
    if (!(f >> n >> kind)) continue;
    if (kind == "->") f >> kind;  // a waiter, listed under the holder
    if (kind != "FLOCK" || !(f >> advisory >> mode >> pid >> where) || where != inode) continue;
    long v = 0;
    const auto [p, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), v);
    if (ec == std::errc() && p == pid.data() + pid.size() && v > 0) return static_cast<pid_t>(v);
  }
  return 0;
}

Result<FolderLock> FolderLock::acquire(const std::string& dir, bool create) {
  if (!create && !fileExists(dir)) return FolderLock();
  if (auto st = mkdirAll(dir, 0700); !st) return fail(wrapf(st.error(), "mkdir {}", dir));
  // The folder itself is locked, so that taking the lock leaves nothing behind in it.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errorf("lock {}: open: {}", dir, errnoText(errno)));
  FolderLock lock(fd);
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return lock;
  const int err = errno;
  if (err != EWOULDBLOCK) return fail(errorf("lock {}: {}", dir, errnoText(err)));
  const std::string folder = absPath(dir);
  if (const pid_t holder = folderLockHolder(dir); holder > 0) {
    return fail(errorw(errFolderLocked, "folder {} is in use by another korvane process (pid {})",
                       folder, holder));
  }
  return fail(errorw(errFolderLocked, "folder {} is in use by another korvane process", folder));
}

}  // namespace korvane
