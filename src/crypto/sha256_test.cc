#include "crypto/sha256.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>
#include <vector>

namespace korvane {
namespace {

// OpenSSL is the independent reference.
std::vector<uint8_t> opensslHmac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::vector<uint8_t> out(32);
  unsigned int n = 0;
  static const uint8_t kNoKey = 0;  // OpenSSL refuses a null key pointer even at length 0
  EXPECT_NE(HMAC(EVP_sha256(), key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()),
                 data.data(), data.size(), out.data(), &n),
            nullptr);
  return out;
}

std::vector<uint8_t> opensslSha256(std::span<const uint8_t> data) {
  std::vector<uint8_t> out(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

std::vector<uint8_t> bytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

std::vector<uint8_t> vec(const Sha256Digest& d) { return {d.begin(), d.end()}; }

TEST(Sha256, MatchesOpenSsl) {
  std::mt19937 rng(3);
  for (size_t len : {0, 1, 55, 56, 63, 64, 65, 1000}) {
    auto data = bytes(rng, len);
    EXPECT_EQ(vec(sha256(data)), opensslSha256(data)) << len;
  }
}

TEST(Sha256, HmacMatchesOpenSslForEveryKeyShape) {
  // Empty, short, block-sized and longer-than-a-block keys (the last are hashed first).
  std::mt19937 rng(4);
  for (size_t keyLen : {0, 1, 32, 64, 65, 131}) {
    for (size_t len : {0, 1, 64, 300}) {
      auto key = bytes(rng, keyLen), data = bytes(rng, len);
      auto want = opensslHmac(key, data);
      EXPECT_EQ(vec(hmacSha256(key, data)), want) << keyLen << " " << len;

      HmacSha256 pieces(key);
      for (size_t pos = 0; pos < len; pos += 7) {
        pieces.update(std::span(data).subspan(pos, std::min<size_t>(7, len - pos)));
      }
      EXPECT_EQ(vec(pieces.finish()), want) << keyLen << " " << len;
    }
  }
}

}  // namespace
}  // namespace korvane
