#include "logging/logging.h"

#include <gtest/gtest.h>

#include <regex>

#include "harness/log_capture.h"

namespace korvane {
namespace {

// Records each write it receives as one entry.
class RecordingWriter : public Writer {
 public:
  Status write(std::string_view data) override {
    if (failNext) {
      failNext = false;
      return fail(Error("disk full"));
    }
    writes.emplace_back(data);
    return {};
  }
  std::vector<std::string> writes;
  bool failNext = false;
};


TEST(Redaction, BlobPass) {
  const std::string b119(119, 'A'), b120(120, 'b');
  const std::string b64 = std::string(150, 'x') + "+/=_-";
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"a " + b119 + " z", "a " + b119 + " z"},
      {"a " + b120 + " z", "a [REDACTED_BLOB] z"},
      {"(" + b64 + ")", "([REDACTED_BLOB])"},
      {b120, "[REDACTED_BLOB]"},  // a run that reaches the end of the text
      {"token=" + std::string(120, 'Q'), "[REDACTED_BLOB]"},
      // pieces shorter than 120 split by a point, a colon or a space stay
      {std::string(100, 'a') + "." + std::string(100, 'b') + ":" + std::string(100, 'c'),
       std::string(100, 'a') + "." + std::string(100, 'b') + ":" + std::string(100, 'c')},
      // every byte of a multi-byte character ends a run
      {std::string(60, 'a') + "\xc3\xa9" + std::string(60, 'a'),
       std::string(60, 'a') + "\xc3\xa9" + std::string(60, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(redactLongBlobs(c.in), c.want) << c.in;
}

TEST(Redaction, HintPass) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"login password=hunter2 ok", "login password=[REDACTED] ok"},
      {"PASSWORD=Hunter2,next", "PASSWORD=[REDACTED],next"},
      {"bypass=abc&x=1", "bypass=[REDACTED]&x=1"},  // hints match inside longer words
      {"secret=s1 token=t1;key_hex=00ff kyber=k? aead=a#", "secret=[REDACTED] token=[REDACTED];"
                                                           "key_hex=[REDACTED] kyber=[REDACTED]? "
                                                           "aead=[REDACTED]#"},
      {"token=a token=b\n", "token=[REDACTED] token=[REDACTED]\n"},
      {"value runs to the end: pass=xyz\n", "value runs to the end: pass=[REDACTED]\n"},
      {"token= then token=abc", "token= then token=abc"},  // empty value stops this hint
      {"token=\n", "token=\n"},
      {"x=(secret=[inside]) y", "x=(secret=[REDACTED]]) y"},  // ends at ] but not at [
      {"a \"pass=q\" b", "a \"pass=[REDACTED]\" b"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactKeyValueHints(c.in), c.want) << c.in;
}

TEST(Redaction, LineIsBlobThenHintsAndOffSwitch) {
  EXPECT_EQ(redactLine("token=abc " + std::string(130, 'k') + "\n"),
            "token=[REDACTED] [REDACTED_BLOB]\n");
  EXPECT_EQ(redactLine("token=abc\n", /*enabled=*/false), "token=abc\n");
}

TEST(Redaction, WriterSplitsLinesAndHoldsAnIncompleteOne) {
  RecordingWriter dst;
  auto w = newLineSanitizingWriter(dst);
  ASSERT_TRUE(w->write("one pass=1\ntwo pass=2\nthr"));
  ASSERT_EQ(dst.writes.size(), 2u);
  EXPECT_EQ(dst.writes[0], "one pass=[REDACTED]\n");
  EXPECT_EQ(dst.writes[1], "two pass=[REDACTED]\n");
  ASSERT_TRUE(w->write("ee secret=3"));
  EXPECT_EQ(dst.writes.size(), 2u) << "no line feed yet, nothing written";
  ASSERT_TRUE(w->write("\n"));
  ASSERT_EQ(dst.writes.size(), 3u);
  EXPECT_EQ(dst.writes[2], "three secret=[REDACTED]\n");
}

TEST(Redaction, FailedWriteLosesOneLineAndKeepsTheRest) {
  RecordingWriter dst;
  auto w = newLineSanitizingWriter(dst);
  dst.failNext = true;
  EXPECT_FALSE(w->write("lost\nkept\n"));
  EXPECT_TRUE(dst.writes.empty());
  ASSERT_TRUE(w->write("later\n"));
  ASSERT_EQ(dst.writes.size(), 2u);
  EXPECT_EQ(dst.writes[0], "kept\n");
  EXPECT_EQ(dst.writes[1], "later\n");
}

TEST(Redaction, RedactionOffStillWritesLineByLine) {
  RecordingWriter dst;
  auto w = newLineSanitizingWriter(dst, /*redact=*/false);
  ASSERT_TRUE(w->write("a token=1\nb\n"));
  EXPECT_EQ(dst.writes, (std::vector<std::string>{"a token=1\n", "b\n"}));
}

TEST(Logging, HeaderAndRequestTag) {
  testing::LogCapture logs;
  logReqf(0, "connection opened from {}", "192.0.2.10:51234");
  logReqf(17, "declared payload length={}", 5);
  logf("no newline");
  logf("with newline\n");
  const std::regex line(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \[req:0\] connection opened from 192\.0\.2\.10:51234
\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \[req:17\] declared payload length=5
\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} no newline
\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} with newline
)");
  EXPECT_TRUE(std::regex_match(logs.text(), line)) << logs.text();
  EXPECT_EQ(formatReqID(18446744073709551615ull), "req:18446744073709551615");
}

}  // namespace
}  // namespace korvane
