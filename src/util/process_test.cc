#include "util/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace korvane {
namespace {

TEST(Process, FeedsStandardInputAndCollectsOutputs) {
  const std::string secret = "s3cret\twith\nlines";
  RunOptions o;
  o.feedInput = true;
  o.input = secret;
  auto r = runProcess({"cat"}, o);
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, secret);

  auto both = runProcess({"sh", "-c", "echo out; echo err >&2; exit 3"},
                         RunOptions{.stderrMode = ChildOutput::kToStdout});
  ASSERT_FALSE(both.status);
  EXPECT_EQ(both.status.error().text(), "exit status 3");
  EXPECT_EQ(both.out, "out\nerr\n");

  auto apart = runProcess({"sh", "-c", "echo out; echo err >&2"});
  EXPECT_EQ(apart.out, "out\n");
  EXPECT_EQ(apart.err, "err\n");
}

TEST(Process, LargeInputAndOutputDoNotDeadlock) {
  const std::string big(1 << 20, 'x');
  RunOptions o;
  o.feedInput = true;
  o.input = big;
  auto r = runProcess({"cat"}, o);
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out.size(), big.size());
}

TEST(Process, StartFailuresAndSignals) {
  auto missing = runProcess({"korvane-no-such-program"});
  ASSERT_FALSE(missing.status);
  EXPECT_EQ(missing.status.error().text(),
            "exec: \"korvane-no-such-program\": executable file not found in PATH");
  auto killed = runProcess({"sh", "-c", "kill -KILL $$"});
  ASSERT_FALSE(killed.status);
  EXPECT_EQ(killed.status.error().text(), "signal: KILL");
  EXPECT_TRUE(lookPath("sh"));
  EXPECT_FALSE(lookPath("korvane-no-such-program"));
}

TEST(Process, ChildThatIgnoresInputStillFinishes) {
  RunOptions o;
  o.feedInput = true;
  const std::string big(4 << 20, 'y');
  o.input = big;  // the child exits without reading: we must not block or die of SIGPIPE
  auto r = runProcess({"true"}, o);
  EXPECT_TRUE(r.status);
}

// A child past its deadline is killed and reaped, whether it sits on its pipes, has closed
// them, or left a descendant holding them; one that finishes in time is left alone.
TEST(Process, DeadlineKillsAndReapsTheChild) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool feed;
    std::string want;  // empty: success
  };
  const Case cases[] = {
      {"sleeps with its pipes open", {"sleep", "30"}, false, "killed after the 300 ms deadline"},
      {"closed its outputs, still runs", {"sh", "-c", "exec >&- 2>&-; sleep 30"}, false,
       "killed after the 300 ms deadline"},
      {"never reads its input", {"sleep", "30"}, true, "killed after the 300 ms deadline"},
      {"a descendant keeps the pipes", {"sh", "-c", "sleep 5 & wait"}, false,
       "killed after the 300 ms deadline"},
      {"finishes in time", {"sh", "-c", "echo done"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.timeout = std::chrono::milliseconds(300);
    const std::string input(1 << 20, 'x');
    if (c.feed) {
      o.feedInput = true;
      o.input = input;
    }
    const auto start = std::chrono::steady_clock::now();
    auto r = runProcess(c.argv, o);
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.want.empty()) {
      EXPECT_TRUE(r.status) << r.status.error().text();
      EXPECT_EQ(r.out, "done\n");
    } else {
      ASSERT_FALSE(r.status);
      EXPECT_EQ(r.status.error().text(), c.want);
      // Well below the children's own 5 and 30 s: the deadline ended it, not the child.
      EXPECT_LT(took, std::chrono::seconds(20));
    }
  }
}

// A program planted in the working folder (or below it) is never found through an empty or
// relative element of PATH; the absolute folders are searched in their order.
TEST(Process, SearchPathUsesOnlyAbsoluteFolders) {
  namespace fs = std::filesystem;
  const fs::path work = fs::temp_directory_path() / ("korvane-path-" + std::to_string(::getpid()));
  fs::create_directories(work / "bin");
  const std::string marker = (work / "ran").string();
  for (const fs::path& p : {work / "korvane-planted", work / "bin" / "korvane-planted"}) {
    std::ofstream(p) << "#!/bin/sh\ntouch " << marker << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  const fs::path oldWork = fs::current_path();
  fs::current_path(work);
  const char* oldPath = std::getenv("PATH");
  const std::optional<std::string> savedPath =
      oldPath ? std::optional<std::string>(oldPath) : std::nullopt;

  const std::string missing = "exec: \"korvane-planted\": executable file not found in PATH";
  for (const char* path : {":/usr/bin:/bin", "/usr/bin::/bin", "/usr/bin:/bin:", ".:/usr/bin",
                           "bin:/usr/bin", "./bin", ""}) {
    SCOPED_TRACE(std::string("PATH=") + path);
    ::setenv("PATH", path, 1);
    auto found = lookPath("korvane-planted");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().text(), missing);
    auto r = runProcess({"korvane-planted"});
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().text(), missing);
    EXPECT_FALSE(startDetached({"korvane-planted"}));
  }
  EXPECT_FALSE(fs::exists(marker)) << "a planted program ran";

  ::setenv("PATH", (":/usr/bin:" + (work / "bin").string()).c_str(), 1);
  auto found = lookPath("korvane-planted");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, (work / "bin" / "korvane-planted").string());
  EXPECT_TRUE(runProcess({"korvane-planted"}).status);
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(lookPath("./korvane-planted").error().text(),
            "exec: \"./korvane-planted\": not an absolute path");

  if (savedPath) {
    ::setenv("PATH", savedPath->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
  fs::current_path(oldWork);
  fs::remove_all(work);
}

TEST(Process, DetachedStartReportsOnlyStartFailures) {
  EXPECT_TRUE(startDetached({"true"}));
  auto st = startDetached({"korvane-no-such-program", "x"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("executable file not found"), std::string::npos);
}

}  // namespace
}  // namespace korvane
