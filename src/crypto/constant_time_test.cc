#include "crypto/constant_time.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvane {
namespace {

TEST(ConstantTime, EqualMaskSeesADifferenceAnywhere) {
  // 1088 bytes is a ciphertext; 13 has a tail shorter than one 8-byte word.
  for (size_t len : {0, 1, 13, 1088}) {
    std::vector<uint8_t> a(len), b(len);
    for (size_t i = 0; i < len; ++i) a[i] = b[i] = static_cast<uint8_t>(i * 7 + 1);
    EXPECT_EQ(constantTimeEqualMask(a, b), 0xFF) << len;
    for (size_t i = 0; i < len; ++i) {
      for (uint8_t bit : {0x01, 0x80}) {
        b[i] ^= bit;
        ASSERT_EQ(constantTimeEqualMask(a, b), 0x00) << len << " " << i;
        b[i] ^= bit;
      }
    }
  }
}

TEST(ConstantTime, EqualMaskRefusesDifferentLengths) {
  // The shorter input is a prefix of the longer one, so only the length tells them apart; the
  // vectors are sized exactly, so a read past the shorter one shows under ASan.
  const std::vector<uint8_t> longer(40, 0x5A);
  struct Case {
    size_t a, b;
  };
  for (const Case c :
       {Case{0, 1}, Case{1, 0}, Case{7, 8}, Case{8, 9}, Case{16, 40}, Case{40, 39}, Case{0, 40}}) {
    const std::vector<uint8_t> a(longer.begin(), longer.begin() + c.a);
    const std::vector<uint8_t> b(longer.begin(), longer.begin() + c.b);
    EXPECT_EQ(constantTimeEqualMask(a, b), 0x00) << c.a << " vs " << c.b;
  }
  const std::vector<uint8_t> same(longer);
  EXPECT_EQ(constantTimeEqualMask(longer, same), 0xFF);
}

TEST(ConstantTime, SelectTakesTheMaskedSide) {
  std::vector<uint8_t> set(40, 0x5A), clear(40, 0xC3), out(40);
  constantTimeSelect(0xFF, set, clear, out);
  EXPECT_EQ(out, set);
  constantTimeSelect(0x00, set, clear, out);
  EXPECT_EQ(out, clear);
}

}  // namespace
}  // namespace korvane
