#include "crypto/mlkem768_field.h"

#include <gtest/gtest.h>

#include <vector>

#include "crypto/mlkem768_ntt.h"

namespace korvane::mlkem768 {
namespace {

// Slow exact references: plain 64-bit integer arithmetic with division and remainder.
uint64_t refMod(uint64_t x) { return x % kQ; }

// round(num / den) with halves rounded up, as FIPS 203 section 2.3 defines rounding.
uint64_t refRound(uint64_t num, uint64_t den) { return (num / den) + (2 * (num % den) >= den); }

TEST(MlKem768Field, ConstantsMatchTheirDefinitions) {
  EXPECT_EQ(kBarrettMultiplier, (uint64_t{1} << 32) / kQ);
  EXPECT_EQ(kCompressMultiplier, ((uint64_t{1} << 37) + 2 * kQ - 1) / (2 * kQ));
  for (uint32_t c = 0; c < kQ; ++c) {
    EXPECT_EQ(makeFieldConstant(c).shoup, (uint64_t{c} << 16) / kQ);
  }
}

TEST(MlKem768Field, AddSubMulOverWholeField) {
  // All q^2 pairs; counting mismatches keeps a failure from printing millions of lines.
  uint64_t wrong = 0;
  for (uint32_t a = 0; a < kQ; ++a) {
    for (uint32_t b = 0; b < kQ; ++b) {
      auto fa = FieldElement::fromCanonical(a), fb = FieldElement::fromCanonical(b);
      wrong += fieldAdd(fa, fb).value() != refMod(a + b);
      wrong += fieldSub(fa, fb).value() != refMod(a + kQ - b);
      wrong += fieldMul(fa, fb).value() != refMod(uint64_t{a} * b);
    }
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(MlKem768Field, ReduceOnceOverItsDomain) {
  for (uint32_t x = 0; x < 2 * kQ; ++x) ASSERT_EQ(fieldReduceOnce(x).value(), refMod(x)) << x;
}

TEST(MlKem768Field, BarrettReduce) {
  // Every input below 2^26 (all sums of products the NTT code accumulates), then the top of
  // the 32-bit range where the quotient estimate is least precise, then a strided sweep.
  uint64_t wrong = 0;
  for (uint32_t x = 0; x < (1u << 26); ++x) wrong += fieldReduce(x).value() != refMod(x);
  for (uint32_t x = 0xFFFFFFFFu; x > 0xFFFFFFFFu - (1u << 20); --x) {
    wrong += fieldReduce(x).value() != refMod(x);
  }
  for (uint64_t x = 0; x <= 0xFFFFFFFFu; x += 65521) {
    wrong += fieldReduce(static_cast<uint32_t>(x)).value() != refMod(x);
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(MlKem768Field, MulConstantForUnreducedInputs) {
  // Every 16-bit input for every constant the transforms use, and a sweep of inputs for every
  // other constant.
  std::vector<uint16_t> used(kNttZetas.begin(), kNttZetas.end());
  used.push_back(kInverseNttScale);
  uint64_t wrong = 0, outOfRange = 0;
  auto check = [&](uint32_t c, uint32_t a) {
    uint16_t lazy = fieldMulConstantLazy(a, makeFieldConstant(c));
    outOfRange += lazy >= 2 * kQ;
    wrong += refMod(lazy) != refMod(uint64_t{a} * c);
  };
  for (uint16_t c : used) {
    for (uint32_t a = 0; a < (1u << 16); ++a) check(c, a);
  }
  for (uint32_t c = 0; c < kQ; ++c) {
    for (uint32_t a = c % 61; a < (1u << 16); a += 61) check(c, a);
    check(c, 0xFFFF);
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(outOfRange, 0u);
}

template <int D>
void checkCompression() {
  SCOPED_TRACE(D);
  for (uint32_t x = 0; x < kQ; ++x) {
    uint64_t want = refRound(uint64_t{x} << D, kQ) % (uint64_t{1} << D);
    ASSERT_EQ(compress<D>(FieldElement::fromCanonical(x)), want) << x;
  }
  for (uint32_t y = 0; y < (1u << D); ++y) {
    FieldElement back = decompress<D>(y);
    ASSERT_EQ(back.value(), refRound(uint64_t{y} * kQ, uint64_t{1} << D)) << y;
    ASSERT_EQ(compress<D>(back), y) << y;  // FIPS 203: Compress_d(Decompress_d(y)) = y
  }
}

TEST(MlKem768Field, CompressAndDecompressForEveryWidth) {
  checkCompression<1>();
  checkCompression<4>();
  checkCompression<5>();
  checkCompression<10>();
  checkCompression<11>();
}

}  // namespace
}  // namespace korvane::mlkem768
