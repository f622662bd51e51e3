#include "util/secret_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

namespace korvane {
namespace {

// The key-bearing files were read with the general JSON parser before; the wiping reader must
// take and refuse exactly the same documents and read them to the same values, or a file
// that loaded yesterday would not load today.
// Returns whether the document was taken.
bool expectSameAsGeneralParser(const std::string& text) {
  SCOPED_TRACE(::testing::Message() << "document: " << ::testing::PrintToString(text));
  auto ours = parseSecretJson(text);
  nlohmann::ordered_json general;
  bool generalOk = true;
  try {
    general = nlohmann::ordered_json::parse(text);
  } catch (const std::exception&) {
    generalOk = false;
  }
  EXPECT_EQ(ours.has_value(), generalOk) << (ours ? "" : ours.error().text());
  if (!generalOk || !ours) return false;
  // Same shape, same kinds of number, same values, same member order.
  EXPECT_EQ(std::string(ours->dump().c_str()), general.dump());
  EXPECT_EQ(ours->type(), static_cast<decltype(ours->type())>(general.type()));
  return true;
}

TEST(SecretJson, ReadsAndRefusesWhatTheGeneralParserDoes) {
  const std::string cases[] = {
      // shapes and white space
      R"({"devices":[{"id":"a","key_hex":"00ff"}]})", " \t\r\n{ } \n", "[]", "[ 1 , 2 ]", "{}",
      "\"only a string\"", "null", "true", "false", "[[[[]]]]",
      // byte order mark, empty and trailing input
      "\xEF\xBB\xBF{\"a\":1}", "", " ", "{} {}", "{}x", "\xEF\xBB", "[1,]", "{\"a\":1,}",
      "{,}", "{\"a\" 1}", "{a:1}", "{'a':1}", "[1 2]", "{\"a\":}", "[", "{", "{\"a\"",
      // literals
      "tru", "truex", "nul", "NULL", "True", "[true,false,null]",
      // strings and escapes
      R"(["\"\\\/\b\f\n\r\t"])", R"(["\u00e9\u20AC"])", R"(["\ud83d\ude00"])",
      R"(["\ud83d"])", R"(["\ude00"])", R"(["\ud83d\u0041"])", R"(["\ud83dx"])", R"(["\u00"])",
      R"(["\u00g0"])", R"(["\x41"])", R"(["\u0000"])", "[\"a\x01\"]", "[\"a\x7f\"]",
      "[\"\t\"]", "[\"\xc3\xa9\"]", "[\"\xc0\x80\"]", "[\"\xed\xa0\x80\"]", "[\"\xf4\x90\x80\x80\"]",
      "[\"\xf5\"]", "[\"\xe2\x82\"]", "[\"abc", "[\"\\",
      // numbers
      "[0]", "[-0]", "[01]", "[1.]", "[.5]", "[-]", "[+1]", "[1e5]", "[1E+5]", "[1e-5]", "[1e]",
      "[1.5e3]", "[-1.5]", "[18446744073709551615]", "[18446744073709551616]",
      "[9223372036854775807]", "[-9223372036854775808]", "[-9223372036854775809]", "[1e400]",
      "[-1e400]", "[1e-400]", "[0.1]", "[123456789012345678901234567890]", "[0x10]", "[NaN]",
      // repeated keys: the first place, the last value
      R"({"a":1,"b":2,"a":3})", R"({"a":{"x":1},"a":[2]})",
  };
  for (const auto& text : cases) expectSameAsGeneralParser(text);
}

// Random damage to documents shaped like our files: every outcome matches the general
// parser's, and nothing crashes or throws.
TEST(SecretJson, AgreesWithTheGeneralParserOnDamagedDocuments) {
  const std::string seeds[] = {
      R"({"v":1,"devices":[{"device_id":"ios-00aa","key_b64":"AAECAwQFBgcICQ==","added":1700000000}]})",
      R"({"seed_b64":"3q2+7w==","created_at":"2026-12-15T10:00:00Z","n":-12.5e-3,"ok":true})",
      "[\"\\u00e9\\ud83d\\ude00\", null, false, 0, -0, 1e2]",
  };
  const std::string alphabet = "{}[]\",:\\u0123456789-+.eEtrfalsn \t\n\xc3\xa9\xed\xa0\x80\x01";
  std::mt19937 rng(20261215);
  int taken = 0, refused = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = seeds[round % std::size(seeds)];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text.erase(at, 1 + rng() % 3); break;
        case 1: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        default: text[at] = alphabet[rng() % alphabet.size()]; break;
      }
    }
    (expectSameAsGeneralParser(text) ? taken : refused)++;
    if (::testing::Test::HasFailure()) return;
  }
  // The damage must reach both outcomes for the comparison to mean something.
  EXPECT_GT(taken, 300);
  EXPECT_GT(refused, 300);
}

TEST(SecretJson, ErrorsSayWhereAndWhyWithoutQuotingTheDocument) {
  const struct {
    std::string text, want;
  } cases[] = {
      {"{\"key_hex\": \"00ff\" x}", "json: parse error at line 1, column 20: expected ',' or '}' in an object"},
      {"{\n  \"seed\": \"c2VjcmV0\x01\"}", "json: parse error at line 2, column 20: control character in a string must be escaped"},
      {"", "json: parse error at line 1, column 1: unexpected end of input; expected a value"},
      {std::string(300, '[') + std::string(300, ']'), "nested too deeply"},
  };
  for (const auto& c : cases) {
    auto r = parseSecretJson(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << r.error().text();
    EXPECT_EQ(r.error().text().find("c2VjcmV0"), std::string::npos);
    EXPECT_EQ(r.error().text().find("00ff"), std::string::npos);
  }
}

}  // namespace
}  // namespace korvane
