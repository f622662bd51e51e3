#include <gtest/gtest.h>

#ifdef KORVANE_HAVE_AVX2

#include <random>
#include <vector>

#include "crypto/cpu_features.h"
#include "crypto/keccak.h"
#include "crypto/keccak_x4_avx2.h"

namespace korvane {
namespace {

class KeccakX4 : public testing::Test {
 protected:
  void SetUp() override {
    if (!cpuSupportsAvx2()) GTEST_SKIP() << "this processor cannot run the AVX2 code";
  }
};

// The scalar permutation, itself checked against OpenSSL, is the reference for each state.
TEST_F(KeccakX4, PermutationMatchesScalarOnEveryState) {
  std::mt19937_64 rng(4);
  for (int trial = 0; trial < 20; ++trial) {
    std::array<KeccakLanes, 4> scalar;
    KeccakLanesX4 together;
    for (int s = 0; s < 4; ++s) {
      for (int i = 0; i < 25; ++i) together[4 * i + s] = scalar[s][i] = rng();
    }
    keccakF1600x4(together);
    for (int s = 0; s < 4; ++s) {
      keccakF1600(scalar[s]);
      for (int i = 0; i < 25; ++i) ASSERT_EQ(together[4 * i + s], scalar[s][i]) << s << " " << i;
    }
  }
}

// Four different messages of one length per case; lengths around both rates in use, squeezed
// in two calls so that the stream must continue across them.
TEST_F(KeccakX4, ShakeStreamsMatchScalarSponges) {
  std::mt19937 rng(5);
  for (size_t rate : {kShake128Rate, kShake256Rate}) {
    for (size_t len : {size_t{0}, size_t{1}, size_t{33}, size_t{34}, rate - 1, rate, rate + 1,
                       2 * rate, 2 * rate + 17}) {
      SCOPED_TRACE(testing::Message() << "rate " << rate << " length " << len);
      std::array<std::vector<uint8_t>, 4> messages;
      for (auto& m : messages) {
        m.resize(len);
        for (auto& b : m) b = static_cast<uint8_t>(rng());
      }
      KeccakX4Sponge sponge(rate, 0x1F);
      sponge.absorbAndPad({messages[0], messages[1], messages[2], messages[3]});
      std::array<std::vector<uint8_t>, 4> out;
      for (auto& o : out) o.resize(3 * rate);
      sponge.squeezeBlocks({std::span(out[0]).first(rate), std::span(out[1]).first(rate),
                            std::span(out[2]).first(rate), std::span(out[3]).first(rate)});
      sponge.squeezeBlocks({std::span(out[0]).subspan(rate), std::span(out[1]).subspan(rate),
                            std::span(out[2]).subspan(rate), std::span(out[3]).subspan(rate)});
      for (int s = 0; s < 4; ++s) {
        std::vector<uint8_t> expected(3 * rate);
        if (rate == kShake128Rate) {
          shake128(messages[s], expected);
        } else {
          shake256(messages[s], expected);
        }
        EXPECT_EQ(out[s], expected) << "state " << s;
      }
    }
  }
}

// The four states driven separately, as the decapsulation schedule does: a long SHAKE256
// message absorbed block by block in state 0 while state 1 computes SHA3-512 of one block and is
// then cleared and reused for SHAKE256 of a short message.
TEST_F(KeccakX4, StatesDrivenOneByOneMatchScalarSponges) {
  std::mt19937 rng(6);
  std::vector<uint8_t> longMessage(3 * kShake256Rate - 5), shaInput(64), shortMessage(33);
  for (auto* v : {&longMessage, &shaInput, &shortMessage}) {
    for (auto& b : *v) b = static_cast<uint8_t>(rng());
  }
  // Padded blocks, as a caller of the byte access builds them.
  auto padded = [](std::span<const uint8_t> tail, size_t rate, uint8_t suffix) {
    std::vector<uint8_t> block(rate, 0);
    std::copy(tail.begin(), tail.end(), block.begin());
    block[tail.size()] ^= suffix;
    block[rate - 1] ^= 0x80;
    return block;
  };
  KeccakLanesX4 lanes{};
  std::span<const uint8_t> rest(longMessage);
  std::vector<uint8_t> shaOut(64), shakeOut(kShake256Rate), longOut(100);
  for (int step = 0; step < 3; ++step) {
    if (rest.size() >= kShake256Rate) {
      keccakX4XorBytes(lanes, 0, rest.first(kShake256Rate));
      rest = rest.subspan(kShake256Rate);
    } else {
      keccakX4XorBytes(lanes, 0, padded(rest, kShake256Rate, 0x1F));
    }
    if (step == 0) keccakX4XorBytes(lanes, 1, padded(shaInput, kSha3_512Rate, 0x06));
    if (step == 1) {
      keccakX4ClearState(lanes, 1);
      keccakX4XorBytes(lanes, 1, padded(shortMessage, kShake256Rate, 0x1F));
    }
    keccakF1600x4(lanes);
    if (step == 0) keccakX4ReadBytes(lanes, 1, shaOut);
    if (step == 1) keccakX4ReadBytes(lanes, 1, shakeOut);
  }
  keccakX4ReadBytes(lanes, 0, longOut);
  auto sha = sha3_512(shaInput);
  EXPECT_EQ(shaOut, std::vector<uint8_t>(sha.begin(), sha.end()));
  std::vector<uint8_t> expected(kShake256Rate);
  shake256(shortMessage, expected);
  EXPECT_EQ(shakeOut, expected);
  expected.resize(longOut.size());
  shake256(longMessage, expected);
  EXPECT_EQ(longOut, expected);
}

}  // namespace
}  // namespace korvane

#endif  // KORVANE_HAVE_AVX2
