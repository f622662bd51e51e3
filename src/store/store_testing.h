// Helpers shared by the store's unit tests (header only; not part of the library).
#pragma once

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "harness/log_capture.h"

namespace korvane::storetest {

using testing::LogCapture;

// Runs a test in another working directory and comes back afterwards.
class CwdScope {
 public:
  explicit CwdScope(const std::string& dir) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) != nullptr) saved_ = buf;
    (void)!::chdir(dir.c_str());
  }
  ~CwdScope() {
    if (!saved_.empty()) (void)!::chdir(saved_.c_str());
  }

 private:
  std::string saved_;
};

inline int fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace korvane::storetest
