#include "logging/logfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <limits>
#include <optional>

#include "harness/temp_dir.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> rotatedFiles(const testing::TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const auto name = e.path().filename().string();
    if (name.rfind("korvane.log.", 0) == 0) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void setMtime(const std::string& path, std::time_t t) {
  struct utimbuf u{t, t};
  ASSERT_EQ(::utime(path.c_str(), &u), 0);
}

class RotatingFile : public ::testing::Test {
 protected:
  void TearDown() override { testclock::unfreeze(); }
  testing::TempDir dir_;
  std::string path_ = dir_.file("korvane.log");
};

TEST_F(RotatingFile, WriteThatExactlyReachesTheThresholdDoesNotRotate) {
  RotatingFileWriter w(path_, 10, 5);
  ASSERT_TRUE(w.write("12345"));
  ASSERT_TRUE(w.write("67890"));  // exactly 10 bytes: stays
  EXPECT_TRUE(rotatedFiles(dir_).empty());
  ASSERT_TRUE(w.write("x"));  // one byte over: the full file is renamed first
  const auto rotated = rotatedFiles(dir_);
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(dir_.read(rotated[0]), "1234567890");
  EXPECT_EQ(dir_.read("korvane.log"), "x");
  // The rotated name carries the local date and time: korvane.log.YYYYMMDD-HHMMSS.
  EXPECT_EQ(rotated[0].size(), std::string("korvane.log.20250314-091502").size());
  EXPECT_EQ(rotated[0][20], '-');
}

TEST_F(RotatingFile, ExistingFileIsAppendedAndRotatedBeforeItWouldOverflow) {
  dir_.write("korvane.log", std::string(950, 'a'));
  RotatingFileWriter w(path_, 1000, 5);
  ASSERT_TRUE(w.write(std::string(40, 'b')));  // 990: appended
  EXPECT_EQ(dir_.read("korvane.log").size(), 990u);
  ASSERT_TRUE(w.write(std::string(20, 'c')));  // would be 1010: rotate first
  EXPECT_EQ(dir_.read("korvane.log"), std::string(20, 'c'));
  ASSERT_EQ(rotatedFiles(dir_).size(), 1u);
}

TEST_F(RotatingFile, OversizedWriteIntoAnEmptyFileIsKeptWhole) {
  RotatingFileWriter w(path_, 10, 5);
  ASSERT_TRUE(w.write(std::string(25, 'z')));
  EXPECT_TRUE(rotatedFiles(dir_).empty());
  EXPECT_EQ(dir_.read("korvane.log").size(), 25u);
  ASSERT_TRUE(w.write("next"));
  EXPECT_EQ(rotatedFiles(dir_).size(), 1u);
  EXPECT_EQ(dir_.read("korvane.log"), "next");
}

TEST_F(RotatingFile, MissingLiveFileIsReopenedWithoutRename) {
  RotatingFileWriter w(path_, 10, 5);
  ASSERT_TRUE(w.write("0123456789"));
  fs::remove(path_);  // someone removed the live file; our handle still points at it
  ASSERT_TRUE(w.write("more"));
  EXPECT_TRUE(rotatedFiles(dir_).empty());
  EXPECT_EQ(dir_.read("korvane.log"), "more");
}

TEST_F(RotatingFile, CleanUpKeepsTheNewestRotatedFiles) {
  const std::time_t base = std::time(nullptr) - 1000;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "korvane.log.old" + std::to_string(i);
    dir_.write(name, "old");
    setMtime(dir_.file(name), base + i * 10);
  }
  dir_.write("other.log.1", "unrelated");
  RotatingFileWriter w(path_, 5, 2);
  ASSERT_TRUE(w.write("12345"));
  ASSERT_TRUE(w.write("6"));  // rotates; the new rotated file is the newest
  const auto rotated = rotatedFiles(dir_);
  ASSERT_EQ(rotated.size(), 2u) << ::testing::PrintToString(rotated);
  EXPECT_TRUE(std::find(rotated.begin(), rotated.end(), "korvane.log.old2") != rotated.end());
  EXPECT_TRUE(fs::exists(dir_.file("other.log.1")));
  EXPECT_EQ(dir_.read("korvane.log"), "6");
}

