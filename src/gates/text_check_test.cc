#include "gates/text_check.h"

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
      {"NUL", 256, false, std::string("ab\0c", 4),
       "inject text contains a control character (C0 control) at position 3"},
      {"escape", 256, false,
       "a\x1b"
       "b",
       "inject text contains a control character (C0 control) at position 2"},
      {"bell", 256, true, "\a",
       "inject text contains a control character (C0 control) at position 1"},
      {"delete", 256, false, "abc\x7f",
       "inject text contains a control character (DEL) at position 4"},
      {"NEL (C1), positions count characters", 256, false, "\xc3\xa9\xc2\x85",
       "inject text contains a control character (C1 control) at position 2"},
      {"last C1", 256, false, "x\xc2\x9f",
       "inject text contains a control character (C1 control) at position 2"},
      {"first character past C1 passes", 256, false, "\xc2\xa0", ""},
      {"line separator", 256, true, "a\xe2\x80\xa8",
       "inject text contains a control character (line separator) at position 2"},
      {"paragraph separator", 256, true, "\xe2\x80\xa9",
       "inject text contains a control character (paragraph separator) at position 1"},
      {"newline error wins over a later control", 256, false, "\n\x1b", tooLongNl},
      {"invalid UTF-8 is left to the typing", 256, false, "\xff\xfe", ""},
      {"emoji and CJK pass", 256, false, "\xf0\x9f\x94\x91\xe6\x97\xa5", ""},
      {"right-to-left override", 256, false,
       "abc\xe2\x80\xae"
       "fed",
       "inject text contains an invisible format character (bidi control) at position 4"},
      {"first strong isolate", 256, false, "\xe2\x81\xa8x",
       "inject text contains an invisible format character (bidi control) at position 1"},
      {"left-to-right mark", 256, false, "pw\xe2\x80\x8e",
       "inject text contains an invisible format character (bidi control) at position 3"},
      {"arabic letter mark", 256, false, "\xd8\x9c",
       "inject text contains an invisible format character (bidi control) at position 1"},
      {"zero-width space", 256, false, "pass\xe2\x80\x8bword",
       "inject text contains an invisible format character (zero-width character) at position 5"},
      {"zero-width joiner", 256, false, "a\xe2\x80\x8d",
       "inject text contains an invisible format character (zero-width character) at position 2"},
      {"byte order mark", 256, false, "\xef\xbb\xbfpw",
       "inject text contains an invisible format character (zero-width character) at position 1"},
      {"soft hyphen", 256, false, "pa\xc2\xadss",
       "inject text contains an invisible format character (format character) at position 3"},
      {"tag character beyond the BMP", 256, false, "x\xf3\xa0\x80\x81",
       "inject text contains an invisible format character (format character) at position 2"},
      {"visible neighbours of format characters pass", 256, false,
       "\xc2\xac\xe2\x80\x90\xe2\x80\xb0\xef\xbb\xbc", ""},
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
