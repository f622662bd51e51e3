#include "logging/logging.h"

#include <unistd.h>

#include <array>
#include <cctype>
#include <memory>

#include "logging/logfile.h"
#include "util/clock.h"

namespace korvane {

namespace {

// The logger: one output at a time and one line at a time.
struct Logger {
  std::mutex mu;
  StderrWriter stderrOut;
  Writer* out = &stderrOut;
  bool micros = false;  // the header: to the second until set up, then microseconds
};

Logger& logger() {
  static Logger* l = new Logger();  // lives for the whole process, also during exit
  return *l;
}

constexpr std::array<std::string_view, 7> kHints = {"password=", "pass=",  "secret=", "token=",
                                                    "key_hex=",  "kyber=", "aead="};
constexpr std::size_t kMinBlob = 120;
constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::string_view kRedactedBlob = "[REDACTED_BLOB]";

bool isBlobChar(unsigned char c) {
  return std::isalnum(c) != 0 || c == '+' || c == '/' || c == '=' || c == '_' || c == '-';
}

bool isTerminator(char c) {
  switch (c) {
    case ' ': case '\t': case '\r': case '\n': case ',': case '"': case '\'':
    case '&': case '?': case '#': case ';': case ')': case ']': case '}':
      return true;
    default:
      return false;
  }
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Case-insensitive search of a lower-case ASCII hint.
std::size_t findFold(std::string_view text, std::string_view hint, std::size_t from) {
  if (hint.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = from; i + hint.size() <= text.size(); ++i) {
    if (lowerAscii(text[i]) != hint[0]) continue;
    std::size_t k = 1;
    while (k < hint.size() && lowerAscii(text[i + k]) == hint[k]) ++k;
    if (k == hint.size()) return i;
  }
  return std::string_view::npos;
}

std::string header(bool micros) {
  const TimePoint t = now();
  std::string h = formatLocal(t.wall, "%Y/%m/%d %H:%M:%S");
  if (micros) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        t.wall.time_since_epoch()).count() % 1'000'000;
    h += fmt::format(".{:06}", us < 0 ? us + 1'000'000 : us);
  }
  h += ' ';
  return h;
}

}  // namespace

Status LineSanitizingWriter::write(std::string_view data) {
  std::lock_guard lock(mu_);
  buf_.append(data);
  std::size_t start = 0;
  Status result;
  for (;;) {
    const auto nl = buf_.find('\n', start);
    if (nl == std::string::npos) break;
    const std::string line =
        redactLine(std::string_view(buf_).substr(start, nl + 1 - start), redact_);
    start = nl + 1;
    if (auto st = dst_.write(line); !st) {
      result = st;  // this line is lost; complete lines after it wait for the next write
      break;
    }
  }
  buf_.erase(0, start);
  return result;
}

std::unique_ptr<LineSanitizingWriter> newLineSanitizingWriter(Writer& dst, bool redact) {
  return std::make_unique<LineSanitizingWriter>(dst, redact);
}

std::string redactLine(std::string_view line, bool enabled) {
  if (!enabled) return std::string(line);
  return redactKeyValueHints(redactLongBlobs(line));
}

std::string redactLongBlobs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!isBlobChar(static_cast<unsigned char>(text[i]))) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && isBlobChar(static_cast<unsigned char>(text[j]))) ++j;
    if (j - i >= kMinBlob) {
      out.append(kRedactedBlob);
    } else {
      out.append(text.substr(i, j - i));
    }
    i = j;
  }
  return out;
}

std::string redactKeyValueHints(std::string_view input) {
  std::string text(input);
  for (std::string_view hint : kHints) {
    std::size_t pos = 0;
    for (;;) {
      const std::size_t at = findFold(text, hint, pos);
      if (at == std::string::npos) break;
      const std::size_t vstart = at + hint.size();
      std::size_t vend = vstart;
      while (vend < text.size() && !isTerminator(text[vend])) ++vend;
      if (vend == vstart) break;  // an empty value ends the search for this hint
      text.replace(vstart, vend - vstart, kRedacted);
      pos = vstart + kRedacted.size();
    }
  }
  return text;
}

void initLogging(const LogSettings& settings) {
  static std::once_flag once;
  std::call_once(once, [&settings] {
    auto [file, toStderr] = selectLogOutputs(settings);
    static std::unique_ptr<RotatingFileWriter> fileOut;
    static std::unique_ptr<FanOutWriter> fan;
    static std::unique_ptr<LineSanitizingWriter> sanitizer;
    Logger& l = logger();
    Writer* out = &l.stderrOut;
    if (file) {
      fileOut = std::move(file);
      if (toStderr) {
        fan = std::make_unique<FanOutWriter>(std::vector<Writer*>{&l.stderrOut, fileOut.get()});
        out = fan.get();
      } else {
        out = fileOut.get();
      }
    }
    sanitizer = newLineSanitizingWriter(*out, settings.logRedact.value_or(true));
    std::lock_guard lock(l.mu);
    l.out = sanitizer.get();
    l.micros = true;
  });
}

void logLine(std::string_view msg) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  std::string line = header(l.micros);
  line.append(msg);
  if (line.back() != '\n') line.push_back('\n');
  (void)l.out->write(line);  // the logger discards write results
}

void logFatal(std::string_view msg) {
  logLine(msg);
  ::_exit(1);
}

std::string formatReqID(std::uint64_t id) { return "req:" + std::to_string(id); }

Writer* redirectLogOutput(Writer* w) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  Writer* prev = l.out;
  l.out = w ? w : &l.stderrOut;
  l.micros = true;
  return prev;
}

}  // namespace korvane