TEST_F(RotatingFile, TwoRotationsInOneSecondKeepBothFiles) {
  testclock::freeze();
  RotatingFileWriter w(path_, 4, 10);
  ASSERT_TRUE(w.write("aaaa"));
  ASSERT_TRUE(w.write("bbbb"));  // first rotation
  ASSERT_TRUE(w.write("cccc"));  // second rotation, same second
  const auto rotated = rotatedFiles(dir_);
  ASSERT_EQ(rotated.size(), 2u) << ::testing::PrintToString(rotated);
  EXPECT_EQ(rotated[1], rotated[0] + "-1");
  EXPECT_EQ(dir_.read(rotated[0]), "aaaa");
  EXPECT_EQ(dir_.read(rotated[1]), "bbbb");
  EXPECT_EQ(dir_.read("korvane.log"), "cccc");
}

TEST_F(RotatingFile, UnopenableFileFailsEveryWrite) {
  dir_.write("blocker", "a file where a folder should be");
  RotatingFileWriter w(dir_.file("blocker/korvane.log"), 10, 1);
  EXPECT_FALSE(w.write("line\n"));
  EXPECT_FALSE(w.write("line\n"));
}

class LogOutputs : public ::testing::Test {
 protected:
  LogSettings cfg;
  testing::TempDir dir_;
};

TEST_F(LogOutputs, ChoosesTheFileAndTheStderrFlag) {
  struct Case {
    std::string logFile, logDir;
    std::optional<bool> toStderr;
    std::string wantPath;  // empty: no file
    bool wantStderr;
  };
  const std::string d = dir_.path();
  const Case cases[] = {
      {"", "", std::nullopt, "", true},
      {"", "", false, "", false},  // the caller still writes stderr when there is no file
      {"  " + d + "/a.log \t", "", std::nullopt, d + "/a.log", true},
      {d + "/b.log", d + "/ignored", false, d + "/b.log", false},
      {"", " " + d + "/sub/dir/ ", true, d + "/sub/dir/korvane.log", true},
  };
  for (const auto& c : cases) {
    cfg.logFile = c.logFile;
    cfg.logDir = c.logDir;
    cfg.logStderr = c.toStderr;
    auto [w, toStderr] = selectLogOutputs(cfg);
    EXPECT_EQ(toStderr, c.wantStderr);
    if (c.wantPath.empty()) {
      EXPECT_EQ(w, nullptr);
      continue;
    }
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->path(), c.wantPath);
    EXPECT_TRUE(fs::exists(c.wantPath)) << "opened (and its folder made) at once";
  }
  EXPECT_FALSE(fs::exists(d + "/ignored"));
}

TEST_F(LogOutputs, ThresholdAndKeepFloors) {
  struct Case {
    std::int64_t mb, keep, wantBytes;
    int wantKeep;
  };
  const Case cases[] = {
      {0, 0, 10 * 1048576, 10},
      {-5, -1, 10 * 1048576, 10},
      {3, 2, 3 * 1048576, 2},
      {std::numeric_limits<std::int64_t>::max(), 1, std::numeric_limits<std::int64_t>::max(), 1},
  };
  for (const auto& c : cases) {
    cfg.logFile = dir_.file("x.log");
    cfg.logRotateMb = c.mb;
    cfg.logKeep = c.keep;
    auto [w, toStderr] = selectLogOutputs(cfg);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->maxBytes(), c.wantBytes) << c.mb;
    EXPECT_EQ(w->keepFiles(), c.wantKeep);
  }
}

}  // namespace
}  // namespace korvane
