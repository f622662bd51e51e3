#include "util/quote.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(Quote, MatchesGoQuoting) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"/msg", "\"/msg\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\nb\tc\rd", "\"a\\nb\\tc\\rd\""},
      {std::string("\x00\x07\x1b\x7f", 4), "\"\\x00\\a\\x1b\\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable UTF-8 kept
      {"\xff" "a\xc3", "\"\\xffa\\xc3\""},                          // invalid bytes
      {"\xc2\x85\xc2\xa0", "\"\\u0085\\u00a0\""},                     // C1 control, nbsp
      {"\xe2\x80\x8b", "\"\\u200b\""},                                // zero-width space
      {"\xf0\x9f\x94\x91", "\"\xf0\x9f\x94\x91\""},                   // emoji kept
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},                        // surrogate is invalid
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(Quote, EscapeNonPrintableKeepsQuotesAndPrintableText) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"refused: \"x\" caf\xc3\xa9", "refused: \"x\" caf\xc3\xa9"},
      {"\x1b]0;TITLE\x07", "\\x1b]0;TITLE\\a"},
      {"\x1b[2J\r\n", "\\x1b[2J\\r\\n"},
      {"abc\xe2\x80\xae"
       "fed",
       "abc\\u202efed"},                 // a bidi override would reorder the rest
      {"back\\slash", "back\\\\slash"},  // so that an escape shown cannot be faked
      {"\xff", "\\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeNonPrintable(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace korvane
