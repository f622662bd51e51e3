#include "util/error.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

const Error errA = Error::sentinel("sentinel a");
const Error errB = Error::sentinel("sentinel b");

TEST(Error, IdentitySurvivesWrappingButNotTextCopies) {
  const Error wrapped = wrapf(wrapf(errA, "reading {}", "x.json"), "loading");
  EXPECT_EQ(wrapped.text(), "loading: reading x.json: sentinel a");
  EXPECT_TRUE(is(wrapped, errA));
  EXPECT_FALSE(is(wrapped, errB));

  const Error front = errorw(errB, "{}: {} not found", errB, "devices.json");
  EXPECT_EQ(front.text(), "sentinel b: devices.json not found");
  EXPECT_TRUE(is(front, errB));

  // "%v" carries only the text.
  const Error textOnly = errorf("keyring unavailable: {}", wrapped);
  EXPECT_FALSE(is(textOnly, errA));
  EXPECT_FALSE(is(Error("sentinel a"), errA)) << "same text is not the same error";
  EXPECT_FALSE(is(wrapped, Error("plain")));
}

TEST(Error, ErrnoTextIsLowerCase) {
  EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(errnoText(EACCES), "permission denied");
}

}  // namespace
}  // namespace korvane
