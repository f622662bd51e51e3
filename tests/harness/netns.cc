#include "harness/netns.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "harness/daemon.h"

namespace korvane::testing {

namespace {

std::string selfExe() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

}  // namespace

NetnsStep runInNetns(const std::string& testName, const std::string& envVar, std::string& why) {
  if (std::getenv(envVar.c_str()) != nullptr) return NetnsStep::kInside;
  const auto probe = runTool({"unshare", "-n", "true"});
  if (probe.status != 0) {
    why = "cannot create a network namespace here: " + probe.output;
    return NetnsStep::kSkip;
  }
  const auto r = runTool({"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$@\"", "sh",
                          selfExe(), "--gtest_filter=" + testName},
                         {{envVar, "1"}});
  if (r.status == 0 && r.output.find("[  SKIPPED ] 1 test") != std::string::npos) {
    why = "skipped inside the network namespace:\n" + r.output;
    return NetnsStep::kSkip;
  }
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
  return NetnsStep::kDone;
}

}  // namespace korvane::testing
