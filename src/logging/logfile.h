// The size-rotated log file and the choice of log outputs.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "logging/writer.h"
#include "util/clock.h"

namespace korvane {

class RotatingFileWriter : public Writer {
 public:
  RotatingFileWriter(std::string path, std::int64_t maxBytes, int keepFiles);
  ~RotatingFileWriter() override;

  // Appends `data` to the live file, first rotating it when the data would take it past
  // maxBytes, so one write never spans two files.
  Status write(std::string_view data) override;

  // Opens the live file for appending if it is not open yet. Called with mu held, or
  // while the writer is still private to its creator.
  Status openIfNeeded();

  const std::string& path() const { return path_; }
  std::int64_t maxBytes() const { return maxBytes_; }
  int keepFiles() const { return keepFiles_; }

 private:
  Status rotateLocked();
  void cleanupOldLocked();

  std::mutex mu_;
  std::string path_;
  std::int64_t maxBytes_;
  int keepFiles_;
  int fd_ = -1;
};

// The configuration's log keys, handed over by the daemon's entry point as they were read.
struct LogSettings {
  std::string logFile;             // log_file; trimmed, wins over logDir
  std::string logDir;              // log_dir: <dir>/korvane.log
  std::int64_t logRotateMb = 0;    // log_rotate_mb; zero or below: 10
  std::int64_t logKeep = 0;        // log_keep; zero or below: 10
  std::optional<bool> logStderr;   // log_stderr; unset: true
  std::optional<bool> logRedact;   // log_redact; unset: true
};

// The log file writer (none when no log file is configured) and whether standard error
// is to be written as well.
std::pair<std::unique_ptr<RotatingFileWriter>, bool> selectLogOutputs(const LogSettings& s);

}  // namespace korvane
