#include "crypto/mlkem768_ntt.h"

#include <gtest/gtest.h>

#include <random>

namespace korvane::mlkem768 {
namespace {

uint64_t powMod(uint64_t base, uint64_t exp) {
  uint64_t r = 1;
  for (; exp > 0; --exp) r = r * base % kQ;
  return r;
}

uint32_t bitRev7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

RingElement randomRing(std::mt19937& rng) {
  RingElement f;
  for (auto& c : f.coeffs) c = FieldElement::fromCanonical(rng() % kQ);
  return f;
}

// Schoolbook product in R_q = Z_q[X] / (X^256 + 1): X^256 wraps around as -1.
RingElement referenceMultiply(const RingElement& a, const RingElement& b) {
  std::array<uint64_t, kN> acc{};
  for (size_t i = 0; i < kN; ++i) {
    for (size_t j = 0; j < kN; ++j) {
      uint64_t p = uint64_t{a.coeffs[i].value()} * b.coeffs[j].value() % kQ;
      size_t k = (i + j) % kN;
      acc[k] = (i + j < kN) ? (acc[k] + p) % kQ : (acc[k] + kQ - p) % kQ;
    }
  }
  RingElement r;
  for (size_t k = 0; k < kN; ++k) r.coeffs[k] = FieldElement::fromCanonical(acc[k]);
  return r;
}

TEST(MlKem768Ntt, TablesMatchTheirDefinitions) {
  // 17 is a primitive 256th root of unity mod q: 17^128 = -1.
  EXPECT_EQ(powMod(17, 128), kQ - 1u);
  for (uint32_t i = 0; i < 128; ++i) {
    EXPECT_EQ(kNttZetas[i], powMod(17, bitRev7(i))) << i;
    EXPECT_EQ(kNttGammas[i], powMod(17, 2 * bitRev7(i) + 1)) << i;
  }
  EXPECT_EQ(uint64_t{kInverseNttScale} * 128 % kQ, 1u);
}

TEST(MlKem768Ntt, TransformIsReductionModuloEachQuadraticFactor) {
  // By definition f-hat[2i] + f-hat[2i+1] X = f mod (X^2 - gamma_i): evaluate that directly.
  std::mt19937 rng(7);
  RingElement f = randomRing(rng);
  NttElement fHat = ntt(f);
  for (size_t i = 0; i < 128; ++i) {
    uint64_t even = 0, odd = 0, power = 1;  // power = gamma_i^k
    for (size_t k = 0; k < kN / 2; ++k) {
      even = (even + f.coeffs[2 * k].value() * power) % kQ;
      odd = (odd + f.coeffs[2 * k + 1].value() * power) % kQ;
      power = power * kNttGammas[i] % kQ;
    }
    ASSERT_EQ(fHat.coeffs[2 * i].value(), even) << i;
    ASSERT_EQ(fHat.coeffs[2 * i + 1].value(), odd) << i;
  }
}

TEST(MlKem768Ntt, InverseUndoesTransform) {
  std::mt19937 rng(8);
  RingElement extremes;  // every coefficient at q - 1, the largest canonical value
  extremes.coeffs.fill(FieldElement::fromCanonical(kQ - 1));
  for (const RingElement& f : {randomRing(rng), randomRing(rng), extremes, RingElement{}}) {
    EXPECT_EQ(inverseNtt(ntt(f)).coeffs, f.coeffs);
  }
}

TEST(MlKem768Ntt, MultiplyMatchesSchoolbookProduct) {
  std::mt19937 rng(9);
  for (int round = 0; round < 4; ++round) {
    RingElement a = randomRing(rng), b = randomRing(rng);
    if (round == 0) a.coeffs.fill(FieldElement::fromCanonical(kQ - 1));
    EXPECT_EQ(inverseNtt(multiplyNtts(ntt(a), ntt(b))).coeffs, referenceMultiply(a, b).coeffs);
  }
}

TEST(MlKem768Ntt, SumOfProductsMatchesSeparateProducts) {
  // Largest operands make the unreduced sums as big as they can get.
  std::mt19937 rng(10);
  NttElement top;
  top.coeffs.fill(FieldElement::fromCanonical(kQ - 1));
  for (bool extreme : {true, false}) {
    std::array<NttElement, kK> a;
    NttVector b;
    for (size_t j = 0; j < kK; ++j) {
      a[j] = extreme ? top : ntt(randomRing(rng));
      b[j] = extreme ? top : ntt(randomRing(rng));
    }
    NttElement want =
        add(add(multiplyNtts(a[0], b[0]), multiplyNtts(a[1], b[1])), multiplyNtts(a[2], b[2]));
    EXPECT_EQ(multiplyNttsAndSum({&a[0], &a[1], &a[2]}, b).coeffs, want.coeffs);
  }
}

}  // namespace
}  // namespace korvane::mlkem768
