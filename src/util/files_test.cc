#include "util/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "harness/temp_dir.h"

namespace korvane {
namespace {

mode_t modeOf(const std::string& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Files, AtomicWriteIsOwnerOnlyEvenOverAStaleTemporaryFile) {
  testing::TempDir dir;
  const std::string path = dir.file("keys.json");
  dir.write("keys.json.tmp", "stale");
  ::chmod((path + ".tmp").c_str(), 0644);
  const mode_t old = ::umask(0);
  auto st = atomicWriteFile0600(path, "new content", false);
  ::umask(old);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(dir.read("keys.json"), "new content");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(fileExists(path + ".tmp"));
}

TEST(Files, AtomicWriteErrors) {
  testing::TempDir dir;
  // No folder and none made: the temporary file cannot be written.
  auto st = atomicWriteFile0600(dir.file("missing/keys.json"), "x", false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("write " + dir.file("missing/keys.json.tmp") + ": ", 0), 0u)
      << st.error().text();
  // With createDir the folder is made, owner-only.
  ASSERT_TRUE(atomicWriteFile0600(dir.file("made/sub/devices.json"), "x", true));
  EXPECT_EQ(modeOf(dir.file("made/sub")), 0700u);
  // A folder where the file should be: the rename fails and the temporary file is removed.
  std::filesystem::create_directory(dir.file("isdir"));
  dir.write("isdir/f", "keep me");
  st = atomicWriteFile0600(dir.file("isdir"), "x", false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("rename " + dir.file("isdir.tmp") + " -> " + dir.file("isdir"), 0),
            0u)
      << st.error().text();
  EXPECT_FALSE(fileExists(dir.file("isdir.tmp")));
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
