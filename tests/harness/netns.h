// Running one test inside a private network namespace whose only interface is loopback
// (`unshare -n`, loopback brought up). There the pairing QR code advertises 127.0.0.1, so
// a test can pair from what the code says without sending anything to this machine's
// other addresses. The test binary runs itself again, filtered to the one test, with an
// environment variable that tells the second run it is inside.
//
//   TEST(Suite, Name) {
//     std::string why;
//     switch (runInNetns("Suite.Name", "KORVANE_SUITE_IN_NETNS", why)) {
//       case NetnsStep::kSkip: GTEST_SKIP() << why;
//       case NetnsStep::kDone: return;
//       case NetnsStep::kInside: break;
//     }
//     ... the test itself, inside the namespace ...
//   }
#pragma once

#include <string>

namespace korvane::testing {

enum class NetnsStep {
  kInside,  // this is the run inside the namespace: go on with the test
  kDone,    // the run inside has finished; its result has been checked here
  kSkip,    // no namespace can be made here, or the run inside skipped: `why` says why
};

NetnsStep runInNetns(const std::string& testName, const std::string& envVar, std::string& why);

}  // namespace korvane::testing
