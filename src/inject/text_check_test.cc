#include "inject/text_check.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(Validate, LengthAndLineBreakRules) {
  std::string euros;
  for (int i = 0; i < 100; ++i) euros += "\xe2\x82\xac";  // 100 characters, 300 bytes

  struct Case {
    const char* name;
    std::int64_t maxLen;
    bool allowNewlines;
    std::string text;
    std::string wantErr;  // empty: passes
  };
  const std::string tooLongNl = "inject text contains newline but allow_newlines=false";
  const Case cases[] = {
      {"exactly the limit", 8, false, "12345678", ""},
      {"one byte more", 8, false, "123456789", "inject text too long: 9 > max_inject_len=8"},
      {"bytes, not characters", 256, false, euros,
       "inject text too long: 300 > max_inject_len=256"},
      {"multi-byte text within the limit", 3, false, "\xe2\x82\xac", ""},
      {"-1 disables the length check", -1, false, std::string(100'000, 'x'), ""},
      {"0 disables the length check", 0, false, std::string(5'000, 'x'), ""},
      {"empty text", 256, false, "", ""},
      {"carriage return alone", 256, false, "\r", tooLongNl},
      {"line feed alone", 256, false, "\n", tooLongNl},
      {"line break inside", 256, false, "pass\r\nword", tooLongNl},
      {"tab passes", 256, false, "pa\tss", ""},
      {"other controls pass", 256, false, std::string("\x00\x01\x1b\x7f", 4), ""},
      {"line breaks when allowed", 256, true, "a\nb\rc\r\n", ""},
      {"length error wins over newline error", 4, false, "ab\ncd",
       "inject text too long: 5 > max_inject_len=4"},
      {"length still checked when newlines allowed", 4, true, "ab\ncd",
       "inject text too long: 5 > max_inject_len=4"},
  };

  TextCheckSettings cfg;
  for (const auto& c : cases) {
    cfg.maxInjectLen = c.maxLen;
    cfg.allowNewlines = c.allowNewlines;
    const Status st = validateInjectText(c.text, cfg);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().text();
    } else {
      EXPECT_EQ(st.has_value() ? "(passed)" : st.error().text(), c.wantErr) << c.name;
    }
  }
}

}  // namespace
}  // namespace korvane
