#include "crypto/mlkem768_encoding.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace korvane::mlkem768 {
namespace {

// Algorithms 5 and 6 bit by bit, through the bit array the standard describes.
std::vector<uint8_t> refByteEncode(int d, const std::array<uint16_t, kN>& f) {
  std::vector<uint8_t> bits(kN * d);
  for (size_t i = 0; i < kN; ++i) {
    uint32_t a = f[i];
    for (int j = 0; j < d; ++j, a >>= 1) bits[i * d + j] = a & 1;
  }
  std::vector<uint8_t> bytes(bits.size() / 8);
  for (size_t i = 0; i < bits.size(); ++i) bytes[i / 8] |= bits[i] << (i % 8);
  return bytes;
}

std::array<uint32_t, kN> refByteDecodeRaw(int d, std::span<const uint8_t> bytes) {
  std::array<uint32_t, kN> f{};
  for (size_t i = 0; i < kN; ++i) {
    for (int j = 0; j < d; ++j) {
      size_t bit = i * d + j;
      f[i] |= uint32_t((bytes[bit / 8] >> (bit % 8)) & 1) << j;
    }
  }
  return f;
}

std::vector<uint8_t> randomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

RingElement randomRing(std::mt19937& rng) {
  RingElement f;
  for (auto& c : f.coeffs) c = FieldElement::fromCanonical(rng() % kQ);
  return f;
}

template <int D>
void checkCompressedWidth() {
  SCOPED_TRACE(D);
  std::mt19937 rng(D);
  for (int round = 0; round < 20; ++round) {
    RingElement f = randomRing(rng);
    std::array<uint16_t, kN> compressed;
    for (size_t i = 0; i < kN; ++i) compressed[i] = compress<D>(f.coeffs[i]);
    std::array<uint8_t, 32 * D> out;
    compressAndEncode<D>(f, out);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), refByteEncode(D, compressed));

    // Any byte string decodes to values that encode back to it exactly.
    auto bytes = randomBytes(rng, 32 * D);
    RingElement g = decodeAndDecompress<D>(std::span<const uint8_t, 32 * D>(bytes));
    auto raw = refByteDecodeRaw(D, bytes);
    for (size_t i = 0; i < kN; ++i) ASSERT_EQ(g.coeffs[i], decompress<D>(raw[i])) << i;
    compressAndEncode<D>(g, out);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), bytes);
  }
}

TEST(MlKem768Encoding, CompressedWidthsMatchReference) {
  checkCompressedWidth<1>();
  checkCompressedWidth<kDv>();
  checkCompressedWidth<kDu>();
}

TEST(MlKem768Encoding, Width12MatchesReference) {
  std::mt19937 rng(12);
  for (int round = 0; round < 20; ++round) {
    RingElement r = randomRing(rng);
    NttElement f{r.coeffs};
    std::array<uint16_t, kN> values;
    for (size_t i = 0; i < kN; ++i) values[i] = f.coeffs[i].value();
    std::array<uint8_t, kEncodedPolySize> out;
    byteEncode12(f, out);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), refByteEncode(12, values));

    NttElement back;
    ASSERT_TRUE(byteDecode12Checked(out, back));
    EXPECT_EQ(back.coeffs, f.coeffs);
    EXPECT_EQ(byteDecode12(out).coeffs, f.coeffs);
  }
}

TEST(MlKem768Encoding, Width12OutOfRangeValues) {
  // Random bytes almost surely hold 12-bit values of q and more: the checked decoder rejects
  // exactly those strings, the unchecked one reduces them mod q.
  std::mt19937 rng(13);
  for (int round = 0; round < 20; ++round) {
    auto bytes = randomBytes(rng, kEncodedPolySize);
    if (round % 2 == 0) {  // keep exactly one bad value at a random place
      std::array<uint16_t, kN> values;
      for (auto& v : values) v = rng() % kQ;
      values[rng() % kN] = kQ + rng() % (4096 - kQ);
      bytes = refByteEncode(12, values);
    }
    std::span<const uint8_t, kEncodedPolySize> in(bytes);
    auto raw = refByteDecodeRaw(12, bytes);
    bool anyOutOfRange = false;
    for (uint32_t v : raw) anyOutOfRange |= v >= kQ;
    ASSERT_TRUE(anyOutOfRange);

    NttElement checked;
    EXPECT_FALSE(byteDecode12Checked(in, checked));
    NttElement reduced = byteDecode12(in);
    for (size_t i = 0; i < kN; ++i) ASSERT_EQ(reduced.coeffs[i].value(), raw[i] % kQ) << i;
  }
}

}  // namespace
}  // namespace korvane::mlkem768
