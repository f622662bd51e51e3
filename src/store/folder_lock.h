// One daemon per folder: the daemon, and every command that writes the files of its folder,
// first takes an exclusive lock (flock) on the devices file's folder itself and holds it for
// as long as it runs; no lock file is left in the folder. Two daemons in one folder would each
// rewrite the replay journal and the pairing code behind the other's back; the second one stops
// instead, before it has read or written anything there. The kernel lets the lock go when the
// process ends, however it ends, so a crash leaves nothing to clean up.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.h"

namespace korvane {

// Another process holds the folder: recognised with is().
extern const Error errFolderLocked;

class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(FolderLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FolderLock& operator=(FolderLock&& o) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();  // lets the lock go

  bool held() const { return fd_ >= 0; }

  // Takes the lock of `dir` (created 0700 with its parents when missing), without waiting.
  // Errors: "folder %s is in use by another korvane process (pid %d)" (or without the pid
  // when /proc/locks does not tell it), wrapping errFolderLocked; "mkdir %s: %w";
  // "lock %s: %v".
  // The folder is named by its absolute path.
  // With `create` false a folder that does not exist is not made, and nothing is locked
  // (not held()): there is nothing in it to keep others from.
  static Result<FolderLock> acquire(const std::string& dir, bool create = true);

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The process that holds `dir`'s lock, as /proc/locks tells it, or 0.
pid_t folderLockHolder(const std::string& dir);

}  // namespace korvane
