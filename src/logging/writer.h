// Byte-stream outputs of the logger: standard error, the rotating log file, a fan-out.
#pragma once

#include <string_view>
#include <vector>

#include "util/error.h"

namespace korvane {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data`; a failure or a short write is an error.
  virtual Status write(std::string_view data) = 0;
};

class StderrWriter : public Writer {
 public:
  Status write(std::string_view data) override;
};

// Passes each write to its outputs in order and stops at the first that fails.
class FanOutWriter : public Writer {
 public:
  explicit FanOutWriter(std::vector<Writer*> outs) : outs_(std::move(outs)) {}
  Status write(std::string_view data) override;

 private:
  std::vector<Writer*> outs_;
};

}  // namespace korvane
