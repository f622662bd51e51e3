// The layers of src/ as docs/ARCHITECTURE.md states them: a file includes only headers of
// its own layer or of the layers before it, the phone library only what a phone needs, and
// nothing below the entry point includes the configuration record. Unit tests (*_test.cc)
// may use any layer: they build phones and daemons of their own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;

// The order of the layers; a file may include its own layer and those with a lower rank.
// A layer is a top folder of src/ with everything below it (desktop/ has a sub-folder per
// desktop technology).
const std::map<std::string, int> kRank = {
    {"util", 0},     {"crypto", 1}, {"wire", 2},     {"config", 3},  {"logging", 4},
    {"listener", 5}, {"store", 6},  {"desktop", 7},  {"gates", 8},   {"message", 9},
    {"pairing", 10}, {"phone", 11}, {"control", 12}, {"daemon", 13},
};

// The phone side knows nothing of the daemon: only these layers.
const std::set<std::string> kPhoneMay = {"util", "crypto", "wire", "phone"};

// "store/devices_load.h" -> "store"; "desktop/x11/typer.cc" -> "desktop".
std::optional<std::string> layerOf(const std::string& rel) {
  const auto slash = rel.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string folder = rel.substr(0, slash);
  if (!kRank.contains(folder)) return std::nullopt;
  return folder;
}

struct Include {
  std::string file;  // relative to src/
  std::string header;
};

std::vector<Include> ourIncludes() {
  std::vector<Include> out;
  const fs::path src = fs::path(KORVANE_SOURCE_DIR) / "src";
  const std::regex inc(R"re(^\s*#\s*include\s+"([^"]+)")re");
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    const std::string ext = e.path().extension().string();
    if (ext != ".cc" && ext != ".h") continue;
    const std::string rel = fs::relative(e.path(), src).string();
    if (rel.ends_with("_test.cc")) continue;
    std::ifstream in(e.path());
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
      if (std::regex_search(line, m, inc)) out.push_back({rel, m[1]});
    }
  }
  return out;
}

TEST(Layering, IncludesRunOnlyDownward) {
  const auto includes = ourIncludes();
  ASSERT_GT(includes.size(), 100u) << "the source tree was not found";
  for (const auto& [file, header] : includes) {
    const auto from = layerOf(file);
    ASSERT_TRUE(from) << file << " is in no layer";
    const auto to = layerOf(header);
    if (!to) continue;  // a header of a library we use
    EXPECT_LE(kRank.at(*to), kRank.at(*from)) << file << " includes " << header;
    if (*from == "phone") {
      EXPECT_TRUE(kPhoneMay.contains(*to)) << file << " includes " << header;
    }
  }
}

TEST(Layering, OnlyTheEntryPointReadsTheConfiguration) {
  for (const auto& [file, header] : ourIncludes()) {
    if (header != "config/config.h") continue;
    EXPECT_TRUE(file.starts_with("daemon/") || file.starts_with("config/"))
        << file << " includes the configuration record";
  }
}

}  // namespace
}  // namespace korvane::testing
