#include "util/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "harness/temp_dir.h"

namespace korvane {
namespace {

mode_t modeOf(const std::string& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Names in a folder other than "." and "..", sorted.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool isSymlink(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST(Files, TemporaryNamesAreFreshAndBesideTheFile) {
  const std::regex shape("/x/keys\\.json\\.tmp-[0-9a-f]{16}");
  const std::string a = tempNameFor("/x/keys.json"), b = tempNameFor("/x/keys.json");
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_TRUE(std::regex_match(b, shape)) << b;
  EXPECT_NE(a, b);
}

// What an attacker (or an older version) may have left at the predictable temporary name is
// neither followed nor overwritten, and the write still succeeds, owner-only, even under a
// permissive umask.
TEST(Files, AtomicWriteLeavesWhatIsPlantedAtTheOldTemporaryNameAlone) {
  enum class Plant { kSymlinkToVictim, kDanglingSymlink, kStaleFile };
  for (const Plant plant : {Plant::kSymlinkToVictim, Plant::kDanglingSymlink, Plant::kStaleFile}) {
    SCOPED_TRACE(static_cast<int>(plant));
    testing::TempDir dir;
    const std::string path = dir.file("keys.json");
    const std::string oldTmp = path + ".tmp";
    dir.write("victim", "not yours");
    ::chmod(dir.file("victim").c_str(), 0644);
    switch (plant) {
      case Plant::kSymlinkToVictim:
        ASSERT_EQ(::symlink(dir.file("victim").c_str(), oldTmp.c_str()), 0);
        break;
      case Plant::kDanglingSymlink:
        ASSERT_EQ(::symlink(dir.file("created-by-us").c_str(), oldTmp.c_str()), 0);
        break;
      case Plant::kStaleFile:
        dir.write("keys.json.tmp", "stale");
        ::chmod(oldTmp.c_str(), 0644);
        break;
    }
    const mode_t old = ::umask(022);
    auto st = atomicWriteFile0600(path, "new content", false);
    ::umask(old);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(dir.read("keys.json"), "new content");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(dir.read("victim"), "not yours");
    EXPECT_EQ(modeOf(dir.file("victim")), 0644u);
    EXPECT_EQ(isSymlink(oldTmp), plant != Plant::kStaleFile);
    if (plant == Plant::kStaleFile) {
      EXPECT_EQ(dir.read("keys.json.tmp"), "stale");
    }
    EXPECT_FALSE(fileExists(dir.file("created-by-us")));
    // Only what was there plus the file itself: no temporary file is left behind.
    EXPECT_EQ(entriesOf(dir.path()),
              (std::vector<std::string>{"keys.json", "keys.json.tmp", "victim"}));
  }
}

// A symbolic link at the file's own name is replaced by the new file, not written through.
TEST(Files, AtomicWriteReplacesALinkAtTheNameInsteadOfFollowingIt) {
  testing::TempDir dir;
  dir.write("victim", "not yours");
  const std::string path = dir.file("keys.json");
  ASSERT_EQ(::symlink(dir.file("victim").c_str(), path.c_str()), 0);
  ASSERT_TRUE(atomicWriteFile0600(path, "new content", false));
  EXPECT_FALSE(isSymlink(path));
  EXPECT_EQ(dir.read("keys.json"), "new content");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(dir.read("victim"), "not yours");
}

TEST(Files, DirectWriteRefusesALinkAndTightensAnExistingFile) {
  testing::TempDir dir;
  dir.write("victim", "not yours");
  const std::string link = dir.file("backup");
  ASSERT_EQ(::symlink(dir.file("victim").c_str(), link.c_str()), 0);
  auto st = writeFile0600(link, "secret");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "open " + link + ": too many levels of symbolic links");
  EXPECT_EQ(dir.read("victim"), "not yours");

  dir.write("plain", "old");
  ::chmod(dir.file("plain").c_str(), 0644);
  ASSERT_TRUE(writeFile0600(dir.file("plain"), "new"));
  EXPECT_EQ(dir.read("plain"), "new");
  EXPECT_EQ(modeOf(dir.file("plain")), 0600u);
}

TEST(Files, AtomicWriteErrors) {
  testing::TempDir dir;
  // No folder and none made: the temporary file cannot be written.
  auto st = atomicWriteFile0600(dir.file("missing/keys.json"), "x", false);
  ASSERT_FALSE(st);
  const std::regex missing("write (" + dir.file("missing/keys\\.json") +
                           "\\.tmp-[0-9a-f]{16}): open \\1: no such file or directory");
  EXPECT_TRUE(std::regex_match(st.error().text(), missing)) << st.error().text();
  // With createDir the folder is made, owner-only.
  ASSERT_TRUE(atomicWriteFile0600(dir.file("made/sub/devices.json"), "x", true));
  EXPECT_EQ(modeOf(dir.file("made/sub")), 0700u);
  // A folder where the file should be: the rename fails and the temporary file is removed.
  std::filesystem::create_directory(dir.file("isdir"));
  dir.write("isdir/f", "keep me");
  st = atomicWriteFile0600(dir.file("isdir"), "x", false);
  ASSERT_FALSE(st);
  const std::regex renamed("rename " + dir.file("isdir") + "\\.tmp-[0-9a-f]{16} -> " +
                           dir.file("isdir") + ": is a directory");
  EXPECT_TRUE(std::regex_match(st.error().text(), renamed)) << st.error().text();
  EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"isdir", "made"}));
  // A file where a parent folder should be.
  st = atomicWriteFile0600(dir.file("isdir/f/x.json"), "x", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("mkdir " + dir.file("isdir/f") + ": ", 0), 0u)
      << st.error().text();
}

TEST(Files, ReadFileNotFoundHasItsIdentity) {
  auto r = readFile("/nonexistent/korvane/file");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errNotExist));
  EXPECT_EQ(r.error().text(), "open /nonexistent/korvane/file: no such file or directory");
}

TEST(Files, PathHelpers) {
  struct Case {
    std::string in, clean, dir, base;
  };
  const Case cases[] = {
      {"", ".", ".", ""},
      {"a//b/./c/", "a/b/c", "a/b", "c"},
      {"/x/../y", "/y", "/x/..", "y"},
      {"../a/..", "..", "../a", ".."},
      {"logs/", "logs", "logs", "logs"},
      {"devices.json", "devices.json", ".", "devices.json"},
      {"/", "/", "/", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(baseName(c.in), c.base) << c.in;
  }
  EXPECT_EQ(dirName("a//b/c"), "a/b");
  EXPECT_EQ(dirName("f"), ".");
  EXPECT_EQ(joinPath("logs/", "korvane.log"), "logs/korvane.log");
  EXPECT_EQ(joinPath(".", "korvane-pair.png"), "korvane-pair.png");
  EXPECT_EQ(absPath("/a/./b/../c"), "/a/c");
  EXPECT_EQ(absPath("x.json").front(), '/');
}

}  // namespace
}  // namespace korvane
