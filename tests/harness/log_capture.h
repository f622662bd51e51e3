// Collects the process logger's lines for the life of the object (in-process tests).
#pragma once

#include <mutex>
#include <string>

#include "logging/logging.h"

namespace korvane::testing {

class LogCapture : public Writer {
 public:
  LogCapture() { prev_ = setLogOutputForTest(this); }
  ~LogCapture() override { setLogOutputForTest(prev_ == this ? nullptr : prev_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  Status write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return {};
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }
  void clear() {
    std::lock_guard lock(mu_);
    text_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  Writer* prev_ = nullptr;
};

}  // namespace korvane::testing
