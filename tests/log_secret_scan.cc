// The last test of the suite: every log line that any test's daemon wrote, against every
// secret the tests knew (device keys, pairing tokens, server seeds, injected texts, in the
// forms they travel in). Test binaries leave them in $KORVANE_TEST_LOG_DIR (see
// harness/secret_registry.h); CTest runs this after all of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "harness/secret_registry.h"
#include "util/encoding.h"

namespace korvane::testing {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LogSecretScan, NoDaemonLogHoldsAKnownSecret) {
  const char* dir = std::getenv("KORVANE_TEST_LOG_DIR");
  if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "KORVANE_TEST_LOG_DIR is not set";
  // A run of a few chosen tests may start no daemon at all; then there is nothing to scan.
  // Shown as skipped, never as passed.
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no daemon ran in this run: " << dir;

  std::set<std::string> secrets;
  std::vector<std::pair<std::string, std::string>> logs;  // file name, content
  std::size_t logBytes = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const auto ext = e.path().extension();
    if (ext == ".secrets") {
      std::istringstream lines(slurp(e.path()));
      for (std::string line; std::getline(lines, line);) {
        auto b = hexDecode(line);
        ASSERT_TRUE(b) << e.path() << ": " << line;
        secrets.insert(std::string(asText(*b)));
      }
    } else if (ext == ".log") {
      logs.emplace_back(e.path().filename().string(), slurp(e.path()));
      logBytes += logs.back().second.size();
    }
  }
  ASSERT_FALSE(ec) << ec.message();
  // A run that collected nothing checked nothing: the harness must have kept some logs.
  ASSERT_GT(logs.size(), 0u) << "no daemon logs in " << dir;
  ASSERT_GT(secrets.size(), 0u) << "no secrets noted in " << dir;

  int found = 0;
  for (const auto& [name, text] : logs) {
    for (const auto& s : secrets) {
      if (s.size() < kMinSecretLen) continue;
      const auto at = text.find(s);
      if (at == std::string::npos) continue;
      const auto lineStart = text.rfind('\n', at);
      const auto lineEnd = text.find('\n', at);
      ADD_FAILURE() << name << " holds a secret (hex " << hexEncode(asBytes(s)) << ") in:\n"
                    << text.substr(lineStart == std::string::npos ? 0 : lineStart + 1,
                                   lineEnd - (lineStart == std::string::npos ? 0 : lineStart + 1));
      if (++found > 20) return;
    }
  }
  std::printf("scanned %zu daemon logs (%zu bytes) for %zu secret forms\n", logs.size(),
              logBytes, secrets.size());
}

}  // namespace
}  // namespace korvane::testing
