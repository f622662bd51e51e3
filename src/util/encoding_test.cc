#include "util/encoding.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(Encoding, StandardBase64RequiresPadding) {
  const Bytes b{0xfb, 0xff, 0x01};
  EXPECT_EQ(base64StdEncode(b), "+/8B");
  EXPECT_EQ(base64StdEncode(Bytes{0x61}), "YQ==");
  struct Case {
    std::string in;
    bool ok;
  };
  const Case cases[] = {{"YQ==", true}, {"YQ", false},    {"YQ=", false}, {"-_8B", false},
                        {"+/8B", true}, {"Y Q==", false}, {"", true},     {"YQ==\n", false}};
  for (const auto& c : cases) EXPECT_EQ(base64StdDecode(c.in).has_value(), c.ok) << c.in;
}

TEST(Encoding, UrlBase64WithoutPaddingSkipsLineBreaks) {
  Bytes tok(16);
  for (int i = 0; i < 16; ++i) tok[i] = static_cast<std::uint8_t>(0xf0 + i);
  const std::string text = base64UrlRawEncode(tok);
  ASSERT_EQ(text.size(), 22u);
  EXPECT_EQ(*base64UrlRawDecode(text), tok);
  EXPECT_EQ(*base64UrlRawDecode(text.substr(0, 10) + "\r\n" + text.substr(10)), tok);
  EXPECT_FALSE(base64UrlRawDecode(text + "=="));
  EXPECT_FALSE(base64UrlRawDecode(text.substr(0, 21)));  // an impossible length
  EXPECT_FALSE(base64UrlRawDecode("+/8B"));
  EXPECT_FALSE(base64UrlRawDecode(text.substr(0, 5) + " " + text.substr(5)));
  EXPECT_TRUE(base64UrlRawDecode("")->empty());
}

TEST(Encoding, Hex) {
  EXPECT_EQ(hexEncode(Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(*hexDecode("00ABff"), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_EQ(hexDecode("abc").error().text(), "encoding/hex: odd length hex string");
  EXPECT_EQ(hexDecode("zz").error().text(), "encoding/hex: invalid byte: U+007A 'z'");
  EXPECT_EQ(hexDecode("0g").error().text(), "encoding/hex: invalid byte: U+0067 'g'");
}

}  // namespace
}  // namespace korvane
