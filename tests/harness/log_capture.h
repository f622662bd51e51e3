// Collects the process logger's lines for the life of the object (in-process tests).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.h"

namespace korvane::testing {

class LogCapture : public Writer {
 public:
  LogCapture() { prev_ = redirectLogOutput(this); }
  ~LogCapture() override { redirectLogOutput(prev_ == this ? nullptr : prev_); }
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
  std::string raw() const { return text(); }
  bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }
  bool has(const std::string& s) const { return contains(s); }

  // Each log entry without its date-time header ("2006/01/02 15:04:05.000000 "). An entry
  // whose message holds line feeds stays one element (without the final line feed).
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    const std::string all = raw();
    std::size_t pos = 0;
    while (pos < all.size()) {
      // An entry starts with a header; it runs until the next line that starts with one.
      std::size_t end = pos;
      do {
        end = all.find('\n', end);
        end = end == std::string::npos ? all.size() : end + 1;
      } while (end < all.size() && !startsWithHeader(std::string_view(all).substr(end)));
      std::string entry = all.substr(pos, end - pos);
      if (!entry.empty() && entry.back() == '\n') entry.pop_back();
      out.push_back(startsWithHeader(entry) ? entry.substr(kHeaderLen) : entry);
      pos = end;
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    text_.clear();
  }

 private:
  static constexpr std::size_t kHeaderLen = 27;  // "YYYY/MM/DD HH:MM:SS.uuuuuu "
  static bool startsWithHeader(std::string_view s) {
    if (s.size() < kHeaderLen) return false;
    const std::string_view digits = "0123456789";
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18, 20, 25}) {
      if (digits.find(s[i]) == std::string_view::npos) return false;
    }
    return s[4] == '/' && s[7] == '/' && s[10] == ' ' && s[13] == ':' && s[16] == ':' &&
           s[19] == '.' && s[26] == ' ';
  }

  mutable std::mutex mu_;
  std::string text_;
  Writer* prev_ = nullptr;
};

}  // namespace korvane::testing
