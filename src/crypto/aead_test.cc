#include "crypto/aead.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::aead {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string& s) {
  Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = std::stoi(s.substr(2 * i, 2), nullptr, 16);
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

constexpr std::string_view kAuthText = "chacha20poly1305: message authentication failed";

// The published XChaCha20-Poly1305 AEAD example (draft-irtf-cfrg-xchacha, section A.3.1): pins
// the order in which key, nonce, plaintext and associated data reach the cipher, which a round
// trip alone cannot.
TEST(Aead, KnownAnswer) {
  Bytes key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Bytes nonce = hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  Bytes ad = hex("50515253c0c1c2c3c4c5c6c7");
  Bytes plaintext = text(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.");
  Bytes want =
      hex("bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f"
          "4eda7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f"
          "76b2383565d3fff921f9664c97637da9768812f615c68b13b52e"
          "c0875924c1c7987947deafd8780acf49");
  auto sealed = seal(key, nonce, plaintext, ad);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(*sealed, want);
  EXPECT_EQ(open(key, nonce, want, ad).value(), plaintext);
}

TEST(Aead, RoundTripsAtEveryLength) {
  Bytes key(kKeySize, 7), nonce(kNonceSize, 9);
  for (size_t len : {0, 1, 63, 64, 65, 300, 5000}) {
    for (const Bytes& ad : {Bytes{}, text("korvane-devices-v1")}) {
      Bytes plaintext(len);
      for (size_t i = 0; i < len; ++i) plaintext[i] = static_cast<uint8_t>(i * 31);
      auto sealed = seal(key, nonce, plaintext, ad);
      ASSERT_TRUE(sealed.has_value());
      ASSERT_EQ(sealed->size(), len + kTagSize);
      EXPECT_EQ(open(key, nonce, *sealed, ad).value(), plaintext) << len;

      Bytes out(len);
      EXPECT_EQ(openInto(key, nonce, *sealed, ad, out).value(), len);
      EXPECT_EQ(out, plaintext);
    }
  }
}

TEST(Aead, AnyChangeFailsAuthentication) {
  Bytes key(kKeySize, 1), nonce(kNonceSize, 2), ad = text("KVP1"), plaintext = text("hunter2");
  Bytes sealed = seal(key, nonce, plaintext, ad).value();
  struct Case {
    const char* name;
    Bytes key, nonce, ciphertext, ad;
  };
  auto flipped = [](Bytes b, size_t i) {
    b[i] ^= 0x01;
    return b;
  };
  const Case cases[] = {
      {"ciphertext body", key, nonce, flipped(sealed, 0), ad},
      {"tag", key, nonce, flipped(sealed, sealed.size() - 1), ad},
      {"associated data", key, nonce, sealed, flipped(ad, 3)},
      {"missing associated data", key, nonce, sealed, {}},
      {"nonce", key, flipped(nonce, 23), sealed, ad},
      {"key", flipped(key, 31), nonce, sealed, ad},
      {"truncated", key, nonce, Bytes(sealed.begin(), sealed.end() - 1), ad},
      {"shorter than a tag", key, nonce, Bytes(sealed.begin(), sealed.begin() + 15), ad},
      {"empty", key, nonce, {}, ad},
  };
  for (const Case& c : cases) {
    auto opened = open(c.key, c.nonce, c.ciphertext, c.ad);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error().code, CryptoErrc::kAuthFailed) << c.name;
    EXPECT_EQ(opened.error().text, kAuthText) << c.name;
  }
  // openInto leaves no partial plaintext behind.
  Bytes out(plaintext.size(), 0xAA);
  EXPECT_FALSE(openInto(key, nonce, flipped(sealed, 0), ad, out).has_value());
  EXPECT_EQ(out, Bytes(plaintext.size(), 0));
}

TEST(Aead, BadSizesAreErrorValues) {
  Bytes good(kKeySize, 1), nonce(kNonceSize, 2), msg = text("x");
  Bytes sealed = seal(good, nonce, msg, {}).value();
  for (size_t n : {0, 16, 31, 33}) {
    Bytes key(n, 1);
    EXPECT_EQ(seal(key, nonce, msg, {}).error().code, CryptoErrc::kBadKeyLength) << n;
    EXPECT_EQ(open(key, nonce, sealed, {}).error().code, CryptoErrc::kBadKeyLength) << n;
  }
  for (size_t n : {0, 12, 23, 25}) {
    Bytes badNonce(n, 2);
    EXPECT_EQ(seal(good, badNonce, msg, {}).error().code, CryptoErrc::kBadKeyLength) << n;
    EXPECT_EQ(open(good, badNonce, sealed, {}).error().code, CryptoErrc::kBadKeyLength) << n;
  }
  Bytes small(0);
  EXPECT_EQ(openInto(good, nonce, sealed, {}, small).error().code, CryptoErrc::kBadInputLength);
}

}  // namespace
}  // namespace korvane::aead
