#include "crypto/keccak.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

namespace korvane {
namespace {

// OpenSSL's SHA3/SHAKE is the independent reference every case is compared with.
std::vector<uint8_t> openssl(const EVP_MD* md, std::span<const uint8_t> in, size_t outLen) {
  std::vector<uint8_t> out(outLen);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, in.data(), in.size()), 1);
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), outLen), 1);
  } else {
    unsigned int n = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &n), 1);
    EXPECT_EQ(n, outLen);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

std::vector<uint8_t> randomInput(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Lengths around every rate in use (72, 136, 168), their multiples, and the empty input.
const size_t kLengths[] = {0,   1,   7,   8,   9,   71,   72,   73,   135, 136,
                           137, 143, 144, 167, 168, 169,  271,  272,  273, 335,
                           336, 337, 503, 504, 505, 1000, 1120, 1184, 4095};

// Absorbs `in` in pieces whose sizes come from `rng`, exercising partial lanes and blocks.
template <typename H>
void absorbInPieces(H& h, std::span<const uint8_t> in, std::mt19937& rng) {
  size_t pos = 0;
  while (pos < in.size()) {
    size_t piece = std::min<size_t>(in.size() - pos, rng() % 200);
    h.absorb(in.subspan(pos, piece));
    pos += piece;
  }
}

TEST(Keccak, Sha3MatchesOpenSsl) {
  std::mt19937 rng(1);
  for (size_t len : kLengths) {
    SCOPED_TRACE(len);
    auto in = randomInput(rng, len);
    auto d256 = sha3_256(in);
    auto d512 = sha3_512(in);
    EXPECT_EQ(std::vector<uint8_t>(d256.begin(), d256.end()), openssl(EVP_sha3_256(), in, 32));
    EXPECT_EQ(std::vector<uint8_t>(d512.begin(), d512.end()), openssl(EVP_sha3_512(), in, 64));

    Sha3_256 split256;
    absorbInPieces(split256, in, rng);
    EXPECT_EQ(split256.finish(), d256);
    Sha3_512 split512;
    absorbInPieces(split512, in, rng);
    EXPECT_EQ(split512.finish(), d512);
  }
}

template <typename X>
void checkShake(const EVP_MD* md, void (*oneShot)(std::span<const uint8_t>, std::span<uint8_t>)) {
  std::mt19937 rng(2);
  for (size_t len : kLengths) {
    for (size_t outLen : {size_t{0}, size_t{1}, size_t{32}, X::kRate - 1, X::kRate, X::kRate + 1,
                          3 * X::kRate + 5}) {
      SCOPED_TRACE(testing::Message() << "in " << len << " out " << outLen);
      auto in = randomInput(rng, len);
      auto want = openssl(md, in, outLen);

      std::vector<uint8_t> got(outLen);
      oneShot(in, got);
      EXPECT_EQ(got, want);

      // Split absorbs and split squeezes give the same stream.
      X x;
      absorbInPieces(x, in, rng);
      std::vector<uint8_t> pieces(outLen);
      size_t pos = 0;
      while (pos < outLen) {
        size_t piece = std::min<size_t>(outLen - pos, rng() % 50);
        x.squeeze(std::span(pieces).subspan(pos, piece));
        pos += piece;
      }
      EXPECT_EQ(pieces, want);
    }
  }
}

TEST(Keccak, Shake128MatchesOpenSsl) { checkShake<Shake128>(EVP_shake128(), shake128); }

TEST(Keccak, Shake256MatchesOpenSsl) { checkShake<Shake256>(EVP_shake256(), shake256); }

TEST(Keccak, AbsorbAfterSqueezeAborts) {
  Shake128 x;
  uint8_t out[1];
  x.squeeze(out);
  EXPECT_DEATH(x.absorb(out), "");
}

}  // namespace
}  // namespace korvane
