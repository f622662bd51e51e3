// Test fixtures for running ML-KEM-768 tests once per implementation (portable and AVX2).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "crypto/mlkem768.h"

namespace korvane::mlkem768 {

// Selects the implementation under test for the test's duration and restores the previous
// choice afterwards; skips where the implementation cannot run.
class PerImplementationTest : public testing::TestWithParam<Implementation> {
 protected:
  void SetUp() override {
    if (!selectImplementation(GetParam())) {
      GTEST_SKIP() << implementationName(GetParam()) << " cannot run on this processor";
    }
  }
  void TearDown() override { selectImplementation(previous_); }

 private:
  Implementation previous_ = activeImplementation();
};

inline const auto kEveryImplementation =
    testing::Values(Implementation::kPortable, Implementation::kAvx2);

inline std::string implementationTestName(const testing::TestParamInfo<Implementation>& info) {
  return implementationName(info.param);
}

}  // namespace korvane::mlkem768
