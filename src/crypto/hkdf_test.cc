#include "crypto/hkdf.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "util/bytes.h"

namespace korvane {
namespace {

std::vector<uint8_t> hex(const std::string& s) {
  std::vector<uint8_t> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = std::stoi(s.substr(2 * i, 2), nullptr, 16);
  return out;
}

std::vector<uint8_t> range(uint8_t first, uint8_t last) {
  std::vector<uint8_t> out;
  for (int b = first; b <= last; ++b) out.push_back(static_cast<uint8_t>(b));
  return out;
}

struct Rfc5869Case {
  const char* name;
  std::vector<uint8_t> ikm, salt, info;
  const char* prk;
  const char* okm;
};

// RFC 5869 Appendix A, test cases 1-3 (SHA-256).
std::vector<Rfc5869Case> rfcCases() {
  return {
      {"A.1", std::vector<uint8_t>(22, 0x0b), range(0x00, 0x0c), range(0xf0, 0xf9),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"A.2", range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff),
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e"
       "590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"A.3",
       std::vector<uint8_t>(22, 0x0b),
       {},
       {},
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
}

TEST(Hkdf, Rfc5869TestCases) {
  for (const auto& c : rfcCases()) {
    SCOPED_TRACE(c.name);
    Sha256Digest prk = hkdfSha256Extract(c.salt, c.ikm);
    EXPECT_EQ(std::vector<uint8_t>(prk.begin(), prk.end()), hex(c.prk));
    std::vector<uint8_t> want = hex(c.okm);
    auto okm = hkdfSha256(c.salt, c.ikm, c.info, want.size());
    ASSERT_TRUE(okm.has_value());
    EXPECT_EQ(*okm, want);

    std::vector<uint8_t> into(want.size());
    ASSERT_TRUE(hkdfSha256Into(c.salt, c.ikm, c.info, into).has_value());
    EXPECT_EQ(into, want);
  }
}

TEST(Hkdf, ShorterOutputsArePrefixesOfLongerOnes) {
  auto c = rfcCases()[1];
  auto longest = hkdfSha256(c.salt, c.ikm, c.info, kHkdfSha256MaxLength);
  ASSERT_TRUE(longest.has_value());
  for (size_t n : {size_t{0}, size_t{1}, size_t{31}, size_t{32}, size_t{33}, size_t{4000}}) {
    auto okm = hkdfSha256(c.salt, c.ikm, c.info, n);
    ASSERT_TRUE(okm.has_value()) << n;
    EXPECT_EQ(*okm, std::vector<uint8_t>(longest->begin(), longest->begin() + n)) << n;
  }
}

TEST(Hkdf, OutputLongerThan255BlocksIsAnError) {
  std::vector<uint8_t> ikm(32, 1);
  auto okm = hkdfSha256({}, ikm, {}, kHkdfSha256MaxLength + 1);
  ASSERT_FALSE(okm.has_value());
  EXPECT_EQ(okm.error().code, CryptoErrc::kBadInputLength);
  std::vector<uint8_t> out(kHkdfSha256MaxLength + 1);
  EXPECT_EQ(hkdfSha256Into({}, ikm, {}, out).error().code, CryptoErrc::kBadInputLength);
  EXPECT_EQ(hkdfSha256Expand(ikm, {}, out).error().code, CryptoErrc::kBadInputLength);
}

// One extraction for several keys gives what a whole HKDF per key gives.
TEST(Hkdf, IntoEachEqualsOneHkdfPerInfo) {
  std::vector<uint8_t> salt(32, 7), ikm(32, 9);
  const std::string_view infoA = "a", infoB = "bb";
  std::array<uint8_t, 32> a{}, b{}, wantA{}, wantB{};
  std::vector<uint8_t> c(80);
  ASSERT_TRUE(hkdfSha256IntoEach(
      salt, ikm,
      {{asBytes(infoA), a}, {asBytes(infoB), b}, {asBytes(infoA), std::span<uint8_t>(c)}}));
  ASSERT_TRUE(hkdfSha256Into(salt, ikm, asBytes(infoA), wantA));
  ASSERT_TRUE(hkdfSha256Into(salt, ikm, asBytes(infoB), wantB));
  EXPECT_EQ(a, wantA);
  EXPECT_EQ(b, wantB);
  EXPECT_NE(a, b);
  EXPECT_EQ(*hkdfSha256(salt, ikm, asBytes(infoA), 80), c);
  std::vector<uint8_t> tooLong(kHkdfSha256MaxLength + 1);
  EXPECT_EQ(hkdfSha256IntoEach(salt, ikm, {{asBytes(infoA), a}, {{}, tooLong}}).error().code,
            CryptoErrc::kBadInputLength);
  EXPECT_EQ(a, (std::array<uint8_t, 32>{})) << "nothing half made is left behind";
}

}  // namespace
}  // namespace korvane
