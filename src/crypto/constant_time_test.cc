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

TEST(ConstantTime, SelectTakesTheMaskedSide) {
  std::vector<uint8_t> set(40, 0x5A), clear(40, 0xC3), out(40);
  constantTimeSelect(0xFF, set, clear, out);
  EXPECT_EQ(out, set);
  constantTimeSelect(0x00, set, clear, out);
  EXPECT_EQ(out, clear);
}

}  // namespace
}  // namespace korvane
