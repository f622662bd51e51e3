#include "util/json.h"

#include <gtest/gtest.h>

#include "util/secret_json.h"

namespace korvane {
namespace {

// The 64-bit readers of both document kinds: every integer that fits is read, anything else
// is refused with the field named; a value past the int64 range is never wrapped around
// into a negative one. Numbers from the key files are never quoted in an error.
TEST(Json, Int64FieldsReadOrRefuseWithoutWrapping) {
  struct Case {
    std::string json;
    std::optional<std::int64_t> want;
    std::string plainErr, secretErr;
  };
  const Case cases[] = {
      {R"({"n": 9223372036854775807})", INT64_MAX, "", ""},
      {R"({"n": -9223372036854775808})", INT64_MIN, "", ""},
      {R"({"n": 0})", 0, "", ""},
      {R"({"N": 7})", 7, "", ""},
      {R"({"n": 9223372036854775808})", std::nullopt,
       R"(json: cannot unmarshal number 9223372036854775808 into field "n" of type int64)",
       R"(json: cannot unmarshal number into field "n" of type int64)"},
      {R"({"n": 18446744073709551615})", std::nullopt,
       R"(json: cannot unmarshal number 18446744073709551615 into field "n" of type int64)",
       R"(json: cannot unmarshal number into field "n" of type int64)"},
      {R"({"n": 1.5})", std::nullopt,
       R"(json: cannot unmarshal number 1.5 into field "n" of type int64)",
       R"(json: cannot unmarshal number into field "n" of type int64)"},
      {R"({"n": "5"})", std::nullopt,
       R"(json: cannot unmarshal string into field "n" of type int64)",
       R"(json: cannot unmarshal string into field "n" of type int64)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::int64_t plain = -42, secret = -42;
    auto j = parseJson(c.json);
    ASSERT_TRUE(j);
    auto st = jsonGetInt64(*j, "n", plain);
    auto sj = parseSecretJson(c.json);
    ASSERT_TRUE(sj);
    auto sst = secretJsonGetInt64(*sj, "n", secret);
    if (c.want) {
      ASSERT_TRUE(st && sst);
      EXPECT_EQ(plain, *c.want);
      EXPECT_EQ(secret, *c.want);
    } else {
      ASSERT_FALSE(st);
      ASSERT_FALSE(sst);
      EXPECT_EQ(st.error().text(), c.plainErr);
      EXPECT_EQ(sst.error().text(), c.secretErr);
      EXPECT_EQ(plain, -42) << "left alone";
    }
  }
}

}  // namespace
}  // namespace korvane
