#include "store/folder_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "harness/temp_dir.h"
#include "util/files.h"

namespace korvane {
namespace {

using testing::TempDir;

TEST(FolderLock, OneHolderAtATimeNamedByItsPid) {
  TempDir dir;
  auto first = FolderLock::acquire(dir.path());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->held());
  EXPECT_EQ(folderLockHolder(dir.path()), ::getpid());
  // flock belongs to the open folder, so a second taker in this process is refused too.
  auto second = FolderLock::acquire(dir.path());
  ASSERT_FALSE(second);
  EXPECT_TRUE(is(second.error(), errFolderLocked));
  EXPECT_EQ(second.error().text(), "folder " + absPath(dir.path()) +
                                       " is in use by another korvane process (pid " +
                                       std::to_string(::getpid()) + ")");
  *first = FolderLock();  // let go
  EXPECT_EQ(folderLockHolder(dir.path()), 0);
  EXPECT_TRUE(FolderLock::acquire(dir.path()));
}

TEST(FolderLock, AMissingFolderIsMadeOnlyWhenAsked) {
  TempDir dir;
  auto none = FolderLock::acquire(dir.file("absent"), /*create=*/false);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->held());
  EXPECT_FALSE(fileExists(dir.file("absent")));
  auto made = FolderLock::acquire(dir.file("made/deeper"));
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->held());
  EXPECT_TRUE(fileExists(dir.file("made/deeper")));
}

}  // namespace
}  // namespace korvane
