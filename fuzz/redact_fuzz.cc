// Line redaction, which every log line passes. After it no run of 120 or more blob
// characters survives, the result equals the rules applied by an independent restatement,
// line feeds are neither added nor lost, and with redaction off the line is untouched.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "logging/logging.h"

using namespace korvane;

namespace {

bool isBlob(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '+' || c == '/' || c == '=' || c == '_' || c == '-';
}

std::size_t longestBlobRun(std::string_view s) {
  std::size_t best = 0, run = 0;
  for (unsigned char c : s) {
    run = isBlob(c) ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

constexpr std::string_view kHints[] = {"password=", "pass=", "secret=", "token=",
                                       "key_hex=",  "kyber=", "aead="};
constexpr std::string_view kTerminators = " \t\r\n,\"'&?#;)]}";

std::size_t findFold(std::string_view s, std::string_view hint, std::size_t from) {
  for (std::size_t i = from; i + hint.size() <= s.size(); ++i) {
    std::size_t k = 0;
    while (k < hint.size() && std::tolower(static_cast<unsigned char>(s[i + k])) == hint[k]) ++k;
    if (k == hint.size()) return i;
  }
  return std::string_view::npos;
}

// The two passes written out again from their rules, independently of the daemon's code.
std::string referenceRedact(std::string_view line) {
  std::string t;
  for (std::size_t i = 0; i < line.size();) {
    if (!isBlob(static_cast<unsigned char>(line[i]))) {
      t.push_back(line[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < line.size() && isBlob(static_cast<unsigned char>(line[j]))) ++j;
    t.append(j - i >= 120 ? std::string_view("[REDACTED_BLOB]") : line.substr(i, j - i));
    i = j;
  }
  for (std::string_view hint : kHints) {
    for (std::size_t pos = 0;;) {
      const std::size_t at = findFold(t, hint, pos);
      if (at == std::string_view::npos) break;
      const std::size_t v = at + hint.size();
      std::size_t e = v;
      while (e < t.size() && kTerminators.find(t[e]) == std::string_view::npos) ++e;
      if (e == v) break;  // an empty value ends the search for this hint
      t.replace(v, e - v, "[REDACTED]");
      pos = v + 10;
    }
  }
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = asText(ByteView(data, size));
  const std::string out = redactLine(line);
  FUZZ_CHECK(longestBlobRun(out) < 120);
  FUZZ_CHECK(std::count(out.begin(), out.end(), '\n') == std::count(line.begin(), line.end(), '\n'));
  FUZZ_CHECK(out == referenceRedact(line));
  FUZZ_CHECK(redactLine(line, /*enabled=*/false) == line);
  return 0;
}
