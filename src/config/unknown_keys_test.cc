#include "config/unknown_keys.h"

#include <gtest/gtest.h>

#include <array>

namespace korvane {
namespace {

constexpr std::array<std::string_view, 5> kKnown = {"log_keep", "log_file", "listen_addr",
                                                    "two_man_enabled", "arm_duration_ms"};

TEST(UnknownKeys, WarningShowsOddKeysQuotedAndShort) {
  EXPECT_EQ(unknownKeyWarning("two_man_enabeld", kKnown),
            "two_man_enabeld: not a setting; did you mean two_man_enabled?");
  EXPECT_EQ(unknownKeyWarning("colour", kKnown), "colour: not a setting");
  EXPECT_EQ(unknownKeyWarning("log keep", kKnown),
            "\"log keep\": not a setting; did you mean log_keep?");
  EXPECT_EQ(unknownKeyWarning("a\nb", kKnown), "\"a\\nb\": not a setting");
  EXPECT_EQ(unknownKeyWarning("", kKnown), "\"\": not a setting");
  const std::string longKey(100000, 'x');
  EXPECT_EQ(unknownKeyWarning(longKey, kKnown),
            "\"" + std::string(64, 'x') + "\"...: not a setting");
}

}  // namespace
}  // namespace korvane
