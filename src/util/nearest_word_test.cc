#include "util/nearest_word.h"

#include <gtest/gtest.h>

#include <array>

namespace korvane {
namespace {

constexpr std::array<std::string_view, 5> kKnown = {"log_keep", "log_file", "listen_addr",
                                                    "two_man_enabled", "arm_duration_ms"};

TEST(NearestWord, AllowsAFewSlips) {
  struct Case {
    std::string_view key, want;
  };
  const Case cases[] = {
      {"two_man_enabeld", "two_man_enabled"},   // two letters swapped: one slip
      {"two_man_enbled", "two_man_enabled"},    // one left out
      {"two_mann_enabled", "two_man_enabled"},  // one doubled
      {"Two_Man_Enabled", "two_man_enabled"},   // letter case is no slip
      {"tw_mn_enbled", "two_man_enabled"},      // three in a long key
      {"tw_mn_nbled", ""},                      // four are too many
      {"log_kep", "log_keep"},
      {"log_fil", "log_file"},
      {"log_kee", "log_keep"},
      {"log_kxxp", "log_keep"},  // two in a key of eight
      {"log_xxxp", ""},          // three are too many there
      {"log", ""},
      {"", ""},
      {"lgo_keep", "log_keep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(nearestWord(c.key, kKnown), c.want);
  }
}

TEST(NearestWord, OfEquallyNearWordsTheFirstWins) {
  // "log_fiep" is two slips from both log_file and log_keep.
  EXPECT_EQ(nearestWord("log_fiep", kKnown), "log_keep");
  const std::array<std::string_view, 2> reversed = {"log_file", "log_keep"};
  EXPECT_EQ(nearestWord("log_fiep", reversed), "log_file");
}

}  // namespace
}  // namespace korvane
