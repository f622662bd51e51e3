// Each AVX2 piece against its portable counterpart, which the known-answer vectors pin down.
#include <gtest/gtest.h>

#ifdef KORVANE_HAVE_AVX2

#include <random>
#include <vector>

#include "crypto/cpu_features.h"
#include "crypto/keccak.h"
#include "crypto/mlkem768_avx2.h"
#include "crypto/mlkem768_encoding.h"
#include "crypto/mlkem768_sampling.h"

namespace korvane::mlkem768 {
namespace {

class MlKem768Avx2 : public testing::Test {
 protected:
  void SetUp() override {
    if (!cpuSupportsAvx2()) GTEST_SKIP() << "this processor cannot run the AVX2 code";
  }
  std::mt19937 rng_{768};
};

template <typename Element>
Element filled(uint16_t value) {
  Element f;
  for (auto& c : f.coeffs) c = FieldElement::fromCanonical(value);
  return f;
}

template <typename Element>
Element randomElement(std::mt19937& rng) {
  Element f;
  for (auto& c : f.coeffs) c = FieldElement::fromCanonical(static_cast<uint16_t>(rng() % kQ));
  return f;
}

// Random polynomials plus the extremes, where the lazy bounds of the transforms are tightest.
template <typename Element>
std::vector<Element> transformInputs(std::mt19937& rng) {
  std::vector<Element> inputs = {filled<Element>(0), filled<Element>(kQ - 1), filled<Element>(1)};
  for (int i = 0; i < 50; ++i) inputs.push_back(randomElement<Element>(rng));
  return inputs;
}

TEST_F(MlKem768Avx2, NttAndInverseMatchPortable) {
  for (const auto& f : transformInputs<RingElement>(rng_)) {
    NttElement vector;
    avx2::ntt(f, vector);
    ASSERT_EQ(vector.coeffs, ntt(f).coeffs);
  }
  for (const auto& fHat : transformInputs<NttElement>(rng_)) {
    RingElement vector;
    avx2::inverseNtt(fHat, vector);
    ASSERT_EQ(vector.coeffs, inverseNtt(fHat).coeffs);
  }
}

TEST_F(MlKem768Avx2, MultiplyAndSumMatchesPortable) {
  auto inputs = transformInputs<NttElement>(rng_);
  for (size_t i = 0; i + 5 < inputs.size(); ++i) {
    std::array<const NttElement*, kK> a = {&inputs[i], &inputs[i + 1], &inputs[i + 2]};
    NttVector b = {inputs[i + 3], inputs[i + 4], inputs[i + 5]};
    NttElement vector;
    avx2::multiplyNttsAndSum(a, b, vector);
    ASSERT_EQ(vector.coeffs, multiplyNttsAndSum(a, b).coeffs) << i;
  }
}

// Every value of Z_q, 256 at a time (the last polynomial wraps around to 0 again).
std::vector<RingElement> everyFieldValue() {
  std::vector<RingElement> out;
  for (uint32_t start = 0; start < kQ; start += kN) {
    RingElement f;
    for (uint32_t i = 0; i < kN; ++i) {
      f.coeffs[i] = FieldElement::fromCanonical(static_cast<uint16_t>((start + i) % kQ));
    }
    out.push_back(f);
  }
  return out;
}

template <int D>
void checkCompression(std::mt19937& rng) {
  SCOPED_TRACE(D);
  for (const auto& f : everyFieldValue()) {
    std::array<uint8_t, 32 * D> portable, vector;
    compressAndEncode<D>(f, portable);
    avx2::compressAndEncode<D>(f, vector);
    ASSERT_EQ(vector, portable);
  }
  for (int trial = 0; trial < 20; ++trial) {
    std::array<uint8_t, 32 * D> bytes;
    for (auto& b : bytes) b = static_cast<uint8_t>(trial == 0 ? 0xFF : rng());
    RingElement vector;
    avx2::decodeAndDecompress<D>(bytes, vector);
    ASSERT_EQ(vector.coeffs, decodeAndDecompress<D>(bytes).coeffs);
  }
}

TEST_F(MlKem768Avx2, CompressionOfEveryValueMatchesPortable) {
  checkCompression<1>(rng_);
  checkCompression<kDv>(rng_);
  checkCompression<kDu>(rng_);
}

// Sets 12-bit value `index` of a ByteEncode_12 encoding.
void setValue(std::array<uint8_t, kEncodedPolySize>& bytes, size_t index, uint16_t value) {
  size_t bit = 12 * index;
  uint32_t pair = bytes[bit / 8] | (bytes[bit / 8 + 1] << 8);
  pair = (pair & ~(0xFFFu << (bit % 8))) | (uint32_t{value} << (bit % 8));
  bytes[bit / 8] = static_cast<uint8_t>(pair);
  bytes[bit / 8 + 1] = static_cast<uint8_t>(pair >> 8);
}

TEST_F(MlKem768Avx2, ByteEncodingOf12BitValuesMatchesPortable) {
  for (const auto& f : transformInputs<NttElement>(rng_)) {
    std::array<uint8_t, kEncodedPolySize> portable, vector;
    byteEncode12(f, portable);
    avx2::byteEncode12(f, vector);
    ASSERT_EQ(vector, portable);
    NttElement decoded;
    ASSERT_TRUE(avx2::byteDecode12Checked(vector, decoded));
    ASSERT_EQ(decoded.coeffs, f.coeffs);
  }
  // An out-of-range value in every position of a 16-value word, and in the first and last words:
  // the check must see it wherever it is; decoding without the check reduces it mod q.
  std::array<uint8_t, kEncodedPolySize> valid;
  byteEncode12(randomElement<NttElement>(rng_), valid);
  for (size_t index : {0, 1, 2, 3, 7, 8, 14, 15, 16, 17, 100, 239, 240, 254, 255}) {
    for (uint16_t value : {uint16_t{kQ}, uint16_t{kQ + 1}, uint16_t{4095}}) {
      SCOPED_TRACE(testing::Message() << index << " = " << value);
      auto bytes = valid;
      setValue(bytes, index, value);
      NttElement vector, portable;
      EXPECT_FALSE(avx2::byteDecode12Checked(bytes, vector));
      EXPECT_FALSE(byteDecode12Checked(bytes, portable));
      avx2::byteDecode12(bytes, vector);
      EXPECT_EQ(vector.coeffs, byteDecode12(bytes).coeffs);
      EXPECT_EQ(vector.coeffs[index].value(), value - kQ);
    }
  }
}

// How many of the first three SHAKE128 blocks' candidates fall below q: fewer than 256 sends
// the sampler past its first squeeze.
size_t acceptedInFirstBlocks(std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i) {
  std::vector<uint8_t> seed(rho.begin(), rho.end());
  seed.push_back(j);
  seed.push_back(i);
  std::vector<uint8_t> stream(3 * kShake128Rate);
  shake128(seed, stream);
  size_t accepted = 0;
  for (size_t pos = 0; pos < stream.size(); pos += 3) {
    accepted += (stream[pos] | ((stream[pos + 1] & 0x0F) << 8)) < kQ;
    accepted += ((stream[pos + 1] >> 4) | (stream[pos + 2] << 4)) < kQ;
  }
  return accepted;
}

TEST_F(MlKem768Avx2, MatrixSamplingMatchesPortable) {
  int longStreams = 0;
  for (int trial = 0; trial < 200; ++trial) {
    std::array<uint8_t, 32> rho;
    for (auto& b : rho) b = static_cast<uint8_t>(rng_());
    std::array<std::array<uint8_t, 2>, 4> ji;
    for (auto& p : ji) p = {static_cast<uint8_t>(rng_() % 3), static_cast<uint8_t>(rng_() % 3)};
    std::array<NttElement, 4> vector;
    avx2::sampleNttX4(rho, ji, {&vector[0], &vector[1], &vector[2], &vector[3]});
    for (int s = 0; s < 4; ++s) {
      ASSERT_EQ(vector[s].coeffs, sampleNtt(rho, ji[s][0], ji[s][1]).coeffs) << trial;
      longStreams += acceptedInFirstBlocks(rho, ji[s][0], ji[s][1]) < kN;
    }
  }
  // About 1% of streams need a fourth block; these inputs include some.
  EXPECT_GT(longStreams, 0);
}

TEST_F(MlKem768Avx2, NoiseSamplingMatchesPortable) {
  for (int trial = 0; trial < 50; ++trial) {
    std::array<uint8_t, 32> sigma;
    for (auto& b : sigma) b = static_cast<uint8_t>(rng_());
    std::array<uint8_t, 4> n = {static_cast<uint8_t>(rng_()), static_cast<uint8_t>(rng_()), 0, 255};
    std::array<RingElement, 4> vector;
    avx2::samplePolyCbdX4(sigma, n, {&vector[0], &vector[1], &vector[2], &vector[3]});
    for (int s = 0; s < 4; ++s) {
      ASSERT_EQ(vector[s].coeffs, samplePolyCbd(sigma, n[s]).coeffs) << trial << " " << s;
    }
  }
}

}  // namespace
}  // namespace korvane::mlkem768

#endif  // KORVANE_HAVE_AVX2
