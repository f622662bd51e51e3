// The process-wide logger. Every line starts with the local date and time and passes
// through the line-redacting writer once logging is set up; before that (a bad
// configuration, the migration command) lines go to standard error with a header to the
// second and without redaction.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/logfile.h"
#include "logging/writer.h"

namespace korvane {

// Cuts the byte stream into lines and writes each line, redacted, in one write.
class LineSanitizingWriter : public Writer {
 public:
  // With `redact` false lines pass unchanged (log_redact: false).
  explicit LineSanitizingWriter(Writer& dst, bool redact = true) : dst_(dst), redact_(redact) {}
  // Always consumes all of `data`; the error is that of the first failed write to dst.
  Status write(std::string_view data) override;

 private:
  Writer& dst_;
  const bool redact_;
  std::mutex mu_;
  std::string buf_;  // at most one incomplete line between writes, more after a failure
};

std::unique_ptr<LineSanitizingWriter> newLineSanitizingWriter(Writer& dst, bool redact = true);

// Redaction of one line: the blob pass, then the key=value hint pass; the line unchanged
// when `enabled` is false.
std::string redactLine(std::string_view line, bool enabled = true);
std::string redactLongBlobs(std::string_view text);
std::string redactKeyValueHints(std::string_view text);

// Chooses the outputs from the log settings and puts the redacting writer in front of
// them; microsecond headers from then on. Runs at most once per process.
void initLogging(const LogSettings& settings);

// Writes one message (a line feed is appended when missing) with the header.
void logLine(std::string_view msg);

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Writes the line, then ends the process with status 1 at once, without clean-up.
[[noreturn]] void logFatal(std::string_view msg);

template <typename... Args>
[[noreturn]] void logFatalf(fmt::format_string<Args...> f, Args&&... args) {
  logFatal(fmt::format(f, std::forward<Args>(args)...));
}

// "req:17", the tag of a message connection's log lines.
std::string formatReqID(std::uint64_t id);

// One log line tagged "[req:N] ".
template <typename... Args>
void logReqf(std::uint64_t id, fmt::format_string<Args...> f, Args&&... args) {
  logLine("[" + formatReqID(id) + "] " + fmt::format(f, std::forward<Args>(args)...));
}

// Sends the logger's output to `w` (with the microsecond header, without redaction) until
// reset with nullptr, and returns the previous output: the log sink is process-wide, and
// this is how a test or a fuzz harness captures it.
Writer* redirectLogOutput(Writer* w);

}  // namespace korvane
