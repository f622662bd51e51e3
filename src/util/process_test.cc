#include "util/process.h"

#include <gtest/gtest.h>

#include <chrono>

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

TEST(Process, DetachedStartReportsOnlyStartFailures) {
  EXPECT_TRUE(startDetached({"true"}));
  auto st = startDetached({"korvane-no-such-program", "x"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("executable file not found"), std::string::npos);
}

}  // namespace
}  // namespace korvane
