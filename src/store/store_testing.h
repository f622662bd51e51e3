// Helpers shared by the store's unit tests (header only; not part of the library).
#pragma once

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "core/config.h"
#include "logging/logging.h"
#include "logging/writer.h"

namespace korvane::storetest {

// Captures the process logger's lines for as long as it lives.
class LogCapture : public Writer {
 public:
  LogCapture() { prev_ = setLogOutputForTest(this); }
  ~LogCapture() override { setLogOutputForTest(prev_ == this ? nullptr : prev_); }
  Status write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return {};
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool has(const std::string& s) const { return text().find(s) != std::string::npos; }

 private:
  Writer* prev_ = nullptr;
  mutable std::mutex mu_;
  std::string text_;
};

// Sets configuration members for one test and restores the whole record afterwards.
class ConfigScope {
 public:
  ConfigScope() : saved_(cfg) {}
  ~ConfigScope() { cfg = saved_; }

 private:
  ServerConfig saved_;
};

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
